#ifdef _WIN32
#include "core/win.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

namespace ovelin::win {

std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string narrow(std::wstring_view w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

std::string errorText(unsigned long code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&buf),
                           0, nullptr);
  std::string text;
  if (n > 0 && buf) text = narrow(std::wstring_view(buf, n));
  if (buf) LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  if (text.empty()) text = "error " + std::to_string(code);
  return text;
}

void LocalFreer::operator()(void* p) const {
  if (p) LocalFree(p);
}

namespace {

// The current user's SID as SDDL text ("S-1-5-21-...").
Result<std::wstring> userSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
    return fail("open process token: " + errorText(GetLastError()));
  DWORD len = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &len);
  std::string buf(len, '\0');
  bool ok = len > 0 && GetTokenInformation(token, TokenUser, buf.data(), len, &len);
  DWORD err = GetLastError();
  CloseHandle(token);
  if (!ok) return fail("read the process user: " + errorText(err));
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text))
    return fail("convert the user SID: " + errorText(GetLastError()));
  std::wstring sid = text;
  LocalFree(text);
  return sid;
}

}  // namespace

Result<SecurityDescriptor> ownerOnlyDescriptor(bool inherit) {
  auto sid = userSid();
  if (!sid) return fail(sid.error());
  // P: protected, nothing inherited from the parent; FA: full access for the user and for the
  // system account (SY), which the system's own services need, as on every profile folder.
  std::wstring flags = inherit ? L"OICI" : L"";
  std::wstring sddl = L"D:P(A;" + flags + L";FA;;;SY)(A;" + flags + L";FA;;;" + *sid + L")";
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr))
    return fail("build the security descriptor: " + errorText(GetLastError()));
  return SecurityDescriptor(sd);
}

Result<bool> ownerOnly(const std::string& path) {
  auto sid = userSid();
  if (!sid) return fail(sid.error());
  std::wstring w = widen(path);
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = GetNamedSecurityInfoW(w.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                   nullptr, &sd);
  if (rc != ERROR_SUCCESS) return fail("read the access list of " + path + ": " + errorText(rc));
  SecurityDescriptor hold(sd);
  if (!dacl) return false;  // no DACL: everyone has access
  ACL_SIZE_INFORMATION info{};
  if (!GetAclInformation(dacl, &info, sizeof info, AclSizeInformation)) return false;
  bool user = false;
  for (DWORD i = 0; i < info.AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) return false;
    auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<PSID>(&allowed->SidStart), &text)) return false;
    std::wstring who = text;
    LocalFree(text);
    if (who == *sid) {
      user = true;
    } else if (who != L"S-1-5-18") {  // anyone but the system account
      return false;
    }
  }
  return user;
}

}  // namespace ovelin::win
#endif
