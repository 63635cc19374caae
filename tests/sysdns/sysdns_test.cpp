// The platform-neutral half, the Windows builders and decision logic, and the Linux backends'
// commands, all through a recording runner. Nothing here changes this machine's DNS: the real
// switch-over is tested in netns_test.cpp.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "core/cmdline.h"
#include "core/files.h"
#include "crypto/base64.h"
#ifdef _WIN32
#include "core/win.h"
#else
#include "sysdns/linux/request.h"
#include "sysdns/linux/resolvconf.h"
#include "sysdns/linux/system.h"
#endif
#include "sysdns/sysdns.h"
#include "sysdns/windows/commands.h"

using namespace ovelin;
using namespace ovelin::sysdns;
namespace fs = std::filesystem;

namespace {

// Every command the code runs, answered by `reply` (exit 0 and no output by default).
struct Recorder {
  // Filled before `reply` is asked, so a command that fails or cannot start still appears here.
  // Tests rely on that to see exactly where a run of commands stopped.
  std::vector<Args> calls;
  std::vector<std::string> inputs;  // what the elevation seam handed the helper
  std::function<Result<Outcome>(const Args&)> reply;
  // The returned closure holds `this` and looks up `reply` at call time. A test may therefore swap
  // `reply` after the runner was handed out, but the Recorder must stay in place, neither moved
  // nor destroyed, while a runner made from it is in use.
  Runner runner() {
    return [this](const Args& argv) -> Result<Outcome> {
      calls.push_back(argv);
      if (reply) return reply(argv);
      return Outcome{};
    };
  }
  // An elevated call lands in both lists: its input in `inputs`, and its argv in `calls` through
  // runner(). Plain commands leave `inputs` alone, so the size of `inputs` is the number of
  // elevated requests, while `calls` shows them in order among the rest.
  std::function<Result<Outcome>(const Args&, const std::string&)> elevator() {
    return [this](const Args& argv, const std::string& input) -> Result<Outcome> {
      inputs.push_back(input);
      return runner()(argv);
    };
  }
};

// Just an expected argv element: the Resolved fixture's elevator answers from the Recorder, so
// this path need not exist on the machine running the tests.
const char* const fakeHelper = "/usr/libexec/ovelindns/ovelindns-helper";

// A fresh data directory for the backup file.
struct TempHome {
  fs::path dir;
  TempHome() {
    // mkdtemp overwrites the six X in place, hence the non-const string and data(). The path
    // assignment below copies the result before the buffer goes out of scope.
    std::string pattern = (fs::temp_directory_path() / "sysdns-test-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  }
  ~TempHome() {
    // The error_code overload keeps a failed cleanup from throwing out of a destructor, which
    // would end the whole test program.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Where the tests expect saveBackup to write once XDG_CONFIG_HOME points at `dir`. A test that
  // reaches Apply, Restore or the backup functions needs a TempHome first, or it would work on the
  // user's own configuration folder.
  fs::path backup() const { return dir / "OvelinDNS" / "dns-backup.json"; }
};

// A missing or unreadable file gives an empty string rather than an error, so compare with the
// expected text instead of just checking that the call went through. Binary mode keeps line
// endings as they are on disk.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The text a PowerShell -EncodedCommand argument carries (ASCII scripts only).
std::string decodeAscii(const std::string& b64) {
  auto bytes = crypto::base64Decode(b64);
  // EXPECT, not ASSERT: ASSERT returns without a value and does not compile in a function that
  // returns a string. The loop tests `bytes` again, so input that does not decode yields an empty
  // string and no dereference.
  EXPECT_TRUE(bytes);
  std::string out;
  // The argument is UTF-16 with the low byte first, so for ASCII the even positions hold the
  // characters and the odd ones are zero: 43 00 6C 00 becomes "Cl". A lone trailing byte is
  // ignored.
  for (std::size_t i = 0; bytes && i + 1 < bytes->size(); i += 2) out += (*bytes)[i];
  return out;
}

// Sets just the three fields common to the platforms. Domains stays empty and DefaultRoute unset,
// and tests that need them assign them afterwards.
Entry entry(std::string name, std::vector<std::string> servers, std::vector<std::string> extra = {}) {
  Entry e;
  e.Name = std::move(name);
  e.Servers = std::move(servers);
  e.Extra = std::move(extra);
  return e;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Addresses

TEST(Addresses, SplitCommasAndBlanks) {
  using V = std::vector<std::string>;
  EXPECT_EQ(split("10.0.0.1,10.0.0.2"), (V{"10.0.0.1", "10.0.0.2"}));
  EXPECT_EQ(split("10.0.0.1 10.0.0.2"), (V{"10.0.0.1", "10.0.0.2"}));
  // A comma followed by a blank is one gap, not two, so no empty element appears between the
  // addresses.
  EXPECT_EQ(split("10.0.0.1, 10.0.0.2"), (V{"10.0.0.1", "10.0.0.2"}));
  // Input made of separators alone gives an empty list, not a list of empty strings; callers can
  // use empty() to mean "no servers".
  EXPECT_EQ(split(" ,\t,"), V{});
  EXPECT_EQ(split(""), V{});
}

TEST(Addresses, Family) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {{"::ffff:10.0.0.1", "ipv4"}, {"::1", "ipv6"},          {"", "ipv4"},
               {"192.168.1.1", "ipv4"},     {"fe80::1%eth0", "ipv6"}, {"not an address", "ipv4"},
               {"2001:db8::53", "ipv6"}};
  // Text that is no address, the empty string included, counts as "ipv4", so a result of "ipv4"
  // does not prove that the input was valid. An IPv4-mapped IPv6 address goes by the IPv4 address
  // inside it, and a zone such as %eth0 does not disturb the IPv6 answer.
  for (auto& c : cases) EXPECT_EQ(family(c.in), c.out) << c.in;
}

TEST(Addresses, UsableDropsLoopbackUnspecifiedDuplicatesAndNonAddresses) {
  EXPECT_EQ(usable({"127.0.0.1", "192.168.1.1", "192.168.1.1", "::", "fe80::1", "dns.example"}),
            (std::vector<std::string>{"192.168.1.1", "fe80::1"}));
  EXPECT_EQ(usable({"::1", "0.0.0.0", "127.8.8.8", "::ffff:127.0.0.1", "10.0.0.1"}),
            (std::vector<std::string>{"10.0.0.1"}));
  // resolvectl's forms: the address and, when it is not 53, the port.
  EXPECT_EQ(usable({"1.1.1.1#one.example", "10.0.0.1:5353", "[fe80::1%2]:53", "[2001:db8::1]:5353", "127.0.0.1#local",
                    "1.1.1.1", "10.0.0.1:53"}),
            (std::vector<std::string>{"1.1.1.1", "10.0.0.1:5353", "fe80::1%2", "[2001:db8::1]:5353", "10.0.0.1"}));
}

TEST(Addresses, ServerFormsParseStrictly) {
  struct Case {
    const char* in;
    const char* endpoint;  // nullptr: refused
    // The default lets the rows without a server name stop after the endpoint, and lets the
    // refused rows stop after nullptr.
    const char* name = "";
  } cases[] = {
      {"192.0.2.1", "192.0.2.1:53"},
      {"2001:db8::53", "[2001:db8::53]:53"},
      {"1.1.1.1#one.example", "1.1.1.1:53", "one.example"},
      {"10.0.0.1:5353", "10.0.0.1:5353"},
      {"[fe80::1%2]:53", "[fe80::1%2]:53"},
      {"fe80::1%eth0", "[fe80::1%eth0]:53"},
      {"[2001:db8::1]:853#dns.example", "[2001:db8::1]:853", "dns.example"},
      {"10.0.0.1:5353%eth0#n.example", "10.0.0.1:5353", "n.example"},
      // Refused: anything a shell, netsh or PowerShell could read as more than an address.
      {"", nullptr},
      {" 1.1.1.1", nullptr},
      {"1.1.1.1 ", nullptr},
      {"-1.1.1.1", nullptr},
      {"--help", nullptr},
      {"1.1.1.1\xe2\x80\x99; Start-Process calc; \xe2\x80\x98", nullptr},
      {"1.1.1.1'; touch /tmp/x; '", nullptr},
      {"1.1.1.1\n", nullptr},
      {"dns.example", nullptr},
      {"1.1.1.1:0", nullptr},
      {"1.1.1.1:65536", nullptr},
      {"1.1.1.1:", nullptr},
      {"1.1.1.1:+53", nullptr},
      {"[1.1.1.1]:53", nullptr},
      {"[2001:db8::1]", nullptr},
      {"[2001:db8::1]:", nullptr},
      {"2001:db8::1:53:", nullptr},
      {"fe80::1%", nullptr},
      {"fe80::1%eth0;rm", nullptr},
      {"fe80::1%a%b", nullptr},
      {"1.1.1.1#", nullptr},
      {"1.1.1.1#-x", nullptr},
      {"1.1.1.1#a b", nullptr},
      {"01.1.1.1", nullptr},
  };
  for (const auto& c : cases) {
    auto got = parseServer(c.in);
    if (!c.endpoint) {
      EXPECT_FALSE(got) << quote(c.in);
      // The bad form comes second, behind a valid address, so this shows that one bad element
      // refuses the whole list and that the check does not stop at the first good one.
      EXPECT_FALSE(checkServers({"10.0.0.1", c.in})) << quote(c.in);
      continue;
    }
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(endpointOf(*got), c.endpoint) << c.in;
    EXPECT_EQ(got->name, c.name) << c.in;
  }
  EXPECT_EQ(checkServers({"10.0.0.1", "x"}).error().text, "invalid DNS server \"x\"");
}

// ---------------------------------------------------------------------------------------------
// The backup file

TEST(Backup, FileLayout) {
  Backup b;
  b.OS = "windows";
  // The two entries cover both ways of writing an empty list: empty Servers is written as null
  // with its key kept, while empty Extra leaves its key out altogether. The unset Linux fields
  // must not appear in the text either.
  b.Entries = {entry("12", {}, {"192.168.1.1", "fe80::1"}), entry("7", {"9.9.9.9"})};
  EXPECT_EQ(toJSON(b),
            "{\n"
            "  \"os\": \"windows\",\n"
            "  \"entries\": [\n"
            "    {\n"
            "      \"name\": \"12\",\n"
            "      \"servers\": null,\n"
            "      \"extra\": [\n"
            "        \"192.168.1.1\",\n"
            "        \"fe80::1\"\n"
            "      ]\n"
            "    },\n"
            "    {\n"
            "      \"name\": \"7\",\n"
            "      \"servers\": [\n"
            "        \"9.9.9.9\"\n"
            "      ]\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST(Backup, LinuxFieldsRoundTripExactly) {
  Backup b;
  b.OS = "linux";
  b.Backend = "resolved";
  Entry e = entry("3", {"10.0.0.1"}, {"10.0.0.1"});
  e.Domains = {"lan", "~."};
  // false is a saved value of its own, distinct from unset. The comparison below is with an
  // optional holding false, so a file that lost the key would fail the test instead of passing as
  // "no".
  e.DefaultRoute = false;
  b.Entries = {e};
  // Bytes that are not UTF-8 survive (Base64 in the file).
  b.ResolvConf = SavedFile{"file", std::string("nameserver 10.0.0.1\n\xff\x00#", 24), "", 0640};
  auto back = fromJSON(toJSON(b));
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(back->OS, "linux");
  EXPECT_EQ(back->Backend, "resolved");
  ASSERT_EQ(back->Entries.size(), 1u);
  EXPECT_EQ(back->Entries[0].Domains, e.Domains);
  EXPECT_EQ(back->Entries[0].DefaultRoute, std::optional<bool>(false));
  ASSERT_TRUE(back->ResolvConf);
  // The 24 bytes are the 20 of the nameserver line, 0xff, a zero, '#' and the literal's closing
  // zero. An encoder that stopped at the first zero byte would come back with 21.
  EXPECT_EQ(back->ResolvConf->Data, b.ResolvConf->Data);
  EXPECT_EQ(back->ResolvConf->Mode, 0640u);

  // A domain that is not UTF-8 (as resolvectl might print it) must not stop the backup.
  b.Entries[0].Domains = {"caf\xe9"};
  // Asserts no more than that the text still parses. Whether the odd byte itself survives in a
  // domain is left open, unlike for the file data above, which must match byte for byte.
  ASSERT_TRUE(fromJSON(toJSON(b)));

  b.ResolvConf = SavedFile{"symlink", "x", "../run/resolv.conf", 0};
  // A link target is kept as the text it was, relative form included. Making it absolute here
  // would put back a different link from the one that was replaced.
  back = fromJSON(toJSON(b));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ResolvConf->Type, "symlink");
  EXPECT_EQ(back->ResolvConf->Target, "../run/resolv.conf");
}

TEST(Backup, ParsingIsLenientOnMissingKeysStrictOnTypes) {
  // Missing keys become empty values, so a sparse file still loads. A key that is present with the
  // wrong type, or file data that is not Base64, refuses the whole text, as the list below shows.
  auto b = fromJSON(R"({"entries":[{"name":"4"}]})");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->OS, "");
  ASSERT_EQ(b->Entries.size(), 1u);
  EXPECT_TRUE(b->Entries[0].Servers.empty());
  for (const char* bad : {"", "[]", "{\"entries\":[1]}", "{\"entries\":[{\"servers\":\"1.1.1.1\"}]}", "{\"os\":5}",
                          "{\"resolvConf\":{\"type\":\"file\",\"data\":\"!!\"}}"})
    EXPECT_FALSE(fromJSON(bad)) << bad;
}

TEST(Backup, FileIsPrivateAndLoadsBack) {
  TempHome home;
  // With no file yet, loading reports failure; this also confirms that the fresh folder is the one
  // being looked at.
  EXPECT_FALSE(loadBackup());
  Backup b;
  b.OS = "linux";
  b.Entries = {entry("2", {"10.0.0.1"})};
  ASSERT_TRUE(saveBackup(b));
#ifdef _WIN32
  // Two separate answers: whether the question could be asked at all, and then whether the file
  // belongs to its owner alone. The first is asserted so that a failed query shows its own
  // message.
  auto mine = win::ownerOnly(win::narrow(home.backup().native()));
  ASSERT_TRUE(mine) << mine.error().text;
  EXPECT_TRUE(*mine);
#else
  struct stat st;
  ASSERT_EQ(::stat(home.backup().c_str(), &st), 0);
  // The mask strips the file type bits from st_mode. What is left must be exactly 0600, so read
  // access for the group would fail the test just as write access would.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  auto back = loadBackup();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Entries[0].Servers, b.Entries[0].Servers);
  clearBackup();
  EXPECT_FALSE(fs::exists(home.backup()));
  clearBackup();  // nothing there: no error

  // Writes straight into the folder that saveBackup made, which clearBackup leaves standing. A
  // damaged file must look like no backup at all to the caller.
  std::ofstream(home.backup()) << "{ not json";
  EXPECT_FALSE(loadBackup());
}

TEST(Backup, NamesMustBeIndices) {
  // A name is later placed into netsh and PowerShell text as an interface index, so it may hold
  // decimal digits and nothing else. The length is bounded too: the eleven digits of 12345678901
  // are refused.
  EXPECT_TRUE(checkNames({entry("12", {}), entry("0", {})}));
  for (const char* bad : {"", "12; Remove-Item C:\\", "-1", "1 2", "eth0", "12345678901"})
    EXPECT_FALSE(checkNames({entry(bad, {})})) << bad;
}

// ---------------------------------------------------------------------------------------------
// Windows builders and the change logic

TEST(Windows, RestoreCommandsCountFamiliesSeparately) {
  auto cmds = windows::restoreCommands({entry("12", {"10.0.0.1", "10.0.0.2", "2001:db8::1"})});
  std::vector<Args> want = {
      {"interface", "ipv4", "set", "dnsservers", "name=12", "source=dhcp"},
      {"interface", "ipv6", "set", "dnsservers", "name=12", "source=dhcp"},
      {"interface", "ipv4", "set", "dnsservers", "name=12", "source=static", "address=10.0.0.1", "register=primary",
       "validate=no"},
      {"interface", "ipv4", "add", "dnsservers", "name=12", "address=10.0.0.2", "index=2", "validate=no"},
      {"interface", "ipv6", "set", "dnsservers", "name=12", "source=static", "address=2001:db8::1", "register=primary",
       "validate=no"},
  };
  EXPECT_EQ(cmds, want);
  // The script takes both families in one -ServerAddresses list, so no counting is needed. Entry 3
  // has no saved servers and stops at the reset, which is what returns it to automatic
  // configuration. The cache is cleared once, after the last adapter.
  EXPECT_EQ(windows::restoreScript({entry("12", {"10.0.0.1", "2001:db8::1"}), entry("3", {})}),
            "DnsClient\\Set-DnsClientServerAddress -InterfaceIndex 12 -ResetServerAddresses; "
            "DnsClient\\Set-DnsClientServerAddress -InterfaceIndex 12 -ServerAddresses '10.0.0.1','2001:db8::1'; "
            "DnsClient\\Set-DnsClientServerAddress -InterfaceIndex 3 -ResetServerAddresses; "
            "DnsClient\\Clear-DnsClientCache");
}

TEST(Windows, ApplyCommandsAndScript) {
  // Entry 5 has a server of its own, to show that applying ignores it: the entries say which
  // adapters to change, and the new servers come from the host argument plus ::1.
  auto entries = std::vector<Entry>{entry("12", {}), entry("5", {"1.1.1.1"})};
  auto cmds = windows::applyCommands(entries, "127.0.0.1");
  ASSERT_EQ(cmds.size(), 4u);
  EXPECT_EQ(cmds[0], (Args{"interface", "ipv4", "set", "dnsservers", "name=12", "source=static", "address=127.0.0.1",
                           "register=primary", "validate=no"}));
  EXPECT_EQ(cmds[1], (Args{"interface", "ipv6", "set", "dnsservers", "name=12", "source=static", "address=::1",
                           "register=primary", "validate=no"}));
  // Two commands per entry, one for each family, so index 2 is the first command of the second
  // entry, and element 4 of a command is its name= argument.
  EXPECT_EQ(cmds[2][4], "name=5");
  EXPECT_EQ(windows::applyScript(entries, "127.0.0.1"),
            "DnsClient\\Set-DnsClientServerAddress -InterfaceIndex 12 -ServerAddresses '127.0.0.1','::1'; "
            "DnsClient\\Set-DnsClientServerAddress -InterfaceIndex 5 -ServerAddresses '127.0.0.1','::1'; "
            "DnsClient\\Clear-DnsClientCache");
}

TEST(Windows, EncodeAndQuoteList) {
  std::string utf16;
  // Builds the expected bytes by hand: 20 ASCII characters, each followed by a zero byte, make 40.
  // The fixed Base64 text further down checks the same result without relying on the project's own
  // encoder.
  for (char c : std::string("Clear-DnsClientCache")) utf16 += {c, '\0'};
  ASSERT_EQ(utf16.size(), 40u);
  EXPECT_EQ(windows::encode("Clear-DnsClientCache"), crypto::base64Encode(crypto::view(utf16)));
  EXPECT_EQ(windows::encode("Clear-DnsClientCache"), "QwBsAGUAYQByAC0ARABuAHMAQwBsAGkAZQBuAHQAQwBhAGMAaABlAA==");
  // Beyond U+FFFF: a surrogate pair, low byte first (U+1F600 = D83D DE00).
  EXPECT_EQ(windows::encode("\xF0\x9F\x98\x80"),
            crypto::base64Encode(crypto::view(std::string("\x3D\xD8\x00\xDE", 4))));
  // Two UTF-8 bytes become one UTF-16 unit: C3 A9 is U+00E9, stored as E9 00. Widening byte by
  // byte would give two units instead.
  EXPECT_EQ(windows::encode("\xC3\xA9"), crypto::base64Encode(crypto::view(std::string("\xE9\x00", 2))));

  EXPECT_EQ(windows::quoteList({"127.0.0.1", "::1"}), "'127.0.0.1','::1'");
  // Inside a single-quoted PowerShell string a quote is written twice, so it's turns into 'it''s'
  // and the string does not end early.
  EXPECT_EQ(windows::quoteList({"it's"}), "'it''s'");
  // PowerShell ends a single-quoted string at U+2018..U+201B too: each is doubled.
  EXPECT_EQ(windows::quoteList({"1.1.1.1\xE2\x80\x99; Start-Process calc; \xE2\x80\x98"}),
            "'1.1.1.1\xE2\x80\x99\xE2\x80\x99; Start-Process calc; \xE2\x80\x98\xE2\x80\x98'");
  EXPECT_EQ(windows::quoteList({"\xE2\x80\x9A\xE2\x80\x9B\xE2\x80\x9C"}),
            "'\xE2\x80\x9A\xE2\x80\x9A\xE2\x80\x9B\xE2\x80\x9B\xE2\x80\x9C'");  // U+201C is no single quote
}

TEST(Windows, ServersMustBeBareIpLiteralsBeforeAnyTextIsBuilt) {
  for (const char* bad : {"1.1.1.1\xE2\x80\x99; Start-Process calc; \xE2\x80\x98", "1.1.1.1'; calc; '", " ", "-1",
                          "dns.example", "1.1.1.1#one.example", "10.0.0.1:5353", "fe80::1%12", ""}) {
    Recorder rec;
    // The bad value follows a valid one, so an empty call list shows that the whole list is
    // checked before the first command runs. Forms that parseServer accepts, such as a name, a
    // port or a zone, are refused here as well, because Windows is given bare addresses.
    auto r = windows::restore(rec.runner(), true, {entry("12", {"10.0.0.1", bad})});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text, "invalid DNS server " + quote(bad));
    EXPECT_TRUE(rec.calls.empty()) << bad;
    // Without elevation the value would end up in a PowerShell script instead of a netsh argument,
    // so the same refusal has to hold on that path too.
    r = windows::restore(rec.runner(), false, {entry("12", {bad})});
    EXPECT_FALSE(r) << bad;
    EXPECT_TRUE(rec.calls.empty()) << bad;
  }
  Recorder rec;
  EXPECT_FALSE(windows::apply(rec.runner(), true, {entry("12", {})}, "127.0.0.1'; calc; '", 53));
  EXPECT_TRUE(rec.calls.empty());
  // The counterpart to the refusals: the same setup with two plain addresses succeeds, so the
  // failures above come from the values and not from the recorder.
  EXPECT_TRUE(windows::restore(rec.runner(), true, {entry("12", {"10.0.0.1", "2001:db8::1"})}));
}

// The system folder as Windows reports it (Wine spells it in lower case); the usual one elsewhere.
const std::string system_dir = system32("");

TEST(Windows, ProgramsRunByTheirSystemFolderPath) {
#ifndef _WIN32
  EXPECT_EQ(system_dir, R"(C:\Windows\System32\)");
#endif
  // The system folder already ends in a backslash, so names are appended directly. PowerShell is
  // the exception that sits in a subfolder of its own, which is why callers go through program()
  // rather than joining the path themselves.
  EXPECT_EQ(windows::program("netsh.exe"), system_dir + "netsh.exe");
  EXPECT_EQ(windows::program("ipconfig.exe"), system_dir + "ipconfig.exe");
  EXPECT_EQ(windows::program("powershell.exe"), system_dir + R"(WindowsPowerShell\v1.0\powershell.exe)");
}

TEST(Windows, PowerShellWrapping) {
  auto direct = windows::psDirectArgs("Clear-DnsClientCache");
  ASSERT_EQ(direct.size(), 5u);
  // The first four arguments do not depend on the script. The fifth is Base64 and is decoded
  // below, so that a mismatch shows readable text.
  EXPECT_EQ((Args{direct.begin(), direct.begin() + 4}),
            (Args{windows::program("powershell.exe"), "-NoProfile", "-NonInteractive", "-EncodedCommand"}));
  // Windows' own DNS client module is loaded by its full path before anything else runs: never one
  // of that name from a folder on the user's module path.
  const std::string wrapped = "$ErrorActionPreference='Stop'; try { Import-Module -Name '" + system_dir +
                              "WindowsPowerShell\\v1.0\\Modules\\DnsClient\\DnsClient.psd1'; Clear-DnsClientCache } "
                              "catch { exit 1 }";
  // 'Stop' turns errors that PowerShell would merely print into ones that reach the catch block,
  // and the catch turns them into exit code 1. Without this pair a failed cmdlet could still end
  // with code 0, and change() would take it for success.
  EXPECT_EQ(decodeAscii(direct[4]), wrapped);

  auto elevated = windows::psElevatedArgs("Clear-DnsClientCache");
  ASSERT_EQ(elevated.size(), 5u);
  EXPECT_EQ(elevated[0], windows::program("powershell.exe"));
  // There are two layers: an outer script asks for elevation and starts a second PowerShell, which
  // receives the wrapped script from above, encoded again. Base64 has no quotes, so it fits into
  // the quoted list as it is. -Wait, -PassThru and the final exit carry the inner exit code out to
  // the caller.
  EXPECT_EQ(decodeAscii(elevated[4]), "$p = Start-Process '" + system_dir +
                                          "WindowsPowerShell\\v1.0\\powershell.exe' -Verb RunAs -Wait "
                                          "-PassThru -WindowStyle Hidden -ArgumentList "
                                          "'-NoProfile','-NonInteractive','-EncodedCommand','" +
                                          windows::encode(wrapped) + "'; exit $p.ExitCode");
}

TEST(Windows, ChangeFallsBackToPowerShellThenDenies) {
  std::vector<Args> cmds = {{"interface", "a"}, {"interface", "b"}, {"interface", "c"}};
  // Programs run by their full path; the cases name them by file name.
  auto leaf = [](const std::string& p) { return p.substr(p.rfind('\\') + 1); };
  auto isNetsh = [&](const Args& a) { return leaf(a[0]) == "netsh.exe"; };

  struct Case {
    const char* name;
    bool elevated;
    std::function<int(const Args&)> code;  // exit code per command
    std::vector<std::string> programs;     // what ran, in order (netsh with its second argument)
    const char* error;                     // nullptr: success
  } cases[] = {
      {"all netsh succeed",
       true,
       [](const Args&) { return 0; },
       {"netsh a", "netsh b", "netsh c", "ipconfig.exe"},
       nullptr},
      {"netsh fails, PowerShell covers the rest",
       true,
       [&](const Args& a) { return isNetsh(a) && a[2] == "b" ? 1 : 0; },
       {"netsh a", "netsh b", "powershell.exe", "ipconfig.exe"},
       nullptr},
      {"netsh and PowerShell fail",
       true,
       [&](const Args& a) { return leaf(a[0]) == "ipconfig.exe" ? 0 : 1; },
       {"netsh a", "powershell.exe"},
       "E_DENIED"},
      {"not elevated: elevated PowerShell only", false, [](const Args&) { return 0; }, {"powershell.exe"}, nullptr},
      {"elevation refused", false, [](const Args&) { return 1223; }, {"powershell.exe"}, "E_DENIED"},
  };
  for (auto& c : cases) {
    Recorder rec;
    rec.reply = [&](const Args& a) -> Result<Outcome> { return Outcome{c.code(a), ""}; };
    // In the second case `netsh b` fails, so `netsh c` is not tried: PowerShell runs the complete
    // script in place of the remainder, and ipconfig follows as after a netsh success. In the
    // third case PowerShell fails too; then ipconfig is left out and the error is E_DENIED.
    auto r = windows::change(rec.runner(), c.elevated, cmds, "Clear-DnsClientCache");
    std::vector<std::string> ran;
    for (auto& a : rec.calls) ran.push_back(isNetsh(a) ? "netsh " + a[2] : leaf(a[0]));
    EXPECT_EQ(ran, c.programs) << c.name;
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text, c.error) << c.name;
    } else {
      EXPECT_TRUE(r) << c.name;
    }
    if (!c.elevated) {  // the script goes through Start-Process -Verb RunAs
      // calls[0] is the first command that ran, and for an unelevated change that has to be
      // PowerShell already; its fifth argument is the encoded script.
      EXPECT_NE(decodeAscii(rec.calls[0][4]).find("-Verb RunAs"), std::string::npos);
    }
  }
  // A program that cannot start counts as a failure like a non-zero exit.
  Recorder rec;
  rec.reply = [&](const Args& a) -> Result<Outcome> {
    if (isNetsh(a)) return fail("netsh.exe: could not start");
    return Outcome{};
  };
  EXPECT_TRUE(windows::change(rec.runner(), true, cmds, "x"));
  // Just one netsh among the three: the first command could not start, so the other two were
  // skipped and PowerShell took over.
  EXPECT_EQ(rec.calls.size(), 3u);  // netsh, powershell, ipconfig
}

