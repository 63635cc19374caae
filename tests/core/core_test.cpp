#include <gtest/gtest.h>

#include "core/async.h"

using namespace ovelin;

TEST(Quote, EscapesLikeGo) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"dns.example", "\"dns.example\""},
      {"", "\"\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\n", "\"tab\\there\\n\""},
      {"\x01\x7f", "\"\\x01\\x7f\""},
  };
  for (auto& c : cases) EXPECT_EQ(quote(c.in), c.out) << c.in;
}

TEST(Error, WrapKeepsCause) {
  Error e = wrap("DoH reply: ", Error{"dns: short buffer", nullptr});
  EXPECT_EQ(e.text, "DoH reply: dns: short buffer");
  ASSERT_TRUE(e.cause);
  EXPECT_EQ(e.root().text, "dns: short buffer");
  EXPECT_TRUE(e.is("dns: short buffer"));
  EXPECT_FALSE(e.is("other"));
}

TEST(Within, DeadlineEndsSlowOperation) {
  auto slow = []() -> Task<Result<int>> {
    co_await sleep_until(after(5s));
    co_return 1;
  };
  auto start = Clock::now();
  auto r = runtime::run(within(after(50ms), slow()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, deadline_exceeded);
  EXPECT_LT(Clock::now() - start, 2s);

  auto fast = []() -> Task<Result<int>> { co_return 7; };
  auto ok = runtime::run(within(after(1s), fast()));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);
}
