#pragma once
// Force-included into the Windows build of the shared tests: the few POSIX calls they make for
// their own fixtures (temporary folders, environment), on Windows' equivalents. Product code
// never sees this.
#ifdef _WIN32
#include <direct.h>
#include <io.h>
#include <stdlib.h>

#include <cstring>
#include <string>

#include "core/win.h"

// mkdtemp: the XXXXXX suffix replaced and the folder made.
inline char* mkdtemp(char* tmpl) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string copy = tmpl;
    if (_mktemp_s(copy.data(), copy.size() + 1) != 0) return nullptr;
    if (_wmkdir(ovelin::win::widen(copy).c_str()) == 0) {
      std::memcpy(tmpl, copy.data(), copy.size());
      return tmpl;
    }
  }
  return nullptr;
}

// The Linux tests put the data folder under XDG_CONFIG_HOME; on Windows it is under APPDATA.
inline int setenv(const char* name, const char* value, int) {
  if (std::strcmp(name, "XDG_CONFIG_HOME") == 0) return _wputenv_s(L"APPDATA", ovelin::win::widen(value).c_str());
  return _putenv_s(name, value);
}
inline int setenv(const char* name, const wchar_t* value, int) {
  if (std::strcmp(name, "XDG_CONFIG_HOME") == 0) return _wputenv_s(L"APPDATA", value);
  return _wputenv_s(ovelin::win::widen(name).c_str(), value);
}
inline int unsetenv(const char* name) {
  if (std::strcmp(name, "XDG_CONFIG_HOME") == 0) return _wputenv_s(L"APPDATA", L"");
  return _putenv_s(name, "");
}
#endif
