// What only Windows does below the engine: UTF-16 paths under a user folder with a non-ASCII
// name, access lists in place of file modes, Winsock's own error texts, the system's root
// certificates, running programs through CreateProcess, and the adapter list.
#include <gtest/gtest.h>
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <asio.hpp>
#include <filesystem>

#include <openssl/x509.h>

#include "core/async.h"
#include "core/cmdline.h"
#include "core/files.h"
#include "core/win.h"
#include "net/system_roots.h"
#include "sysdns/runner.h"
#include "sysdns/windows/system.h"
#include "zoe_home.h"

using namespace ovelin;
using ovelin::test::ZoeHome;
namespace fs = std::filesystem;

TEST(Files, WholeFileWritesUnderNonAsciiNames) {
  ZoeHome home;
  std::string path = home.utf8(home.appData() / L"\u043d\u0430\u0441\u0442\u0440\u043e\u0439\u043a\u0438.json");
  ASSERT_TRUE(writeFileAtomic(path, "first", 0600));
  ASSERT_TRUE(writeFileAtomic(path, std::string(100000, 'x'), 0600));  // replaces, several writes
  auto back = readFile(path, 1 << 20);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(*back, std::string(100000, 'x'));
  // Nothing is left beside it: the temporary file was renamed over the target.
  int files = 0;
  for (auto& e : fs::directory_iterator(home.appData())) files += e.is_regular_file();
  EXPECT_EQ(files, 1);

  auto tooLong = readFile(path, 99999);
  ASSERT_FALSE(tooLong);
  EXPECT_NE(tooLong.error().text.find("larger than 99999 bytes"), std::string::npos);

  auto missing = readFile(home.utf8(home.appData() / L"none.json"), 100);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(file_not_exist)) << missing.error().text;
  EXPECT_TRUE(readFile(home.utf8(home.appData() / L"no-folder" / L"x"), 100).error().is(file_not_exist));

  auto folder = readFile(home.utf8(home.appData()), 100);
  ASSERT_FALSE(folder);
  EXPECT_NE(folder.error().text.find("not a regular file"), std::string::npos) << folder.error().text;

  // A write into a folder that does not exist fails with the system's text and leaves nothing.
  auto bad = writeFileAtomic(home.utf8(home.appData() / L"no-folder" / L"x"), "x", 0600);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text.find("create "), 0u) << bad.error().text;
}

TEST(Files, PrivateModesBecomeAnOwnerOnlyAccessList) {
  ZoeHome home;
  std::string secret = home.utf8(home.appData() / L"secret");
  std::string shared = home.utf8(home.appData() / L"shared");
  ASSERT_TRUE(writeFileAtomic(secret, "k", 0600));
  ASSERT_TRUE(writeFileAtomic(shared, "s", 0644));
  auto s = win::ownerOnly(secret);
  ASSERT_TRUE(s) << s.error().text;
  EXPECT_TRUE(*s);
  auto o = win::ownerOnly(shared);
  ASSERT_TRUE(o) << o.error().text;
  EXPECT_FALSE(*o);
}

TEST(Winsock, ErrorTextsAreTheSystems) {
  EXPECT_NE(win::errorText(WSAECONNREFUSED), "error 10061");
  EXPECT_EQ(win::errorText(0xFFFFFFF0u), "error 4294967280");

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
  EXPECT_EQ(text, win::errorText(WSAECONNREFUSED));
  EXPECT_EQ(text.find("Unknown error"), std::string::npos);
}

TEST(Tls, SystemRootStoreIsLoaded) {
  X509_STORE* store = X509_STORE_new();
  int n = net::addSystemRoots(store);
  EXPECT_GT(n, 0);
  EXPECT_EQ(static_cast<int>(sk_X509_OBJECT_num(X509_STORE_get0_objects(store))), n);
  X509_STORE_free(store);
}

TEST(Runner, CreateProcessExitCodesAndQuoting) {
  auto run = sysdns::processRunner(std::chrono::seconds(30));
  const std::string cmd = system32("cmd.exe");
  auto r = run({cmd, "/c", "echo out& exit 3"});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->code, 3);  // (the Windows runner does not collect the output)

  auto missing = run({"ovelin-no-such-program.exe"});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text.find("ovelin-no-such-program"), std::string::npos);

  // A bare name is not looked for on the search path.
  auto bare = run({"cmd.exe", "/c", "exit 0"});
  EXPECT_FALSE(bare);

  auto checked = sysdns::runChecked(run, {cmd, "/c", "exit 1"});
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().text, cmd + " /c exit 1: exit status 1");
}

TEST(SysDns, AdaptersAreRead) {
  // Wine answers from the host's interfaces: the calls succeed and every adapter has its index.
  sysdns::WindowsSystem sys;
  auto list = sys.adapters();
  // In a private network namespace only loopback exists, which is no adapter to switch.
  if (!list) {
    EXPECT_EQ(list.error().text, "no connected network adapter was found");
    return;
  }
  for (auto& a : *list) EXPECT_GT(a.Index, 0);
}
