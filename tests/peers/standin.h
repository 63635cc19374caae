#pragma once
// The pkexec stand-in (tests/peers/standin/pkexec.cpp) installed setuid root in a folder of its
// own, for a test that runs the program as an unprivileged user: name dir + "/pkexec" to a test
// build in OVELIN_TEST_PKEXEC.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace ovelin::peers {

struct PkexecStandin {
  std::string dir;  // holds "pkexec"; empty when it could not be installed

  explicit PkexecStandin(const std::string& built) {
    std::string pattern = "/tmp/ovelin-pkexec-XXXXXX";
    if (!::mkdtemp(pattern.data())) return;
    std::error_code ec;
    std::string exe = pattern + "/pkexec";
    std::filesystem::copy_file(built, exe, ec);
    // Others may run it, not list or change the folder.
    if (ec || ::chown(exe.c_str(), 0, 0) != 0 || ::chmod(exe.c_str(), 04755) != 0 ||
        ::chmod(pattern.c_str(), 0711) != 0) {
      std::filesystem::remove_all(pattern, ec);
      return;
    }
    dir = pattern;
  }
  ~PkexecStandin() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
  PkexecStandin(const PkexecStandin&) = delete;
  PkexecStandin& operator=(const PkexecStandin&) = delete;
};

}  // namespace ovelin::peers