TEST(Windows, ApplyRefusesOtherPortsAndBadNames) {
  Recorder rec;
  // The addresses given to netsh and to PowerShell carry no port, and Windows asks a DNS server on
  // port 53, so a forwarder on 5354 could not be reached. The refusal comes before a command runs,
  // as the empty call list at the end confirms.
  auto r = windows::apply(rec.runner(), true, {entry("12", {})}, "127.0.0.1", 5354);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Windows needs the forwarder on port 53, got 5354");
  r = windows::restore(rec.runner(), true, {entry("1; Remove-Item x", {})});
  EXPECT_FALSE(r);
  EXPECT_TRUE(rec.calls.empty());
}

// ---------------------------------------------------------------------------------------------
// Apply, Restore, check and originalServers over a scripted system

namespace {

// Stands in for a platform's System, so that the free functions Apply, Restore, check and
// originalServers run with their real backup file but without a command. Results are set through
// the fields, and `log` records the order in which the calls arrive.
struct FakeSystem : System {
  Result<std::vector<Adapter>> list = std::vector<Adapter>{};
  // Runs in the middle of Apply, which lets a test look at the disk at the very moment the
  // adapters would be changed.
  std::function<Result<void>(const Backup&)> onApply = [](const Backup&) -> Result<void> { return {}; };
  Result<void> restoreResult;
  std::vector<std::string> log;
  // Copies of what restore was given. They show the entries as Restore changed them, which may
  // differ from what the file holds.
  std::vector<Backup> restored;
  bool prompt = false;

