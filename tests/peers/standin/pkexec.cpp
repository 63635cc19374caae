// A stand-in for pkexec in tests, for a prompt that was granted: installed setuid root in a private
// folder and named to a test build of the program (OVELIN_TEST_PKEXEC), it runs the helper it is
// given as root with a cleared environment and the caller's uid in PKEXEC_UID, as pkexec does. It runs nothing but a program
// named ovelindns-helper that root owns in a folder that root owns and nobody else may write.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

bool rootOwned(const std::string& path, bool dir) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && st.st_uid == 0 && !(st.st_mode & 022) &&
         (dir ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 127;
  std::string helper = argv[1];
  const std::string name = "/ovelindns-helper";
  if (helper.size() <= name.size() || helper.front() != '/' ||
      helper.compare(helper.size() - name.size(), name.size(), name) != 0 || !rootOwned(helper, false) ||
      !rootOwned(helper.substr(0, helper.size() - name.size()), true))
    return 127;
  // The test's private state folder for the helper is the one value passed on, and only when root
  // owns it: root reads its own copy of the settings from there.
  std::string state;
  if (const char* v = std::getenv("OVELIN_TEST_HELPER_STATE_DIR")) state = v;
  if (!state.empty() && (state.front() != '/' || !rootOwned(state, true))) return 127;
  const std::string caller = std::to_string(::getuid());
  if (::setgid(0) != 0 || ::setuid(0) != 0) return 127;
  ::clearenv();
  ::setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
  ::setenv("PKEXEC_UID", caller.c_str(), 1);
  if (!state.empty()) ::setenv("OVELIN_TEST_HELPER_STATE_DIR", state.c_str(), 1);
  ::execv(helper.c_str(), argv + 1);
  return 127;
}
