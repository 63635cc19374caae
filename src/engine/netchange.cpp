/*
 * Takes two readings of the machine, a text of its addresses and resolver file and its total time
 * asleep, and compares them with the previous pair. The readings keep no state; NetworkWatch holds
 * the last pair, which the caller feeds to changed on each pass.
 */
#include "engine/netchange.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#ifdef __linux__
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <time.h>
#endif

namespace ovelin::engine {

std::string networkPrint(const std::string& resolvConf) {
  std::vector<std::string> lines;
#ifdef __linux__
  ifaddrs* all = nullptr;
  if (getifaddrs(&all) == 0) {
    for (ifaddrs* i = all; i; i = i->ifa_next) {
      if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
      char text[INET6_ADDRSTRLEN] = {};
      int family = i->ifa_addr->sa_family;
      if (family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
      else if (family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, text, sizeof text);
      else
        continue;
      lines.push_back(std::string(i->ifa_name ? i->ifa_name : "") + " " + text);
    }
    freeifaddrs(all);
  }
#endif
  // Sorted so that the order in which the system lists the interfaces does not alter the print.
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (auto& l : lines) out += l + "\n";
  // A file that cannot be read counts as empty, so its appearing or vanishing can change the
  // print.
  std::ifstream in(resolvConf, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  std::string conf = text.str();
  if (conf.size() > 64 * 1024) conf.resize(64 * 1024);  // only a fingerprint
  return out + "--\n" + conf;
}

int64_t suspendedMs() {
  int64_t extra = 0;
#ifdef OVELIN_TEST_HOOK
  // Test builds: the milliseconds in the file OVELIN_TEST_SUSPENDED names count as time asleep too,
  // so that a test can make the program wake from a sleep that never happened.
  if (const char* file = std::getenv("OVELIN_TEST_SUSPENDED")) {
    std::ifstream in(file);
    long long ms = 0;
    if (in >> ms && ms > 0) extra = ms;
  }
#endif
#ifdef __linux__
  timespec boot{}, mono{};
  if (clock_gettime(CLOCK_BOOTTIME, &boot) != 0 || clock_gettime(CLOCK_MONOTONIC, &mono) != 0) return extra;
  // The nanosecond part may be negative and corrects the seconds: 100.2 s against 90.9 s gives
  // 10000 - 700 = 9300.
  return extra + (int64_t(boot.tv_sec) - mono.tv_sec) * 1000 + (int64_t(boot.tv_nsec) - mono.tv_nsec) / 1000000;
#else
  return extra;
#endif
}

bool NetworkWatch::changed(std::string nowPrint, int64_t nowSuspended) {
  // Compared before the fields are overwritten. The first reading has no predecessor and returns
  // false; a growth of exactly 1000 ms does not count.
  bool differs = primed && (nowPrint != print || nowSuspended - suspended > 1000);
  print = std::move(nowPrint);
  suspended = nowSuspended;
  primed = true;
  return differs;
}

}  // namespace ovelin::engine