  bool needsPrompt() override { return prompt; }
  Result<std::vector<Adapter>> adapters() override {
    // Logged before the result is returned, so a reading that fails is visible in the log as well.
    log.push_back("adapters");
    return list;
  }
  Result<void> apply(const Backup& b, const std::string& host, int port) override {
    log.push_back("apply " + host + " " + std::to_string(port));
    return onApply(b);
  }
  Result<void> restore(const Backup& b) override {
    log.push_back("restore");
    restored.push_back(b);
    return restoreResult;
  }
};

}  // namespace

TEST(Apply, SavesBackupBeforeTouchingAdaptersAndKeepsAnExistingOne) {
  TempHome home;
  FakeSystem sys;
  // In order: the index, static IPv4 servers, static IPv6 servers, then the servers in use now,
  // with commas between addresses. The second adapter has none of them, which is the case of an
  // entry with empty lists.
  sys.list = std::vector<Adapter>{{12, "9.9.9.9", "2620:fe::fe", "192.168.1.1,fe80::1"}, {3, "", "", ""}};
  bool backupExisted = false;
  sys.onApply = [&](const Backup& b) -> Result<void> {
    // Looking from inside apply proves the order. If the file were written afterwards, a crash in
    // between would leave adapters switched over and no record of their former servers.
    backupExisted = fs::exists(home.backup());
    EXPECT_EQ(b.Entries.size(), 2u);
    return {};
  };
  ASSERT_TRUE(Apply(sys, "127.0.0.1", 53));
  EXPECT_TRUE(backupExisted);
  auto saved = loadBackup();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Entries[0].Name, "12");
  // Servers joins the static IPv4 and IPv6 lists and is what a restore sets again. Extra keeps the
  // servers that were in use, here handed out by the network.
  EXPECT_EQ(saved->Entries[0].Servers, (std::vector<std::string>{"9.9.9.9", "2620:fe::fe"}));
  EXPECT_EQ(saved->Entries[0].Extra, (std::vector<std::string>{"192.168.1.1", "fe80::1"}));
  EXPECT_TRUE(saved->Entries[1].Servers.empty());
  const std::string first = slurp(home.backup());

  // The adapters changed since (they point at the forwarder now): the first backup stays.
  sys.list = std::vector<Adapter>{{12, "", "", "127.0.0.1,::1"}};
  sys.log.clear();
  ASSERT_TRUE(Apply(sys, "127.0.0.1", 53));
  EXPECT_EQ(slurp(home.backup()), first);
  EXPECT_EQ(sys.log, (std::vector<std::string>{"apply 127.0.0.1 53"}));
}

