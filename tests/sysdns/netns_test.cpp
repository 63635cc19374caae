// The Linux switch-over for real: links, routes and /etc/resolv.conf of a private network and
// mount namespace (tests/peers/netns-run). main() re-executes the program there; every test
// checks again before it changes anything.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <filesystem>
#include <set>
#include <fstream>
#include <sstream>

#include "netns.h"
#include "standin.h"
#include "crypto/base64.h"
#include "sysdns/linux/request.h"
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

bool namesOnlyLoopback(const std::string& text) {
  auto servers = nameservers(text);
  for (const auto& s : servers)
    if (s != "127.0.0.1" && s != "::1") return false;
  return !servers.empty();
}

// Each test: inside the namespace, its own data directory, and the namespace's resolv.conf
// filled with a known text.
class Netns : public ::testing::Test {
 protected:
  fs::path home;
  std::string original =
      "# test\nsearch lan corp.example\nnameserver 10.231.0.1\nnameserver fe80::53\n"
      "options edns0 timeout:2\n";
  LinuxSystem sys;

  void SetUp() override {
    ASSERT_TRUE(peers::inPrivateNetns()) << "refusing to change DNS outside a private network namespace";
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

TEST_F(Netns, SecondApplyKeepsTheFirstBackupWhileTheFileIsOurs) {
  ASSERT_TRUE(Apply(sys, "127.0.0.1", 53));
  const std::string first = slurp(backup());
  ASSERT_TRUE(Apply(sys, "127.0.0.1", 53));  // as after a crash: the file is still ours
  EXPECT_EQ(slurp(backup()), first);

  // A network manager wrote its own file since: the old backup describes a network long gone, and
  // the new switch-over saves what is there now.
  put(etcResolv, "nameserver 192.0.2.1\n");
  ASSERT_TRUE(Apply(sys, "127.0.0.1", 53));
  EXPECT_NE(slurp(backup()), first);
  EXPECT_EQ(nameservers(slurp(etcResolv)), (std::vector<std::string>{"127.0.0.1", "::1"}));
  ASSERT_TRUE(Restore(sys, {}));
  EXPECT_EQ(slurp(etcResolv), "nameserver 192.0.2.1\n");
}

TEST_F(Netns, AFileRewrittenByAnotherProgramStays) {
  // Rewritten in place (a DHCP renewal), and replaced by a link (a network manager taking over).
  fs::path etc = home / "etc";
  fs::create_directories(etc / "run");
  put(etc / "run" / "resolv.conf", "nameserver 192.0.2.77\n");
  sys.resolvConf = (etc / "resolv.conf").string();
  struct Case {
    const char* name;
    std::function<void()> rewrite;
  } cases[] = {
      {"rewritten", [&] { put(etc / "resolv.conf", "# NetworkManager\nnameserver 192.0.2.77\n"); }},
      {"server added", [&] { put(etc / "resolv.conf", slurp(etc / "resolv.conf") + "nameserver 192.0.2.78\n"); }},
      {"now a link",
       [&] {
         fs::remove(etc / "resolv.conf");
         fs::create_symlink("run/resolv.conf", etc / "resolv.conf");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(etc / "resolv.conf");
    put(etc / "resolv.conf", original);
    ASSERT_TRUE(Apply(sys, "127.0.0.1", 53));
    c.rewrite();
    const bool link = fs::is_symlink(etc / "resolv.conf");
    const std::string theirs = slurp(etc / "resolv.conf");
    std::vector<Args> calls;
    sys.run = [&](const Args& a) -> Result<Outcome> {
      calls.push_back(a);
      return Outcome{};
    };
    auto replaced = Restore(sys, {});
    ASSERT_TRUE(replaced) << replaced.error().text;
    EXPECT_EQ(*replaced, (std::vector<std::string>{"10.231.0.1", "fe80::53"}));
    EXPECT_EQ(fs::is_symlink(etc / "resolv.conf"), link);
    EXPECT_EQ(slurp(etc / "resolv.conf"), theirs);
    EXPECT_FALSE(fs::exists(backup()));
    EXPECT_TRUE(calls.empty());  // nothing to do: no prompt either
    sys.run = processRunner();
  }
}

TEST_F(Netns, AStillOursFileComesBackAfterAReboot) {
  // /etc/resolv.conf outlives a reboot: the boot id matters only for systemd-resolved's links.
  put(home / "boot_id", "11111111-2222-3333-4444-555555555555\n");
  sys.bootIdPath = (home / "boot_id").string();
  ASSERT_TRUE(Apply(sys, "127.0.0.1", 53));
  put(home / "boot_id", "99999999-2222-3333-4444-555555555555\n");
  auto replaced = Restore(sys, {});
  ASSERT_TRUE(replaced);
  EXPECT_TRUE(replaced->empty());
  EXPECT_EQ(slurp(etcResolv), original);
}

TEST_F(Netns, ARefusedPromptOnApplyAsksOnceAndChangesNothing) {
  int prompts = 0;
  sys.privileged = [] { return false; };
  sys.helper = OVELIN_HELPER;
  sys.elevate = [&](const Args& a, const std::string&) -> Result<Outcome> {
    if (a[0] == sys.pkexec) ++prompts;
    return Outcome{126, ""};  // the dialog dismissed
  };
  auto r = Apply(sys, "127.0.0.1", 53);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "E_DENIED");
  EXPECT_EQ(prompts, 1);
  EXPECT_EQ(slurp(etcResolv), original);
  EXPECT_FALSE(fs::exists(backup()));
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

TEST_F(Netns, TheHelperRefusesHostileRequestsAndTouchesNothing) {
  // The real helper as root, on the namespace's /etc/resolv.conf, with a stand-in resolvectl that
  // leaves a mark if it is ever run.
  fs::path state = home / "root-state";
  fs::path mark = home / "resolvectl-ran";
  fs::path fake = home / "resolvectl";
  put(fake, "#!/bin/sh\ntouch '" + mark.string() + "'\n");
  fs::permissions(fake, fs::perms(0755));
  ::setenv("OVELIN_TEST_HELPER_STATE_DIR", state.c_str(), 1);
  ::setenv("OVELIN_TEST_HELPER_RESOLVECTL", fake.c_str(), 1);
  ::unsetenv("OVELIN_TEST_HELPER_RESOLV_CONF");
  const std::string etcBefore = slurp(etcResolv);
  const std::string link = std::to_string(::if_nametoindex("ovl0"));

  auto b64 = [](const std::string& s) { return crypto::base64Encode(crypto::view(s)); };
  const std::string text = b64("nameserver 203.0.113.9\noptions ndots:15\nsearch evil.example\n");
  struct Case {
    const char* name;
    const char* op;
    std::string request;
    const char* says;
  } cases[] = {
      // What a caller wrote itself, in any wrapping: root writes only its own text.
      {"a file's content", "write", R"({"op":"write","data":")" + text + R"(","mode":420})", "unknown operation"},
      {"content beside a switch-over", "switch", R"({"op":"switch","backend":"resolv.conf","data":")" + text + R"("})",
       "unexpected key"},
      {"servers beside a switch-over", "switch", R"({"op":"switch","backend":"resolv.conf","servers":["203.0.113.9"]})",
       "unexpected key"},
      {"links for a file", "switch", R"({"op":"switch","backend":"resolv.conf","links":[")" + link + R"("]})",
       "names no links"},
      // resolvectl's arguments from the caller, in any form.
      {"resolvectl commands", "resolvectl",
       R"({"op":"resolvectl","commands":[["dns",")" + link + R"(","203.0.113.9:853#evil.example"]]})",
       "unknown operation"},
      {"commands beside a switch-over", "switch",
       R"({"op":"switch","backend":"resolved","links":[")" + link + R"("],"commands":[["domain","2","~."]]})",
       "unexpected key"},
      {"a server as a link", "switch", R"({"op":"switch","backend":"resolved","links":["203.0.113.9"]})",
       "invalid link index"},
      {"a link with arguments", "switch", R"({"op":"switch","backend":"resolved","links":["2 203.0.113.9"]})",
       "invalid link index"},
      {"a link that does not exist", "switch", R"({"op":"switch","backend":"resolved","links":["4000000000"]})",
       "there is no link 4000000000"},
      {"another backend", "switch", R"({"op":"switch","backend":"netplan"})", "unknown backend"},
      // Putting back a caller's file or link: there is no such operation any more.
      {"a file to put back", "put-back", R"({"op":"put-back","saved":{"type":"file","data":")" + text + R"("}})",
       "unknown operation"},
      {"a link into /run/lock", "put-back",
       R"({"op":"put-back","saved":{"type":"symlink","target":"/run/lock/resolv.conf"}})", "unknown operation"},
      {"a link to /etc/shadow", "put-back", R"({"op":"put-back","saved":{"type":"symlink","target":"/etc/shadow"}})",
       "unknown operation"},
      {"a restore naming a server", "restore", R"({"op":"restore","keep":{")" + link + R"(":["evil.example"]}})",
       "invalid \"keep\""},
      {"a restore naming a file", "restore", R"({"op":"restore","saved":{"type":"file","data":""}})", "unexpected key"},
      {"operation other than its prompt's", "restore", R"({"op":"switch","backend":"resolv.conf"})", "does not match"},
      {"not JSON", "switch", "nameserver 1.1.1.1", "request:"},
      {"too large", "switch", std::string(70 * 1024, ' '), "larger than 64 KiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = runWithInput({OVELIN_HELPER, c.op}, c.request, std::chrono::seconds(10));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->code, 1) << r->out;
    EXPECT_NE(r->out.find(c.says), std::string::npos) << r->out;
    EXPECT_EQ(slurp(etcResolv), etcBefore);
    EXPECT_FALSE(fs::exists(mark));
    EXPECT_FALSE(fs::exists(state));  // not even root's copy was made
  }

  // The same helper does its work for a request of the right shape, and composes the text itself:
  // the forwarder, and the file's own search and options lines.
  auto ok =
      runWithInput({OVELIN_HELPER, "switch"}, R"({"op":"switch","backend":"resolv.conf"})", std::chrono::seconds(10));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->code, 0) << ok->out;
  EXPECT_EQ(slurp(etcResolv), withServers(original, {"127.0.0.1"}));
  auto back = runWithInput({OVELIN_HELPER, "restore"}, R"({"op":"restore"})", std::chrono::seconds(10));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->out, "restored\n");
  EXPECT_EQ(slurp(etcResolv), original);
  EXPECT_FALSE(fs::exists(mark));
  ::unsetenv("OVELIN_TEST_HELPER_STATE_DIR");
  ::unsetenv("OVELIN_TEST_HELPER_RESOLVECTL");
}

TEST_F(Netns, RootPutsBackItsCopyOnlyForTheAccountThatSwitchedOver) {
  fs::path state = home / "root-state";
  ::setenv("OVELIN_TEST_HELPER_STATE_DIR", state.c_str(), 1);
  ::unsetenv("OVELIN_TEST_HELPER_RESOLV_CONF");
  // pkexec names the account that ran it; without it the caller is root itself.
  auto as = [](const char* uid, const char* op, const std::string& request) {
    if (uid)
      ::setenv("PKEXEC_UID", uid, 1);
    else
      ::unsetenv("PKEXEC_UID");
    auto r = runWithInput({OVELIN_HELPER, op}, request, std::chrono::seconds(10));
    ::unsetenv("PKEXEC_UID");
    return r;
  };
  const std::string sw = R"({"op":"switch","backend":"resolv.conf"})", back = R"({"op":"restore"})";
  auto r = as("1000", "switch", sw);
  ASSERT_TRUE(r && r->code == 0) << (r ? r->out : r.error().text);
  const std::string switched = slurp(etcResolv);

  for (const char* uid : {"1001", "65534"}) {
    SCOPED_TRACE(uid);
    r = as(uid, "restore", back);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, 1);
    EXPECT_NE(r->out.find("made by another account"), std::string::npos) << r->out;
    EXPECT_EQ(slurp(etcResolv), switched);
    EXPECT_TRUE(fs::exists(state / "resolv.conf.json"));
  }
  r = as("1000", "restore", back);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "restored\n");
  EXPECT_EQ(slurp(etcResolv), original);

  // An administrator (root itself, or the recovery that needs one) puts back anyone's.
  ASSERT_TRUE(as("1000", "switch", sw));
  r = as(nullptr, "restore", back);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "restored\n");
  ASSERT_TRUE(as("1000", "switch", sw));
  r = as("1001", "boot-recover", "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "restored\n");
  EXPECT_EQ(slurp(etcResolv), original);

  // Without a copy there is nothing of root's to put back, and nothing else is.
  r = as("1000", "restore", back);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 1);
  EXPECT_EQ(r->out, "no restore copy\n");
  EXPECT_EQ(slurp(etcResolv), original);
  ::unsetenv("OVELIN_TEST_HELPER_STATE_DIR");
}

