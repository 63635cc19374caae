#include "update/client.h"

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/build_config.h"
#include "core/bytes.h"
#include "core/files.h"
#include "crypto/bytes.h"
#include "crypto/random.h"
#include "crypto/sha256.h"
#include "net/dial.h"
#include "net/url.h"

namespace ovelin::update {

bool isManual(const Error& e) { return e.text == E_UPDATE_MANUAL; }

namespace {

Task<Result<std::vector<std::string>>> lookup(std::string name, std::string port) {
  asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, found] = co_await resolver.async_resolve(name, port, use_nothrow);
  if (ec) co_return fail(from(ec));
  std::vector<std::string> addresses;
  for (const auto& e : found) {
    auto a = e.endpoint().address().to_string();
    if (std::find(addresses.begin(), addresses.end(), a) == addresses.end()) addresses.push_back(a);
  }
  co_return addresses;
}

// A coroutine of its own rather than a capturing lambda: its frame must not refer to the closure.
Task<Result<net::tcp::socket>> dialOnly(std::string host, std::string hostport, Deadline deadline) {
  auto hp = net::splitHostPort(hostport);
  if (!hp) co_return fail(hp.error());
  if (hp->first != host) co_return fail("update: refusing to connect to " + quote(hp->first));
  auto find = lookup(hp->first, hp->second);
  auto addresses = co_await within(deadline, std::move(find));
  if (!addresses) co_return fail(addresses.error());
  auto connect = net::race(net::capPerFamily(std::move(*addresses)), hp->second, deadline);
  co_return co_await std::move(connect);
}

}  // namespace

net::DialFn systemDial(std::string host) {
  return [host](std::string hostport, Deadline deadline) { return dialOnly(host, std::move(hostport), deadline); };
}

net::HttpClient& httpClient() {
  // Never destroyed: callers may still be running while the process exits.
  static auto* client = new net::HttpClient(
      net::HttpOptions{.dial = systemDial(build::domain), .timeout = client_limit, .followRedirects = true});
  return *client;
}

Task<Result<CheckResult>> Check(net::HttpClient& client, Deadline deadline, std::string url, std::string running) {
  // Named first: see core/async.h on g++ 12.
  net::HttpRequest req;
  req.url = std::move(url);
  auto resp = co_await client.request(std::move(req), deadline, manifest_limit);
  if (!resp) co_return fail(resp.error());
  if (resp->status != 200) co_return fail("update manifest: HTTP " + std::to_string(resp->status));
  auto& b = resp->body;
  auto m = parseManifest(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  if (!m) co_return fail(m.error());
  CheckResult r{.version = m->Version, .artifact = std::nullopt};
  if (auto it = m->Artifacts.find(platform); it != m->Artifacts.end() && Newer(m->Version, running))
    r.artifact = it->second;
  co_return r;
}

Result<void> checkLocation(std::string_view url, std::string_view domain) {
  auto u = net::parseUrl(url);
  if (!u) return fail(u.error());
  if (u->scheme != "https" || u->host != domain) return fail("update: unexpected download location");
  return {};
}

namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
int writeSome(int fd, const uint8_t* p, size_t n) {
  return ::_write(fd, p, static_cast<unsigned>(std::min<size_t>(n, 1 << 30)));
}
int closeFile(int fd) { return ::_close(fd); }
#else
ssize_t writeSome(int fd, const uint8_t* p, size_t n) { return ::write(fd, p, n); }
int closeFile(int fd) { return ::close(fd); }
#endif

// The temporary download: deleted when it goes out of scope unless kept.
struct TempFile {
  std::string path;
  int fd = -1;
  bool keep = false;

  ~TempFile() {
    if (fd >= 0) closeFile(fd);
    std::error_code ec;
    if (!path.empty() && !keep) fs::remove(pathOf(path), ec);
  }

  // Makes a new file "ovelin-update-<random>" in dir, never opening an existing one; readable,
  // writable and executable by its owner only.
  bool create(const std::string& dir) {
    for (int attempt = 0; attempt < 8; ++attempt) {
      auto r = crypto::randomBytes(8);
      if (!r) return false;
      auto p = pathOf(dir) / ("ovelin-update-" + crypto::hex(*r));
#ifdef _WIN32
      int f = ::_wopen(p.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
#else
      int f = ::open(p.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0700);
#endif
      if (f < 0) {
        if (errno == EEXIST) continue;
        return false;
      }
      path = utf8Of(p);
      fd = f;
#ifndef _WIN32
      if (::fchmod(fd, 0700) != 0) return false;  // whatever the umask made of it
#endif
      return true;
    }
    return false;
  }
};

// Marks the sink's refusal of bytes beyond size + 1.
constexpr const char* too_long = "update: size does not match";

}  // namespace

Task<Result<std::string>> Download(net::HttpClient& client, Deadline deadline, std::string publicKey,
                                   std::string version, std::string dir, Artifact a) {
  if (auto v = Verify(publicKey, version, platform, a); !v) co_return fail(v.error());
  if (auto l = checkLocation(a.URL, build::domain); !l) co_return fail(l.error());
  if (a.Size < 1 || a.Size > max_size) co_return fail("update: unreasonable size");

  // The file is made before the request: the body is written as it arrives, and a directory that
  // takes no file is found out before anything is fetched.
  TempFile file;
  if (!file.create(dir)) co_return fail(E_UPDATE_MANUAL);

  const uint64_t want = static_cast<uint64_t>(a.Size);
  uint64_t copied = 0;
  crypto::Sha256 hash;
  std::optional<Error> writeError;
  net::BodySink sink = [&](std::span<const uint8_t> piece) -> Result<void> {
    // At most size + 1 bytes are kept; the one extra byte is enough to know the body is too long.
    size_t take = static_cast<size_t>(std::min<uint64_t>(piece.size(), want + 1 - copied));
    auto part = piece.first(take);
    hash.update(part);
    for (size_t off = 0; off < part.size();) {
      auto n = writeSome(file.fd, part.data() + off, part.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        writeError = Error{std::string("write ") + file.path + ": " + std::strerror(errno), nullptr};
        return fail(*writeError);
      }
      off += static_cast<size_t>(n);
    }
    copied += take;
    if (take < piece.size() || copied > want) return fail(too_long);
    return {};
  };
  // The status decides before any byte reaches the file: an error page is never written.
  net::HeadCheck check = [](int status, const net::Headers&) -> Result<void> {
    if (status != 200) return fail("update download: HTTP " + std::to_string(status));
    return {};
  };
  net::HttpRequest req;
  req.url = a.URL;
  auto resp = co_await client.stream(std::move(req), deadline, std::move(sink), std::move(check));
  if (writeError) co_return fail(*writeError);
  if (!resp) co_return fail(resp.error());
  if (resp->status != 200) co_return fail("update download: HTTP " + std::to_string(resp->status));
  if (closeFile(std::exchange(file.fd, -1)) != 0)
    co_return fail(std::string("close ") + file.path + ": " + std::strerror(errno));
  if (copied != want) co_return fail("update: size does not match");
  std::string wantHash = asciiLower(a.SHA256);
  if (crypto::hex(hash.finish()) != wantHash) co_return fail("update: hash does not match");
  file.keep = true;
  co_return file.path;
}

}  // namespace ovelin::update
