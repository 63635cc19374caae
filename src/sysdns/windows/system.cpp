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
  std::wstring w(static_cast<std::size_t>(n > 0 ? n : 1), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, w.data(), n);
  w.resize(w.size() - 1);
  return w;
}

std::string addressText(const SOCKET_ADDRESS& sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  const auto* raw = reinterpret_cast<const unsigned char*>(sa.lpSockaddr);
  if (!raw) return {};
  auto family = reinterpret_cast<const sockaddr*>(raw)->sa_family;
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

std::string nameServer(const std::string& service, const std::string& adapterName) {
  std::wstring path =
      widen("SYSTEM\\CurrentControlSet\\Services\\" + service + "\\Parameters\\Interfaces\\" + adapterName);
  HKEY key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return {};
  DWORD type = 0, size = 0;
  std::string out;
  if (RegQueryValueExW(key, L"NameServer", nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
      (type == REG_SZ || type == REG_EXPAND_SZ)) {
    std::vector<wchar_t> buf(size / sizeof(wchar_t) + 1, L'\0');
    if (RegQueryValueExW(key, L"NameServer", nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size) ==
        ERROR_SUCCESS)
      out = narrow(buf.data());
  }
  RegCloseKey(key);
  return out;
}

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
    buf.assign(size, 0);
    rc = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_INCLUDE_GATEWAYS, nullptr,
                              reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
    if (rc != ERROR_BUFFER_OVERFLOW) break;
  }
  if (rc != NO_ERROR) {
    char text[256] = {};
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, rc, 0, text, sizeof text,
                   nullptr);
    std::string msg = text;
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r' || msg.back() == ' ')) msg.pop_back();
    return fail(wrap("could not read network adapters: ", Error{msg, nullptr}));
  }
  std::vector<Adapter> out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    if (a->OperStatus != IfOperStatusUp || !a->FirstGatewayAddress) continue;
    if (a->IfType != IF_TYPE_ETHERNET_CSMACD && a->IfType != IF_TYPE_IEEE80211) continue;
    Adapter ad;
    ad.Index = a->IfIndex != 0 ? static_cast<int>(a->IfIndex) : static_cast<int>(a->Ipv6IfIndex);
    for (auto* d = a->FirstDnsServerAddress; d; d = d->Next) {
      std::string t = addressText(d->Address);
      if (t.empty()) continue;
      if (!ad.Cur.empty()) ad.Cur += ',';
      ad.Cur += t;
    }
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

Result<void> WindowsSystem::apply(const Backup& b, const std::string& host, int port) {
  return windows::apply(run, elevated(), b.Entries, host, port);
}

Result<void> WindowsSystem::restore(const Backup& b) { return windows::restore(run, elevated(), b.Entries); }

bool WindowsSystem::needsPrompt() { return !elevated(); }

System& platform() {
  static WindowsSystem sys;
  return sys;
}

}  // namespace ovelin::sysdns
#endif
