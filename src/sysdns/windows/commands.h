#pragma once
// Windows' way of switching DNS: netsh command lines first, PowerShell's DNS client cmdlets as
// the second way, an elevated PowerShell when the process lacks administrator rights. Pure
// builders and the decision logic over a Runner, so they build and are tested on every platform.
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "sysdns/backup.h"
#include "sysdns/runner.h"

namespace ovelin::sysdns::windows {

// The text as UTF-16LE, Base64: what powershell.exe -EncodedCommand expects.
std::string encode(std::string_view text);
// 'a','b': each text single-quoted with inner quotes doubled (' and the typographic U+2018 to
// U+201B, which PowerShell reads as quotes too), joined with ",".
std::string quoteList(const std::vector<std::string>& texts);

// Windows' own program by its absolute path in the system folder ("netsh.exe", "ipconfig.exe",
// "powershell.exe").
std::string program(std::string_view name);

// Every server is a bare IP literal (the check before any netsh or PowerShell text is built).
Result<void> checkAddresses(const std::vector<std::string>& servers);

// netsh argument lists and the equivalent PowerShell script pointing every entry at host and ::1.
std::vector<Args> applyCommands(const std::vector<Entry>& entries, const std::string& host);
std::string applyScript(const std::vector<Entry>& entries, const std::string& host);
// The same for putting each entry's static servers back (automatic configuration when none).
std::vector<Args> restoreCommands(const std::vector<Entry>& entries);
std::string restoreScript(const std::vector<Entry>& entries);

// powershell.exe argument lists running the script directly, or through an elevated
// Start-Process (the user sees the elevation prompt).
Args psDirectArgs(const std::string& script);
Args psElevatedArgs(const std::string& script);
Result<void> psDirect(const Runner& run, const std::string& script);
Result<void> psElevated(const Runner& run, const std::string& script);

// Elevated: netsh commands in order; at the first failure the script instead, "E_DENIED" when it
// fails too; then ipconfig /flushdns. Not elevated: the script through psElevated, "E_DENIED" on
// failure or refusal.
Result<void> change(const Runner& run, bool elevated, const std::vector<Args>& commands, const std::string& script);

// The whole writing half for Windows; servers and names are checked before anything runs.
Result<void> apply(const Runner& run, bool elevated, const std::vector<Entry>& entries, const std::string& host,
                   int port);
Result<void> restore(const Runner& run, bool elevated, const std::vector<Entry>& entries);

}  // namespace ovelin::sysdns::windows
