#pragma once
// The root side of the privilege boundary: what ovelindns-helper does with one validated request.
// It touches only the paths below, runs resolvectl by its absolute path without a shell, and keeps
// its own copy of the settings from before the switch-over (root-owned, in stateDir): resolv.conf,
// or with systemd-resolved each switched link's servers, domains and default route as resolvectl
// reports them. That copy is what "restore" (and for resolv.conf the boot-time recovery) puts back.
#include <string>

#include "core/result.h"
#include "sysdns/linux/request.h"
#include "sysdns/runner.h"

namespace ovelin::sysdns {

struct HelperPaths {
  std::string resolvConf = "/etc/resolv.conf";
  std::string stateDir = "/var/lib/ovelindns";
  std::string resolvectl = "/usr/bin/resolvectl";
  std::string bootIdPath = "/proc/sys/kernel/random/boot_id";
  std::string copy() const { return stateDir + "/resolv.conf.json"; }
  std::string resolvedCopy() const { return stateDir + "/resolved.json"; }
};

// The text the helper answers on its standard output when the request succeeded.
// "restore": "restored", or "left" when the file is no longer what root wrote (another program
// wrote its own since) — the copy is dropped either way.
Result<std::string> serveRequest(const Request& r, const HelperPaths& paths, const Runner& run);

// "sockets": opens the forwarder's listening sockets and sends them over `channel`, which must be a
// Unix stream socket (the caller's end of the helper's standard input). Always 127.0.0.1:53, UDP
// and TCP, and [::1]:53 where IPv6 is available: the caller names no address and no port, so the
// helper hands out nothing but the forwarder's own port. Answers "sockets N" (how many it sent).
Result<std::string> sendForwarderSockets(int channel);

// At boot, before anyone logs in: root's copy, if any, is put back when the file still holds what
// root wrote, and dropped. True when it put something back.
Result<bool> recoverAtBoot(const HelperPaths& paths);

// The helper's exit status for a refusal or failure (never pkexec's 126 or 127, which the program
// reads as a refused prompt).
inline constexpr int helperFailed = 1;

}  // namespace ovelin::sysdns
