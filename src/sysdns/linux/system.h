#pragma once
// Linux: DNS is switched either in /etc/resolv.conf itself or, where systemd-resolved manages DNS,
// per link with resolvectl. A process that may not change DNS asks the privileged helper
// (ovelindns-helper, run through pkexec, the desktop's elevation prompt) with a request on its
// standard input; a refused prompt is "E_DENIED". The request names what to do and which links,
// never what to write: the helper composes the switch-over itself and puts back only its own copy
// of the former settings. This process's backup stays its own memory of what to show and, where it
// has the rights itself, what to put back.
//
// With a plain resolv.conf there is no per-link static configuration and no automatic one to fall
// back to: the file is the whole configuration, whoever wrote it (a DHCP client, a network
// manager, the administrator). Its servers are therefore saved as the links' current servers
// ("extra", feeding the fallback resolver) and not as static ones, so the dead-server test has
// nothing to judge and the file always comes back byte for byte (or as the same symlink, whose
// target its manager keeps up to date). Dropping its servers would leave the system with no DNS
// server at all, which is worse than a silent one. With systemd-resolved, dead servers leave the
// link reverted to the network's own configuration, as on Windows.
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "sysdns/linux/links.h"
#include "sysdns/linux/request.h"
#include "sysdns/runner.h"
#include "sysdns/sysdns.h"

namespace ovelin::sysdns {

// The elevation prompt's program is not there (on Debian it is the package "pkexec").
inline constexpr const char* no_pkexec =
    "pkexec is not installed: the package \"pkexec\" lets OvelinDNS change the DNS settings";

class LinuxSystem : public System {
 public:
  std::string resolvConf = "/etc/resolv.conf";
  std::string resolvedDir = "/run/systemd/resolve";
  // "resolv.conf" or "resolved"; empty: detected at each snapshot (a backup keeps its own).
  std::string backend;
  Runner run = processRunner();
  // Whether this process may change DNS itself; empty: root, or for resolv.conf write access.
  std::function<bool()> privileged;
  // The helper's absolute path: installed beside the program (../libexec/ovelindns/), or in the
  // build tree (../helper/); empty when there is none.
  std::string helper = defaultHelper();
  // resolvectl when this process changes the links itself, and pkexec, by their absolute paths.
  std::string resolvectl = defaultResolvectl();
  std::string pkexec = defaultPkexec();
  // The elevation seam: runs {pkexec, helper, op} with the request on standard input; no_pkexec
  // when there is no such program.
  std::function<Result<Outcome>(const Args& argv, const std::string& input)> elevate =
      [](const Args& argv, const std::string& input) -> Result<Outcome> {
    if (::access(argv[0].c_str(), X_OK) != 0) return fail(no_pkexec);
    return runWithInput(argv, input);
  };
  std::function<Result<std::vector<Link>>()> links = connectedLinks;
  // Whether a link of this index exists (whatever its state).
  std::function<bool(int)> linkExists = defaultLinkExists;
  // The current boot's id, recorded in the backup; a test points it at a file of its own.
  std::string bootIdPath = "/proc/sys/kernel/random/boot_id";

  // Which way DNS is managed now: "resolved" when resolv.conf points at systemd-resolved (a link
  // into its runtime directory, or only its stub addresses while it runs), else "resolv.conf".
  std::string detect() const;

  Result<std::vector<Adapter>> adapters() override;
  Result<Backup> snapshot() override;
  Result<void> apply(const Backup& b, const std::string& host, int port) override;
  Result<void> restore(const Backup& b) override;
  // resolv.conf: a file that no longer holds what apply wrote (a network manager or a VPN wrote
  // its own since) stays, and its saved servers are reported. systemd-resolved: a backup from
  // another boot has nothing left (per-link settings end with the boot); a link gone since is
  // skipped.
  Settled settle(Backup& b) override;
  bool needsPrompt() override;
  // Read-only (networks.cpp). systemd-resolved: every link's servers and domains now, a link still
  // switched over with its saved ones. resolv.conf: the file in force unless it is the switch-over's,
  // else the file a network manager keeps behind the symlink it replaced, else the saved file.
  std::vector<NetworkNames> networks(const Backup* saved, const std::string& host, int port) override;
  // The helper opens them (through the elevation prompt) and sends them over its standard input.
  Result<std::vector<int>> forwarderSockets() override;

  static bool defaultLinkExists(int index);
  static std::string defaultHelper();
  static std::string defaultResolvectl();
  static std::string defaultPkexec();
  std::string bootId() const;

 private:
  std::string kindOf(const Backup& b) const;
  bool mayChange(const std::string& kind) const;
  Result<void> runResolvectl(const std::vector<Args>& commands);
  Result<std::string> askHelper(const Request& r);
  Result<Outcome> callHelper(const Request& r);
};

}  // namespace ovelin::sysdns
