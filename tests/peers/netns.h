#pragma once
// Private network namespaces for tests that change links, routes or DNS settings.
//
// tests/peers/netns-run COMMAND runs COMMAND in a new network and mount namespace with lo up, one
// connected Ethernet-type link (veth ovl0, 10.231.0.2/24, default route via 10.231.0.1; its peer
// ovl1 is up without a route), /sys remounted, and a private /etc/resolv.conf bound over the real
// one ("nameserver 10.231.0.1", or the content of FILE with --resolv FILE). It needs root and
// ends with COMMAND's exit status. Example: tests/peers/netns-run --resolv my.conf ./e2e_test
//
// A test program whose tests change the system calls enterPrivateNetns(argc, argv) first in its
// main(); each test also asserts inPrivateNetns() before it touches anything, so a run outside a
// namespace refuses instead of changing this machine.
namespace ovelin::peers {

// True when this process runs in a namespace made by netns-run: the marker it sets names this
// process's network namespace, and that differs from the one netns-run was started from.
bool inPrivateNetns();

// Re-executes this program under netns-run (same arguments) unless it already runs inside one,
// and exits with its status; returns only inside. A run that only lists tests
// (--gtest_list_tests) stays where it is. Exits with status 1 when the re-execution fails.
void enterPrivateNetns(int argc, char** argv);

}  // namespace ovelin::peers
