#pragma once
// The page's files, the tray icon and the tray's texts, compiled into the program.
#include <array>
#include <optional>
#include <span>
#include <string_view>

namespace ovelin::app {

struct Asset {
  std::string_view path;  // relative to the page's root, "/" separated: "index.html", "lang/en.js"
  std::string_view bytes;
};

// Every file of the page, sorted by path.
std::span<const Asset> frontendFiles();

// The file at a path of the "ovelin://app/" origin ("" and "/" name "index.html"); nothing for a
// path that names no file (".." never climbs out: there is nothing above the root).
std::optional<Asset> frontendFile(std::string_view path);

// The content type served with a file, from its extension.
std::string_view mimeType(std::string_view path);

// One row of the page's language list (frontend/lang/languages.js): the language code and the tray
// menu's seven texts (not connected, connected, connect, disconnect, open, quit, sign-in page).
struct TrayLanguage {
  std::string_view code;
  std::array<std::string_view, 7> texts;
};

// The page's languages in the list's order; English first.
std::span<const TrayLanguage> trayLanguages();

// The 128 x 128 RGBA PNG of the application's mark.
std::string_view trayIconPNG();

}  // namespace ovelin::app
