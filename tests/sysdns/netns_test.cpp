// The Linux switch-over for real: links, routes and /etc/resolv.conf of a private network and
// mount namespace (tests/peers/netns-run). main() re-executes the program there; every test
// checks again before it changes anything.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "netns.h"
#include "sysdns/linux/resolvconf.h"
#include "sysdns/linux/system.h"
#include "sysdns/sysdns.h"

using namespace ovelin;
using namespace ovelin::sysdns;
namespace fs = std::filesystem;

namespace {

const char* const etcResolv = "/etc/resolv.conf";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Each test: inside the namespace, its own data directory, and the namespace's resolv.conf
// filled with a known text.
class Netns : public ::testing::Test {
 protected:
  fs::path home;
  std::string original = "# test\nsearch lan corp.example\nnameserver 10.231.0.1\nnameserver fe80::53\n"
                         "options edns0 timeout:2\n";
  LinuxSystem sys;

  void SetUp() override {
    ASSERT_TRUE(peers::in_private_netns()) << "refusing to change DNS outside a private network namespace";
    std::string pattern = (fs::temp_directory_path() / "sysdns-netns-XXXXXX").string();
    home = ::mkdtemp(pattern.data());
    ::setenv("XDG_CONFIG_HOME", home.c_str(), 1);
    put(etcResolv, original);
    sys.backend = "resolv.conf";  // whatever the host uses, the namespace has a plain file
  }
  void TearDown() override {
    std::error_code ec;
    if (!home.empty()) fs::remove_all(home, ec);
  }
  fs::path backup() const { return home / "OvelinDNS" / "dns-backup.json"; }
};

}  // namespace

TEST_F(Netns, OneConnectedAdapter) {
  auto list = sys.adapters();
  ASSERT_TRUE(list) << list.error().text;
  // ovl1 is up too, but carries no default route; lo is no Ethernet link.
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Index, static_cast<int>(if_nametoindex("ovl0")));
  EXPECT_EQ((*list)[0].Cur, "10.231.0.1,fe80::53");
  EXPECT_EQ((*list)[0].V4, "");
}

TEST_F(Netns, ApplyThenRestoreGivesTheSameBytesBack) {
  ASSERT_TRUE(Apply(sys, "127.0.0.1", 53));
  std::string applied = slurp(etcResolv);
  EXPECT_EQ(nameservers(applied), (std::vector<std::string>{"127.0.0.1", "::1"}));
  EXPECT_NE(applied.find("search lan corp.example\n"), std::string::npos);
  EXPECT_NE(applied.find("options edns0 timeout:2\n"), std::string::npos);
  ASSERT_TRUE(fs::exists(backup()));
  EXPECT_EQ(check(sys, "127.0.0.1"), "");
  // While switched over, the fallback servers come from the backup.
  EXPECT_EQ(originalServers(sys), (std::vector<std::string>{"10.231.0.1", "fe80::53"}));

  auto saved = loadBackup();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->OS, "linux");
  ASSERT_EQ(saved->Entries.size(), 1u);
  EXPECT_TRUE(saved->Entries[0].Servers.empty());  // the file's servers are the system's, not static ones
  EXPECT_EQ(saved->Entries[0].Extra, (std::vector<std::string>{"10.231.0.1", "fe80::53"}));

  auto replaced = Restore(sys, [](const std::vector<std::string>&) { return true; });
  ASSERT_TRUE(replaced);
  EXPECT_TRUE(replaced->empty());  // no static servers: the dead-server test has nothing to judge
  EXPECT_EQ(slurp(etcResolv), original);
  EXPECT_FALSE(fs::exists(backup()));
}

TEST_F(Netns, SecondApplyKeepsTheFirstBackup) {
  ASSERT_TRUE(Apply(sys, "127.0.0.1", 53));
  const std::string first = slurp(backup());
  put(etcResolv, "nameserver 192.0.2.1\n");  // someone changed it meanwhile
  ASSERT_TRUE(Apply(sys, "127.0.0.1", 53));
  EXPECT_EQ(slurp(backup()), first);
  EXPECT_EQ(nameservers(slurp(etcResolv)), (std::vector<std::string>{"127.0.0.1", "::1"}));
  ASSERT_TRUE(Restore(sys, {}));
  EXPECT_EQ(slurp(etcResolv), original);
}

TEST_F(Netns, RestoreWithoutBackupRunsNothing) {
  std::vector<Args> calls;
  sys.run = [&](const Args& a) -> Result<Outcome> {
    calls.push_back(a);
    return Outcome{};
  };
  put(etcResolv, "nameserver 127.0.0.1\n");
  auto r = Restore(sys, {});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(slurp(etcResolv), "nameserver 127.0.0.1\n");
  EXPECT_TRUE(calls.empty());
}

