// What only Windows does: UTF-16 paths under a user folder with a non-ASCII name, access lists
// in place of file modes, Winsock's own error texts, exclusive use of the forwarder's port, the
// system's root certificates, running programs through CreateProcess, and the update client.
#include <gtest/gtest.h>
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <asio.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <openssl/x509.h>

#include "core/async.h"
#include "core/build_config.h"
#include "core/datadir.h"
#include "core/files.h"
#include "core/win.h"
#include "engine/settings.h"
#include "crypto/base64.h"
#include "crypto/ed25519.h"
#include "net/dial.h"
#include "net/http.h"
#include "net/system_roots.h"
#include "net/tls.h"
#include "net/url.h"
#include "proxy/server.h"
#include "sysdns/runner.h"
#include "sysdns/windows/system.h"
#include "update/client.h"

using namespace ovelin;
namespace fs = std::filesystem;

namespace {

// A fresh folder under the temporary directory, its name with letters beyond ASCII; APPDATA
// points into it for the test's life, as it does for a user named Zoë.
struct ZoeHome {
  fs::path root;
  std::wstring oldAppData;
  ZoeHome() {
    wchar_t* old = _wgetenv(L"APPDATA");
    if (old) oldAppData = old;
    root = fs::temp_directory_path() / (L"ovelin-test-" + std::to_wstring(GetCurrentProcessId()));
    fs::create_directories(root / L"Users" / L"Zo\u00eb" / L"AppData" / L"Roaming");
    _wputenv_s(L"APPDATA", appData().c_str());
  }
  ~ZoeHome() {
    _wputenv_s(L"APPDATA", oldAppData.c_str());
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path appData() const { return root / L"Users" / L"Zo\u00eb" / L"AppData" / L"Roaming"; }
  std::string utf8(const fs::path& p) const { return win::narrow(p.native()); }
};

}  // namespace

TEST(Files, WholeFileWritesUnderNonAsciiNames) {
  ZoeHome home;
  std::string path = home.utf8(home.appData() / L"\u043d\u0430\u0441\u0442\u0440\u043e\u0439\u043a\u0438.json");
  ASSERT_TRUE(write_file_atomic(path, "first", 0600));
  ASSERT_TRUE(write_file_atomic(path, std::string(100000, 'x'), 0600));  // replaces, several writes
  auto back = read_file(path, 1 << 20);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(*back, std::string(100000, 'x'));
  // Nothing is left beside it: the temporary file was renamed over the target.
  int files = 0;
  for (auto& e : fs::directory_iterator(home.appData())) files += e.is_regular_file();
  EXPECT_EQ(files, 1);

  auto tooLong = read_file(path, 99999);
  ASSERT_FALSE(tooLong);
  EXPECT_NE(tooLong.error().text.find("larger than 99999 bytes"), std::string::npos);

  auto missing = read_file(home.utf8(home.appData() / L"none.json"), 100);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(file_not_exist)) << missing.error().text;
  EXPECT_TRUE(read_file(home.utf8(home.appData() / L"no-folder" / L"x"), 100).error().is(file_not_exist));

  auto folder = read_file(home.utf8(home.appData()), 100);
  ASSERT_FALSE(folder);
  EXPECT_NE(folder.error().text.find("not a regular file"), std::string::npos) << folder.error().text;

  // A write into a folder that does not exist fails with the system's text and leaves nothing.
  auto bad = write_file_atomic(home.utf8(home.appData() / L"no-folder" / L"x"), "x", 0600);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text.find("create "), 0u) << bad.error().text;
}

TEST(Files, PrivateModesBecomeAnOwnerOnlyAccessList) {
  ZoeHome home;
  std::string secret = home.utf8(home.appData() / L"secret");
  std::string shared = home.utf8(home.appData() / L"shared");
  ASSERT_TRUE(write_file_atomic(secret, "k", 0600));
  ASSERT_TRUE(write_file_atomic(shared, "s", 0644));
  auto s = win::owner_only(secret);
  ASSERT_TRUE(s) << s.error().text;
  EXPECT_TRUE(*s);
  auto o = win::owner_only(shared);
  ASSERT_TRUE(o) << o.error().text;
  EXPECT_FALSE(*o);
}

