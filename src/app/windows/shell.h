#pragma once
// Starting the browser from the elevated program with the signed-in user's ordinary rights: through
// the desktop shell's own ShellExecute (Explorer's, reached through the desktop window's shell
// view), so that the new process is Explorer's child with Explorer's token, never this process's.
// Finding Edge and its app window. The command line is plain text, built and tested everywhere.
#include <string>
#include <string_view>

#include "core/result.h"

namespace ovelin::app::windows {

// The page's window title, which Edge's app window takes from the page.
inline constexpr std::string_view window_title = "OvelinDNS";

// The arguments that open the page in Edge's app window, 860 x 580, with a profile folder of the
// program's own (so that the window is not a tab among the user's, and the user's profile stays
// out of it).
std::string edgeArguments(std::string_view url, std::string_view profile);

#ifdef _WIN32
// Edge's program file: the machine's App Paths entry, else its usual folders; "" when Edge is
// not installed.
std::string edgePath();

// The folder of Edge's profile for the window, and of the window's port: under the user's local
// application data ("" when unknown).
std::string windowDataDir();

// Runs `file` with `args` through the desktop's shell; a URL as `file` with no arguments opens in
// the default browser. Blocks for the call (not for the program; up to 10 s while the shell is
// not serving yet); initialises COM on the calling thread for its duration. Fails, and starts
// nothing, when the shell cannot be reached (Explorer is not running): never with this process's
// token.
Result<void> shellExecute(const std::string& file, const std::string& args);

// Restores and raises the page's app window when one is open (Edge's window with the page's
// title); false when none is.
bool raiseAppWindow();

// Closes every app window of the page: at start they belong to an earlier run (their address and
// secret are dead), and at the end to this one.
void closeAppWindows();
#endif

}  // namespace ovelin::app::windows