TEST_F(Netns, CheckWarnsWhenAnotherServerIsFirst) {
  ASSERT_TRUE(Apply(sys, "127.0.0.1", 53));
  put(etcResolv, "nameserver 192.168.1.1\nnameserver 127.0.0.1\n");
  EXPECT_EQ(check(sys, "127.0.0.1"), "W_OVERRIDE|192.168.1.1");
  put(etcResolv, "nameserver ::1\nnameserver 192.168.1.1\n");
  EXPECT_EQ(check(sys, "127.0.0.1"), "");
  ASSERT_TRUE(Restore(sys, {}));
}

TEST_F(Netns, SymlinkComesBackAsTheSameSymlink) {
  // /etc/resolv.conf is bound over here and cannot become a link: a private /etc-like folder.
  fs::path etc = home / "etc";
  fs::create_directories(etc / "run");
  put(etc / "run" / "resolv.conf", original);
  fs::create_symlink("run/resolv.conf", etc / "resolv.conf");
  sys.resolvConf = (etc / "resolv.conf").string();

  ASSERT_TRUE(Apply(sys, "127.0.0.1", 53));
  EXPECT_FALSE(fs::is_symlink(etc / "resolv.conf"));
  EXPECT_EQ(nameservers(slurp(etc / "resolv.conf")), (std::vector<std::string>{"127.0.0.1", "::1"}));
  EXPECT_NE(slurp(etc / "resolv.conf").find("search lan corp.example"), std::string::npos);
  EXPECT_EQ(slurp(etc / "run" / "resolv.conf"), original);  // the link's target is left alone

  ASSERT_TRUE(Restore(sys, {}));
  ASSERT_TRUE(fs::is_symlink(etc / "resolv.conf"));
  EXPECT_EQ(fs::read_symlink(etc / "resolv.conf"), "run/resolv.conf");
  EXPECT_EQ(slurp(etc / "run" / "resolv.conf"), original);
  EXPECT_FALSE(fs::exists(backup()));
}

TEST_F(Netns, RenamedIntoPlaceWhereNotAMountPoint) {
  fs::path etc = home / "etc";
  fs::create_directories(etc);
  put(etc / "resolv.conf", original);
  fs::permissions(etc / "resolv.conf", fs::perms(0644));
  struct stat before;
  ASSERT_EQ(::stat((etc / "resolv.conf").c_str(), &before), 0);
  sys.resolvConf = (etc / "resolv.conf").string();
  ASSERT_TRUE(Apply(sys, "127.0.0.1", 53));
  struct stat after;
  ASSERT_EQ(::stat((etc / "resolv.conf").c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);  // a new file, renamed over the old one
  EXPECT_EQ(after.st_mode & 0777, 0644u);
  ASSERT_TRUE(Restore(sys, {}));
  EXPECT_EQ(slurp(etc / "resolv.conf"), original);
}

TEST_F(Netns, NoConnectedAdapterWithoutDefaultRoute) {
  ASSERT_EQ(std::system("ip route del default"), 0);
  auto list = sys.adapters();
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().text, "no connected network adapter was found");
  EXPECT_EQ(check(sys, "127.0.0.1"), "");
  auto r = Apply(sys, "127.0.0.1", 53);
  ASSERT_FALSE(r);
  EXPECT_EQ(slurp(etcResolv), original);
  EXPECT_FALSE(fs::exists(backup()));
  ASSERT_EQ(std::system("ip route add default via 10.231.0.1 dev ovl0"), 0);
}

TEST_F(Netns, FailedApplyPutsTheFileBackAndDropsTheBackup) {
  auto r = Apply(sys, "127.0.0.1", 5354);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Linux needs the forwarder on port 53, got 5354");
  EXPECT_EQ(slurp(etcResolv), original);
  EXPECT_FALSE(fs::exists(backup()));
}

TEST_F(Netns, DefaultPlatformUsesTheRealFile) {
  // The process-wide system, as the engine uses it: detection picks the plain file here.
  auto& plat = platform();
  ASSERT_TRUE(Apply("127.0.0.1", 53));
  EXPECT_EQ(nameservers(slurp(etcResolv)), (std::vector<std::string>{"127.0.0.1", "::1"}));
  EXPECT_EQ(loadBackup()->Backend, "resolv.conf");
  EXPECT_EQ(check("127.0.0.1"), "");
  ASSERT_TRUE(Restore({}));
  EXPECT_EQ(slurp(etcResolv), original);
  (void)plat;
}

int main(int argc, char** argv) {
  ovelin::peers::enter_private_netns(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