TEST(Apply, FailureRestoresAndDeletesTheBackup) {
  TempHome home;
  FakeSystem sys;
  sys.list = std::vector<Adapter>{{4, "10.0.0.1", "", "10.0.0.1"}};
  sys.onApply = [](const Backup&) -> Result<void> { return fail("E_DENIED"); };
  sys.restoreResult = fail("restore failed too");  // ignored
  auto r = Apply(sys, "127.0.0.1", 53);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "E_DENIED");
  // The complete sequence for a failure without a prompt: read, try, put back. The error returned
  // is the first one, so the failing restore does not hide why the switch-over did not work.
  EXPECT_EQ(sys.log, (std::vector<std::string>{"adapters", "apply 127.0.0.1 53", "restore"}));
  ASSERT_EQ(sys.restored.size(), 1u);
  EXPECT_EQ(sys.restored[0].Entries[0].Servers, (std::vector<std::string>{"10.0.0.1"}));
  EXPECT_FALSE(fs::exists(home.backup()));

  // Through a prompt, "E_DENIED" is a refused prompt: nothing changed, and no second prompt.
  sys.prompt = true;
  sys.log.clear();
  r = Apply(sys, "127.0.0.1", 53);
  ASSERT_FALSE(r);
  EXPECT_EQ(sys.log, (std::vector<std::string>{"adapters", "apply 127.0.0.1 53"}));
  EXPECT_FALSE(fs::exists(home.backup()));
}

TEST(Apply, NoAdaptersWritesNoBackupAndChangesNothing) {
  TempHome home;
  FakeSystem sys;
  sys.list = fail("no connected network adapter was found");
  auto r = Apply(sys, "127.0.0.1", 53);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "no connected network adapter was found");
  EXPECT_EQ(sys.log, (std::vector<std::string>{"adapters"}));
  EXPECT_FALSE(fs::exists(home.backup()));
}

TEST(Restore, NoBackupRunsNothing) {
  TempHome home;
  FakeSystem sys;
  int tests = 0;
  // The callback answers true when the servers are dead. The comma expression counts the call and
  // then returns true, so the zero at the end shows that it was not consulted.
  auto r = Restore(sys, [&](const std::vector<std::string>&) { return ++tests, true; });
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_TRUE(sys.log.empty());
  EXPECT_EQ(tests, 0);
}

