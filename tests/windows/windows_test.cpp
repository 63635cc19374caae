// What only Windows does above the platform layer: the data folder and the settings under a user
// folder with a non-ASCII name, exclusive use of the forwarder's port, and the update client.
#include <gtest/gtest.h>
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <asio.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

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
#include "net/tls.h"
#include "net/url.h"
#include "proxy/server.h"
#include "update/client.h"
#include "zoe_home.h"

using namespace ovelin;
using ovelin::test::ZoeHome;
namespace fs = std::filesystem;

TEST(DataDir, UnderAppDataWithANonAsciiUserName) {
  ZoeHome home;
  auto dir = dataDir();
  ASSERT_TRUE(dir) << dir.error().text;
  EXPECT_EQ(*dir, home.utf8(home.appData() / L"OvelinDNS"));
  EXPECT_NE(dir->find("Zo\xC3\xAB"), std::string::npos);  // UTF-8, not the ANSI code page
  EXPECT_TRUE(fs::is_directory(home.appData() / L"OvelinDNS"));
  auto mine = win::ownerOnly(*dir);
  ASSERT_TRUE(mine) << mine.error().text;
  EXPECT_TRUE(*mine);

  auto file = dataFile("dns-backup.json");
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
  EXPECT_FALSE(dataDir());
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

// The update client over Winsock and OpenSSL against the release the Linux-side peers serve
// (tests/windows/run passes OVELIN_UPDATE_PEER="ip:port port key" and OVELIN_TEST_CA).
TEST(Update, ChecksVerifiesAndDownloadsTheRelease) {
  const char* peer = std::getenv("OVELIN_UPDATE_PEER");
  const char* ca = std::getenv("OVELIN_TEST_CA");
  if (!peer || !ca) GTEST_SKIP() << "no update peer (run by tests/windows/run)";
  std::istringstream fields(peer);
  std::string hostport, port, key;
  fields >> hostport >> port >> key;
  auto hp = net::splitHostPort(hostport);
  ASSERT_TRUE(hp);
  ASSERT_TRUE(net::addTrustAnchor(ca));
  // Every host name reaches the peer, as a hosts file entry for the product's domain would.
  net::HttpClient client({.dial = [hp = *hp](std::string, Deadline d) { return net::race({hp.first}, hp.second, d); }});
  const std::string base = "https://" + std::string(build::domain) + ":" + port;

  auto check =
      runtime::run(update::Check(client, after(std::chrono::seconds(20)), base + "/releases/latest.json", "0.3.0"));
  ASSERT_TRUE(check) << check.error().text;
  EXPECT_EQ(check->version, "9.9.9");
  ASSERT_TRUE(check->artifact);

  ZoeHome home;
  std::string into = home.utf8(home.appData());
  auto file =
      runtime::run(update::Download(client, after(std::chrono::seconds(20)), key, "9.9.9", into, *check->artifact));
  ASSERT_TRUE(file) << file.error().text;
  auto bytes = readFile(*file, 1 << 20);
  ASSERT_TRUE(bytes) << bytes.error().text;
  EXPECT_EQ(bytes->rfind("MZ a Windows release", 0), 0u);
  EXPECT_EQ(static_cast<int64_t>(bytes->size()), check->artifact->Size);
  fs::remove(fs::path(win::widen(*file)));

  // Bytes that do not match the signed digest are refused and leave no file behind.
  auto bad =
      runtime::run(update::Check(client, after(std::chrono::seconds(20)), base + "/releases/tampered.json", "0.3.0"));
  ASSERT_TRUE(bad && bad->artifact);
  auto refused =
      runtime::run(update::Download(client, after(std::chrono::seconds(20)), key, "9.9.9", into, *bad->artifact));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(fs::is_empty(home.appData()));

  // A signature from another key is refused before anything is fetched.
  auto other = crypto::generateEd25519();
  ASSERT_TRUE(other);
  auto wrongKey =
      runtime::run(update::Download(client, after(std::chrono::seconds(20)), crypto::base64Encode(other->publicKey),
                                    "9.9.9", into, *check->artifact));
  ASSERT_FALSE(wrongKey);
  EXPECT_EQ(wrongKey.error().text, "update: signature does not match");
}
