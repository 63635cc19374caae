#pragma once
// The start-menu entry: written on the first run and again whenever the executable has moved.
// Windows: "OvelinDNS.lnk" in the Start menu through COM; Linux: an XDG desktop entry.
#include <string>
#include <string_view>

namespace ovelin::app {

// Where the entry goes for an executable, or "" when none is to be made: the path contains
// "\scoop\" (any case), lies in the temporary-files directory, or the base directory is unknown.
// `base` is APPDATA on Windows and the XDG data home on Linux.
std::string shortcutPath(std::string_view exe, std::string_view tempDir, std::string_view base);

// The desktop entry for an executable; its Exec line quotes the path as the XDG format asks. With
// an icon file, an Icon line names it.
std::string desktopEntry(std::string_view exe, std::string_view icon = {});

// The executable an existing desktop entry starts (its Exec line unquoted); "" when none.
std::string desktopEntryTarget(std::string_view entry);

// Writes the entry, and the application's mark as
// <data home>/icons/hicolor/128x128/apps/ovelindns.png, when either is missing, the entry names
// another executable or another icon; every failure is silent. A program installed for the whole
// system writes none, and removes one it wrote for itself earlier: on Linux its prefix holds
// share/applications/OvelinDNS.desktop, on Windows the machine's Start menu holds an OvelinDNS.lnk
// that starts this executable (the installer's).
void ensureShortcut();

#ifndef _WIN32
// The menu entry a system-wide install lays out beside exe: <prefix>/share/applications/.
std::string systemEntryPath(std::string_view exe);
// ensureShortcut for this executable, temporary directory and XDG data home.
void ensureShortcutFor(const std::string& exe, const std::string& tempDir, const std::string& base);
#endif

}  // namespace ovelin::app
