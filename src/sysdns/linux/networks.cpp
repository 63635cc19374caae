// Linux: the networks' servers and domains as they are now, for the forwarder's local names. Only
// read here; nothing is changed.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "core/files.h"
#include "sysdns/linux/resolvconf.h"
#include "sysdns/linux/system.h"

namespace ovelin::sysdns {

namespace {

// The words of every "Link N (name): ..." line of resolvectl's output for all links ("resolvectl
// dns", "resolvectl domain"), by link index; the global line is the system's, no network's.
std::map<int, std::vector<std::string>> perLink(const std::string& out) {
  std::map<int, std::vector<std::string>> links;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(at, end - at);
    at = end + 1;
    if (line.rfind("Link ", 0) != 0) continue;
    char* rest = nullptr;
    long index = std::strtol(line.c_str() + 5, &rest, 10);
    if (index <= 0 || index > 1 << 30 || rest == line.c_str() + 5 || *rest != ' ') continue;
    links[int(index)] = linkWords(line);
  }
  return links;
}

const Entry* savedEntry(const Backup* saved, int index) {
  if (!saved) return nullptr;
  for (const auto& e : saved->Entries)
    if (e.Name == std::to_string(index)) return &e;
  return nullptr;
}

// Under systemd-resolved: every link's servers and domains as resolved has them now (a link the
// network set anew, one that came up since such as a VPN's); a link that still carries the
// switch-over has what the backup saved for it.
std::vector<NetworkNames> resolvedNetworks(LinuxSystem& sys, const Backup* saved, const std::string& host, int port) {
  auto dns = runChecked(sys.run, {sys.resolvectl, "dns"});
  if (!dns) return sys.System::networks(saved, host, port);
  auto servers = perLink(*dns);
  std::map<int, std::vector<std::string>> domains;
  if (auto d = runChecked(sys.run, {sys.resolvectl, "domain"})) domains = perLink(*d);
  for (const auto& [index, words] : domains) servers.try_emplace(index);  // domains without servers
  std::vector<NetworkNames> out;
  for (const auto& [index, words] : servers) {
    NetworkNames n;
    for (const auto& w : words)
      if (parseServer(w)) n.servers.push_back(w);
    if (auto d = domains.find(index); d != domains.end()) n.domains = d->second;
    if (forwarderOnly(n.servers, host, port)) {
      n = {};
      if (const Entry* e = savedEntry(saved, index)) {
        n.servers = e->Servers;
        n.servers.insert(n.servers.end(), e->Extra.begin(), e->Extra.end());
        n.domains = e->Domains;
      }
    }
    if (!n.servers.empty() || !n.domains.empty()) out.push_back(std::move(n));
  }
  return out;
}

// A resolv.conf's servers and search list, unless it is empty or the switch-over's.
std::optional<NetworkNames> fromText(std::string_view text, const std::string& host, int port) {
  NetworkNames n{nameservers(text), searchDomains(text)};
  if (n.servers.empty() || forwarderOnly(n.servers, host, port)) return std::nullopt;
  return n;
}

// With a plain resolv.conf: the file in force when it is not the switch-over's (before one, or
// when a DHCP client or a VPN wrote the network's own since); else the file a network manager keeps
// behind the symlink the switch-over replaced (NetworkManager's and resolvconf's under /run), which
// it rewrites for each network; else the file as the backup saved it.
std::vector<NetworkNames> fileNetworks(LinuxSystem& sys, const Backup* saved, const std::string& host, int port) {
  if (auto text = readFile(sys.resolvConf, 1 << 20))
    if (auto n = fromText(*text, host, port)) return {std::move(*n)};
  if (!saved || !saved->ResolvConf) return {};
  const SavedFile& f = *saved->ResolvConf;
  if (f.Type == "symlink" && !f.Target.empty()) {
    std::filesystem::path target = f.Target;
    if (target.is_relative()) target = std::filesystem::path(sys.resolvConf).parent_path() / target;
    // A regular file only: a backup names the target, and reading must not block.
    struct stat st;
    if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode))
      if (auto text = readFile(target.string(), 1 << 20))
        if (auto n = fromText(*text, host, port)) return {std::move(*n)};
  }
  if (auto n = fromText(f.Data, host, port)) return {std::move(*n)};
  return {};
}

}  // namespace

std::vector<NetworkNames> LinuxSystem::networks(const Backup* saved, const std::string& host, int port) {
  std::string kind = saved ? kindOf(*saved) : (backend.empty() ? detect() : backend);
  if (kind == "resolved") return resolvedNetworks(*this, saved, host, port);
  return fileNetworks(*this, saved, host, port);
}

}  // namespace ovelin::sysdns
