#include "engine/portal_system.h"

#include <charconv>

#ifdef _WIN32
#include <objbase.h>
#include <oleauto.h>
#include <windows.h>
#include <netlistmgr.h>
#include <ocidl.h>
#else
#include "sysdns/runner.h"
#endif

namespace ovelin::engine {

namespace {

constexpr uint32_t internet_v4 = 0x40, internet_v6 = 0x400;  // NLM_CONNECTIVITY_IPV4/6_INTERNET

}  // namespace

SystemSays fromNetworkManager(std::string_view out) {
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.remove_suffix(1);
  if (!out.starts_with("u ")) return SystemSays::unknown;
  out.remove_prefix(2);
  unsigned v = 0;
  auto [p, ec] = std::from_chars(out.data(), out.data() + out.size(), v);
  if (ec != std::errc() || p != out.data() + out.size()) return SystemSays::unknown;
  if (v == 2) return SystemSays::portal;
  if (v == 4) return SystemSays::online;
  return SystemSays::unknown;
}

SystemSays fromNetworkList(uint32_t connectivity, bool hijacked) {
  if (connectivity & (internet_v4 | internet_v6)) return SystemSays::online;
  return hijacked ? SystemSays::portal : SystemSays::unknown;
}

#ifdef _WIN32

namespace {

constexpr ULONG web_hijack = 0x1;  // NLM_INTERNET_CONNECTIVITY_WEBHIJACK

// Whether a connected network's connection says its web traffic is taken to a sign-in page.
bool anyHijacked(INetworkListManager* nlm) {
  bool hijacked = false;
  IEnumNetworkConnections* conns = nullptr;
  if (FAILED(nlm->GetNetworkConnections(&conns)) || !conns) return false;
  INetworkConnection* c = nullptr;
  ULONG got = 0;
  for (int i = 0; i < 64 && !hijacked && conns->Next(1, &c, &got) == S_OK && got == 1; ++i) {
    IPropertyBag* bag = nullptr;
    if (SUCCEEDED(c->QueryInterface(IID_IPropertyBag, reinterpret_cast<void**>(&bag))) && bag) {
      for (const wchar_t* key : {L"NA_InternetConnectivityV4", L"NA_InternetConnectivityV6"}) {
        VARIANT v;
        VariantInit(&v);
        if (SUCCEEDED(bag->Read(key, &v, nullptr)) && v.vt == VT_UI4 && (v.ulVal & web_hijack)) hijacked = true;
        VariantClear(&v);
      }
      bag->Release();
    }
    c->Release();
  }
  conns->Release();
  return hijacked;
}

SystemSays askNetworkList() {
  HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  SystemSays says = SystemSays::unknown;
  INetworkListManager* nlm = nullptr;
  if (SUCCEEDED(CoCreateInstance(CLSID_NetworkListManager, nullptr, CLSCTX_ALL, IID_INetworkListManager,
                                 reinterpret_cast<void**>(&nlm))) &&
      nlm) {
    NLM_CONNECTIVITY c{};
    if (SUCCEEDED(nlm->GetConnectivity(&c))) says = fromNetworkList(uint32_t(c), anyHijacked(nlm));
    nlm->Release();
  }
  if (SUCCEEDED(init)) CoUninitialize();
  return says;
}

}  // namespace

SystemConnectivity systemConnectivity() {
  return [] { return askNetworkList(); };
}

#else

SystemConnectivity systemConnectivity() {
  return [] {
    // NetworkManager keeps its own verdict; where it does not run, the bus call fails at once. The
    // tool by its full path: the search path is the environment's to steer.
    auto run = sysdns::processRunner(std::chrono::seconds(3));
    auto out = run({"/usr/bin/busctl", "--system", "--timeout=2", "get-property", "org.freedesktop.NetworkManager",
                    "/org/freedesktop/NetworkManager", "org.freedesktop.NetworkManager", "Connectivity"});
    if (!out || out->code != 0) return SystemSays::unknown;
    return fromNetworkManager(out->out);
  };
}

#endif

}  // namespace ovelin::engine