TEST(DataDir, UnderAppDataWithANonAsciiUserName) {
  ZoeHome home;
  auto dir = data_dir();
  ASSERT_TRUE(dir) << dir.error().text;
  EXPECT_EQ(*dir, home.utf8(home.appData() / L"OvelinDNS"));
  EXPECT_NE(dir->find("Zo\xC3\xAB"), std::string::npos);  // UTF-8, not the ANSI code page
  EXPECT_TRUE(fs::is_directory(home.appData() / L"OvelinDNS"));
  auto mine = win::owner_only(*dir);
  ASSERT_TRUE(mine) << mine.error().text;
  EXPECT_TRUE(*mine);

  auto file = data_file("dns-backup.json");
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, *dir + "\\dns-backup.json");

  // The settings go there and come back.
  engine::Settings s{{"dnssb:unfiltered"}, "fastest", "DoQ", false};
  ASSERT_TRUE(engine::writeSettings(s));
  EXPECT_TRUE(fs::exists(home.appData() / L"OvelinDNS" / L"settings.json"));
  auto loaded = engine::Load();
  EXPECT_EQ(loaded.Mode, "fastest");
  EXPECT_EQ(loaded.Protocol, "DoQ");

  _wputenv_s(L"APPDATA", L"");
  EXPECT_FALSE(data_dir());
}

TEST(Winsock, ErrorTextsAreTheSystems) {
  EXPECT_NE(win::error_text(WSAECONNREFUSED), "error 10061");
  EXPECT_EQ(win::error_text(0xFFFFFFF0u), "error 4294967280");

  // A refused connection reports the system's text for WSAECONNREFUSED through from().
  asio::io_context ctx;
  asio::ip::tcp::acceptor probe(ctx, {asio::ip::make_address("127.0.0.1"), 0});
  auto port = probe.local_endpoint().port();
  probe.close();
  asio::ip::tcp::socket s(ctx);
  asio::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  ASSERT_TRUE(ec);
  EXPECT_EQ(ec.value(), WSAECONNREFUSED);
  std::string text = from(ec).text;
  EXPECT_EQ(text, win::error_text(WSAECONNREFUSED));
  EXPECT_EQ(text.find("Unknown error"), std::string::npos);
}

TEST(Forwarder, NoOtherSocketCanTakeItsPort) {
  auto server = proxy::Server::New();
  server->SetPool({}, "priority");
  auto bound = server->StartAt("127.0.0.1:0");
  ASSERT_TRUE(bound) << bound.error().text;
  ASSERT_NE(bound->port, 0);

  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<u_short>(bound->port));
  inet_pton(AF_INET, "127.0.0.1", &at.sin_addr);
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    SOCKET s = socket(AF_INET, type, 0);
    ASSERT_NE(s, INVALID_SOCKET);
    // What a program trying to share the port would do.
    BOOL yes = TRUE;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof yes);
    int rc = bind(s, reinterpret_cast<const sockaddr*>(&at), sizeof at);
    int err = WSAGetLastError();
    closesocket(s);
    EXPECT_NE(rc, 0) << "type " << type;
    EXPECT_TRUE(err == WSAEADDRINUSE || err == WSAEACCES) << err;
  }
  server->Stop();
}

TEST(Tls, SystemRootStoreIsLoaded) {
  X509_STORE* store = X509_STORE_new();
  int n = net::add_system_roots(store);
  EXPECT_GT(n, 0);
  EXPECT_EQ(static_cast<int>(sk_X509_OBJECT_num(X509_STORE_get0_objects(store))), n);
  X509_STORE_free(store);
}