TEST_F(Netns, ALinkIsPutBackOnlyIntoFoldersNoOtherAccountCanWrite) {
  // A private /run for this namespace, in which resolv.conf is a link the way network managers
  // make it; the real helper switches over and puts back.
  ASSERT_EQ(std::system("mount -t tmpfs -o mode=0755 tmpfs /run"), 0);
  struct Unmount {
    ~Unmount() { (void)!std::system("umount /run"); }
  } unmount;
  fs::create_directories("/run/etc");
  fs::create_directories("/run/systemd/resolve");
  fs::create_directories("/run/lock");
  fs::create_directories("/run/user/1000");
  fs::permissions("/run/lock", fs::perms(01777));
  ASSERT_EQ(::chown("/run/user/1000", 1000, 1000), 0);
  ASSERT_EQ(::chown("/run/systemd/resolve", 101, 101), 0);  // resolved's own system account
  for (const char* f : {"/run/systemd/resolve/stub-resolv.conf", "/run/lock/resolv.conf", "/run/user/1000/resolv.conf"})
    put(f, original);
  const std::string link = "/run/etc/resolv.conf";
  fs::path state = home / "root-state";
  ::setenv("OVELIN_TEST_HELPER_STATE_DIR", state.c_str(), 1);
  ::setenv("OVELIN_TEST_HELPER_RESOLV_CONF", link.c_str(), 1);
  auto helper = [](const char* op, const std::string& request) {
    return runWithInput({OVELIN_HELPER, op}, request, std::chrono::seconds(10));
  };
  const std::string sw = R"({"op":"switch","backend":"resolv.conf"})", back = R"({"op":"restore"})";

  struct Case {
    const char* target;
    const char* says;
  } refused[] = {
      {"/run/lock/resolv.conf", "writable by other accounts"},
      {"../lock/resolv.conf", "writable by other accounts"},
      {"/run/user/1000/resolv.conf", "belongs to a person's account"},
      {"/dev/shm/resolv.conf", "not under /run or /etc"},
      {"/etc/shadow", "not a resolv.conf"},
      {"/run/etc/../../etc/shadow", "not a resolv.conf"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.target);
    fs::remove(link);
    fs::create_symlink(c.target, link);
    auto r = helper("switch", sw);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, 1);
    EXPECT_NE(r->out.find(c.says), std::string::npos) << r->out;
    ASSERT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), c.target);
    EXPECT_FALSE(fs::exists(state / "resolv.conf.json"));
  }
  EXPECT_EQ(slurp("/run/lock/resolv.conf"), original);

  // A link into resolved's folder is taken and put back; if that folder turns writable by others
  // meanwhile, the put-back is refused and resolv.conf stays exactly what root wrote.
  fs::remove(link);
  fs::create_symlink("../systemd/resolve/stub-resolv.conf", link);
  auto r = helper("switch", sw);
  ASSERT_TRUE(r && r->code == 0) << (r ? r->out : r.error().text);
  ASSERT_FALSE(fs::is_symlink(link));
  const std::string switched = slurp(link);
  fs::permissions("/run/systemd/resolve", fs::perms(0777));
  r = helper("restore", back);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 1);
  EXPECT_NE(r->out.find("writable by other accounts"), std::string::npos) << r->out;
  EXPECT_EQ(slurp(link), switched);
  fs::permissions("/run/systemd/resolve", fs::perms(0755));
  r = helper("restore", back);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "restored\n");
  ASSERT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), "../systemd/resolve/stub-resolv.conf");
  ::unsetenv("OVELIN_TEST_HELPER_STATE_DIR");
  ::unsetenv("OVELIN_TEST_HELPER_RESOLV_CONF");
}

