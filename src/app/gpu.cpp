#include "app/gpu.h"

#include <filesystem>
#include <system_error>

namespace ovelin::app {

bool renderNodePresent(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  // A device folder holds a few entries per GPU: the bound only guards against a strange one.
  for (int seen = 0; !ec && it != end && seen < 256; it.increment(ec), ++seen)
    if (it->path().filename().string().starts_with("renderD")) return true;
  return false;
}

}  // namespace ovelin::app
