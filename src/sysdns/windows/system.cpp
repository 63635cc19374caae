/*
 * Reads the network adapters of a Windows machine and passes DNS changes on to the command
 * builders together with the current elevation state. Both adapter listings walk the linked list
 * that GetAdaptersAddresses lays out in one buffer, and complete it from the registry. One is
 * strict and reports errors, for the adapters to be switched; the other is broad and falls back to
 * the base class, for learning servers and local domains. The buffer must outlive the walk, since
 * the list's pointers lead into it.
 */
#ifdef _WIN32
#include "sysdns/windows/system.h"

// winsock2 before windows.h; iphlpapi after both.
#define WIN32_LEAN_AND_MEAN
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <cstring>
#include <vector>

#include "sysdns/windows/commands.h"

namespace ovelin::sysdns {

namespace {

// Converts to UTF-8 in two calls, the first only measuring. With len -1 the count includes the
// terminator, which is then dropped: a three-letter text measures 4 and returns 3 characters.
// Failure gives "".
std::string narrow(const wchar_t* w, int len = -1) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, len, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, len, s.data(), n, nullptr, nullptr);
  if (len < 0 && !s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

std::wstring widen(const std::string& s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
  // The length includes the terminator, cut off below. A failed conversion gives n = 0; the string
  // then has one unit, so the resize leaves it empty instead of wrapping around.
  std::wstring w(static_cast<std::size_t>(n > 0 ? n : 1), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, w.data(), n);
  w.resize(w.size() - 1);
  return w;
}

// Gives "" for a null pointer, an unknown family or a structure too short for its family; callers
// skip such entries.
std::string addressText(const SOCKET_ADDRESS& sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  const auto* raw = reinterpret_cast<const unsigned char*>(sa.lpSockaddr);
  if (!raw) return {};
  auto family = reinterpret_cast<const sockaddr*>(raw)->sa_family;
  // 16 and 28 are the sizes of the IPv4 and IPv6 socket address structures, so the reads up to
  // byte 8 and byte 24 stay inside.
  if (sa.iSockaddrLength >= 16 && family == AF_INET) {
    // The 4 address bytes follow the family and the port.
    if (!inet_ntop(AF_INET, raw + 4, buf, sizeof buf)) return {};
  } else if (sa.iSockaddrLength >= 28 && family == AF_INET6) {
    // The 16 address bytes follow the family, the port and the flow information; no zone.
    if (!inet_ntop(AF_INET6, raw + 8, buf, sizeof buf)) return {};
  } else {
    return {};
  }
  return buf;
}

}  // namespace

namespace {

// A REG_SZ or REG_EXPAND_SZ value; "" when the key or the value cannot be read.
std::string registryText(const std::string& path, const std::string& value) {
  HKEY key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, widen(path).c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return {};
  std::wstring name = widen(value);
  DWORD type = 0, size = 0;
  std::string out;
  // The first query fetches only type and size, so other types and values over 64 KiB are turned
  // down before a buffer is made.
  if (RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
      (type == REG_SZ || type == REG_EXPAND_SZ) && size <= 64 * 1024) {
    // Registry strings need not be stored with a terminator, so one zeroed unit is added: 10 bytes
    // of data get 6 units. A value that grows between the two queries makes the second one fail
    // and gives "".
    std::vector<wchar_t> buf(size / sizeof(wchar_t) + 1, L'\0');
    if (RegQueryValueExW(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size) ==
        ERROR_SUCCESS)
      out = narrow(buf.data());
  }
  RegCloseKey(key);
  return out;
}

}  // namespace

// This value holds servers set by hand; those from DHCP are kept under DhcpNameServer. An adapter
// on automatic configuration therefore gives "".
std::string nameServer(const std::string& service, const std::string& adapterName) {
  return registryText("SYSTEM\\CurrentControlSet\\Services\\" + service + "\\Parameters\\Interfaces\\" + adapterName,
                      "NameServer");
}

std::string tcpipValue(const std::string& key, const std::string& value) {
  std::string path = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";
  if (!key.empty()) path += "\\" + key;
  return registryText(path, value);
}

// A failed query counts as not elevated, which leads to the elevation prompt.
bool elevated() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION e{};
  DWORD size = 0;
  bool yes = GetTokenInformation(token, TokenElevation, &e, sizeof e, &size) && e.TokenIsElevated != 0;
  CloseHandle(token);
  return yes;
}