namespace {

// A stand-in resolvectl for the real helper (OVELIN_TEST_HELPER_RESOLVECTL): it keeps link ovl0's
// servers in a file (the network's own after a revert), answers the per-link queries as resolvectl
// prints them and logs each call.
struct StandinResolvectl {
  fs::path exe, log, current, network;

  explicit StandinResolvectl(const fs::path& dir)
      : exe(dir / "resolvectl"), log(dir / "resolvectl.log"), current(dir / "servers"), network(dir / "network") {
    put(network, "192.168.1.1 1.1.1.1#one.example\n");
    put(current, slurp(network));
    put(exe, "#!/bin/sh\necho \"$*\" >> '" + log.string() +
                 "'\n"
                 "case $1 in\n"
                 "  dns) if [ $# -eq 2 ]; then echo \"Link $2 (ovl0): $(cat '" +
                 current.string() +
                 "')\"; "
                 "else shift 2; echo \"$*\" > '" +
                 current.string() +
                 "'; fi ;;\n"
                 "  revert) cat '" +
                 network.string() + "' > '" + current.string() +
                 "' ;;\n"
                 "  domain) [ $# -eq 2 ] && echo \"Link $2 (ovl0): lan\" ;;\n"
                 "  default-route) [ $# -eq 2 ] && echo \"Link $2 (ovl0): yes\" ;;\n"
                 "esac\nexit 0\n");
    fs::permissions(exe, fs::perms(0755));
  }
  // The calls since the last time asked, one a line.
  std::string calls() {
    std::string text = slurp(log);
    fs::remove(log);
    return text;
  }
};

}  // namespace