TEST(Runner, CreateProcessExitCodeOutputAndQuoting) {
  auto run = sysdns::processRunner(std::chrono::seconds(30));
  auto r = run({"cmd.exe", "/c", "echo out& exit 3"});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->code, 3);
  EXPECT_EQ(r->out.substr(0, 3), "out");

  auto missing = run({"ovelin-no-such-program.exe"});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text.find("ovelin-no-such-program"), std::string::npos);

  auto checked = sysdns::runChecked(run, {"cmd.exe", "/c", "exit 1"});
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().text, "cmd.exe /c exit 1: exit status 1");
}

TEST(SysDns, AdaptersAreRead) {
  // Wine answers from the host's interfaces; the point is that the calls succeed and every
  // adapter has its index.
  sysdns::WindowsSystem sys;
  auto list = sys.adapters();
  ASSERT_TRUE(list) << list.error().text;
  for (auto& a : *list) EXPECT_GT(a.Index, 0);
}

// The update client over Winsock and OpenSSL against the release the Linux-side peers serve
// (tests/windows/run passes OVELIN_UPDATE_PEER="ip:port port key" and OVELIN_TEST_CA).
TEST(Update, ChecksVerifiesAndDownloadsTheRelease) {
  const char* peer = std::getenv("OVELIN_UPDATE_PEER");
  const char* ca = std::getenv("OVELIN_TEST_CA");
  if (!peer || !ca) GTEST_SKIP() << "no update peer (run by tests/windows/run)";
  std::istringstream fields(peer);
  std::string hostport, port, key;
  fields >> hostport >> port >> key;
  auto hp = net::split_host_port(hostport);
  ASSERT_TRUE(hp);
  ASSERT_TRUE(net::add_trust_anchor(ca));
  // Every host name reaches the peer, as a hosts file entry for the product's domain would.
  net::HttpClient client({.dial = [hp = *hp](std::string, Deadline d) {
    return net::race({hp.first}, hp.second, d);
  }});
  const std::string base = "https://" + std::string(build::domain) + ":" + port;

  auto check = runtime::run(update::Check(client, after(std::chrono::seconds(20)), base + "/releases/latest.json", "0.3.0"));
  ASSERT_TRUE(check) << check.error().text;
  EXPECT_EQ(check->version, "9.9.9");
  ASSERT_TRUE(check->artifact);

  ZoeHome home;
  std::string into = home.utf8(home.appData());
  auto file = runtime::run(update::Download(client, after(std::chrono::seconds(20)), key, "9.9.9", into, *check->artifact));
  ASSERT_TRUE(file) << file.error().text;
  auto bytes = read_file(*file, 1 << 20);
  ASSERT_TRUE(bytes) << bytes.error().text;
  EXPECT_EQ(bytes->rfind("MZ a Windows release", 0), 0u);
  EXPECT_EQ(static_cast<int64_t>(bytes->size()), check->artifact->Size);
  fs::remove(fs::path(win::widen(*file)));

  // Bytes that do not match the signed digest are refused and leave no file behind.
  auto bad = runtime::run(update::Check(client, after(std::chrono::seconds(20)), base + "/releases/tampered.json", "0.3.0"));
  ASSERT_TRUE(bad && bad->artifact);
  auto refused = runtime::run(update::Download(client, after(std::chrono::seconds(20)), key, "9.9.9", into, *bad->artifact));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(fs::is_empty(home.appData()));

  // A signature from another key is refused before anything is fetched.
  auto other = crypto::generateEd25519();
  ASSERT_TRUE(other);
  auto wrongKey = runtime::run(update::Download(client, after(std::chrono::seconds(20)),
                                                crypto::base64Encode(other->publicKey), "9.9.9", into, *check->artifact));
  ASSERT_FALSE(wrongKey);
  EXPECT_EQ(wrongKey.error().text, "update: signature does not match");
}
