/*
 * Finds the page's compiled-in files by request path and picks the content type they are served
 * with from the path's ending alone.
 */
#include "app/assets.h"

namespace ovelin::app {

std::optional<Asset> frontendFile(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty()) path = "index.html";
  for (const Asset& a : frontendFiles())
    if (a.path == path) return a;
  return std::nullopt;
}

std::string_view mimeType(std::string_view path) {
  struct Type {
    std::string_view ext, mime;
  };
  static constexpr Type types[] = {
      {".html", "text/html"}, {".js", "text/javascript"}, {".css", "text/css"},      {".woff2", "font/woff2"},
      {".txt", "text/plain"}, {".png", "image/png"},      {".svg", "image/svg+xml"}, {".json", "application/json"},
  };
  // Endings match by exact case, so "A.PNG" gets the default type.
  for (const Type& t : types)
    if (path.ends_with(t.ext)) return t.mime;
  return "application/octet-stream";
}

}  // namespace ovelin::app