TEST_F(Netns, BootRecoveryPutsBackRootsCopyOnlyWhileTheFileIsOurs) {
  fs::path state = home / "root-state";
  ::setenv("OVELIN_TEST_HELPER_STATE_DIR", state.c_str(), 1);
  ::unsetenv("OVELIN_TEST_HELPER_RESOLV_CONF");
  auto switchOver = [&] {
    return runWithInput({OVELIN_HELPER, "switch"}, R"({"op":"switch","backend":"resolv.conf"})",
                        std::chrono::seconds(10));
  };
  auto w = switchOver();
  ASSERT_TRUE(w && w->code == 0) << (w ? w->out : w.error().text);
  EXPECT_TRUE(namesOnlyLoopback(slurp(etcResolv)));
  // A crash, a reboot: the unit runs before anyone logs in.
  auto r = runWithInput({OVELIN_HELPER, "boot-recover"}, "", std::chrono::seconds(10));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "restored\n");
  EXPECT_EQ(slurp(etcResolv), original);

  // Rewritten by a network manager before the reboot: left as it is, the copy dropped.
  w = switchOver();
  ASSERT_TRUE(w && w->code == 0);
  put(etcResolv, "nameserver 192.0.2.1\n");
  r = runWithInput({OVELIN_HELPER, "boot-recover"}, "", std::chrono::seconds(10));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "nothing to do\n");
  EXPECT_EQ(slurp(etcResolv), "nameserver 192.0.2.1\n");
  EXPECT_FALSE(fs::exists(state / "resolv.conf.json"));
  ::unsetenv("OVELIN_TEST_HELPER_STATE_DIR");
}

