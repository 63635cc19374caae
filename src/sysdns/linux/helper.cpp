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
#include <nlohmann/json.hpp>

#include "core/files.h"
#include "crypto/base64.h"
#include "sysdns/addresses.h"
#include "sysdns/linux/resolvconf.h"

namespace ovelin::sysdns {

namespace {

using json = nlohmann::ordered_json;

struct Copy {
  SavedFile saved;
  std::string written;  // what root last wrote to resolv.conf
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

std::optional<Copy> loadCopy(const HelperPaths& p) {
  if (!ownDir(p.stateDir, false)) return std::nullopt;
  struct stat st;
  if (::lstat(p.copy().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return std::nullopt;
  auto text = readFile(p.copy(), requestLimit * 2);
  if (!text) return std::nullopt;
  try {
    json j = json::parse(*text);
    Copy c;
    c.saved.Type = j.at("type").get<std::string>();
    c.saved.Target = j.value("target", "");
    c.saved.Mode = j.value("mode", 0644u) & 0644;
    auto data = crypto::base64Decode(j.value("data", ""));
    auto written = crypto::base64Decode(j.value("written", ""));
    if (!data || !written) return std::nullopt;
    c.saved.Data.assign(data->begin(), data->end());
    c.written.assign(written->begin(), written->end());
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
  return writeFileAtomic(p.copy(), j.dump(2), 0600);
}

bool stillWritten(const HelperPaths& p, const std::string& written) {
  struct stat st;
  if (::lstat(p.resolvConf.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  auto text = readFile(p.resolvConf, resolvConfLimit + 1);
  return text && *text == written;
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
};

std::string bootId(const HelperPaths& p) {
  auto text = readFile(p.bootIdPath, 256);
  if (!text) return "";
  std::string id = *text;
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id;
}

std::optional<ResolvedCopy> loadResolved(const HelperPaths& p) {
  if (!ownDir(p.stateDir, false)) return std::nullopt;
  struct stat st;
  if (::lstat(p.resolvedCopy().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
    return std::nullopt;
  auto text = readFile(p.resolvedCopy(), requestLimit * 2);
  if (!text) return std::nullopt;
  try {
    json j = json::parse(*text);
    ResolvedCopy c;
    c.boot = j.at("boot").get<std::string>();
    for (const auto& l : j.at("links")) {
      LinkCopy lc;
      lc.index = l.at("index").get<std::string>();
      lc.servers = l.at("servers").get<std::vector<std::string>>();
      lc.domains = l.at("domains").get<std::vector<std::string>>();
      lc.defaultRoute = l.at("defaultRoute").get<std::string>();
      c.links.push_back(std::move(lc));
    }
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
  return writeFileAtomic(p.resolvedCopy(), j.dump(2), 0600);
}

// The words after "Link N (name):" in resolvectl's per-link output.
std::vector<std::string> linkWords(const std::string& out) {
  auto colon = out.find("):");
  if (colon == std::string::npos) return {};
  auto end = out.find('\n', colon);
  return split(out.substr(colon + 2, end == std::string::npos ? std::string::npos : end - colon - 2));
}

// A link as resolvectl describes it now; what does not pass the request checks is left out.
LinkCopy readLink(const std::string& index, const HelperPaths& p, const Runner& run) {
  LinkCopy l;
  l.index = index;
  if (auto out = runChecked(run, {p.resolvectl, "dns", index}))
    for (const auto& w : linkWords(*out))
      if (parseServer(w)) l.servers.push_back(w);
  if (auto out = runChecked(run, {p.resolvectl, "domain", index}))
    for (const auto& w : linkWords(*out))
      if (checkResolvectl({"domain", index, w})) l.domains.push_back(w);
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

// Before a switch-over (a link's servers set to the forwarder on loopback), root reads each such
// link's own settings, unless it holds them from this boot already and the link still points at
// the forwarder (otherwise the network has set the link anew since, and the copy is stale).
Result<void> keepLinks(const std::vector<Args>& commands, const HelperPaths& p, const Runner& run) {
  std::vector<std::string> switched;
  for (const auto& c : commands)
    if (c.size() >= 3 && c[0] == "dns" && loopbackOnly(Args(c.begin() + 2, c.end()))) switched.push_back(c[1]);
  if (switched.empty()) return {};
  std::string boot = bootId(p);
  auto copy = loadResolved(p);
  if (!copy || copy->boot != boot) copy = ResolvedCopy{boot, {}};
  bool changed = false;
  for (const auto& index : switched) {
    auto now = readLink(index, p, run);
    auto known =
        std::find_if(copy->links.begin(), copy->links.end(), [&](const LinkCopy& l) { return l.index == index; });
    if (known != copy->links.end() && loopbackOnly(now.servers)) continue;
    if (known != copy->links.end())
      *known = std::move(now);
    else
      copy->links.push_back(std::move(now));
    changed = true;
  }
  return changed ? saveResolved(p, *copy) : Result<void>{};
}

// Puts back root's copy of the links: those `keep` names (all without it), with only the servers it
// lists; a link gone since is skipped. The copy is dropped once done.
Result<std::string> restoreLinks(const ResolvedCopy& copy, const Request& r, const HelperPaths& p, const Runner& run) {
  if (copy.boot != bootId(p)) {  // an earlier boot's settings ended with it
    ::unlink(p.resolvedCopy().c_str());
    return std::string("left");
  }
  std::vector<Args> cmds;
  for (const auto& l : copy.links) {
    char name[IF_NAMESIZE];
    unsigned long index = std::strtoul(l.index.c_str(), nullptr, 10);
    if (index == 0 || index > UINT32_MAX || ::if_indextoname(static_cast<unsigned>(index), name) == nullptr) continue;
    std::vector<std::string> servers = l.servers;
    if (r.keep) {
      auto it = r.keep->find(l.index);
      if (it == r.keep->end()) continue;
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
  for (const auto& c : cmds) {
    // Root's own file, still checked as any request before it becomes arguments.
    if (auto ok = checkResolvectl(c); !ok) return fail(ok.error());
  }
  for (const auto& c : cmds) {
    Args argv{p.resolvectl};
    argv.insert(argv.end(), c.begin(), c.end());
    auto out = runChecked(run, argv);
    if (!out && c[0] != "flush-caches") return fail(out.error());
  }
  ::unlink(p.resolvedCopy().c_str());
  return std::string("restored");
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

Result<std::string> serveRequest(const Request& r, const HelperPaths& p, const Runner& run) {
  if (r.op == "write") {
    auto copy = loadCopy(p);
    // A copy is kept only while the file is still what root wrote; otherwise another program has
    // written its own since, and the copy describes a network long gone.
    if (copy && !stillWritten(p, copy->written)) copy.reset();
    bool fresh = !copy;
    if (fresh) {
      // Root reads the file itself: the copy never comes from the user's side.
      auto now = readResolvConf(p.resolvConf);
      if (!now) return fail(now.error());
      if (now->Type == "file" && !checkResolvText(now->Data))
        return fail("refusing to save " + p.resolvConf + ": not text of at most 64 KiB");
      copy = Copy{std::move(*now), ""};
    }
    copy->written = r.data;
    if (auto saved = saveCopy(p, *copy); !saved) return fail(saved.error());
    if (auto w = writeResolvConf(p.resolvConf, r.data, r.mode); !w) {
      if (fresh) ::unlink(p.copy().c_str());
      return fail(w.error());
    }
    return std::string("written");
  }
  if (r.op == "restore") {
    auto copy = loadCopy(p);
    if (!copy) {
      if (auto links = loadResolved(p)) return restoreLinks(*links, r, p, run);
      return fail("no restore copy");
    }
    std::string answer = "left";
    if (stillWritten(p, copy->written)) {
      if (auto ok = putBack(p.resolvConf, copy->saved); !ok) return fail(ok.error());
      answer = "restored";
    }
    ::unlink(p.copy().c_str());
    return answer;
  }
  if (r.op == "put-back") {
    if (auto ok = putBack(p.resolvConf, r.saved); !ok) return fail(ok.error());
    if (loadCopy(p)) ::unlink(p.copy().c_str());
    return std::string("restored");
  }
  if (r.op == "resolvectl") {
    if (auto kept = keepLinks(r.commands, p, run); !kept) return fail(kept.error());
    for (const auto& c : r.commands) {
      Args argv{p.resolvectl};
      argv.insert(argv.end(), c.begin(), c.end());
      auto out = runChecked(run, argv);
      if (!out && c[0] != "flush-caches") return fail(out.error());
    }
    return std::string("done");
  }
  if (r.op == "sockets") return fail("sockets: only over a Unix socket on standard input");
  return fail("request: unknown operation " + quote(r.op));
}

Result<bool> recoverAtBoot(const HelperPaths& p) {
  // A link's settings end with the boot: root's copy of them has nothing left to put back.
  if (loadResolved(p)) ::unlink(p.resolvedCopy().c_str());
  auto copy = loadCopy(p);
  if (!copy) return false;
  bool ours = stillWritten(p, copy->written);
  if (ours)
    if (auto ok = putBack(p.resolvConf, copy->saved); !ok) return fail(ok.error());
  ::unlink(p.copy().c_str());
  return ours;
}

}  // namespace ovelin::sysdns