TEST(Restore, DeadServersAreReplacedByAutomaticConfiguration) {
  TempHome home;
  Backup b;
  b.OS = "linux";
  b.Entries = {entry("1", {"10.0.0.1", "10.0.0.2"}), entry("2", {}, {"192.168.1.1"}), entry("3", {"9.9.9.9"})};
  ASSERT_TRUE(saveBackup(b));
  FakeSystem sys;
  std::vector<std::vector<std::string>> asked;
  auto r = Restore(sys, [&](const std::vector<std::string>& s) {
    asked.push_back(s);
    return s.front() == "10.0.0.1";
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
  // Entries without static servers are not tested.
  EXPECT_EQ(asked, (std::vector<std::vector<std::string>>{{"10.0.0.1", "10.0.0.2"}, {"9.9.9.9"}}));
  ASSERT_EQ(sys.restored.size(), 1u);
  // The dead list is emptied before the system sees it, and an entry without servers means
  // automatic configuration. The returned list names what was dropped, so the caller can tell the
  // user.
  EXPECT_TRUE(sys.restored[0].Entries[0].Servers.empty());
  EXPECT_EQ(sys.restored[0].Entries[2].Servers, (std::vector<std::string>{"9.9.9.9"}));
  EXPECT_FALSE(fs::exists(home.backup()));
}

TEST(Restore, FailureKeepsTheBackup) {
  TempHome home;
  Backup b;
  b.Entries = {entry("1", {"10.0.0.1"})};
  ASSERT_TRUE(saveBackup(b));
  const std::string before = slurp(home.backup());
  FakeSystem sys;
  sys.restoreResult = fail("E_DENIED");
  // Servers found dead in a failed attempt are not dropped from the file: the next try starts over.
  auto r = Restore(sys, [](const std::vector<std::string>&) { return true; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "E_DENIED");
  // Compares the bytes of the file. The callback called the servers dead, so Restore had already
  // emptied its copy in memory; this makes sure that the copy was not written back.
  EXPECT_EQ(slurp(home.backup()), before);
}

TEST(Check, WarnsWhenAnotherServerComesFirst) {
  struct Case {
    // The current servers of each adapter, comma-separated and in the order in which they are
    // asked.
    std::vector<std::string> curs;
    const char* want;
  } cases[] = {
      {{"127.0.0.1,::1", "::1,127.0.0.1"}, ""},
      {{"127.0.0.1", "192.168.1.1,127.0.0.1"}, "W_OVERRIDE|192.168.1.1"},
      {{"", "127.0.0.1"}, ""},  // an adapter without servers does not warn
      {{"fe80::1", "10.0.0.1"}, "W_OVERRIDE|fe80::1"},
  };
  for (auto& c : cases) {
    FakeSystem sys;
    std::vector<Adapter> list;
    for (auto& cur : c.curs) list.push_back({1, "", "", cur});
    sys.list = list;
    EXPECT_EQ(check(sys, "127.0.0.1"), c.want) << c.curs[1];
  }
  FakeSystem none;
  none.list = fail("no connected network adapter was found");
  // If the adapters cannot be read there is nothing to warn about, so the error turns into an
  // empty text and does not reach the caller.
  EXPECT_EQ(check(none, "127.0.0.1"), "");
}

TEST(OriginalServers, FromBackupElseFromAdapters) {
  TempHome home;
  FakeSystem sys;
  sys.list = std::vector<Adapter>{{1, "", "", "127.0.0.1,::1"}, {2, "", "", "10.0.0.9"}};
  // Without a backup the adapters are asked, and the first one already points at the forwarder.
  // Its loopback addresses drop out, otherwise the forwarder would be reported as its own original
  // server.
  EXPECT_EQ(originalServers(sys), (std::vector<std::string>{"10.0.0.9"}));
  Backup b;
  b.Entries = {entry("1", {"9.9.9.9"}, {"192.168.1.1", "9.9.9.9"}), entry("2", {}, {"fe80::1", "127.0.0.1"})};
  ASSERT_TRUE(saveBackup(b));
  EXPECT_EQ(originalServers(sys), (std::vector<std::string>{"9.9.9.9", "192.168.1.1", "fe80::1"}));
  sys.list = fail("no connected network adapter was found");
  clearBackup();
  EXPECT_TRUE(originalServers(sys).empty());
}

#ifndef _WIN32  // the Linux backends and the POSIX process runner
// ---------------------------------------------------------------------------------------------
// The helper's request: an operation and which links, nothing else

TEST(Request, NamesAnOperationAndLinksAndNothingElse) {
  struct Case {
    std::string json;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {R"({"op":"sockets"})", nullptr},
      {R"({"op":"switch","backend":"resolv.conf"})", nullptr},
      {R"({"op":"switch","backend":"resolved","links":["2","4294967295"]})", nullptr},
      {R"({"op":"restore"})", nullptr},
      {R"({"op":"restore","keep":{"2":["192.168.1.1","1.1.1.1#one.example"],"5":[]}})", nullptr},
      // Content of any kind, under any name.
      {R"({"op":"switch","backend":"resolv.conf","data":"bmFtZXNlcnZlcg=="})", "request: unexpected key \"data\""},
      {R"({"op":"switch","backend":"resolv.conf","servers":["203.0.113.9"]})", "request: unexpected key \"servers\""},
      {R"({"op":"switch","backend":"resolved","links":["2"],"domains":["~."]})", "request: unexpected key \"domains\""},
      {R"({"op":"restore","saved":{"type":"symlink","target":"/run/lock/resolv.conf"}})",
       "request: unexpected key \"saved\""},
      {R"({"op":"sockets","port":5353})", "request: unexpected key \"port\""},
      // Operations that carried content before, or never existed.
      {R"({"op":"write","data":""})", "request: unknown operation \"write\""},
      {R"({"op":"put-back","saved":{"type":"missing"}})", "request: unknown operation \"put-back\""},
      {R"({"op":"resolvectl","commands":[["revert","2"]]})", "request: unknown operation \"resolvectl\""},
      {R"({"op":"boot-recover"})", "request: unknown operation \"boot-recover\""},
      // Links: decimal indices of a link, once each, at most 256.
      {R"({"op":"switch","backend":"resolved"})", "request: \"links\" must list 1 to 256 link indices"},
      {R"({"op":"switch","backend":"resolved","links":[]})", "request: \"links\" must list 1 to 256 link indices"},
      {R"({"op":"switch","backend":"resolved","links":[2]})", "request: invalid link index in \"links\""},
      {R"({"op":"switch","backend":"resolved","links":["0"]})", "request: invalid link index in \"links\""},
      {R"({"op":"switch","backend":"resolved","links":["02"]})", "request: invalid link index in \"links\""},
      {R"({"op":"switch","backend":"resolved","links":["4294967296"]})", "request: invalid link index in \"links\""},
      {R"({"op":"switch","backend":"resolved","links":["2 203.0.113.9"]})", "request: invalid link index in \"links\""},
      {R"({"op":"switch","backend":"resolved","links":["2","2"]})", "request: link 2 named twice"},
      {R"({"op":"switch","backend":"resolv.conf","links":["2"]})", "request: a resolv.conf switch-over names no links"},
      {R"({"op":"switch","backend":"netplan"})", "request: unknown backend \"netplan\""},
      {R"({"op":"switch"})", "request: missing text \"backend\""},
      // Servers kept on a restore: only what could be a server, a filter on root's own copy.
      {R"({"op":"restore","keep":{"2":["evil.example"]}})", "request: invalid \"keep\""},
      {R"({"op":"restore","keep":{"2":["1.1.1.1; reboot"]}})", "request: invalid \"keep\""},
      {R"({"op":"restore","keep":{"0":[]}})", "request: invalid \"keep\""},
      {R"({"op":"restore","keep":{}})", "request: invalid \"keep\""},
      {R"([{"op":"restore"}])", "request: not a JSON object"},
      {R"({"op":1})", "request: missing text \"op\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = decodeRequest(c.json);
    if (!c.error) {
      ASSERT_TRUE(r) << r.error().text;
      // An accepted request must encode to the very same text, key order and spacing included.
      // Tests further down compare recorded requests as strings and depend on that.
      EXPECT_EQ(encodeRequest(*r), c.json);  // the program's own encoding, exactly
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, c.error);
    }
  }
  // 70 KiB of blanks is not JSON either, yet the message is about size: the limit is checked
  // before the text is parsed.
  EXPECT_EQ(decodeRequest(std::string(70 * 1024, ' ')).error().text, "request larger than 64 KiB");
}

// ---------------------------------------------------------------------------------------------
// Linux with systemd-resolved (it cannot run here: its commands are recorded)

namespace {

// A LinuxSystem wired to a Recorder in place of resolvectl and pkexec. Several closures hold
// `this`, so an object must stay where it was built. The flags and `outputs` are read at call
// time, so a test can change them between two steps.
struct Resolved {
  TempHome home;
  Recorder rec;
  LinuxSystem sys;
  // Answers to the read commands, keyed by subcommand and link index. Link 2 has servers, domains
  // and a default route; link 5 has none, so one run covers both a full and an empty link.
  std::map<std::string, std::string> outputs = {
      {"dns 2", "Link 2 (eth0): 192.168.1.1 2001:db8::53 1.1.1.1#one.example\n"},
      {"domain 2", "Link 2 (eth0): lan corp.example\n"},
      {"default-route 2", "Link 2 (eth0): yes\n"},
      {"dns 5", "Link 5 (wlan0):\n"},
      {"domain 5", "Link 5 (wlan0):\n"},
      {"default-route 5", "Link 5 (wlan0): no\n"},
  };
  bool root = true;
  bool exists2 = true;
  void setBoot(const std::string& id) { std::ofstream(sys.bootIdPath) << id << "\n"; }
  Resolved() {
    sys.backend = "resolved";
    sys.resolvectl = "resolvectl";
    sys.pkexec = "pkexec";
    sys.run = rec.runner();
    sys.privileged = [this] { return root; };
    sys.elevate = rec.elevator();
    sys.helper = fakeHelper;
    sys.links = [] { return Result<std::vector<Link>>(std::vector<Link>{{2, "eth0"}, {5, "wlan0"}}); };
    // Follows exists2 for link 2, says yes for 5 and no for other indices, which lets a test make
    // a link vanish after it was saved.
    sys.linkExists = [this](int i) { return i == 2 ? exists2 : i == 5; };
    // A private file takes the place of the system's boot id, so setBoot can act out a reboot.
    sys.bootIdPath = (home.dir / "boot_id").string();
    setBoot("11111111-2222-3333-4444-555555555555");
    rec.reply = [this](const Args& a) -> Result<Outcome> {
      // Exactly three elements means a query such as `resolvectl dns 2`. The same subcommand with
      // values is longer, is a change, and falls through to the plain success below.
      if (a[0] == "resolvectl" && a.size() == 3) {
        auto it = outputs.find(a[1] + " " + a[2]);
        if (it != outputs.end()) return Outcome{0, it->second};
      }
      return Outcome{};
    };
  }
  // A three-element command is taken for a read if its subcommand is dns, domain or default-route.
  // `revert 2` and the pkexec calls have three elements too, but another second element, so they
  // are kept.
  std::vector<Args> changes() const {  // the commands that change something
    std::vector<Args> out;
    for (auto& c : rec.calls)
      if (c.size() != 3 || (c[1] != "dns" && c[1] != "domain" && c[1] != "default-route")) out.push_back(c);
    return out;
  }
};

}  // namespace

TEST(Resolved, AdaptersAndSnapshotReadEveryLink) {
  Resolved r;
  auto list = r.sys.adapters();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Index, 2);
  // V4 and V6 keep a server as it was printed, name included, because it has to be set again in
  // that form. Cur holds bare addresses for comparison, in the printed order across both families.
  EXPECT_EQ((*list)[0].V4, "192.168.1.1,1.1.1.1#one.example");
  EXPECT_EQ((*list)[0].V6, "2001:db8::53");
  EXPECT_EQ((*list)[0].Cur, "192.168.1.1,2001:db8::53,1.1.1.1");
  EXPECT_EQ((*list)[1].Cur, "");

  auto b = r.sys.snapshot();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->OS, "linux");
  EXPECT_EQ(b->Backend, "resolved");
  EXPECT_EQ(b->Entries[0].Servers, (std::vector<std::string>{"192.168.1.1", "1.1.1.1#one.example", "2001:db8::53"}));
  EXPECT_EQ(b->Entries[0].Domains, (std::vector<std::string>{"lan", "corp.example"}));
  EXPECT_EQ(b->Entries[0].DefaultRoute, std::optional<bool>(true));
  EXPECT_EQ(b->Entries[1].DefaultRoute, std::optional<bool>(false));

  r.sys.links = [] { return Result<std::vector<Link>>(std::vector<Link>{}); };
  auto none = r.sys.adapters();
  // An empty list of links is reported as an error, not as a success with no adapters; Apply then
  // stops before it writes a backup.
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, "no connected network adapter was found");
}

TEST(Resolved, ApplyAndRestoreCommands) {
  Resolved r;
  ASSERT_TRUE(Apply(r.sys, "127.0.0.1", 53));
  // The domain ~. sends lookups for all names to the link, and default-route yes does the same for
  // names that match no other link's domain. Both are set along with the servers, since changing
  // the servers alone would leave some lookups on other links.
  EXPECT_EQ(r.changes(), (std::vector<Args>{
                             {"resolvectl", "dns", "2", "127.0.0.1", "::1"},
                             {"resolvectl", "domain", "2", "~."},
                             {"resolvectl", "default-route", "2", "yes"},
                             {"resolvectl", "dns", "5", "127.0.0.1", "::1"},
                             {"resolvectl", "domain", "5", "~."},
                             {"resolvectl", "default-route", "5", "yes"},
                             {"resolvectl", "flush-caches"},
                         }));
  r.rec.calls.clear();
  // The empty braces are an empty function: no server is tested, and what was saved goes back
  // unchanged.
  auto replaced = Restore(r.sys, {});
  ASSERT_TRUE(replaced);
  EXPECT_TRUE(replaced->empty());
  // revert comes first to clear the switch-over, then the saved values are set on top. Link 5 had
  // no servers, so revert is enough, and its saved default route of "no" causes no command.
  EXPECT_EQ(r.changes(), (std::vector<Args>{
                             {"resolvectl", "revert", "2"},
                             {"resolvectl", "dns", "2", "192.168.1.1", "1.1.1.1#one.example", "2001:db8::53"},
                             {"resolvectl", "domain", "2", "lan", "corp.example"},
                             {"resolvectl", "default-route", "2", "yes"},
                             {"resolvectl", "revert", "5"},
                             {"resolvectl", "flush-caches"},
                         }));
  EXPECT_FALSE(fs::exists(r.home.backup()));
}

TEST(Resolved, DeadServersLeaveTheLinkReverted) {
  Resolved r;
  ASSERT_TRUE(Apply(r.sys, "127.0.0.1", 53));
  r.rec.calls.clear();
  auto replaced = Restore(r.sys, [](const std::vector<std::string>&) { return true; });
  ASSERT_TRUE(replaced);
  EXPECT_EQ(*replaced, (std::vector<std::string>{"192.168.1.1", "1.1.1.1#one.example", "2001:db8::53"}));
  // With its servers dropped, link 2 gets no domain or default-route command either, although both
  // were saved: the link is left entirely to what the network configures.
  EXPECT_EQ(r.changes(),
            (std::vector<Args>{
                {"resolvectl", "revert", "2"}, {"resolvectl", "revert", "5"}, {"resolvectl", "flush-caches"}}));
}

TEST(Resolved, FailingCommandRestoresAndReportsIt) {
  Resolved r;
  // A copy of the fixture's own reply, so that the replacement can pass on what it does not handle
  // itself. Calling r.rec.reply from inside the new closure would recurse without end.
  auto reply = r.rec.reply;
  r.rec.reply = [&](const Args& a) -> Result<Outcome> {
    // Four elements pick out the setter `domain 2 ~.` and spare the three-element read, so the
    // snapshot still succeeds and the failure falls in the middle of the switch-over, after `dns
    // 2` was already changed.
    if (a.size() > 1 && a[1] == "domain" && a.size() == 4) return Outcome{1, ""};
    return reply(a);
  };
  auto res = Apply(r.sys, "127.0.0.1", 53);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text, "resolvectl domain 2 ~.: exit status 1");
  EXPECT_EQ(r.changes().back(), (Args{"resolvectl", "flush-caches"}));  // after the restore's revert
  EXPECT_FALSE(fs::exists(r.home.backup()));
}

TEST(Resolved, WithoutRightsOnePkexecPromptAndRefusalIsDenied) {
  Resolved r;
  r.root = false;
  ASSERT_TRUE(Apply(r.sys, "127.0.0.1", 53));
  // One prompt, for the helper at its absolute path; the request names the links and nothing
  // else: root composes the commands itself.
  EXPECT_EQ(r.changes(), (std::vector<Args>{{"pkexec", fakeHelper, "switch"}}));
  ASSERT_EQ(r.rec.inputs.size(), 1u);
  EXPECT_EQ(r.rec.inputs[0], R"({"op":"switch","backend":"resolved","links":["2","5"]})");

  // The prompt dismissed: pkexec exits 126.
  auto reply = r.rec.reply;
  r.rec.reply = [&](const Args& a) -> Result<Outcome> {
    if (a[0] == "pkexec") return Outcome{126, ""};
    return reply(a);
  };
  // The backup from the Apply above is still there, which is why this Restore gets as far as the
  // prompt. After the refusal the file has to remain, because the links are still switched over.
  auto res = Restore(r.sys, {});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text, "E_DENIED");
  EXPECT_TRUE(fs::exists(r.home.backup()));

  // No pkexec on the machine is said so, not taken for a refusal.
  r.sys.elevate = [](const Args&, const std::string&) -> Result<Outcome> { return fail(no_pkexec); };
  res = Restore(r.sys, {});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text, no_pkexec);
}

