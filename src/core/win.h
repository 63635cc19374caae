#pragma once
// Windows helpers below the modules: UTF-8 <-> UTF-16 at the API boundary, the system's own text
// for an error code, and the owner-only security descriptor of the data directory and its files.
#ifdef _WIN32
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

namespace ovelin::win {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// The system's message for a Win32 or Winsock error code (FormatMessage), without the trailing
// line break, as std::system_category() gives it; "error N" when the system has none.
std::string errorText(unsigned long code);

// A security descriptor whose DACL grants full control to the current user and the system account
// alone and inherits nothing: the equivalent of mode 0700/0600. `inherit` makes the entry pass to new children (a
// directory). Freed by LocalFree.
struct LocalFreer {
  void operator()(void* p) const;
};
using SecurityDescriptor = std::unique_ptr<void, LocalFreer>;
Result<SecurityDescriptor> ownerOnlyDescriptor(bool inherit);

// True when the file or directory's DACL grants access to the current user and to no one else but
// the system account.
Result<bool> ownerOnly(const std::string& path);

}  // namespace ovelin::win
#endif
