#include "sysdns/linux/system.h"

#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "core/datadir.h"
#include "core/error_codes.h"
#include "core/files.h"
#include "sysdns/linux/request.h"
#include "sysdns/linux/resolvconf.h"

namespace ovelin::sysdns {

namespace {

const char* const noAdapter = "no connected network adapter was found";

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += (s.empty() ? "" : ",") + x;
  return s;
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
  auto text = readFile(resolvConf, 1 << 20);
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
    if (auto text = readFile(resolvConf, 1 << 20)) fileServers = joined(nameservers(*text));
  }
  for (const auto& l : *list) {
    Adapter a;
    a.Index = l.Index;
    if (kind == "resolved") {
      // A link resolvectl cannot describe simply has no servers, like an empty registry value.
      std::vector<std::string> v4, v6, cur;
      if (auto r = runChecked(run, {resolvectl, "dns", std::to_string(l.Index)})) {
        for (const auto& w : linkWords(*r)) {
          // The saved form (port, zone, name) is what comes back; the bare address is in use.
          auto server = parseServer(w);
          if (!server) continue;
          (family(server->address) == "ipv6" ? v6 : v4).push_back(w);
          cur.push_back(server->address);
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
  b.BootId = bootId();
  if (kind == "resolved") {
    for (auto& e : b.Entries) {
      if (auto r = runChecked(run, {resolvectl, "domain", e.Name})) e.Domains = linkWords(*r);
      if (auto r = runChecked(run, {resolvectl, "default-route", e.Name})) {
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

Result<Outcome> LinuxSystem::callHelper(const Request& r) {
  if (helper.empty()) return fail("the DNS helper ovelindns-helper is not installed");
  // Only a prompt that was refused or could not be shown (pkexec's 126 and 127) is "E_DENIED":
  // then nothing has run. The helper itself never exits with those. A machine without pkexec is
  // told so.
  auto out = elevate({pkexec, helper, r.op}, encodeRequest(r));
  if (!out) return fail(out.error().is(no_pkexec) ? out.error() : Error{error_code::denied, nullptr});
  if (out->code == 0) return out;
  for (int fd : out->fds) ::close(fd);
  if (out->code == 126 || out->code == 127) return fail(error_code::denied);
  std::string text = out->out;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return fail(wrap("the DNS helper refused: ", Error{text, nullptr}));
}

Result<std::string> LinuxSystem::askHelper(const Request& r) {
  auto out = callHelper(r);
  if (!out) return fail(out.error());
  for (int fd : out->fds) ::close(fd);  // none asked for
  std::string text = out->out;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

Result<std::vector<int>> LinuxSystem::forwarderSockets() {
  Request r;
  r.op = helper_op::sockets;
  auto out = callHelper(r);
  if (!out) return fail(out.error());
  if (out->fds.empty()) return fail("the DNS helper sent no sockets");
  return std::move(out->fds);
}

// This process's own way, with the rights to do it: the commands as given, then a cache flush.
Result<void> LinuxSystem::runResolvectl(const std::vector<Args>& commands) {
  for (const auto& c : commands) {
    Args argv{resolvectl};
    argv.insert(argv.end(), c.begin(), c.end());
    if (auto res = runChecked(run, argv); !res) return fail(res.error());
  }
  (void)run({resolvectl, "flush-caches"});
  return {};
}

Result<void> LinuxSystem::apply(const Backup& b, const std::string& host, int port) {
  // Neither resolv.conf nor a per-link server list of every resolver can name a port.
  if (port != 53) return fail("Linux needs the forwarder on port 53, got " + std::to_string(port));
  if (auto ok = checkNames(b.Entries); !ok) return ok;
  std::vector<std::string> servers{host};
  if (host != "::1") servers.push_back("::1");
  if (kindOf(b) == "resolved") {
    if (!mayChange("resolved")) {
      // One prompt; root names the forwarder's addresses itself.
      Request r;
      r.op = helper_op::switch_over;
      r.backend = "resolved";
      for (const auto& e : b.Entries) r.links.push_back(e.Name);
      if (auto done = askHelper(r); !done) return fail(done.error());
      return {};
    }
    std::vector<Args> cmds;
    for (const auto& e : b.Entries) {
      Args dns{"dns", e.Name};
      dns.insert(dns.end(), servers.begin(), servers.end());
      cmds.push_back(std::move(dns));
      cmds.push_back({"domain", e.Name, "~."});
      cmds.push_back({"default-route", e.Name, "yes"});
    }
    return runResolvectl(cmds);
  }
  if (!mayChange("resolv.conf")) {
    // Root keeps its own copy of the file and composes the switched-over one from it.
    Request r;
    r.op = helper_op::switch_over;
    r.backend = "resolv.conf";
    if (auto done = askHelper(r); !done) return fail(done.error());
    return {};
  }
  // Search and options lines come from the file as it was before the first switch-over.
  std::string base;
  if (b.ResolvConf)
    base = b.ResolvConf->Data;
  else if (auto text = readFile(resolvConf, 1 << 20))
    base = *text;
  return writeResolvConf(resolvConf, withServers(base, servers), 0644);
}

Result<void> LinuxSystem::restore(const Backup& b) {
  if (auto ok = checkNames(b.Entries); !ok) return ok;
  if (kindOf(b) == "resolved") {
    if (!mayChange("resolved")) {
      // Root's own copy of the links, with the servers the backup still keeps (dead ones left
      // out: a list that can only take away). Without a copy root reverts the named links that
      // still point at the forwarder, and nothing else.
      Request own;
      own.op = helper_op::restore;
      own.keep.emplace();
      for (const auto& e : b.Entries) {
        std::vector<std::string> kept;
        for (const auto& s : e.Servers)
          if (parseServer(s)) kept.push_back(s);
        (*own.keep)[e.Name] = std::move(kept);
      }
      if (own.keep->empty()) own.keep.reset();
      if (auto done = askHelper(own); !done) return fail(done.error());
      return {};
    }
    // This process's own backup, with rights of its own: only what resolvectl itself would print
    // passes.
    for (const auto& e : b.Entries) {
      if (auto ok = checkServers(e.Servers); !ok) return ok;
      for (const auto& d : e.Domains)
        if (d.empty() || d.size() > 253 || d.front() == '-' ||
            d.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_~") !=
                std::string::npos)
          return fail("invalid search domain " + quote(d));
    }
    std::vector<Args> cmds;
    for (const auto& e : b.Entries) {
      cmds.push_back({"revert", e.Name});
      // Without saved servers the link stays reverted: the network's own configuration.
      if (e.Servers.empty()) continue;
      Args dns{"dns", e.Name};
      dns.insert(dns.end(), e.Servers.begin(), e.Servers.end());
      cmds.push_back(std::move(dns));
      if (!e.Domains.empty()) {
        Args dom{"domain", e.Name};
        dom.insert(dom.end(), e.Domains.begin(), e.Domains.end());
        cmds.push_back(std::move(dom));
      }
      if (e.DefaultRoute) cmds.push_back({"default-route", e.Name, *e.DefaultRoute ? "yes" : "no"});
    }
    return runResolvectl(cmds);
  }
  if (!b.ResolvConf) return fail("backup: no saved resolv.conf");
  if (mayChange("resolv.conf")) {
    const SavedFile& f = *b.ResolvConf;
    if (f.Type == "file") return writeResolvConf(resolvConf, f.Data, f.Mode & 0755);
    return putBack(resolvConf, f);
  }
  // Only root's own copy goes back. Without one the file stays as it is: the user's backup never
  // becomes root's text.
  Request own;
  own.op = helper_op::restore;
  auto done = askHelper(own);
  if (!done && done.error().is(helper_answer::no_copy)) return fail(error_code::no_restore);
  if (!done) return fail(done.error());
  return {};
}

std::string LinuxSystem::defaultHelper() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "";
  for (const char* rel : {"../libexec/ovelindns/ovelindns-helper", "../helper/ovelindns-helper"}) {
    auto p = (exe.parent_path() / rel).lexically_normal();
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return "";
}

bool LinuxSystem::defaultLinkExists(int index) { return sysdns::linkExists(index); }

std::string LinuxSystem::defaultResolvectl() {
  return ::access("/usr/bin/resolvectl", X_OK) == 0 ? "/usr/bin/resolvectl" : "/bin/resolvectl";
}

std::string LinuxSystem::defaultPkexec() {
#ifdef OVELIN_TEST_HOOK
  // Test builds only: a stand-in for a granted prompt.
  if (const char* v = std::getenv("OVELIN_TEST_PKEXEC"); v && *v == '/') return v;
#endif
  return "/usr/bin/pkexec";
}

std::string LinuxSystem::bootId() const {
  auto text = readFile(bootIdPath, 256);
  if (!text) return "";
  std::string id = *text;
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id;
}

namespace {

bool loopbackServer(const std::string& s) {
  auto a = parseServer(s);
  return a && (a->address == "::1" || a->address.rfind("127.", 0) == 0);
}

}  // namespace

bool LinuxSystem::needsPrompt() {
  std::string kind = backend.empty() ? detect() : backend;
  return !mayChange(kind);
}

Settled LinuxSystem::settle(Backup& b) {
  Settled out;
  if (kindOf(b) == "resolved") {
    std::string now = bootId();
    if (!b.BootId.empty() && !now.empty() && b.BootId != now) {
      out.nothingLeft = true;
      return out;
    }
    std::vector<Entry> kept;
    for (auto& e : b.Entries) {
      // A name that is no index is refused later, loudly; only a link that is gone is skipped.
      long long index = 0;
      bool number = checkNames({e}).has_value();
      if (number) std::from_chars(e.Name.data(), e.Name.data() + e.Name.size(), index);
      if (!number || (index <= INT_MAX && linkExists(static_cast<int>(index)))) kept.push_back(std::move(e));
    }
    out.nothingLeft = !b.Entries.empty() && kept.empty();
    b.Entries = std::move(kept);
    return out;
  }
  if (!b.ResolvConf) return out;
  // Ours: a plain file that is exactly what apply makes of the saved one, naming only the
  // forwarder's loopback addresses.
  struct stat st;
  bool ours = false;
  if (::lstat(resolvConf.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    if (auto text = readFile(resolvConf, 1 << 20)) {
      auto servers = nameservers(*text);
      bool loopback = !servers.empty();
      for (const auto& sv : servers) loopback = loopback && loopbackServer(sv);
      ours = loopback && *text == withServers(b.ResolvConf->Data, servers);
    }
  }
  if (!ours) {
    out.replaced = nameservers(b.ResolvConf->Data);
    out.nothingLeft = true;
  }
  return out;
}

System& platform() {
  static LinuxSystem sys;
  return sys;
}

}  // namespace ovelin::sysdns