TEST(Resolved, APlantedBackupReachesRootAsLinksAndAFilterOnly) {
  // The user's backup is the user's file: whatever it says, root is sent link indices and, as a
  // filter on its own copy, the servers it may keep; never a domain or a command.
  Resolved r;
  r.root = false;
  Backup b;
  b.OS = "linux";
  b.Backend = "resolved";
  b.Entries = {entry("2", {"203.0.113.9", "1.1.1.1'; touch /tmp/x; '", "-h"})};
  b.Entries[0].Domains = {"evil.example", "~."};
  b.Entries[0].DefaultRoute = true;
  ASSERT_TRUE(saveBackup(b));
  // This backup has no boot id, and it is still used: an absent id is not treated as one from
  // another boot.
  ASSERT_TRUE(Restore(r.sys, {}));
  ASSERT_EQ(r.rec.inputs.size(), 1u);
  EXPECT_EQ(r.rec.inputs[0], R"({"op":"restore","keep":{"2":["203.0.113.9"]}})");
  EXPECT_EQ(r.changes(), (std::vector<Args>{{"pkexec", fakeHelper, "restore"}}));
  EXPECT_FALSE(fs::exists(r.home.backup()));
}

TEST(Resolved, WithRightsOfItsOwnABackupNamingAnythingButServersRunsNothing) {
  Resolved r;
  struct Case {
    std::vector<std::string> servers, domains;
    const char* error;
  } cases[] = {
      {{"1.1.1.1'; touch /tmp/x; '"}, {}, "invalid DNS server \"1.1.1.1'; touch /tmp/x; '\""},
      {{"-h"}, {}, "invalid DNS server \"-h\""},
      {{"10.0.0.1"}, {"lan; reboot"}, "invalid search domain \"lan; reboot\""},
      {{"10.0.0.1"}, {"--interface=lo"}, "invalid search domain \"--interface=lo\""},
  };
  for (const auto& c : cases) {
    Backup b;
    b.OS = "linux";
    b.Backend = "resolved";
    b.Entries = {entry("2", c.servers)};
    b.Entries[0].Domains = c.domains;
    ASSERT_TRUE(saveBackup(b));
    r.rec.calls.clear();
    // Here the process has the rights itself and would build the commands from the file, so a bad
    // value stops the restore where the unprivileged path filters it out. changes() is empty, so
    // not even the first revert ran before the check.
    auto res = Restore(r.sys, {});
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().text, c.error);
    EXPECT_TRUE(r.changes().empty());
    EXPECT_TRUE(fs::exists(r.home.backup()));  // kept: a later, fixed attempt may still need it
  }
}

TEST(Resolved, ServerFormsAreJudgedByAddressAndPortAndComeBackAsSaved) {
  Resolved r;
  r.outputs["dns 2"] = "Link 2 (eth0): 1.1.1.1#one.example 10.0.0.1:5353 [fe80::1%2]:53\n";
  auto list = r.sys.adapters();
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)[0].V4, "1.1.1.1#one.example,10.0.0.1:5353");
  EXPECT_EQ((*list)[0].V6, "[fe80::1%2]:53");
  // Cur loses name, port, brackets and zone: three different written forms become plain addresses.
  EXPECT_EQ((*list)[0].Cur, "1.1.1.1,10.0.0.1,fe80::1");
  ASSERT_TRUE(Apply(r.sys, "127.0.0.1", 53));
  EXPECT_EQ(originalServers(r.sys),
            (std::vector<std::string>{"1.1.1.1", "10.0.0.1:5353", "fe80::1%2", "10.0.0.1", "fe80::1"}));
  r.rec.calls.clear();
  std::vector<std::string> judged;
  auto replaced = Restore(r.sys, [&](const std::vector<std::string>& servers) {
    judged = servers;
    return false;  // they answer
  });
  ASSERT_TRUE(replaced);
  EXPECT_TRUE(replaced->empty());
  EXPECT_EQ(judged, (std::vector<std::string>{"1.1.1.1#one.example", "10.0.0.1:5353", "[fe80::1%2]:53"}));
  // Index 0 is the revert, so index 1 is the command that sets the servers, and they must be
  // spelled exactly as resolvectl printed them.
  EXPECT_EQ(r.changes()[1], (Args{"resolvectl", "dns", "2", "1.1.1.1#one.example", "10.0.0.1:5353", "[fe80::1%2]:53"}));
}

TEST(Resolved, ABackupFromAnotherBootIsDroppedWithoutACommand) {
  Resolved r;
  ASSERT_TRUE(Apply(r.sys, "127.0.0.1", 53));
  EXPECT_EQ(loadBackup()->BootId, "11111111-2222-3333-4444-555555555555");
  r.setBoot("99999999-2222-3333-4444-555555555555");  // a reboot: resolved forgot the links' settings
  r.rec.calls.clear();
  auto replaced = Restore(r.sys, {});
  ASSERT_TRUE(replaced);
  EXPECT_TRUE(replaced->empty());
  // The full list is checked, not just changes(): a backup of another boot is dropped before a
  // single query runs.
  EXPECT_TRUE(r.rec.calls.empty());
  EXPECT_FALSE(fs::exists(r.home.backup()));

  // A connection in the new boot does not reuse a stale backup either: it takes a fresh one.
  ASSERT_TRUE(Apply(r.sys, "127.0.0.1", 53));
  Backup stale = *loadBackup();
  stale.BootId = "11111111-2222-3333-4444-555555555555";
  stale.Entries[0].Servers = {"203.0.113.1"};
  ASSERT_TRUE(saveBackup(stale));
  ASSERT_TRUE(Apply(r.sys, "127.0.0.1", 53));
  EXPECT_EQ(loadBackup()->BootId, "99999999-2222-3333-4444-555555555555");
  EXPECT_EQ(loadBackup()->Entries[0].Servers[0], "192.168.1.1");
}

TEST(Resolved, ALinkGoneSinceIsSkipped) {
  Resolved r;
  ASSERT_TRUE(Apply(r.sys, "127.0.0.1", 53));
  r.exists2 = false;  // the USB adapter was pulled
  r.rec.calls.clear();
  auto replaced = Restore(r.sys, {});
  ASSERT_TRUE(replaced) << replaced.error().text;
  // Link 2 is passed over without an error, the rest of the restore goes on as usual, and the
  // backup is deleted, since nothing of it is still to be done.
  EXPECT_EQ(r.changes(), (std::vector<Args>{{"resolvectl", "revert", "5"}, {"resolvectl", "flush-caches"}}));
  EXPECT_FALSE(fs::exists(r.home.backup()));

  // An index no link can have is gone too (and is no reason to fail).
  Backup b = *r.sys.snapshot();
  // Ten digits, but larger than 4294967295, so the number does not fit a 32-bit index. It must be
  // handled as a link that is gone, not wrapped round to some other link.
  b.Entries[0].Name = "9999999999";
  ASSERT_TRUE(saveBackup(b));
  r.rec.calls.clear();
  ASSERT_TRUE(Restore(r.sys, {}));
  EXPECT_EQ(r.changes(), (std::vector<Args>{{"resolvectl", "revert", "5"}, {"resolvectl", "flush-caches"}}));
}

TEST(Resolved, ARefusedPromptOnApplyAsksOnce) {
  Resolved r;
  r.root = false;
  auto reply = r.rec.reply;
  int prompts = 0;
  r.rec.reply = [&](const Args& a) -> Result<Outcome> {
    // Counts the prompt, then returns the refusal. A second count would mean that Apply tried to
    // restore after the user had said no.
    if (a[0] == "pkexec") return ++prompts, Outcome{126, ""};
    return reply(a);
  };
  auto res = Apply(r.sys, "127.0.0.1", 53);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text, "E_DENIED");
  EXPECT_EQ(prompts, 1);
  EXPECT_FALSE(fs::exists(r.home.backup()));

  // A failure after the prompt was accepted may have changed something: root is asked to put
  // back its own copy of the links (a second request, with no prompt where polkit is installed).
  prompts = 0;
  r.rec.calls.clear();
  r.rec.inputs.clear();
  r.rec.reply = [&](const Args& a) -> Result<Outcome> {
    if (a[0] != "pkexec") return reply(a);
    ++prompts;
    if (prompts == 1) return Outcome{1, "resolvectl domain 2 ~.: exit status 1\n"};
    return Outcome{0, "restored\n"};
  };
  res = Apply(r.sys, "127.0.0.1", 53);
  ASSERT_FALSE(res);
  // The helper's output becomes part of the message, without its closing newline, so the user sees
  // which command failed and not merely an exit code.
  EXPECT_EQ(res.error().text, "the DNS helper refused: resolvectl domain 2 ~.: exit status 1");
  EXPECT_EQ(prompts, 2);
  ASSERT_EQ(r.rec.inputs.size(), 2u);
  auto own = decodeRequest(r.rec.inputs[1]);
  ASSERT_TRUE(own) << own.error().text;
  EXPECT_EQ(own->op, "restore");
  // `keep` has an entry for link 2, the saved servers by which root filters its own copy. The
  // request is decoded here rather than compared as text, so the test does not depend on the exact
  // servers.
  ASSERT_TRUE(own->keep);
  EXPECT_EQ(own->keep->count("2"), 1u);
  EXPECT_FALSE(fs::exists(r.home.backup()));
}

// ---------------------------------------------------------------------------------------------
// Linux resolv.conf: detection, text rewriting and the pkexec path (on a private file)

