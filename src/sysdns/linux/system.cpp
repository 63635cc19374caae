#include "sysdns/linux/system.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "core/datadir.h"
#include "core/files.h"
#include "sysdns/linux/resolvconf.h"

namespace ovelin::sysdns {

namespace {

const char* const noAdapter = "no connected network adapter was found";

// A server as resolvectl prints it ("1.1.1.1#dns.example", "[fe80::1%2]:53", "10.0.0.1:5353")
// reduced to the bare address.
std::string bareAddress(std::string s) {
  s = s.substr(0, s.find('#'));
  if (!s.empty() && s.front() == '[') {
    s = s.substr(1, s.find(']') - 1);
  } else if (s.find(':') == s.rfind(':') && s.find(':') != std::string::npos) {
    s = s.substr(0, s.find(':'));
  }
  return s.substr(0, s.find('%'));
}

// The words after "Link N (name):" in resolvectl's per-link output.
std::vector<std::string> linkWords(const std::string& out) {
  auto colon = out.find("):");
  if (colon == std::string::npos) return {};
  auto end = out.find('\n', colon);
  return split(out.substr(colon + 2, end == std::string::npos ? std::string::npos : end - colon - 2));
}

std::string shellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') q += "'\\''";
    else q += c;
  }
  return q + "'";
}

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += (s.empty() ? "" : ",") + x;
  return s;
}

// A private staging file that root copies from through pkexec; removed with its folder.
struct Staged {
  std::string dir, file;
  ~Staged() {
    if (!file.empty()) ::unlink(file.c_str());
    if (!dir.empty()) ::rmdir(dir.c_str());
  }
};

Result<std::string> stage(Staged& s, const std::string& bytes) {
  std::error_code ec;
  std::string pattern = (std::filesystem::temp_directory_path(ec) / "ovelin-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return fail("could not stage resolv.conf");
  s.dir = pattern;
  s.file = pattern + "/resolv.conf";
  if (auto w = write_file_atomic(s.file, bytes, 0644); !w) return fail(w.error());
  return s.file;
}

}  // namespace