TEST_F(Netns, RecoveryPutsBackThisBootsLinksAndDropsAnEarlierBoots) {
  // Switched over under systemd-resolved through the helper. Removed while connected (the same
  // boot): root's copy of the links goes back. A crash and a reboot: a link's settings ended with
  // the boot, so the recovery only drops root's copy of them.
  const std::string index = std::to_string(::if_nametoindex("ovl0"));
  ASSERT_NE(index, "0");
  fs::path state = home / "root-state";
  fs::path boot = home / "boot_id";
  put(boot, "11111111-2222-3333-4444-555555555555\n");
  StandinResolvectl resolvectl(home);
  ::setenv("OVELIN_TEST_HELPER_STATE_DIR", state.c_str(), 1);
  ::setenv("OVELIN_TEST_HELPER_RESOLVECTL", resolvectl.exe.c_str(), 1);
  ::setenv("OVELIN_TEST_HELPER_BOOT_ID", boot.c_str(), 1);
  ::unsetenv("OVELIN_TEST_HELPER_RESOLV_CONF");
  const std::string request = R"({"op":"switch","backend":"resolved","links":[")" + index + R"("]})";
  const std::string before = slurp(resolvectl.current);

  auto w = runWithInput({OVELIN_HELPER, "switch"}, request, std::chrono::seconds(10));
  ASSERT_TRUE(w && w->code == 0) << (w ? w->out : w.error().text);
  EXPECT_EQ(slurp(resolvectl.current), "127.0.0.1\n");
  resolvectl.calls();
  auto r = runWithInput({OVELIN_HELPER, "boot-recover"}, "", std::chrono::seconds(10));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->out, "restored\n");
  EXPECT_EQ(resolvectl.calls(), "revert " + index + "\ndns " + index + " 192.168.1.1 1.1.1.1#one.example\ndomain " +
                                    index + " lan\ndefault-route " + index + " yes\nflush-caches\n");
  EXPECT_EQ(slurp(resolvectl.current), before);

  w = runWithInput({OVELIN_HELPER, "switch"}, request, std::chrono::seconds(10));
  ASSERT_TRUE(w && w->code == 0);
  resolvectl.calls();
  const std::string servers = slurp(resolvectl.current);
  put(boot, "99999999-2222-3333-4444-555555555555\n");
  r = runWithInput({OVELIN_HELPER, "boot-recover"}, "", std::chrono::seconds(10));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->code, 0);
  EXPECT_EQ(r->out, "nothing to do\n");
  EXPECT_TRUE(fs::is_directory(state) && fs::is_empty(state));
  EXPECT_EQ(resolvectl.calls(), "");
  EXPECT_EQ(slurp(resolvectl.current), servers);
  EXPECT_EQ(slurp(etcResolv), original);
  ::unsetenv("OVELIN_TEST_HELPER_STATE_DIR");
  ::unsetenv("OVELIN_TEST_HELPER_RESOLVECTL");
  ::unsetenv("OVELIN_TEST_HELPER_BOOT_ID");
}

