/*
 * Points Windows' DNS servers at a given host, or puts saved ones back. Both ways start with
 * checks on names and addresses, then build the same change twice, as netsh argument lists and as
 * one PowerShell script. The runner step picks the route: the script alone behind an elevation
 * prompt, or netsh with the script as fallback when already elevated. The checks must come first,
 * because entry names are pasted into the script without quotes. No state is kept between calls.
 */
#include "sysdns/windows/commands.h"

#include "core/cmdline.h"
#include "core/error_codes.h"
#include "crypto/base64.h"
#include "sysdns/addresses.h"

namespace ovelin::sysdns::windows {

namespace {

// Every script first loads Windows' own DNS client module by its full path, so that a module of
// that name planted in a folder of the user's module search path is never loaded, elevated least
// of all; the cmdlets are then named by that module.
std::string wrapHead() {
  // 'Stop' turns a cmdlet's ordinary error into a terminating one; without it the catch in
  // wrapTail would not see such errors.
  return "$ErrorActionPreference='Stop'; try { Import-Module -Name " +
         quoteList({system32("WindowsPowerShell\\v1.0\\Modules\\DnsClient\\DnsClient.psd1")}) + "; ";
}
// Closes the try block opened by wrapHead, so the two are only usable as a pair around a script.
const char* const wrapTail = " } catch { exit 1 }";

std::string join(const std::vector<std::string>& lines, const char* sep) {
  std::string s;
  for (const auto& l : lines) {
    if (!s.empty()) s += sep;
    s += l;
  }
  return s;
}

// Decodes one UTF-8 code point at s[i], advancing i; malformed input gives U+FFFD.
char32_t nextCodePoint(std::string_view s, std::size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i++]);
  if (c < 0x80) return c;
  // A stray continuation byte (0x80 to 0xBF) gets length 0. Bytes from 0xF8 up fall through to the
  // 3-byte case, which is why the next line tests for them again.
  int len = c >= 0xf0 && c < 0xf8 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 0;
  if (len == 0 || c >= 0xf8) return 0xfffd;
  // Keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for length 2, 3 or 4. E2 82 AC
  // starts with 2, becomes 0x82, then 0x20AC.
  char32_t cp = c & (0x7f >> len);
  for (int k = 1; k < len; ++k) {
    // The byte that breaks the sequence is not consumed, so the next call starts with it and a
    // valid character after a truncated one survives.
    if (i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xc0) != 0x80) return 0xfffd;
    cp = (cp << 6) | (static_cast<unsigned char>(s[i++]) & 0x3f);
  }
  // Smallest code point allowed for each length, which rejects overlong forms: C0 AF decodes to
  // 0x2F, below 0x80, and gives U+FFFD. Surrogate values are refused as well, so encode never gets
  // half a pair.
  static const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < least[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0xfffd;
  return cp;
}

// Low byte first, whatever the byte order of the machine: 0x20AC is stored as AC 20.
void putUnit(std::string& out, char16_t u) {
  out += static_cast<char>(u & 0xff);
  out += static_cast<char>(u >> 8);
}

}  // namespace

std::string encode(std::string_view text) {
  std::string utf16;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = nextCodePoint(text, i);
    // Code points beyond 16 bits become a surrogate pair. U+1F600 less 0x10000 is 0xF600; its
    // upper bits 0x3D give D83D, its lower ten bits 0x200 give DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      putUnit(utf16, static_cast<char16_t>(0xd800 + (cp >> 10)));
      putUnit(utf16, static_cast<char16_t>(0xdc00 + (cp & 0x3ff)));
    } else {
      putUnit(utf16, static_cast<char16_t>(cp));
    }
  }
  return crypto::base64Encode(crypto::view(utf16));
}

// The texts a'b and c come out as 'a''b','c'. An empty list gives an empty string, an empty text
// gives ''.
std::string quoteList(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) {
    if (!out.empty()) out += ',';
    out += '\'';
    for (std::size_t i = 0; i < t.size(); ++i) {
      // PowerShell ends a single-quoted string at ' and at the typographic U+2018 to U+201B
      // (UTF-8 E2 80 98..9B) alike; each is escaped by doubling it.
      if (t[i] == '\'') out += '\'';
      if (i + 2 < t.size() && t[i] == '\xE2' && t[i + 1] == '\x80' && t[i + 2] >= '\x98' && t[i + 2] <= '\x9B') {
        out += t.substr(i, 3);
        out += t.substr(i, 3);
        // The loop's own step adds the third byte.
        i += 2;
        continue;
      }
      out += t[i];
    }
    out += '\'';
  }
  return out;
}

// powershell.exe lives in a subfolder of the system folder, the other programs directly in it.
std::string program(std::string_view name) {
  if (name == "powershell.exe") return system32("WindowsPowerShell\\v1.0\\powershell.exe");
  return system32(name);
}

// Stops at the first bad server; an empty list passes.
Result<void> checkAddresses(const std::vector<std::string>& servers) {
  for (const auto& s : servers) {
    auto a = parseServer(s);
    // netsh and the DNS client cmdlets take bare addresses: no port, zone or name.
    if (!a || a->address != s) return fail("invalid DNS server " + quote(s));
  }
  return {};
}

// Two commands per entry, one for host and one for ::1. The entry's name is an interface index,
// which netsh accepts after name=. validate=no keeps netsh from testing the server while setting
// it.
std::vector<Args> applyCommands(const std::vector<Entry>& entries, const std::string& host) {
  std::vector<Args> cmds;
  for (const auto& e : entries)
    for (const std::string& x : {host, std::string("::1")})
      cmds.push_back({"interface", family(x), "set", "dnsservers", "name=" + e.Name, "source=static", "address=" + x,
                      "register=primary", "validate=no"});
  return cmds;
}