std::string LinuxSystem::detect() const {
  struct stat st;
  if (::lstat(resolvConf.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(resolvConf, ec).string();
    if (!ec && (target.find("/systemd/resolve/") != std::string::npos || target.rfind(resolvedDir, 0) == 0))
      return "resolved";
  }
  if (::access(resolvedDir.c_str(), F_OK) != 0) return "resolv.conf";
  auto text = read_file(resolvConf, 1 << 20);
  if (!text) return "resolv.conf";
  auto servers = nameservers(*text);
  bool stubOnly = !servers.empty();
  for (const auto& s : servers) stubOnly = stubOnly && (s == "127.0.0.53" || s == "127.0.0.54");
  return stubOnly ? "resolved" : "resolv.conf";
}

Result<std::vector<Adapter>> LinuxSystem::adapters() {
  auto list = links();
  if (!list) return fail(list.error());
  if (list->empty()) return fail(noAdapter);
  std::string kind = backend.empty() ? detect() : backend;
  std::vector<Adapter> out;
  std::string fileServers;
  if (kind != "resolved") {
    if (auto text = read_file(resolvConf, 1 << 20)) fileServers = joined(nameservers(*text));
  }
  for (const auto& l : *list) {
    Adapter a;
    a.Index = l.Index;
    if (kind == "resolved") {
      // A link resolvectl cannot describe simply has no servers, like an empty registry value.
      std::vector<std::string> v4, v6, cur;
      if (auto r = runChecked(run, {"resolvectl", "dns", std::to_string(l.Index)})) {
        for (const auto& w : linkWords(*r)) {
          std::string bare = bareAddress(w);
          (family(bare) == "ipv6" ? v6 : v4).push_back(w);
          cur.push_back(bare);
        }
      }
      a.V4 = joined(v4);
      a.V6 = joined(v6);
      a.Cur = joined(cur);
    } else {
      // One file serves every link; its servers are the system's, not a link's static ones.
      a.Cur = fileServers;
    }
    out.push_back(std::move(a));
  }
  return out;
}

Result<Backup> LinuxSystem::snapshot() {
  std::string kind = backend.empty() ? detect() : backend;
  auto list = adapters();
  if (!list) return fail(list.error());
  Backup b = snapshotOf(*list);
  b.Backend = kind;
  if (kind == "resolved") {
    for (auto& e : b.Entries) {
      if (auto r = runChecked(run, {"resolvectl", "domain", e.Name})) e.Domains = linkWords(*r);
      if (auto r = runChecked(run, {"resolvectl", "default-route", e.Name})) {
        auto w = linkWords(*r);
        if (w.size() == 1 && (w[0] == "yes" || w[0] == "no")) e.DefaultRoute = w[0] == "yes";
      }
    }
  } else {
    auto f = readResolvConf(resolvConf);
    if (!f) return fail(f.error());
    b.ResolvConf = std::move(*f);
  }
  return b;
}

std::string LinuxSystem::kindOf(const Backup& b) const {
  if (!b.Backend.empty()) return b.Backend;
  return b.ResolvConf ? "resolv.conf" : detect();
}

bool LinuxSystem::mayChange(const std::string& kind) const {
  if (privileged) return privileged();
  if (::geteuid() == 0) return true;
  if (kind == "resolved") return false;
  std::string dir = std::filesystem::path(resolvConf).parent_path().string();
  return ::access(dir.c_str(), W_OK) == 0 &&
         (::access(resolvConf.c_str(), F_OK) != 0 || ::access(resolvConf.c_str(), W_OK) == 0);
}

Status LinuxSystem::runResolvectl(const std::vector<Args>& commands) {
  if (mayChange("resolved")) {
    for (const auto& c : commands)
      if (auto r = runChecked(run, c); !r) return fail(r.error());
    (void)run({"resolvectl", "flush-caches"});
    return {};
  }
  // One prompt for the whole change: every command in one root shell, each argument quoted.
  std::string script = "set -e;";
  for (const auto& c : commands) {
    script += ' ';
    for (std::size_t i = 0; i < c.size(); ++i) script += (i ? " " : "") + shellQuote(c[i]);
    script += ';';
  }
  script += " resolvectl flush-caches || true";
  auto r = run({"pkexec", "/bin/sh", "-c", script});
  if (!r || r->code != 0) return fail("E_DENIED");
  return {};
}

Status LinuxSystem::writeFile(const std::string& bytes, unsigned mode) {
  if (mayChange("resolv.conf")) return writeResolvConf(resolvConf, bytes, mode);
  Staged s;
  auto staged = stage(s, bytes);
  if (!staged) return fail(staged.error());
  auto r = run(elevatedWrite(resolvConf, *staged, mode));
  if (!r || r->code != 0) return fail("E_DENIED");
  return {};
}

Status LinuxSystem::putBackFile(const SavedFile& f) {
  if (f.Type == "file") return writeFile(f.Data, f.Mode);
  if (mayChange("resolv.conf")) return putBack(resolvConf, f);
  Args cmd;
  if (f.Type == "symlink") cmd = elevatedLink(resolvConf, f.Target);
  else if (f.Type == "missing") cmd = elevatedRemove(resolvConf);
  else return fail("backup: unknown resolv.conf type " + quote(f.Type));
  auto r = run(cmd);
  if (!r || r->code != 0) return fail("E_DENIED");
  return {};
}

Status LinuxSystem::apply(const Backup& b, const std::string& host, int port) {
  // Neither resolv.conf nor a per-link server list of every resolver can name a port.
  if (port != 53) return fail("Linux needs the forwarder on port 53, got " + std::to_string(port));
  if (auto ok = checkNames(b.Entries); !ok) return ok;
  std::vector<std::string> servers{host};
  if (host != "::1") servers.push_back("::1");
  if (kindOf(b) == "resolved") {
    std::vector<Args> cmds;
    for (const auto& e : b.Entries) {
      Args dns{"resolvectl", "dns", e.Name};
      dns.insert(dns.end(), servers.begin(), servers.end());
      cmds.push_back(std::move(dns));
      cmds.push_back({"resolvectl", "domain", e.Name, "~."});
      cmds.push_back({"resolvectl", "default-route", e.Name, "yes"});
    }
    return runResolvectl(cmds);
  }
  // Search and options lines come from the file as it was before the first switch-over.
  std::string base;
  if (b.ResolvConf) base = b.ResolvConf->Data;
  else if (auto text = read_file(resolvConf, 1 << 20)) base = *text;
  return writeFile(withServers(base, servers), 0644);
}

Status LinuxSystem::restore(const Backup& b) {
  if (auto ok = checkNames(b.Entries); !ok) return ok;
  if (kindOf(b) == "resolved") {
    std::vector<Args> cmds;
    for (const auto& e : b.Entries) {
      cmds.push_back({"resolvectl", "revert", e.Name});
      // Without saved servers the link stays reverted: the network's own configuration.
      if (e.Servers.empty()) continue;
      Args dns{"resolvectl", "dns", e.Name};
      dns.insert(dns.end(), e.Servers.begin(), e.Servers.end());
      cmds.push_back(std::move(dns));
      if (!e.Domains.empty()) {
        Args dom{"resolvectl", "domain", e.Name};
        dom.insert(dom.end(), e.Domains.begin(), e.Domains.end());
        cmds.push_back(std::move(dom));
      }
      if (e.DefaultRoute) cmds.push_back({"resolvectl", "default-route", e.Name, *e.DefaultRoute ? "yes" : "no"});
    }
    return runResolvectl(cmds);
  }
  if (!b.ResolvConf) return fail("backup: no saved resolv.conf");
  return putBackFile(*b.ResolvConf);
}

System& platform() {
  static LinuxSystem sys;
  return sys;
}

}  // namespace ovelin::sysdns