TEST_F(Netns, APlantedBackupMakesRootRevertOurLinksAndNothingElse) {
  // No copy of root's (the backup was planted, or root's copy is gone): the servers and domains in
  // the user's file reach no command; a link that points at the forwarder goes back to the
  // network's own settings, any other link is left alone.
  const std::string index = std::to_string(::if_nametoindex("ovl0"));
  fs::path state = home / "root-state";
  StandinResolvectl resolvectl(home);
  ::setenv("OVELIN_TEST_HELPER_STATE_DIR", state.c_str(), 1);
  ::setenv("OVELIN_TEST_HELPER_RESOLVECTL", resolvectl.exe.c_str(), 1);
  sys.backend = "resolved";
  sys.privileged = [] { return false; };
  sys.helper = OVELIN_HELPER;
  sys.linkExists = [](int) { return true; };
  sys.elevate = [](const Args& argv, const std::string& input) {
    return runWithInput(Args(argv.begin() + 1, argv.end()), input, std::chrono::seconds(10));
  };
  Backup planted;
  planted.OS = "linux";
  planted.Backend = "resolved";
  planted.Entries = {Entry{index, {"203.0.113.9"}, {}, {"evil.example", "~."}, true}};
  for (const char* now : {"127.0.0.1 ::1", "192.168.1.1"}) {
    SCOPED_TRACE(now);
    put(resolvectl.current, std::string(now) + "\n");
    ASSERT_TRUE(saveBackup(planted));
    resolvectl.calls();
    auto r = Restore(sys, {});
    ASSERT_TRUE(r) << r.error().text;
    std::string want = "dns " + index + "\n";
    if (std::string(now) != "192.168.1.1") want += "revert " + index + "\nflush-caches\n";
    EXPECT_EQ(resolvectl.calls(), want);
    EXPECT_EQ(slurp(resolvectl.current),
              std::string(now) == "192.168.1.1" ? "192.168.1.1\n" : slurp(resolvectl.network));
  }
  EXPECT_FALSE(fs::exists(state / "resolved.json"));
  ::unsetenv("OVELIN_TEST_HELPER_STATE_DIR");
  ::unsetenv("OVELIN_TEST_HELPER_RESOLVECTL");
}

namespace {

// A received socket as "udp 127.0.0.1:53" or "tcp [::1]:53 listening", with " nonblocking" and
// " cloexec" when so; "" when it is not an IP socket.
std::string describe(int fd) {
  int type = 0, listening = 0;
  socklen_t len = sizeof type;
  sockaddr_storage sa{};
  socklen_t alen = sizeof sa;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &alen) != 0)
    return "";
  len = sizeof listening;
  ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len);
  char host[INET6_ADDRSTRLEN] = {};
  std::string where;
  if (sa.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&sa);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    where = std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
  } else if (sa.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&sa);
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    where = "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
  } else {
    return "";
  }
  std::string d = std::string(type == SOCK_STREAM ? "tcp " : "udp ") + where;
  if (listening) d += " listening";
  if (::fcntl(fd, F_GETFL) & O_NONBLOCK) d += " nonblocking";
  if (::fcntl(fd, F_GETFD) & FD_CLOEXEC) d += " cloexec";
  return d;
}