std::string applyScript(const std::vector<Entry>& entries, const std::string& host) {
  std::vector<std::string> lines;
  for (const auto& e : entries)
    lines.push_back("DnsClient\\Set-DnsClientServerAddress -InterfaceIndex " + e.Name + " -ServerAddresses " +
                    quoteList({host, "::1"}));
  // Answers cached from the previous servers would otherwise still be used.
  lines.push_back("DnsClient\\Clear-DnsClientCache");
  return join(lines, "; ");
}

std::vector<Args> restoreCommands(const std::vector<Entry>& entries) {
  std::vector<Args> cmds;
  for (const auto& e : entries) {
    const std::string name = "name=" + e.Name;
    // Both families go back to automatic first, so one without saved servers does not keep the
    // address the switch-over set.
    cmds.push_back({"interface", "ipv4", "set", "dnsservers", name, "source=dhcp"});
    cmds.push_back({"interface", "ipv6", "set", "dnsservers", name, "source=dhcp"});
    int v4 = 0, v6 = 0;
    for (const auto& s : e.Servers) {
      std::string fam = family(s);
      // Positions count separately for each family and start at 1. With two IPv4 servers and one
      // IPv6 server between them, the commands are set ipv4, set ipv6, then add ipv4 with index=2.
      int n = fam == "ipv6" ? ++v6 : ++v4;
      if (n == 1)
        cmds.push_back({"interface", fam, "set", "dnsservers", name, "source=static", "address=" + s,
                        "register=primary", "validate=no"});
      else
        cmds.push_back(
            {"interface", fam, "add", "dnsservers", name, "address=" + s, "index=" + std::to_string(n), "validate=no"});
    }
  }
  return cmds;
}

std::string restoreScript(const std::vector<Entry>& entries) {
  std::vector<std::string> lines;
  for (const auto& e : entries) {
    lines.push_back("DnsClient\\Set-DnsClientServerAddress -InterfaceIndex " + e.Name + " -ResetServerAddresses");
    if (!e.Servers.empty())
      lines.push_back("DnsClient\\Set-DnsClientServerAddress -InterfaceIndex " + e.Name + " -ServerAddresses " +
                      quoteList(e.Servers));
  }
  lines.push_back("DnsClient\\Clear-DnsClientCache");
  return join(lines, "; ");
}

// Encoding the script spares its quotes and semicolons from command line parsing.
Args psDirectArgs(const std::string& script) {
  return {program("powershell.exe"), "-NoProfile", "-NonInteractive", "-EncodedCommand",
          encode(wrapHead() + script + wrapTail)};
}

Args psElevatedArgs(const std::string& script) {
  // Encoded twice: this inner text is for the elevated process, the outer one for the process that
  // starts it. Base64 has no quote characters, so it fits between single quotes unescaped.
  std::string inner = encode(wrapHead() + script + wrapTail);
  std::string outer = "$p = Start-Process " + quoteList({program("powershell.exe")}) +
                      " -Verb RunAs -Wait -PassThru -WindowStyle Hidden -ArgumentList "
                      "'-NoProfile','-NonInteractive','-EncodedCommand','" +
                      inner + "'; exit $p.ExitCode";
  return {program("powershell.exe"), "-NoProfile", "-NonInteractive", "-EncodedCommand", encode(outer)};
}

Result<void> psDirect(const Runner& run, const std::string& script) {
  auto r = runChecked(run, psDirectArgs(script));
  if (!r) return fail(r.error());
  return {};
}

Result<void> psElevated(const Runner& run, const std::string& script) {
  auto r = runChecked(run, psElevatedArgs(script));
  if (!r) return fail(r.error());
  return {};
}

Result<void> change(const Runner& run, bool elevated, const std::vector<Args>& commands, const std::string& script) {
  if (!elevated) {
    if (!psElevated(run, script)) return fail(error_code::denied);
    return {};
  }
  for (const auto& c : commands) {
    Args argv{program("netsh.exe")};
    argv.insert(argv.end(), c.begin(), c.end());
    // Changes already made by earlier netsh commands do no harm, as the script sets the same
    // servers again from the start.
    if (runChecked(run, argv)) continue;
    // The script covers every entry, so the remaining netsh commands are not needed.
    if (!psDirect(run, script)) return fail(error_code::denied);
    break;
  }
  (void)run({program("ipconfig.exe"), "/flushdns"});
  return {};
}

Result<void> apply(const Runner& run, bool elevated, const std::vector<Entry>& entries, const std::string& host,
                   int port) {
  // The adapter settings hold addresses without a port, so clients will ask on 53 whatever the
  // forwarder uses.
  if (port != 53) return fail("Windows needs the forwarder on port 53, got " + std::to_string(port));
  if (auto ok = checkNames(entries); !ok) return ok;
  if (auto ok = checkAddresses({host}); !ok) return ok;
  return change(run, elevated, applyCommands(entries, host), applyScript(entries, host));
}

Result<void> restore(const Runner& run, bool elevated, const std::vector<Entry>& entries) {
  if (auto ok = checkNames(entries); !ok) return ok;
  // The backup is the user's file: its servers become text of an elevated script.
  for (const auto& e : entries)
    if (auto ok = checkAddresses(e.Servers); !ok) return ok;
  return change(run, elevated, restoreCommands(entries), restoreScript(entries));
}

}  // namespace ovelin::sysdns::windows
