#pragma once
// Windows command lines, built as text (CreateProcess takes one string, not a list): the standard
// quoting of one argument and the absolute paths of Windows' own programs. Pure text, so it is
// built and tested on every platform.
#include <string>
#include <string_view>

namespace ovelin {

// One argument quoted so that CommandLineToArgvW and the C runtime read it back exactly: as it is
// when it is not empty and has no blank, tab, newline, vertical tab or quotation mark; otherwise
// in quotation marks, each quotation mark escaped with a backslash and the backslashes before a
// quotation mark (or the closing one) doubled. UTF-8 in, UTF-8 out.
std::string quoteArg(std::string_view arg);

// Windows' system folder ("C:\Windows\System32" as GetSystemDirectoryW reports it; that text
// elsewhere) joined with a program's path inside it: programs are never looked up on the PATH.
std::string system32(std::string_view program);

#ifdef _WIN32
// UTF-8 to UTF-16 for the wide Windows calls.
std::wstring widen(std::string_view s);
#endif

}  // namespace ovelin
