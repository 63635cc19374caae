#pragma once
// The root side of the privilege boundary: what ovelindns-helper does with one validated request.
// It touches only the paths below, runs resolvectl by its absolute path without a shell, and keeps
// its own copy of the settings from before the switch-over (root-owned, in stateDir): resolv.conf,
// or with systemd-resolved each switched link's servers, domains and default route as resolvectl
// reports them, with the account that made the switch-over. That copy is all it ever puts back.
#include <sys/types.h>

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

// Who asked: the account that ran the elevation prompt (pkexec's PKEXEC_UID), or root itself.
struct Caller {
  uid_t uid = 0;
};

// The text the helper answers on its standard output when the request succeeded: "switched", or
// for "restore" one of helper_answer's texts. Refusals and failures are errors, each naming why.
Result<std::string> serveRequest(const Request& r, const HelperPaths& paths, const Runner& run, const Caller& caller);

// "sockets": opens the forwarder's listening sockets and sends them over `channel`, which must be a
// Unix stream socket (the caller's end of the helper's standard input). Always 127.0.0.1:53, UDP
// and TCP, and [::1]:53 where IPv6 is available: the caller names no address and no port, so the
// helper hands out nothing but the forwarder's own port. Answers "sockets N" (how many it sent).
Result<std::string> sendForwarderSockets(int channel);

// Root's own copy goes back whoever made it, if a switch-over is still in force: at boot before
// anyone logs in, and when the program is removed. resolv.conf when the file still holds what root
// wrote; the links of this boot (a link's settings end with the boot: an earlier boot's copy is
// only dropped). True when it put something back.
Result<bool> recoverAtBoot(const HelperPaths& paths, const Runner& run);

// Whether a link may be put back to this target: after resolving it against the link's folder, a
// file named "*resolv.conf" under /run or /etc, every folder on the way (links followed) owned by
// root or a system account and writable by no other account. Checked with lstat, component by
// component, when it is read and again when it is put back.
Result<void> checkLinkTarget(const std::string& linkPath, const std::string& target);

// The helper's exit status for a refusal or failure (never pkexec's 126 or 127, which the program
// reads as a refused prompt).
inline constexpr int helperFailed = 1;

}  // namespace ovelin::sysdns
