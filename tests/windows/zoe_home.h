#pragma once
// A user folder whose name has letters beyond ASCII, for the Windows tests.
#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/files.h"

namespace ovelin::test {

// A fresh folder under the temporary directory, its name with letters beyond ASCII; APPDATA
// points into it for the test's life, as it does for a user named Zoë.
struct ZoeHome {
  std::filesystem::path root;
  std::wstring oldAppData;
  ZoeHome() {
    wchar_t* old = _wgetenv(L"APPDATA");
    if (old) oldAppData = old;
    root = std::filesystem::temp_directory_path() / (L"ovelin-test-" + std::to_wstring(GetCurrentProcessId()));
    std::filesystem::create_directories(root / L"Users" / L"Zo\u00eb" / L"AppData" / L"Roaming");
    _wputenv_s(L"APPDATA", appData().c_str());
  }
  ~ZoeHome() {
    _wputenv_s(L"APPDATA", oldAppData.c_str());
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  std::filesystem::path appData() const { return root / L"Users" / L"Zo\u00eb" / L"AppData" / L"Roaming"; }
  std::string utf8(const std::filesystem::path& p) const { return ovelin::utf8Of(p); }
};

}  // namespace ovelin::test
