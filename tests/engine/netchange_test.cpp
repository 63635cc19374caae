#include "engine/netchange.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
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

// Test builds take a sleep from the file OVELIN_TEST_SUSPENDED names, which the soak uses to make
// the program wake as from a sleep that never happened.
TEST(NetworkWatch, ATestSleepCountsAsTimeAsleep) {
  char path[] = "/tmp/ovelin-suspended-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  ::setenv("OVELIN_TEST_SUSPENDED", path, 1);
  int64_t before = suspendedMs();
  NetworkWatch w;
  w.changed("a", before);
  std::ofstream(path) << "3600000\n";
  int64_t after = suspendedMs();
  EXPECT_GE(after - before, 3'600'000);
  EXPECT_TRUE(w.changed("a", after));
  std::ofstream(path) << "not a number\n";
  EXPECT_LT(suspendedMs() - before, 1000);
  ::unsetenv("OVELIN_TEST_SUSPENDED");
  std::remove(path);
}