// What the forwarder must get: both families where this namespace has the IPv6 loopback.
std::multiset<std::string> forwarderSockets() {
  std::multiset<std::string> want{"udp 127.0.0.1:53 nonblocking cloexec",
                                  "tcp 127.0.0.1:53 listening nonblocking cloexec"};
  int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    want.insert("udp [::1]:53 nonblocking cloexec");
    want.insert("tcp [::1]:53 listening nonblocking cloexec");
  }
  if (fd >= 0) ::close(fd);
  return want;
}

std::multiset<std::string> described(std::vector<int>& fds) {
  std::multiset<std::string> got;
  for (int fd : fds) got.insert(describe(fd)), ::close(fd);
  fds.clear();
  return got;
}

// errno of binding 127.0.0.1:53 (UDP) as this process; 0 when it could.
int bind53() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(53);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int err = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

}  // namespace

TEST_F(Netns, TheHelperHandsOutTheForwarderPortAndNothingElse) {
  auto r = runWithInput({OVELIN_HELPER, "sockets"}, R"({"op":"sockets"})", std::chrono::seconds(10));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->code, 0) << r->out;
  auto want = forwarderSockets();
  EXPECT_EQ(r->out, "sockets " + std::to_string(want.size()) + "\n");
  EXPECT_EQ(described(r->fds), want);

  // The caller names nothing: no port, no address, no family, no other operation's data.
  const std::string helper = OVELIN_HELPER;
  struct Case {
    const char* name;
    Args argv;
    std::string request;
    const char* says;
  } cases[] = {
      {"a port", {helper, "sockets"}, R"({"op":"sockets","port":5353})", "unexpected key"},
      {"an address", {helper, "sockets"}, R"({"op":"sockets","address":"0.0.0.0"})", "unexpected key"},
      {"a list of listeners", {helper, "sockets"}, R"({"op":"sockets","listen":["0.0.0.0:22"]})", "unexpected key"},
      {"under another operation's prompt", {helper, "restore"}, R"({"op":"sockets"})", "does not match"},
      {"as data of another operation",
       {helper, "switch"},
       R"({"op":"switch","backend":"resolv.conf","sockets":1})",
       "unexpected key"},
      // Standard input a pipe, not a Unix socket: nothing is sent down it.
      {"to a pipe",
       {"/bin/sh", "-c", "printf '%s' '{\"op\":\"sockets\"}' | exec '" + helper + "' sockets"},
       "",
       "not a Unix stream socket"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bad = runWithInput(c.argv, c.request, std::chrono::seconds(10));
    ASSERT_TRUE(bad) << bad.error().text;
    EXPECT_EQ(bad->code, 1) << bad->out;
    EXPECT_NE(bad->out.find(c.says), std::string::npos) << bad->out;
    EXPECT_TRUE(bad->fds.empty());
    for (int fd : bad->fds) ::close(fd);
  }

  // The port taken by another program: a clean failure that names it, and no socket at all.
  int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(53);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  auto busy = runWithInput({OVELIN_HELPER, "sockets"}, R"({"op":"sockets"})", std::chrono::seconds(10));
  ::close(taken);
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->code, 1);
  EXPECT_EQ(busy->out, "listen tcp 127.0.0.1:53: Address already in use\n");
  EXPECT_TRUE(busy->fds.empty());
}