namespace {

// Plays the part of /etc for the resolv.conf tests. Unlike TempHome it leaves the environment
// alone, so a test that also needs a backup file uses both.
struct TempDir {
  fs::path dir;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "sysdns-etc-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

}  // namespace

TEST(ResolvConf, DetectsWhoManagesDns) {
  TempDir t;
  LinuxSystem sys;
  sys.resolvConf = (t.dir / "resolv.conf").string();
  sys.resolvedDir = (t.dir / "resolve").string();
  std::ofstream(sys.resolvConf) << "nameserver 127.0.0.53\noptions edns0\n";
  EXPECT_EQ(sys.detect(), "resolv.conf");  // resolved is not running
  fs::create_directory(sys.resolvedDir);
  EXPECT_EQ(sys.detect(), "resolved");
  std::ofstream(sys.resolvConf) << "nameserver 10.0.0.1\n";
  EXPECT_EQ(sys.detect(), "resolv.conf");  // running, but the file sends lookups elsewhere
  fs::remove(sys.resolvConf);
  // The target was not created, so the link dangles. The answer must come from where the link
  // points, as there is no text to read through it.
  fs::create_symlink(sys.resolvedDir + "/stub-resolv.conf", sys.resolvConf);
  EXPECT_EQ(sys.detect(), "resolved");
}

TEST(ResolvConf, RewriteKeepsOnlyTheSearchAndOptionLines) {
  const std::string before =
      "# from DHCP\nsearch lan corp.example\nnameserver 10.0.0.1\nnameserver fe80::1%eth0\noptions edns0 rotate\n"
      "sortlist 10.0.0.0/8\ndomain corp.example\n";
  // The zone of fe80::1%eth0 is cut off here, so these values serve for comparing and reporting;
  // they do not repeat the line exactly.
  EXPECT_EQ(nameservers(before), (std::vector<std::string>{"10.0.0.1", "fe80::1"}));
  // The forwarder's lines come first, then the search, options and domain lines in their old
  // order. The old nameserver lines, the sortlist and the comment are dropped.
  EXPECT_EQ(withServers(before, {"127.0.0.1", "::1"}),
            "# Written by OvelinDNS while it is connected; the previous file returns on disconnect.\n"
            "nameserver 127.0.0.1\nnameserver ::1\nsearch lan corp.example\noptions edns0 rotate\n"
            "domain corp.example\n");
  // Three edge cases: the keyword without a value is skipped, a blank in front of it and a comment
  // after the address are tolerated, and a commented-out line does not count.
  EXPECT_EQ(nameservers("nameserver\n  nameserver 9.9.9.9 # x\n#nameserver 1.1.1.1\n"),
            (std::vector<std::string>{"9.9.9.9"}));
}

TEST(ResolvConf, SearchListAsTheCLibraryReadsIt) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  std::string many = "search";
  for (int i = 0; i < 70; ++i) many += " d" + std::to_string(i) + ".example";
  // A later search or domain line replaces the earlier one instead of adding to it. `domain` takes
  // one name, so "other" is dropped. The 256-character name is skipped on its own, and ok.example
  // after it survives.
  for (const Case& c : std::vector<Case>{
           {"search lan corp.example\nnameserver 10.0.0.1\n", {"lan", "corp.example"}},
           {"domain home.example other\n", {"home.example"}},
           {"search a.example\ndomain b.example\n", {"b.example"}},  // the last one counts
           {"domain b.example\nsearch\ta.example  c.example\r\n", {"a.example", "c.example"}},
           {"search a.example # b.example\n", {"a.example"}},
           {"#search a.example\n searching b.example\nsearch\n", {}},
           {"search " + std::string(256, 'x') + " ok.example\n", {"ok.example"}},
           {"nameserver 10.0.0.1", {}},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(searchDomains(c.text), c.want);
  }
  // 70 names go in and 64 come out: the surplus is cut off and the list is not refused.
  EXPECT_EQ(searchDomains(many).size(), 64u);
}

TEST(FormerNetworks, AFileIsOneNetworkResolvedLinksEachTheirOwn) {
  TempHome home;
  FakeSystem sys;
  sys.list = std::vector<Adapter>{{3, "", "", "10.0.0.9"}};
  // No backup: the system now.
  auto now = formerNetworks(sys);
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0].servers, std::vector<std::string>{"10.0.0.9"});

  Backup file;
  file.OS = "linux";
  file.Backend = "resolv.conf";
  // Two links with the same servers, as one resolv.conf serves them both. Reported per entry this
  // would be two equal networks; the saved file's text yields one, with its search list.
  file.Entries = {entry("2", {}, {"10.0.0.1", "10.0.0.2"}), entry("5", {}, {"10.0.0.1", "10.0.0.2"})};
  file.ResolvConf = SavedFile{"file", "search corp.example lan\nnameserver 10.0.0.1\nnameserver 10.0.0.2\n", "", 0644};
  ASSERT_TRUE(saveBackup(file));
  auto one = formerNetworks(sys);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].servers, (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
  EXPECT_EQ(one[0].domains, (std::vector<std::string>{"corp.example", "lan"}));

  Backup links;
  links.OS = "linux";
  links.Backend = "resolved";
  links.Entries = {entry("2", {"192.168.1.1"}, {"192.168.1.1"}), entry("7", {}, {"10.8.0.1"})};
  links.Entries[0].Domains = {"lan"};
  links.Entries[1].Domains = {"~corp.example", "~."};
  ASSERT_TRUE(saveBackup(links));
  auto two = formerNetworks(sys);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].servers, std::vector<std::string>{"192.168.1.1"});
  EXPECT_EQ(two[0].domains, std::vector<std::string>{"lan"});
  EXPECT_EQ(two[1].servers, std::vector<std::string>{"10.8.0.1"});
  EXPECT_EQ(two[1].domains, (std::vector<std::string>{"~corp.example", "~."}));
  clearBackup();
}

// The networks as they are now: an adapter that carries the switch-over (only the forwarder's
// host and ::1 on its port) stands for its saved entry; any other shows what it has now.
TEST(CurrentNetworks, AdaptersNowAndSwitchedOnesAsSaved) {
  TempHome home;
  FakeSystem sys;
  sys.list = std::vector<Adapter>{{3, "127.0.0.1", "::1", "127.0.0.1,::1", {"corp.example"}},
                                  {8, "", "", "10.8.0.1", {"vpn.example"}},
                                  {9, "", "", "127.0.0.1:5354", {}}};
  // No backup yet: the switched adapter has nothing to stand for.
  auto bare = currentNetworks(sys, "127.0.0.1", 53);
  ASSERT_EQ(bare.size(), 3u);
  EXPECT_TRUE(bare[0].servers.empty());
  EXPECT_EQ(bare[1], (NetworkNames{{"10.8.0.1"}, {"vpn.example"}}));
  EXPECT_EQ(bare[2].servers, std::vector<std::string>{"127.0.0.1:5354"}) << "another port is another server";

  Backup b;
  b.OS = "linux";
  b.Entries = {entry("3", {"192.168.1.5"}, {"192.168.1.1"})};
  ASSERT_TRUE(saveBackup(b));
  auto now = currentNetworks(sys, "127.0.0.1", 53);
  // Servers and Extra come from the saved entry with the same index, whereas the domain is the one
  // the adapter has now.
  EXPECT_EQ(now[0], (NetworkNames{{"192.168.1.5", "192.168.1.1"}, {"corp.example"}}));
  clearBackup();

  EXPECT_FALSE(forwarderOnly({}, "127.0.0.1", 53));
  EXPECT_TRUE(forwarderOnly({"127.0.0.1", "::1", "[::1]:53"}, "127.0.0.1", 53));
  EXPECT_FALSE(forwarderOnly({"127.0.0.1", "127.0.84.53"}, "127.0.0.1", 53));
  EXPECT_FALSE(forwarderOnly({"127.0.0.1"}, "127.0.0.1", 5354));
  EXPECT_TRUE(forwarderOnly({"127.0.0.1:5354"}, "127.0.0.1", 5354));
}

// Under systemd-resolved every link counts as resolved has it now, VPN links and links set anew
// by the network included; a link that still carries the switch-over has its saved servers and
// domains; the global servers are no network's.
TEST(CurrentNetworks, ResolvedEveryLinkAsItIsNow) {
  Resolved r;
  // Here resolvectl is asked once for all links, without an index, so the answers have one line
  // per link and a Global line. Link 11 appears only under "domain", and link 12 has an empty
  // server list.
  std::map<std::string, std::string> all = {
      {"dns",
       "Global: 9.9.9.9\nLink 2 (eth0): 127.0.0.1 ::1\nLink 5 (wlan0): 192.168.7.1 bogus\n"
       "Link 9 (tun0): 10.8.0.1\nLink 12 (x): \n"},
      {"domain",
       "Global: global.example\nLink 2 (eth0): ~.\nLink 5 (wlan0): home.example\n"
       "Link 9 (tun0): ~corp.example\nLink 11 (tun1): ~only.example\n"},
  };
  r.rec.reply = [&](const Args& a) -> Result<Outcome> {
    if (a.size() == 2 && all.count(a[1])) return Outcome{0, all[a[1]]};
    return Outcome{};
  };
  auto bare = r.sys.networks(nullptr, "127.0.0.1", 53);
  // Links 5, 9 and 11 remain. Link 12 has neither servers nor domains, the Global lines belong to
  // no link, and "bogus" is dropped from link 5 because it is no address. Link 11 counts by its
  // domain alone.
  ASSERT_EQ(bare.size(), 3u);  // the switched link has nothing saved to stand for
  EXPECT_EQ(bare[0], (NetworkNames{{"192.168.7.1"}, {"home.example"}}));
  EXPECT_EQ(bare[1], (NetworkNames{{"10.8.0.1"}, {"~corp.example"}}));
  EXPECT_EQ(bare[2], (NetworkNames{{}, {"~only.example"}}));

  Backup b;
  b.OS = "linux";
  b.Backend = "resolved";
  b.Entries = {entry("2", {"192.168.1.1"}, {"192.168.1.1"})};
  b.Entries[0].Domains = {"lan"};
  auto now = r.sys.networks(&b, "127.0.0.1", 53);
  ASSERT_EQ(now.size(), 4u);
  // Link 2 now stands for its saved entry, and in its old place at the front. Servers and Extra
  // are joined without removing the duplicate, and the domain is the saved "lan" rather than the
  // ~. of the switch-over.
  EXPECT_EQ(now[0], (NetworkNames{{"192.168.1.1", "192.168.1.1"}, {"lan"}}));
  EXPECT_EQ(now[1], bare[0]);
  // A command that changes a link needs at least a subcommand, an index and a value, so a limit of
  // two elements shows that asking for the networks altered nothing.
  for (auto& c : r.rec.calls) EXPECT_LE(c.size(), 2u) << "only read: " << c[1];
}

