#include "netns.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifndef OVELIN_SOURCE_DIR
#error "OVELIN_SOURCE_DIR must name the source tree (set by the test build)"
#endif

namespace ovelin::peers {

namespace {

std::string link(const char* path) {
  char buf[256];
  ssize_t n = ::readlink(path, buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

bool inPrivateNetns() {
  const char* inside = std::getenv("OVELIN_NETNS");
  const char* outer = std::getenv("OVELIN_NETNS_OUTER");
  std::string self = link("/proc/self/ns/net");
  if (!inside || !outer || self.empty() || self != inside || self == outer) return false;
  // Where PID 1's namespace is readable, it must differ too.
  std::string init = link("/proc/1/ns/net");
  return init.empty() || init != self;
}

void enterPrivateNetns(int argc, char** argv) {
  if (inPrivateNetns()) return;
  if (std::getenv("OVELIN_NETNS")) {  // started by netns-run, yet not in its namespace: never loop
    std::fprintf(stderr, "netns-run: this process is not in a private network namespace\n");
    std::exit(1);
  }
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--gtest_list_tests") == 0) return;
  std::string self = link("/proc/self/exe");
  std::string runner = std::string(OVELIN_SOURCE_DIR) + "/tests/peers/netns-run";
  std::vector<char*> args{const_cast<char*>("/bin/sh"), runner.data(), self.data()};
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  std::fflush(nullptr);
  ::execv("/bin/sh", args.data());
  std::perror("netns-run");
  std::exit(1);
}

}  // namespace ovelin::peers