TEST_F(Netns, AnUnprivilegedCallerGetsThePortThroughTheElevationPrompt) {
  peers::PkexecStandin standin(OVELIN_PKEXEC_STANDIN);
  ASSERT_FALSE(standin.dir.empty());
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The program as a user without any privilege: it may not open port 53 itself.
    ::close(report[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    std::string out = "bind as nobody: " + std::to_string(bind53()) + "\n";
    LinuxSystem user;
    user.helper = OVELIN_HELPER;
    user.pkexec = standin.dir + "/pkexec";
    auto fds = user.forwarderSockets();
    if (!fds)
      out += "error: " + fds.error().text + "\n";
    else
      for (auto& d : described(*fds)) out += d + "\n";
    (void)!::write(report[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string got;
  char buf[512];
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
  ::close(report[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::string want = "bind as nobody: " + std::to_string(EACCES) + "\n";
  for (auto& d : forwarderSockets()) want += d + "\n";
  EXPECT_EQ(got, want);
}

TEST_F(Netns, WithSystemdResolvedRootPutsBackItsOwnCopyOfTheLinks) {
  // The real helper as root with a stand-in resolvectl that keeps the link's servers (the network's
  // own after a revert) and logs each call.
  const std::string index = std::to_string(::if_nametoindex("ovl0"));
  ASSERT_NE(index, "0");
  fs::path state = home / "root-state";
  StandinResolvectl standin(home);
  const fs::path &current = standin.current, &network = standin.network, &fake = standin.exe;
  ::setenv("OVELIN_TEST_HELPER_STATE_DIR", state.c_str(), 1);
  ::setenv("OVELIN_TEST_HELPER_RESOLVECTL", fake.c_str(), 1);

  sys.backend = "resolved";
  sys.privileged = [] { return false; };
  sys.helper = OVELIN_HELPER;
  sys.elevate = [](const Args& argv, const std::string& input) {
    return runWithInput(Args(argv.begin() + 1, argv.end()), input, std::chrono::seconds(10));  // a granted prompt
  };
  sys.run = [fake](const Args& argv) {
    Args a = argv;
    a[0] = fake.string();
    return processRunner(std::chrono::seconds(10))(a);
  };
  auto calls = [&] { return standin.calls(); };
  const std::string rootsCopy = "revert " + index + "\ndns " + index + " 192.168.1.1 1.1.1.1#one.example\ndomain " +
                                index + " lan\ndefault-route " + index + " yes\nflush-caches\n";

  // The user's backup rewritten while connected to name a server of someone else's: root puts back
  // what it read itself, and lets the backup only leave servers out.
  ASSERT_TRUE(Apply(sys, "127.0.0.1", 53));
  EXPECT_TRUE(fs::exists(state / "resolved.json"));
  auto b = loadBackup();
  ASSERT_TRUE(b);
  b->Entries.at(0).Servers = {"192.0.2.66", "1.1.1.1#one.example"};
  ASSERT_TRUE(saveBackup(*b));
  calls();
  ASSERT_TRUE(Restore(sys, {}));
  EXPECT_EQ(calls(), "revert " + index + "\ndns " + index + " 1.1.1.1#one.example\ndomain " + index +
                         " lan\ndefault-route " + index + " yes\nflush-caches\n");
  EXPECT_FALSE(fs::exists(state / "resolved.json"));

  // As it was: root's copy comes back whole, after a second switch-over too.
  put(current, slurp(network));
  ASSERT_TRUE(Apply(sys, "127.0.0.1", 53));
  ASSERT_TRUE(Apply(sys, "127.0.0.1", 53));
  calls();
  ASSERT_TRUE(Restore(sys, {}));
  EXPECT_EQ(calls(), rootsCopy);

  // A copy left from an earlier switch-over whose switch-back never reached root (here the user's
  // backup is gone), the network having set the link anew since: root reads the link again.
  ASSERT_TRUE(Apply(sys, "127.0.0.1", 53));
  clearBackup();
  put(network, "10.9.9.9\n");
  put(current, "10.9.9.9\n");
  ASSERT_TRUE(Apply(sys, "127.0.0.1", 53));
  calls();
  ASSERT_TRUE(Restore(sys, {}));
  EXPECT_EQ(calls(), "revert " + index + "\ndns " + index + " 10.9.9.9\ndomain " + index + " lan\ndefault-route " +
                         index + " yes\nflush-caches\n");

  // Dead servers: the link stays reverted.
  ASSERT_TRUE(Apply(sys, "127.0.0.1", 53));
  calls();
  ASSERT_TRUE(Restore(sys, [](const std::vector<std::string>&) { return true; }));
  EXPECT_EQ(calls(), "revert " + index + "\nflush-caches\n");
  ::unsetenv("OVELIN_TEST_HELPER_STATE_DIR");
  ::unsetenv("OVELIN_TEST_HELPER_RESOLVECTL");
}

int main(int argc, char** argv) {
  ovelin::peers::enterPrivateNetns(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
