#pragma once
// Windows command lines, built as text (CreateProcess takes one string, not a list): the standard
// quoting of one argument and the absolute paths of Windows' own programs. Pure text, so it is
// built and tested on every platform.
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace ovelin {

// One argument quoted so that CommandLineToArgvW and the C runtime read it back exactly: as it is
// when it is not empty and has no blank, tab, newline, vertical tab or quotation mark; otherwise
// in quotation marks, each quotation mark escaped with a backslash and the backslashes before a
// quotation mark (or the closing one) doubled. UTF-8 in, UTF-8 out.
std::string quoteArg(std::string_view arg);

// The command line of argv[0] with the rest as its arguments: each quoted, one blank between.
std::string commandLine(std::span<const std::string> argv);

// Windows' system folder ("C:\Windows\System32" as GetSystemDirectoryW reports it; that text
// elsewhere) joined with a program's path inside it: programs are never looked up on the PATH.
std::string system32(std::string_view program);

#ifdef _WIN32
// UTF-8 to UTF-16 for the wide Windows calls.
std::wstring widen(std::string_view s);

// Starts `program` (an absolute path: neither the PATH nor the current folder is searched) with
// the command line `line`, hidden and without a console window, in this process's environment
// with the variables of `env` set. The process handle, which the caller closes; the error's text
// is "error N" with the system's code.
Result<void*> startHidden(const std::string& program, const std::string& line,
                          const std::vector<std::pair<std::string, std::string>>& env = {});
#endif

}  // namespace ovelin
