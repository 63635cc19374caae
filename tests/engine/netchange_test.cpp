#include "engine/netchange.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

using namespace ovelin::engine;

TEST(NetworkWatch, ChangedPrintOrSleepCalls) {
  NetworkWatch w;
  EXPECT_FALSE(w.changed("a", 100)) << "the first reading is the baseline";
  EXPECT_FALSE(w.changed("a", 100));
  EXPECT_FALSE(w.changed("a", 900)) << "under a second of suspension is noise";
  EXPECT_TRUE(w.changed("b", 900)) << "new adapters or resolver configuration";
  EXPECT_FALSE(w.changed("b", 900));
  EXPECT_TRUE(w.changed("b", 60'000)) << "resumed from sleep";
  EXPECT_FALSE(w.changed("b", 60'000));
}

TEST(NetworkWatch, PrintFollowsTheResolverConfiguration) {
  char path[] = "/tmp/ovelin-resolv-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  std::ofstream(path) << "nameserver 192.0.2.1\n";
  auto first = networkPrint(path);
  EXPECT_EQ(networkPrint(path), first);
  std::ofstream(path) << "nameserver 192.0.2.2\n";
  EXPECT_NE(networkPrint(path), first);
  std::remove(path);
  EXPECT_GE(suspendedMs(), 0);
}
