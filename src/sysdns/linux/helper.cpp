#include "sysdns/linux/helper.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "core/files.h"
#include "crypto/base64.h"
#include "sysdns/linux/resolvconf.h"

namespace ovelin::sysdns {

namespace {

using json = nlohmann::ordered_json;

struct Copy {
  SavedFile saved;
  std::string written;  // what root last wrote to resolv.conf
};

// The state folder must be root's own: a folder (not a link), owned by us, writable by no one else.
Status ownDir(const std::string& dir, bool create) {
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
  auto text = read_file(p.copy(), requestLimit * 2);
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

Status saveCopy(const HelperPaths& p, const Copy& c) {
  if (auto ok = ownDir(p.stateDir, true); !ok) return ok;
  json j = {{"type", c.saved.Type},
            {"target", c.saved.Target},
            {"mode", c.saved.Mode},
            {"data", crypto::base64Encode(crypto::view(c.saved.Data))},
            {"written", crypto::base64Encode(crypto::view(c.written))}};
  return write_file_atomic(p.copy(), j.dump(2), 0600);
}

bool stillWritten(const HelperPaths& p, const std::string& written) {
  struct stat st;
  if (::lstat(p.resolvConf.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  auto text = read_file(p.resolvConf, resolvConfLimit + 1);
  return text && *text == written;
}

}  // namespace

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
    if (!copy) return fail("no restore copy");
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
    for (const auto& c : r.commands) {
      Args argv{p.resolvectl};
      argv.insert(argv.end(), c.begin(), c.end());
      auto out = runChecked(run, argv);
      if (!out && c[0] != "flush-caches") return fail(out.error());
    }
    return std::string("done");
  }
  return fail("request: unknown operation " + quote(r.op));
}

Result<bool> recoverAtBoot(const HelperPaths& p) {
  auto copy = loadCopy(p);
  if (!copy) return false;
  bool ours = stillWritten(p, copy->written);
  if (ours)
    if (auto ok = putBack(p.resolvConf, copy->saved); !ok) return fail(ok.error());
  ::unlink(p.copy().c_str());
  return ours;
}

}  // namespace ovelin::sysdns
