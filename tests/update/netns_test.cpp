// The update client as the program uses it: the product's domain looked up through the system's
// resolver. A private /etc/hosts maps the domain to a test server on 127.0.0.2; that needs a
// private mount namespace, so main() re-executes the program under tests/peers/netns-run and
// every test checks again before it mounts anything.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include "core/async.h"
#include "fixtures.h"
#include "peers/netns.h"
#include "peers/pki.h"
#include "update/client.h"
#include "update/shell.h"

namespace ovelin::update {
namespace {

using namespace testing;
using peers::HttpsReply;
using peers::HttpsRequest;

class SystemResolver : public ::testing::Test {
 protected:
  // Destroyed after TearDown has run, so the hosts file is unmounted before its directory is
  // removed.
  TempDir dir;

  void SetUp() override {
    // A fatal failure here leaves SetUp before the mount and skips the test body.
    ASSERT_TRUE(peers::inPrivateNetns()) << "refusing to replace /etc/hosts outside a private namespace";
    peers::trustTestCa();
    put(dir.path / "hosts", "127.0.0.1 localhost\n127.0.0.2 " + std::string(build::domain) + "\n");
    // The bind mount lays the temporary file over /etc/hosts, so lookups read it while the real
    // file's contents stay untouched.
    ASSERT_EQ(::mount((dir.path / "hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);
  }
  void TearDown() override { ::umount("/etc/hosts"); }
};

TEST_F(SystemResolver, InstallsAReleaseFromTheProductsDomain) {
  // Must be the address that SetUp's hosts file gives the domain, or the client would connect
  // where nothing is listening.
  peers::HttpsServer srv({.address = "127.0.0.2"});
  Publisher pub;
  auto a = pub.artifact("new release", "0.4.0", onDomain(srv, "/download/ovelin"));
  srv.handle("/releases/latest.json",
             [&](const HttpsRequest&) { return HttpsReply{.body = bytesOf(manifestJSON("0.4.0", platform, a))}; });
  srv.handle("/download/ovelin", [](const HttpsRequest&) { return HttpsReply{.body = bytesOf("new release")}; });
  fs::path exe = dir.path / "ovelin";
  // Both bodies are 11 bytes long, so the final check has to compare contents; size alone would
  // not show the replacement.
  put(exe, "old release");
  std::vector<Command> started;
  // The running version, 0.3.0, is older than the 0.4.0 on offer. The callbacks keep the test
  // contained: install targets the temporary exe, and start records the command without launching
  // it.
  Source src{.client = nullptr,  // the program's own client
             .manifestURL = onDomain(srv, "/releases/latest.json"),
             .publicKey = pub.publicKey(),
             .version = "0.3.0",
             .workDir = [&]() -> Result<std::string> { return dir.path.string(); },
             .install = [&](const std::string& f) { return installAt(exe.string(), f); },
             .start = [&](const Command& c) -> Result<void> {
               started.push_back(c);
               return {};
             },
             .marker = [&]() -> Result<std::string> { return (dir.path / "resume").string(); }};
  bool quit = false;
  Shell shell{.connected = [] { return true; },
              .disconnect = []() -> Result<void> { return {}; },
              .openURL = [](const std::string&) {},
              .quit = [&] { quit = true; }};
  auto r = installUpdate(shell, src);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(slurp(exe), "new release");
  // The marker callback only supplies this path, so the file's existence shows that the install
  // wrote it.
  EXPECT_TRUE(fs::exists(dir.path / "resume"));
  EXPECT_EQ(started.size(), 1u);
  EXPECT_TRUE(quit);
  // One request for the manifest and one for the artifact; a retry or a second fetch would raise
  // the count.
  EXPECT_EQ(srv.requests().size(), 2u);
}

TEST_F(SystemResolver, FollowsNoRedirectToAnotherHost) {
  peers::HttpsServer srv({.address = "127.0.0.2"});
  Publisher pub;
  auto a = pub.artifact("x", "0.4.0", onDomain(srv, "/file"));
  // Same server and path under another host name, so the refusal must come from the name in the
  // redirect.
  auto elsewhere = srv.url("/file", "update.test");
  srv.handle("/file", [&](const HttpsRequest&) {
    return HttpsReply{.status = 302, .headers = {{"Location", elsewhere}}};
  });
  // Calls the download step directly with a signed artifact, so no manifest is served.
  auto r = runtime::run(Download(httpClient(), after(20s), pub.publicKey(), "0.4.0", dir.path.string(), a));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("refusing to connect to \"update.test\""), std::string::npos) << r.error().text;
  // The work directory holds just the fixture's hosts file, proving that the refused download left
  // no partial file behind.
  EXPECT_EQ(dir.names(), std::vector<std::string>{"hosts"});
}

}  // namespace
}  // namespace ovelin::update

int main(int argc, char** argv) {
  // Runs before InitGoogleTest, which strips the flags it recognises from argv; the re-executed
  // program therefore still receives options such as a test filter.
  ovelin::peers::enterPrivateNetns(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
