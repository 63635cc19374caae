#pragma once
// Linux: DNS is switched either in /etc/resolv.conf itself or, where systemd-resolved manages DNS,
// per link with resolvectl. A process that may not change DNS runs the same change as root through
// pkexec, the desktop's elevation prompt; a refusal is "E_DENIED".
//
// With a plain resolv.conf there is no per-link static configuration and no automatic one to fall
// back to: the file is the whole configuration, whoever wrote it (a DHCP client, a network
// manager, the administrator). Its servers are therefore saved as the links' current servers
// ("extra", feeding the fallback resolver) and not as static ones, so the dead-server test has
// nothing to judge and the file always comes back byte for byte (or as the same symlink, whose
// target its manager keeps up to date). Dropping its servers would leave the system with no DNS
// server at all, which is worse than a silent one. With systemd-resolved, dead servers leave the
// link reverted to the network's own configuration, as on Windows.
#include <functional>
#include <string>
#include <vector>

#include "sysdns/linux/links.h"
#include "sysdns/runner.h"
#include "sysdns/sysdns.h"

namespace ovelin::sysdns {

class LinuxSystem : public System {
 public:
  std::string resolvConf = "/etc/resolv.conf";
  std::string resolvedDir = "/run/systemd/resolve";
  // "resolv.conf" or "resolved"; empty: detected at each snapshot (a backup keeps its own).
  std::string backend;
  Runner run = processRunner();
  // Whether this process may change DNS itself; empty: root, or for resolv.conf write access.
  std::function<bool()> privileged;
  std::function<Result<std::vector<Link>>()> links = connectedLinks;

  // Which way DNS is managed now: "resolved" when resolv.conf points at systemd-resolved (a link
  // into its runtime directory, or only its stub addresses while it runs), else "resolv.conf".
  std::string detect() const;

  Result<std::vector<Adapter>> adapters() override;
  Result<Backup> snapshot() override;
  Status apply(const Backup& b, const std::string& host, int port) override;
  Status restore(const Backup& b) override;

 private:
  std::string kindOf(const Backup& b) const;
  bool mayChange(const std::string& kind) const;
  Status runResolvectl(const std::vector<Args>& commands);
  Status writeFile(const std::string& bytes, unsigned mode);
  Status putBackFile(const SavedFile& f);
};

}  // namespace ovelin::sysdns
