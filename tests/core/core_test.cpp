#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "core/async.h"
#include "core/bytes.h"
#include "core/cmdline.h"
#include "core/datadir.h"
#include "core/guarded.h"
#include "core/json.h"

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
      {"2\xff"
       "0",
       "\"2\\xff0\""},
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
      {"HTTP/1.1 2\xff"
       "0",
       "HTTP/1.1 2" + r + "0"},
      {"\xc0\xaf", r + r},                  // overlong '/'
      {"\xe0\x80\xaf", r + r + r},          // overlong, three octets
      {"\xed\xa0\x80", r + r + r},          // a surrogate
      {"\xf4\x90\x80\x80", r + r + r + r},  // past U+10FFFF
      {"\xe2\x82", r + r},                  // cut short
      {"x\x80y", "x" + r + "y"},            // a lone continuation octet
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (auto& c : cases) {
    EXPECT_EQ(validUtf8(c.in), c.out) << quote(c.in);
    EXPECT_EQ(validUtf8(validUtf8(c.in)), validUtf8(c.in));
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
    co_await sleepUntil(after(5s));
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
  auto dir = dataDir();
  unsetenv("XDG_CONFIG_HOME");
  ASSERT_TRUE(dir) << dir.error().text;
  EXPECT_EQ(*dir, base + "/OvelinDNS");
  for (auto p : {std::string(tmpl) + "/a", base, *dir}) {
    auto perms = std::filesystem::status(p).permissions();
    EXPECT_EQ(perms, std::filesystem::perms::owner_all) << p;
  }
  std::filesystem::remove_all(tmpl);
}

TEST(Bytes, BigEndianRoundTrips) {
  struct Case {
    uint32_t v;
    std::vector<uint8_t> be16, be32;
  } cases[] = {
      {0, {0, 0}, {0, 0, 0, 0}},
      {0x0102, {1, 2}, {0, 0, 1, 2}},
      {0xffff, {0xff, 0xff}, {0, 0, 0xff, 0xff}},
      {0x80000001, {0, 1}, {0x80, 0, 0, 1}},  // high bit set: no sign extension
      {0xfedcba98, {0xba, 0x98}, {0xfe, 0xdc, 0xba, 0x98}},
  };
  for (auto& c : cases) {
    uint8_t b[4] = {};
    put32(b, c.v);
    EXPECT_EQ(std::vector<uint8_t>(b, b + 4), c.be32) << c.v;
    EXPECT_EQ(get32(b), c.v);
    put16(b, c.v);
    EXPECT_EQ(std::vector<uint8_t>(b, b + 2), c.be16) << c.v;
    EXPECT_EQ(get16(b), uint16_t(c.v));
    std::vector<uint8_t> out = {7};
    put16(out, c.v);
    EXPECT_EQ(out, (std::vector<uint8_t>{7, c.be16[0], c.be16[1]})) << c.v;
  }
}

TEST(Bytes, AsciiLowerLeavesEverythingElse) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"Example.COM.", "example.com."},
      {"@[`{AZaz09", "@[`{azaz09"},                // the neighbours of 'A'..'Z' and 'a'..'z' stay
      {"\xc3\x89T\xc3\xa9", "\xc3\x89t\xc3\xa9"},  // UTF-8 octets stay, only ASCII changes
      {std::string("A\0B", 3), std::string("a\0b", 3)},
  };
  for (auto& c : cases) EXPECT_EQ(asciiLower(c.in), c.out) << c.in;
  for (int c = 0; c < 256; ++c) {
    char in = char(c), want = c >= 'A' && c <= 'Z' ? char(c + 32) : in;
    EXPECT_EQ(asciiLower(in), want) << c;
  }
}

TEST(JsonString, EscapesWhatJsonNeeds) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"l1\nl2\r\t", "\"l1\\nl2\\r\\t\""},
      {std::string("\0\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
      {"\x7f/caf\xc3\xa9", "\"\x7f/caf\xc3\xa9\""},  // DEL, '/' and UTF-8 need no escape
  };
  for (auto& c : cases) EXPECT_EQ(jsonString(c.in), c.out) << c.in;
}

TEST(CommandLine, QuoteArgReadsBackAsTheSameArgument) {
  // What CommandLineToArgvW gives back for each is the input.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", R"("")"},
      {"plain", "plain"},
      {R"(C:\dir\)", R"(C:\dir\)"},                         // no blank: left as it is
      {R"(C:\Program Files\)", R"("C:\Program Files\\")"},  // trailing backslash doubled before the close
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a\"b)", R"("a\\\"b")"},    // backslash before a quote: doubled, quote escaped
      {R"(a\\b c)", R"("a\\b c")"},  // backslashes elsewhere stay single
      {"tab\there", "\"tab\there\""},
      {"1.1.1.1\xE2\x80\x99 x", "\"1.1.1.1\xE2\x80\x99 x\""},  // UTF-8 passes untouched
  };
  for (const auto& c : cases) EXPECT_EQ(quoteArg(c.in), c.out) << c.in;
  // A whole line: each argument quoted on its own, an empty one kept as "".
  std::vector<std::string> argv{R"(C:\Program Files\x.exe)", "", "/s", R"(a "b" c\)"};
  EXPECT_EQ(commandLine(argv), R"("C:\Program Files\x.exe" "" /s "a \"b\" c\\")");
  EXPECT_EQ(commandLine({}), "");
  EXPECT_EQ(system32("cmd.exe"), R"(C:\Windows\System32\cmd.exe)");
}

// Writers exclude everyone; readers of a shared mutex run side by side.
TEST(Guarded, ExclusiveWritersSharedReaders) {
  Guarded<int, std::shared_mutex> shared(1);
  const auto& view = shared;  // read through a const view: a non-const one locks for writing
  std::promise<void> inside;
  std::promise<void> leave;
  auto reader = std::async(std::launch::async, [&] {
    return view.with([&](const int& v) {
      inside.set_value();
      leave.get_future().wait();
      return v;
    });
  });
  inside.get_future().wait();
  // A second reader gets in while the first still holds its lock.
  auto second = std::async(std::launch::async, [&] { return view.with([](const int& v) { return v + 1; }); });
  EXPECT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // A writer waits until the reader is out.
  auto writer = std::async(std::launch::async, [&] { shared.with([](int& v) { v = 7; }); });
  EXPECT_EQ(writer.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  leave.set_value();
  EXPECT_EQ(reader.get(), 1);
  EXPECT_EQ(second.get(), 2);
  writer.get();
  EXPECT_EQ(view.with([](const int& v) { return v; }), 7);

  Guarded<std::string> plain("a");
  plain.with([](std::string& v) { v += "b"; });
  EXPECT_EQ(std::as_const(plain).with([](const std::string& v) { return v; }), "ab");
}
