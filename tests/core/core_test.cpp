#include <gtest/gtest.h>

#include <filesystem>

#include "core/async.h"
#include "core/datadir.h"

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
      // Octets that are not UTF-8 are escaped, valid sequences kept.
      {"2\xff" "0", "\"2\\xff0\""},
      {"caf\xc3\xa9 \xc3", "\"caf\xc3\xa9 \\xc3\""},
  };
  for (auto& c : cases) EXPECT_EQ(quote(c.in), c.out) << c.in;
}

TEST(ValidUtf8, ReplacesEveryInvalidSequence) {
  const std::string r = "\xef\xbf\xbd";  // U+FFFD
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain ascii", "plain ascii"},
      {"", ""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"HTTP/1.1 2\xff" "0", "HTTP/1.1 2" + r + "0"},
      {"\xc0\xaf", r + r},                      // overlong '/'
      {"\xe0\x80\xaf", r + r + r},              // overlong, three octets
      {"\xed\xa0\x80", r + r + r},              // a surrogate
      {"\xf4\x90\x80\x80", r + r + r + r},     // past U+10FFFF
      {"\xe2\x82", r + r},                      // cut short
      {"x\x80y", "x" + r + "y"},                 // a lone continuation octet
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (auto& c : cases) {
    EXPECT_EQ(valid_utf8(c.in), c.out) << quote(c.in);
    EXPECT_EQ(valid_utf8(valid_utf8(c.in)), valid_utf8(c.in));
  }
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

TEST(DataDir, CreatesPrivateFoldersWithParents) {
  char tmpl[] = "/tmp/ovelin-datadir-XXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  std::string base = std::string(tmpl) + "/a/b";
  setenv("XDG_CONFIG_HOME", base.c_str(), 1);
  auto dir = data_dir();
  unsetenv("XDG_CONFIG_HOME");
  ASSERT_TRUE(dir) << dir.error().text;
  EXPECT_EQ(*dir, base + "/OvelinDNS");
  for (auto p : {std::string(tmpl) + "/a", base, *dir}) {
    auto perms = std::filesystem::status(p).permissions();
    EXPECT_EQ(perms, std::filesystem::perms::owner_all) << p;
  }
  std::filesystem::remove_all(tmpl);
}
