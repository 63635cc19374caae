#pragma once
// The one way this module runs external programs (netsh, powershell, ipconfig, resolvectl,
// pkexec). Tests replace it with a recording runner.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/result.h"

namespace ovelin::sysdns {

using Args = std::vector<std::string>;

// How a program ended: its exit code and what it wrote to standard output; with runWithInput also
// the descriptors it sent back over its standard input (close-on-exec, owned by the caller).
struct Outcome {
  int code = 0;
  std::string out;
  std::vector<int> fds{};
};

// The most descriptors a program may send back; any more are closed.
inline constexpr std::size_t maxDescriptors = 8;

// Runs argv[0] (on Windows an absolute path; elsewhere also looked up on the PATH) with the rest as
// its arguments. An error means the program
// could not be started or did not end in time; otherwise its exit code, zero or not.
using Runner = std::function<Result<Outcome>(const Args& argv)>;

// The real runner: no window (Windows), standard input from the null device, standard error
// discarded, the program killed after `limit` (an elevation prompt counts against it, so it is long).
Runner processRunner(std::chrono::seconds limit = std::chrono::seconds(300));

#ifndef _WIN32
// Runs argv (argv[0] an absolute path, or looked up on the PATH) with `input` on its standard
// input; otherwise as processRunner. The elevation prompt's way to hand the helper its request.
// Standard input is a Unix stream socket: whatever descriptors the program sends on it
// (SCM_RIGHTS) before it ends come back in Outcome::fds.
Result<Outcome> runWithInput(const Args& argv, const std::string& input,
                             std::chrono::seconds limit = std::chrono::seconds(300));
#endif

// Runs through the runner and treats a non-zero exit code as an error naming the command.
Result<std::string> runChecked(const Runner& run, const Args& argv);

}  // namespace ovelin::sysdns
