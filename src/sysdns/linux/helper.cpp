#include "sysdns/linux/helper.h"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <nlohmann/json.hpp>

#include "core/files.h"
#include "crypto/base64.h"
#include "sysdns/addresses.h"
#include "sysdns/linux/links.h"
#include "sysdns/linux/resolvconf.h"

namespace ovelin::sysdns {

namespace {

using json = nlohmann::ordered_json;

// Folders that hold a resolv.conf a link may point at belong to root or to a system account (as
// /run/systemd/resolve belongs to systemd-resolve); a person's account starts here.
constexpr uid_t first_person_uid = 1000;
constexpr int max_link_hops = 16;

std::string dirOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// What root keeps of resolv.conf: the file as it found it, what it wrote in its place, and who
// asked (absent in a copy kept by an earlier release: then any account may have it put back).
struct Copy {
  SavedFile saved;
  std::string written;
  std::optional<uid_t> owner;
};

// The state folder must be root's own: a folder (not a link), owned by us, writable by no one else.
Result<void> ownDir(const std::string& dir, bool create) {
  if (create && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail("mkdir " + dir + ": " + std::strerror(errno));
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return fail("stat " + dir + ": " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022))
    return fail("refusing the state folder " + dir + ": not a private folder of this user");
  return {};
}

// One of root's own files in the state folder, or nullopt.
std::optional<json> loadState(const HelperPaths& p, const std::string& path) {
  if (!ownDir(p.stateDir, false)) return std::nullopt;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return std::nullopt;
  auto text = readFile(path, 4 * resolvConfLimit);
  if (!text) return std::nullopt;
  json j = json::parse(*text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  return j;
}

std::optional<uid_t> ownerOf(const json& j) {
  auto it = j.find("uid");
  if (it == j.end() || !it->is_number_unsigned()) return std::nullopt;
  return static_cast<uid_t>(it->get<unsigned long>());
}

std::optional<Copy> loadCopy(const HelperPaths& p) {
  auto j = loadState(p, p.copy());
  if (!j) return std::nullopt;
  try {
    Copy c;
    c.saved.Type = j->at("type").get<std::string>();
    c.saved.Target = j->value("target", "");
    c.saved.Mode = j->value("mode", 0644u) & 0644;
    auto data = crypto::base64Decode(j->value("data", ""));
    auto written = crypto::base64Decode(j->value("written", ""));
    if (!data || !written) return std::nullopt;
    c.saved.Data.assign(data->begin(), data->end());
    c.written.assign(written->begin(), written->end());
    c.owner = ownerOf(*j);
    return c;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Result<void> saveCopy(const HelperPaths& p, const Copy& c) {
  if (auto ok = ownDir(p.stateDir, true); !ok) return ok;
  json j = {{"type", c.saved.Type},
            {"target", c.saved.Target},
            {"mode", c.saved.Mode},
            {"data", crypto::base64Encode(crypto::view(c.saved.Data))},
            {"written", crypto::base64Encode(crypto::view(c.written))}};
  if (c.owner) j["uid"] = *c.owner;
  return writeFileAtomic(p.copy(), j.dump(2), 0600);
}

bool stillWritten(const HelperPaths& p, const std::string& written) {
  struct stat st;
  if (::lstat(p.resolvConf.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  auto text = readFile(p.resolvConf, resolvConfLimit + 1);
  return text && *text == written;
}

// A restore for the account that made the switch-over, or for root itself (an administrator).
Result<void> mayRestore(const std::optional<uid_t>& owner, const Caller& caller) {
  if (!owner || caller.uid == 0 || *owner == caller.uid) return {};
  return fail("refused: the switch-over was made by another account (uid " + std::to_string(*owner) +
              "); an administrator can put it back with \"ovelindns-helper boot-recover\"");
}

// Root's own copy of the links' settings before the switch-over (systemd-resolved), from one boot:
// per-link settings end with it.
struct LinkCopy {
  std::string index;
  std::vector<std::string> servers, domains;
  std::string defaultRoute;  // "yes", "no" or "" when unknown
};

struct ResolvedCopy {
  std::string boot;
  std::vector<LinkCopy> links;
  std::optional<uid_t> owner;
};

std::string bootId(const HelperPaths& p) {
  auto text = readFile(p.bootIdPath, 256);
  if (!text) return "";
  std::string id = *text;
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id;
}

std::optional<ResolvedCopy> loadResolved(const HelperPaths& p) {
  auto j = loadState(p, p.resolvedCopy());
  if (!j) return std::nullopt;
  try {
    ResolvedCopy c;
    c.boot = j->at("boot").get<std::string>();
    for (const auto& l : j->at("links")) {
      LinkCopy lc;
      lc.index = l.at("index").get<std::string>();
      lc.servers = l.at("servers").get<std::vector<std::string>>();
      lc.domains = l.at("domains").get<std::vector<std::string>>();
      lc.defaultRoute = l.at("defaultRoute").get<std::string>();
      c.links.push_back(std::move(lc));
    }
    c.owner = ownerOf(*j);
    return c;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Result<void> saveResolved(const HelperPaths& p, const ResolvedCopy& c) {
  if (auto ok = ownDir(p.stateDir, true); !ok) return ok;
  json links = json::array();
  for (const auto& l : c.links)
    links.push_back(
        {{"index", l.index}, {"servers", l.servers}, {"domains", l.domains}, {"defaultRoute", l.defaultRoute}});
  json j = {{"boot", c.boot}, {"links", std::move(links)}};
  if (c.owner) j["uid"] = *c.owner;
  return writeFileAtomic(p.resolvedCopy(), j.dump(2), 0600);
}

bool domainName(const std::string& d) {
  return !d.empty() && d.size() <= 253 && d.front() != '-' && d.front() != '.' &&
         d.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_~") == std::string::npos;
}

// A link's servers as resolvectl lists them, in its forms ("1.1.1.1#one.example").
std::vector<std::string> linkServers(const std::string& index, const HelperPaths& p, const Runner& run) {
  std::vector<std::string> out;
  if (auto text = runChecked(run, {p.resolvectl, "dns", index}))
    for (const auto& w : linkWords(*text))
      if (parseServer(w)) out.push_back(w);
  return out;
}

// A link as resolvectl describes it now; only what could be put back as resolvectl's arguments is
// kept (addresses in resolvectl's forms, domain names, yes/no).
LinkCopy readLink(const std::string& index, const HelperPaths& p, const Runner& run) {
  LinkCopy l;
  l.index = index;
  l.servers = linkServers(index, p, run);
  if (auto out = runChecked(run, {p.resolvectl, "domain", index}))
    for (const auto& w : linkWords(*out))
      if (domainName(w)) l.domains.push_back(w);
  if (auto out = runChecked(run, {p.resolvectl, "default-route", index})) {
    auto w = linkWords(*out);
    if (w.size() == 1 && (w[0] == "yes" || w[0] == "no")) l.defaultRoute = w[0];
  }
  return l;
}

bool loopbackOnly(const std::vector<std::string>& servers) {
  for (const auto& s : servers) {
    auto a = parseServer(s);
    if (!a || (a->address != "::1" && a->address.rfind("127.", 0) != 0)) return false;
  }
  return !servers.empty();
}

bool exists(const std::string& index) {
  unsigned long n = std::strtoul(index.c_str(), nullptr, 10);
  return n > 0 && n <= INT_MAX && linkExists(static_cast<int>(n));
}

// The forwarder's addresses as root names them: 127.0.0.1, and ::1 where something serves port
// 53 there (the forwarder opens both where it can; a probe socket that could take the port is
// closed at once).
std::vector<std::string> forwarderServers() {
  std::vector<std::string> out{"127.0.0.1"};
  int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return out;
  int one = 1;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  a.sin6_port = htons(53);
  bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == EADDRINUSE;
  ::close(fd);
  if (taken) out.push_back("::1");
  return out;
}

// Every command root may run, checked again as a whole before the first one runs: a switch-over
// only ever names the forwarder's addresses and "~."; a put-back only what root read itself.
Result<void> checkCommand(const Args& a) {
  auto bad = [&] {
    std::string all;
    for (const auto& x : a) all += (all.empty() ? "" : " ") + x;
    return fail("refused resolvectl command " + quote(all));
  };
  if (a.empty()) return bad();
  if (a[0] == "flush-caches") return a.size() == 1 ? Result<void>{} : bad();
  if (a.size() < 2 || !linkIndex(a[1])) return bad();
  if (a[0] == "revert") return a.size() == 2 ? Result<void>{} : bad();
  if (a[0] == "default-route") return a.size() == 3 && (a[2] == "yes" || a[2] == "no") ? Result<void>{} : bad();
  if (a[0] == "dns" && a.size() >= 3) {
    for (std::size_t i = 2; i < a.size(); ++i)
      if (!parseServer(a[i])) return bad();
    return {};
  }
  if (a[0] == "domain" && a.size() >= 3) {
    for (std::size_t i = 2; i < a.size(); ++i)
      if (a[i] != "~." && !domainName(a[i])) return bad();
    return {};
  }
  return bad();
}

Result<void> runCommands(const std::vector<Args>& cmds, const HelperPaths& p, const Runner& run) {
  for (const auto& c : cmds)
    if (auto ok = checkCommand(c); !ok) return ok;
  for (const auto& c : cmds) {
    Args argv{p.resolvectl};
    argv.insert(argv.end(), c.begin(), c.end());
    auto out = runChecked(run, argv);
    if (!out && c[0] != "flush-caches") return fail(out.error());
  }
  return {};
}

// The resolv.conf switch-over: root's copy of the file as it is (unless it holds one still in
// force), then a file root composes from that copy.
Result<std::string> switchFile(const HelperPaths& p, const Caller& caller) {
  auto copy = loadCopy(p);
  // A copy is kept only while the file is still what root wrote; otherwise another program has
  // written its own since, and the copy describes a network long gone.
  if (copy && !stillWritten(p, copy->written)) copy.reset();
  bool fresh = !copy;
  if (fresh) {
    auto now = readResolvConf(p.resolvConf);
    if (!now) return fail(now.error());
    if (auto ok = checkResolvText(now->Data); !ok)
      return fail("refusing to switch over: " + p.resolvConf + " is not text of at most 64 KiB");
    // A link that could not be put back safely is refused now, not at disconnect.
    if (now->Type == "symlink")
      if (auto ok = checkLinkTarget(p.resolvConf, now->Target); !ok)
        return fail("refusing to switch over: " + ok.error().text);
    copy = Copy{std::move(*now), "", std::nullopt};
  }
  copy->written = withServers(copy->saved.Data, forwarderServers());
  copy->owner = caller.uid;
  if (auto saved = saveCopy(p, *copy); !saved) return fail(saved.error());
  if (auto w = writeResolvConf(p.resolvConf, copy->written, 0644); !w) {
    if (fresh) ::unlink(p.copy().c_str());
    return fail(w.error());
  }
  return std::string("switched");
}

// The systemd-resolved switch-over: root's copy of each link's own settings, unless it holds them
// from this boot already and the link still points at the forwarder (otherwise the network has
// set the link anew since, and the copy is stale); then the forwarder's commands.
Result<std::string> switchLinks(const std::vector<std::string>& links, const HelperPaths& p, const Runner& run,
                                const Caller& caller) {
  for (const auto& index : links)
    if (!exists(index)) return fail("refused: there is no link " + index);
  std::vector<std::string> servers = forwarderServers();
  std::vector<Args> cmds;
  for (const auto& index : links) {
    Args dns{"dns", index};
    dns.insert(dns.end(), servers.begin(), servers.end());
    cmds.push_back(std::move(dns));
    cmds.push_back({"domain", index, "~."});
    cmds.push_back({"default-route", index, "yes"});
  }
  cmds.push_back({"flush-caches"});
  for (const auto& c : cmds)
    if (auto ok = checkCommand(c); !ok) return fail(ok.error());

  std::string boot = bootId(p);
  auto copy = loadResolved(p);
  if (!copy || copy->boot != boot) copy = ResolvedCopy{boot, {}, std::nullopt};
  for (const auto& index : links) {
    auto now = readLink(index, p, run);
    auto known =
        std::find_if(copy->links.begin(), copy->links.end(), [&](const LinkCopy& l) { return l.index == index; });
    if (known != copy->links.end() && loopbackOnly(now.servers)) continue;
    if (known != copy->links.end())
      *known = std::move(now);
    else
      copy->links.push_back(std::move(now));
  }
  copy->owner = caller.uid;
  if (auto saved = saveResolved(p, *copy); !saved) return fail(saved.error());
  if (auto ok = runCommands(cmds, p, run); !ok) return fail(ok.error());
  return std::string("switched");
}

// Puts back root's copy of the links: those `keep` names (all without it), with only the servers it
// lists; a link gone since is skipped. The copy is dropped once done.
Result<std::string> restoreLinks(const ResolvedCopy& copy,
                                 const std::optional<std::map<std::string, std::vector<std::string>>>& keep,
                                 const HelperPaths& p, const Runner& run) {
  if (copy.boot != bootId(p)) {  // an earlier boot's settings ended with it
    ::unlink(p.resolvedCopy().c_str());
    return std::string(helper_answer::left);
  }
  std::vector<Args> cmds;
  for (const auto& l : copy.links) {
    if (!exists(l.index)) continue;
    std::vector<std::string> servers = l.servers;
    if (keep) {
      auto it = keep->find(l.index);
      if (it == keep->end()) continue;
      std::erase_if(servers, [&](const std::string& s) {
        return std::find(it->second.begin(), it->second.end(), s) == it->second.end();
      });
    }
    cmds.push_back({"revert", l.index});
    // Without servers the link stays reverted: the network's own configuration.
    if (servers.empty()) continue;
    Args dns{"dns", l.index};
    dns.insert(dns.end(), servers.begin(), servers.end());
    cmds.push_back(std::move(dns));
    if (!l.domains.empty()) {
      Args dom{"domain", l.index};
      dom.insert(dom.end(), l.domains.begin(), l.domains.end());
      cmds.push_back(std::move(dom));
    }
    if (!l.defaultRoute.empty()) cmds.push_back({"default-route", l.index, l.defaultRoute});
  }
  cmds.push_back({"flush-caches"});
  if (auto ok = runCommands(cmds, p, run); !ok) return fail(ok.error());
  ::unlink(p.resolvedCopy().c_str());
  return std::string(helper_answer::restored);
}

// Without a copy of its own root trusts no saved setting: a link the program names goes back to
// the network's own settings, and only while it points at nothing but loopback (a switch-over), so
// that no other account's settings can be dropped this way.
Result<std::string> revertLinks(const std::map<std::string, std::vector<std::string>>& named, const HelperPaths& p,
                                const Runner& run) {
  std::vector<Args> cmds;
  for (const auto& [index, servers] : named) {
    (void)servers;
    if (!exists(index) || !loopbackOnly(linkServers(index, p, run))) continue;
    cmds.push_back({"revert", index});
  }
  if (cmds.empty()) return std::string(helper_answer::left);
  cmds.push_back({"flush-caches"});
  if (auto ok = runCommands(cmds, p, run); !ok) return fail(ok.error());
  return std::string(helper_answer::reverted);
}

// Root's copy of resolv.conf back in place, if the file is still what root wrote.
Result<std::string> restoreFile(const Copy& copy, const HelperPaths& p) {
  std::string answer = helper_answer::left;
  if (stillWritten(p, copy.written)) {
    if (copy.saved.Type == "symlink")
      if (auto ok = checkLinkTarget(p.resolvConf, copy.saved.Target); !ok) return fail(ok.error());
    if (auto ok = putBack(p.resolvConf, copy.saved); !ok) return fail(ok.error());
    answer = helper_answer::restored;
  }
  ::unlink(p.copy().c_str());
  return answer;
}

// The forwarder's sockets as it would open them itself: non-blocking, close-on-exec, a listening
// stream socket with address reuse, a datagram socket with room for a burst of queries (past the
// system's ceiling, which root may do), IPv6 only on the IPv6 socket.
constexpr int forwarderReceiveBuffer = 4 << 20;

Result<int> openForwarderSocket(bool v6, int type) {
  const char* what =
      type == SOCK_STREAM ? (v6 ? "tcp [::1]:53" : "tcp 127.0.0.1:53") : (v6 ? "udp [::1]:53" : "udp 127.0.0.1:53");
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(std::string("listen ") + what + ": " + std::strerror(errno));
  int one = 1;
  if (v6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (type == SOCK_STREAM) {
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  } else {
    int size = forwarderReceiveBuffer;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  int rc;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(53);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(53);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc == 0 && type == SOCK_STREAM) rc = ::listen(fd, SOMAXCONN);
  if (rc != 0) {
    int err = errno;
    ::close(fd);
    return fail(std::string("listen ") + what + ": " + std::strerror(err));
  }
  return fd;
}

}  // namespace

Result<std::string> sendForwarderSockets(int channel) {
  // Only down a Unix stream socket: never onto a terminal, a file or a pipe someone else reads.
  struct stat st;
  int domain = 0, type = 0;
  socklen_t len = sizeof domain;
  if (::fstat(channel, &st) != 0 || !S_ISSOCK(st.st_mode) ||
      ::getsockopt(channel, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != AF_UNIX ||
      (len = sizeof type, ::getsockopt(channel, SOL_SOCKET, SO_TYPE, &type, &len)) != 0 || type != SOCK_STREAM)
    return fail("sockets: standard input is not a Unix stream socket");
  std::vector<int> fds;
  auto closeAll = [&] {
    for (int fd : fds) ::close(fd);
  };
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    auto fd = openForwarderSocket(false, type);
    if (!fd) {
      closeAll();
      return fail(fd.error());
    }
    fds.push_back(*fd);
  }
  // Without IPv6 (or with ::1 missing) the forwarder serves IPv4 only, as it does when it opens
  // its sockets itself.
  for (int type : {SOCK_DGRAM, SOCK_STREAM})
    if (auto fd = openForwarderSocket(true, type)) fds.push_back(*fd);
  char byte = 'S';
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
  std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  ssize_t n;
  do n = ::sendmsg(channel, &msg, MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  int err = errno;
  closeAll();  // the caller holds its own now
  if (n != 1) return fail(std::string("sockets: sending them failed: ") + std::strerror(err));
  return "sockets " + std::to_string(fds.size());
}

Result<void> checkLinkTarget(const std::string& linkPath, const std::string& target) {
  auto refused = [&](const std::string& why) { return fail("refused link target " + quote(target) + ": " + why); };
  if (target.empty() || target.size() > 1024 ||
      target.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-+/") !=
          std::string::npos)
    return refused("not a plain path");
  std::filesystem::path full =
      target.front() == '/' ? std::filesystem::path(target) : std::filesystem::path(dirOf(linkPath)) / target;
  std::string norm = full.lexically_normal().string();
  if ((norm.rfind("/run/", 0) != 0 && norm.rfind("/etc/", 0) != 0) || norm.back() == '/' || norm == linkPath)
    return refused("not under /run or /etc");
  std::string name = norm.substr(norm.find_last_of('/') + 1);
  if (name.size() < 11 || name.compare(name.size() - 11, 11, "resolv.conf") != 0) return refused("not a resolv.conf");
  // Every folder on the way, from the root down; a link on the way is followed (and its target
  // checked the same way), the last component may be missing (a resolver not started yet).
  std::vector<std::string> parts;
  for (const auto& part : std::filesystem::path(norm).relative_path()) parts.push_back(part.string());
  std::string at = "";
  int hops = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::string next = at + "/" + parts[i];
    bool last = i + 1 == parts.size();
    struct stat st;
    if (::lstat(next.c_str(), &st) != 0) {
      if (last && errno == ENOENT) return {};
      return refused(next + ": " + std::strerror(errno));
    }
    if (st.st_uid != 0 && st.st_uid >= first_person_uid) return refused(next + " belongs to a person's account");
    if (S_ISLNK(st.st_mode)) {
      if (++hops > max_link_hops) return refused("too many links");
      std::string to(4096, '\0');
      ssize_t n = ::readlink(next.c_str(), to.data(), to.size());
      if (n <= 0) return refused(next + ": unreadable link");
      to.resize(static_cast<std::size_t>(n));
      std::filesystem::path resolved =
          to.front() == '/' ? std::filesystem::path(to) : std::filesystem::path(at.empty() ? "/" : at) / to;
      std::vector<std::string> rest;
      for (const auto& part : resolved.lexically_normal().relative_path()) rest.push_back(part.string());
      for (std::size_t k = i + 1; k < parts.size(); ++k) rest.push_back(parts[k]);
      parts = std::move(rest);
      at.clear();
      i = static_cast<std::size_t>(-1);
      continue;
    }
    if (last) return S_ISREG(st.st_mode) ? Result<void>{} : refused(next + " is not a file");
    if (!S_ISDIR(st.st_mode)) return refused(next + " is not a folder");
    if (st.st_mode & 022) return refused(next + " is writable by other accounts");
    at = next;
  }
  return {};
}

Result<std::string> serveRequest(const Request& r, const HelperPaths& p, const Runner& run, const Caller& caller) {
  if (r.op == helper_op::switch_over) {
    if (r.backend == "resolv.conf") return switchFile(p, caller);
    if (r.backend == "resolved") return switchLinks(r.links, p, run, caller);
    return fail("request: unknown backend " + quote(r.backend));
  }
  if (r.op == helper_op::restore) {
    if (auto copy = loadCopy(p)) {
      if (auto ok = mayRestore(copy->owner, caller); !ok) return fail(ok.error());
      return restoreFile(*copy, p);
    }
    if (auto links = loadResolved(p)) {
      if (auto ok = mayRestore(links->owner, caller); !ok) return fail(ok.error());
      return restoreLinks(*links, r.keep, p, run);
    }
    if (r.keep) return revertLinks(*r.keep, p, run);
    return fail(helper_answer::no_copy);
  }
  if (r.op == helper_op::sockets) return fail("sockets: only over a Unix socket on standard input");
  return fail("request: unknown operation " + quote(r.op));
}

Result<bool> recoverAtBoot(const HelperPaths& p, const Runner& run) {
  bool restored = false;
  if (auto links = loadResolved(p)) {
    auto r = restoreLinks(*links, std::nullopt, p, run);
    if (!r) return fail(r.error());
    restored = *r == helper_answer::restored;
  }
  if (auto copy = loadCopy(p)) {
    auto r = restoreFile(*copy, p);
    if (!r) return fail(r.error());
    restored = restored || *r == helper_answer::restored;
  }
  return restored;
}

}  // namespace ovelin::sysdns
