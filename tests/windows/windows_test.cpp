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
#include "engine/localnet.h"
#include "engine/settings.h"
#include "crypto/base64.h"
#include "crypto/ed25519.h"
#include "net/dial.h"
#include "net/http.h"
#include "net/tls.h"
#include "net/url.h"
#include "proxy/server.h"
#include "update/client.h"
#include "update/install.h"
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
  server->SetPool({}, proxy::PoolMode::priority);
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

// The machine's own subnets come from the adapters' unicast addresses and their on-link prefixes
// (tests/windows/run gives the namespace a link with OVELIN_TEST_SUBNET on it).
TEST(LocalNames, OwnSubnetsComeFromTheAdapters) {
  const char* want = std::getenv("OVELIN_TEST_SUBNET");
  if (!want) GTEST_SKIP() << "no test link (run by tests/windows/run)";
  std::string text = want;
  auto slash = text.find('/');
  ASSERT_NE(slash, std::string::npos);
  auto subnets = engine::ownSubnets();
  bool found = false;
  for (const auto& s : subnets) {
    EXPECT_NE(s.address, "127.0.0.1");  // loopback is no network's
    EXPECT_NE(s.address, "::1");
    if (s.address == text.substr(0, slash) && s.prefix == std::stoi(text.substr(slash + 1))) found = true;
  }
  EXPECT_TRUE(found) << "subnets seen: " << subnets.size();
  EXPECT_EQ(proxy::subnetZone({text.substr(0, slash), std::stoi(text.substr(slash + 1))}), "2.0.192.in-addr.arpa");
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
  fs::remove(pathOf(*file));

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

// An update swaps the program in a folder whose name has letters beyond ASCII, and the clean-up at
// the next start removes what the swap and a crashed download left there.
TEST(Update, SwapsTheProgramInAFolderWithANonAsciiName) {
  ZoeHome home;
  const fs::path dir = home.appData() / L"Programs" / L"Ovelin\u00e9";
  fs::create_directories(dir);
  auto write = [](const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; };
  auto read = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  write(dir / L"ovelindns-cli.exe", "old");
  write(dir / L"ovelin-update-0123456789abcdef", "new");
  write(dir / L"ovelin-update-fedcba9876543210", "left by a crash");
  const std::string exe = home.utf8(dir / L"ovelindns-cli.exe");

  auto cmd = update::installAt(exe, home.utf8(dir / L"ovelin-update-0123456789abcdef"));
  ASSERT_TRUE(cmd) << cmd.error().text;
  // The relaunch names it, through its environment.
  EXPECT_EQ(cmd->env, (std::vector<std::pair<std::string, std::string>>{{"OVELIN_RELAUNCH", exe}})) << cmd->line;
  EXPECT_EQ(read(dir / L"ovelindns-cli.exe"), "new");
  EXPECT_EQ(read(dir / L"ovelindns-cli.exe.old"), "old");

  update::cleanupAt(exe);
  EXPECT_FALSE(fs::exists(dir / L"ovelindns-cli.exe.old"));
  EXPECT_FALSE(fs::exists(dir / L"ovelin-update-fedcba9876543210"));
  EXPECT_EQ(read(dir / L"ovelindns-cli.exe"), "new");
}