Result<std::vector<Adapter>> WindowsSystem::adapters() {
  ULONG size = 16384;
  std::vector<unsigned char> buf;
  ULONG rc = 0;
  for (;;) {
    // On overflow the call has stored the size it needs in size, so the next round allocates
    // enough.
    buf.assign(size, 0);
    rc = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_INCLUDE_GATEWAYS, nullptr,
                              reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
    if (rc != ERROR_BUFFER_OVERFLOW) break;
  }
  if (rc != NO_ERROR) {
    char text[256] = {};
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, rc, 0, text, sizeof text,
                   nullptr);
    // System messages end in a line break, which would spoil the wrapped error text.
    std::string msg = text;
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r' || msg.back() == ' ')) msg.pop_back();
    return fail(wrap("could not read network adapters: ", Error{msg, nullptr}));
  }
  std::vector<Adapter> out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    // Without the gateway flag in the call above, FirstGatewayAddress would stay null and this
    // test would drop every adapter.
    if (a->OperStatus != IfOperStatusUp || !a->FirstGatewayAddress) continue;
    if (a->IfType != IF_TYPE_ETHERNET_CSMACD && a->IfType != IF_TYPE_IEEE80211) continue;
    Adapter ad;
    // The IPv4 index is 0 on an adapter without IPv4; the IPv6 index then stands in.
    ad.Index = a->IfIndex != 0 ? static_cast<int>(a->IfIndex) : static_cast<int>(a->Ipv6IfIndex);
    for (auto* d = a->FirstDnsServerAddress; d; d = d->Next) {
      std::string t = addressText(d->Address);
      if (t.empty()) continue;
      if (!ad.Cur.empty()) ad.Cur += ',';
      ad.Cur += t;
    }
    // AdapterName is the adapter's GUID text, not its display name, and names its key under
    // Interfaces in the registry.
    std::string name = a->AdapterName ? a->AdapterName : "";
    ad.V4 = nameServer("Tcpip", name);
    ad.V6 = nameServer("Tcpip6", name);
    // The suffix this adapter's network hands out (DHCP option 15, or typed in): its local domain.
    if (a->DnsSuffix && a->DnsSuffix[0] && wcsnlen(a->DnsSuffix, 254) <= 253)
      ad.Domains.push_back(narrow(a->DnsSuffix));
    out.push_back(std::move(ad));
  }
  if (out.empty()) return fail("no connected network adapter was found");
  return out;
}

// Reports no errors: when the adapters cannot be read, the base class's answer is returned
// instead.
std::vector<NetworkNames> WindowsSystem::networks(const Backup* saved, const std::string& host, int port) {
  ULONG size = 16384;
  std::vector<unsigned char> buf;
  ULONG rc = 0;
  // The list can grow between two calls, so the size is adjusted up to three times. A fourth
  // overflow leaves rc set and takes the fallback below.
  for (int tries = 0; tries < 4; ++tries) {
    buf.assign(size, 0);
    rc = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_FRIENDLY_NAME,
                              nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
    if (rc != ERROR_BUFFER_OVERFLOW) break;
  }
  if (rc != NO_ERROR) return System::networks(saved, host, port);
  // Longer than 253 characters is no valid domain name and counts as none; the bound of 254 also
  // limits how far the text is scanned.
  auto suffix = [](const wchar_t* w) -> std::string {
    if (!w || !w[0] || wcsnlen(w, 254) > 253) return {};
    return narrow(w);
  };
  std::vector<NetworkNames> out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    // Unlike adapters(), this asks for neither a gateway nor a certain interface type, so tunnels
    // count too.
    if (a->OperStatus != IfOperStatusUp || a->IfType == IF_TYPE_SOFTWARE_LOOPBACK) continue;
    int index = a->IfIndex != 0 ? static_cast<int>(a->IfIndex) : static_cast<int>(a->Ipv6IfIndex);
    std::string name = a->AdapterName ? a->AdapterName : "";
    NetworkNames n;
    for (auto* d = a->FirstDnsServerAddress; d; d = d->Next)
      if (std::string t = addressText(d->Address); !t.empty()) n.servers.push_back(t);
    if (forwarderOnly(n.servers, host, port)) {
      // The switch-over's static servers stand in the way: the user's own static ones saved before
      // it, else what the adapter's DHCP server hands out on the network now.
      n.servers.clear();
      // Saved entries are matched by interface index written as text. The pointer leads into
      // saved, which is not changed here.
      const Entry* e = nullptr;
      if (saved)
        for (const auto& x : saved->Entries)
          if (x.Name == std::to_string(index)) e = &x;
      if (e) n.servers = e->Servers;
      if (n.servers.empty()) n.servers = split(tcpipValue("Interfaces\\" + name, "DhcpNameServer"));
      // Tried last, only when the saved entry has no static servers and the registry has no DHCP
      // ones.
      if (n.servers.empty() && e) n.servers = e->Extra;
    }
    // The suffix the network hands out (DHCP option 15) or one typed in, then the adapter's own
    // suffix search list.
    if (auto d = suffix(a->DnsSuffix); !d.empty()) n.domains.push_back(d);
    for (auto* d = a->FirstDnsSuffix; d; d = d->Next)
      if (auto t = suffix(d->String); !t.empty()) n.domains.push_back(t);
    // An adapter that yields neither servers nor domains is left out.
    if (!n.servers.empty() || !n.domains.empty()) out.push_back(std::move(n));
  }
  // The machine's primary DNS suffix and the global suffix search list: every network's.
  NetworkNames machine;
  // The first value that is not empty wins, so "Domain" is read only when "NV Domain" gives
  // nothing.
  for (const char* v : {"NV Domain", "Domain"})
    if (auto d = tcpipValue("", v); !d.empty()) {
      machine.domains.push_back(d);
      break;
    }
  for (auto& d : split(tcpipValue("", "SearchList"))) machine.domains.push_back(std::move(d));
  if (!machine.domains.empty()) out.push_back(std::move(machine));
  return out;
}

// Elevation is queried at each call and decides between netsh and the prompt.
Result<void> WindowsSystem::apply(const Backup& b, const std::string& host, int port) {
  return windows::apply(run, elevated(), b.Entries, host, port);
}

Result<void> WindowsSystem::restore(const Backup& b) { return windows::restore(run, elevated(), b.Entries); }

// The same test that apply and restore use, so the answer matches the route they take.
bool WindowsSystem::needsPrompt() { return !elevated(); }

// Created on the first call and shared by all callers; C++ makes that initialization thread-safe.
System& platform() {
  static WindowsSystem sys;
  return sys;
}

}  // namespace ovelin::sysdns
#endif