// With a plain resolv.conf: the file in force unless it is the switch-over's; else the file the
// network manager keeps behind the symlink the switch-over replaced; else the saved file.
TEST(CurrentNetworks, ResolvConfFromTheFileInForceOrTheManagersFile) {
  TempDir t;
  TempHome home;
  LinuxSystem sys;
  sys.resolvConf = (t.dir / "resolv.conf").string();
  sys.backend = "resolv.conf";
  const std::string ours = "nameserver 127.0.0.1\nnameserver ::1\nsearch a.test\n";
  // Reads the files anew on each call, so the steps below just change what is on disk and ask
  // again.
  auto names = [&](const Backup* b) { return sys.networks(b, "127.0.0.1", 53); };
  std::ofstream(sys.resolvConf) << "search a.test\nnameserver 10.0.0.1\n";
  EXPECT_EQ(names(nullptr), (std::vector<NetworkNames>{{{"10.0.0.1"}, {"a.test"}}}));

  Backup b;
  b.OS = "linux";
  b.Backend = "resolv.conf";
  // The target is relative and is meant from the folder of resolv.conf, so it leads to
  // nm/resolv.conf below the test folder, not below the current directory.
  b.ResolvConf = SavedFile{"symlink", "search a.test\nnameserver 10.0.0.1\n", "nm/resolv.conf", 0644};
  std::ofstream(sys.resolvConf) << ours;
  fs::create_directory(t.dir / "nm");
  std::ofstream(t.dir / "nm" / "resolv.conf") << "search b.test\nnameserver 10.0.0.2\n";
  EXPECT_EQ(names(&b), (std::vector<NetworkNames>{{{"10.0.0.2"}, {"b.test"}}})) << "the manager's file now";
  fs::remove(t.dir / "nm" / "resolv.conf");
  // A named pipe with no writer would block whoever opens it for reading. The test ends with the
  // saved file's answer only if the code looks at the file type first.
  ASSERT_EQ(::mkfifo((t.dir / "nm" / "resolv.conf").c_str(), 0600), 0);  // never read: it could block
  EXPECT_EQ(names(&b), (std::vector<NetworkNames>{{{"10.0.0.1"}, {"a.test"}}})) << "the saved file";
  std::ofstream(sys.resolvConf) << "nameserver 10.0.0.3\nsearch c.test\n";  // a DHCP client wrote its own
  EXPECT_EQ(names(&b), (std::vector<NetworkNames>{{{"10.0.0.3"}, {"c.test"}}}));
  // Served on another port, a resolver on 127.0.0.1:53 is no switch-over of ours.
  std::ofstream(sys.resolvConf) << ours;
  EXPECT_EQ(sys.networks(&b, "127.0.0.1", 5354), (std::vector<NetworkNames>{{{"127.0.0.1", "::1"}, {"a.test"}}}));
}

TEST(ResolvConf, WithoutRightsRootSwitchesOverAndPutsBackItsOwnCopy) {
  TempHome home;
  TempDir t;
  const std::string original = "# dhcp\nsearch lan\nnameserver 10.0.0.1\noptions ndots:2\n";
  Recorder rec;
  LinuxSystem sys;
  sys.backend = "resolv.conf";
  sys.pkexec = "pkexec";
  sys.resolvConf = (t.dir / "resolv.conf").string();
  sys.privileged = [] { return false; };
  sys.links = [] { return Result<std::vector<Link>>(std::vector<Link>{{2, "eth0"}}); };
  sys.helper = OVELIN_HELPER;
  // Plays pkexec's part: runs the real helper, here without any prompt, on a private file and
  // state folder.
  fs::path state = home.dir / "root-state";
  ::setenv("OVELIN_TEST_HELPER_RESOLV_CONF", sys.resolvConf.c_str(), 1);
  ::setenv("OVELIN_TEST_HELPER_STATE_DIR", state.c_str(), 1);
  // A switch for the elevator below: code 0 lets the real helper run, another code is returned at
  // once, as if pkexec had ended before starting it.
  rec.reply = [](const Args&) -> Result<Outcome> { return Outcome{}; };
  sys.elevate = [&](const Args& a, const std::string& input) -> Result<Outcome> {
    rec.calls.push_back(a);
    rec.inputs.push_back(input);
    if (rec.reply(a)->code != 0) return rec.reply(a);
    // Dropping the first element removes pkexec and leaves the helper with its operation, which
    // then gets the request on its input.
    return runWithInput(Args(a.begin() + 1, a.end()), input, std::chrono::seconds(10));
  };
  std::ofstream(sys.resolvConf) << original;
  // Differs from the 0644 the file has while switched over, so the permission check after the
  // restore shows that the old mode came back.
  fs::permissions(sys.resolvConf, fs::perms(0640));

  ASSERT_TRUE(Apply(sys, "127.0.0.1", 53));
  EXPECT_EQ(rec.calls, (std::vector<Args>{{"pkexec", OVELIN_HELPER, "switch"}}));
  EXPECT_EQ(rec.inputs, (std::vector<std::string>{R"({"op":"switch","backend":"resolv.conf"})"}));
  // Root's own text: the forwarder (no ::1 here, where nothing serves [::1]:53), and the file's
  // search and options lines.
  EXPECT_EQ(slurp(sys.resolvConf),
            "# Written by OvelinDNS while it is connected; the previous file returns on disconnect.\n"
            "nameserver 127.0.0.1\nsearch lan\noptions ndots:2\n");
  EXPECT_EQ(fs::status(sys.resolvConf).permissions(), fs::perms(0644));
  EXPECT_TRUE(fs::exists(state / "resolv.conf.json"));  // root's own copy
  EXPECT_EQ(fs::status(state).permissions(), fs::perms(0700));
  EXPECT_EQ(check(sys, "127.0.0.1"), "");

  // Root puts back its own copy, whatever the user's backup says meanwhile.
  Backup tampered = *loadBackup();
  tampered.ResolvConf->Type = "symlink";
  tampered.ResolvConf->Target = "/run/lock/resolv.conf";
  ASSERT_TRUE(saveBackup(tampered));
  rec.calls.clear();
  rec.inputs.clear();
  ASSERT_TRUE(Restore(sys, {}));
  EXPECT_EQ(rec.calls, (std::vector<Args>{{"pkexec", OVELIN_HELPER, "restore"}}));
  EXPECT_EQ(rec.inputs, (std::vector<std::string>{R"({"op":"restore"})"}));
  EXPECT_EQ(slurp(sys.resolvConf), original);
  EXPECT_EQ(fs::status(sys.resolvConf).permissions(), fs::perms(0640));
  EXPECT_FALSE(fs::exists(state / "resolv.conf.json"));

  // A file that was missing is removed again.
  fs::remove(sys.resolvConf);
  ASSERT_TRUE(Apply(sys, "127.0.0.1", 53));
  ASSERT_TRUE(Restore(sys, {}));
  // symlink_status looks at the entry itself. Plain exists() follows links and would call a
  // dangling link "missing" as well.
  EXPECT_FALSE(fs::exists(fs::symlink_status(sys.resolvConf)));
  // The folder must be completely empty, so a temporary file left behind by the switch-over or the
  // restore would show up here.
  EXPECT_EQ(std::distance(fs::directory_iterator(t.dir), fs::directory_iterator()), 0);

  // Without root's copy (a switch-over made with rights of its own) nothing of the user's backup
  // goes to root: the file stays as it is and the user is told.
  std::ofstream(sys.resolvConf) << original;
  // With rights of its own the process writes the file directly and the helper is not involved, so
  // no copy of root's comes into being. Taking the rights away afterwards sets up the mismatch
  // that this part is about.
  sys.privileged = [] { return true; };
  ASSERT_TRUE(Apply(sys, "127.0.0.1", 53));
  const std::string switched = slurp(sys.resolvConf);
  sys.privileged = [] { return false; };
  rec.calls.clear();
  auto none = Restore(sys, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, "E_NO_RESTORE");
  EXPECT_EQ(rec.calls, (std::vector<Args>{{"pkexec", OVELIN_HELPER, "restore"}}));
  EXPECT_EQ(slurp(sys.resolvConf), switched);
  EXPECT_TRUE(fs::exists(home.backup()));  // kept: the switch-over is still in force
  clearBackup();
  std::ofstream(sys.resolvConf) << original;

  // The prompt refused: "E_DENIED", one prompt, and Apply leaves no backup.
  rec.calls.clear();
  rec.reply = [](const Args&) -> Result<Outcome> { return Outcome{126, ""}; };
  auto r = Apply(sys, "127.0.0.1", 53);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "E_DENIED");
  // One call in total: the refused switch, with no restore request after it. The file is untouched
  // and the backup that Apply wrote beforehand is gone again.
  EXPECT_EQ(rec.calls.size(), 1u);
  EXPECT_EQ(slurp(sys.resolvConf), original);
  EXPECT_FALSE(fs::exists(home.backup()));
  ::unsetenv("OVELIN_TEST_HELPER_RESOLV_CONF");
  ::unsetenv("OVELIN_TEST_HELPER_STATE_DIR");
}

TEST(ResolvConf, PortOtherThan53IsRefused) {
  TempHome home;
  TempDir t;
  LinuxSystem sys;
  sys.backend = "resolv.conf";
  sys.resolvConf = (t.dir / "resolv.conf").string();
  sys.links = [] { return Result<std::vector<Link>>(std::vector<Link>{{2, "eth0"}}); };
  std::ofstream(sys.resolvConf) << "nameserver 10.0.0.1\n";
  // A nameserver line in resolv.conf has no place for a port, so another port cannot be expressed.
  // The refusal has to leave both the file and the backup folder as they were.
  auto r = Apply(sys, "127.0.0.1", 5354);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Linux needs the forwarder on port 53, got 5354");
  EXPECT_EQ(slurp(sys.resolvConf), "nameserver 10.0.0.1\n");
  EXPECT_FALSE(fs::exists(home.backup()));
}

// ---------------------------------------------------------------------------------------------
// The real process runner

TEST(Runner, ExitCodeOutputAndLimits) {
  auto run = processRunner(std::chrono::seconds(2));
  auto r = run({"sh", "-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(r) << r.error().text;
  // A program that ran and exited with 3 is a success of the runner, with the code in the outcome;
  // a failed Result means that it did not start or did not finish. Error output is kept out of
  // `out`.
  EXPECT_EQ(r->code, 3);
  EXPECT_EQ(r->out, "out\n");

  auto missing = run({"ovelin-no-such-program"});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text.find("ovelin-no-such-program"), std::string::npos);

  // A program that outlives the limit is killed, also after closing its output.
  auto start = std::chrono::steady_clock::now();
  // The shell closes its output and then becomes sleep. A runner that took the end of output for
  // the end of the program would go on to wait the full 30 seconds.
  auto slow = run({"sh", "-c", "exec >&-; exec sleep 30"});
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().text, "sh: did not finish in time");
  // The bound lies well above the 2-second limit, to allow for a slow machine, and below the 30
  // seconds of the sleep, so it still fails if the program was not killed.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));

  // runChecked is the stricter form: a non-zero exit becomes an error that names the command, for
  // callers to whom the code itself means nothing.
  auto checked = runChecked(run, {"false"});
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().text, "false: exit status 1");
}
#endif
