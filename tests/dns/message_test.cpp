#include <gtest/gtest.h>

#include "dns/message.h"

using namespace ovelin;
using namespace ovelin::dns;

namespace {

Name N(std::string_view text) {
  auto n = Name::from(text);
  EXPECT_TRUE(n) << text;
  return n ? *n : Name{};
}

Bytes B(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(uint8_t(x));
  return b;
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A header with the given counts.
Bytes header(int qd, int an = 0, int ns = 0, int ar = 0) {
  return B({0x12, 0x34, 0x81, 0x80, 0, qd, 0, an, 0, ns, 0, ar});
}

Record rr(const Name& name, uint16_t type, uint32_t ttl, Bytes data) {
  return Record{name, type, class_IN, ttl, std::move(data)};
}

// A typical reply: www.example.com CNAME cdn.example.net, two A records of the target, an SOA in
// authority, an MX and an SRV in additional, and an OPT record with a cookie.
Message sampleReply() {
  Message m = replyTo(query(N("www.example.com."), type::A), rcode::NOERROR);
  m.header.ra = true;
  m.answer.push_back(rr(N("www.example.com."), type::CNAME, 300, N("cdn.example.net.").wire));
  m.answer.push_back(aRecord(N("cdn.example.net."), 60, "192.0.2.1"));
  m.answer.push_back(aRecord(N("cdn.example.net."), 60, "192.0.2.2"));
  m.authority.push_back(rr(N("example.net."), type::SOA, 900,
                           N("ns1.example.net.").wire + N("hostmaster.example.net.").wire + Bytes(20, 7)));
  m.additional.push_back(rr(N("example.net."), type::MX, 900, B({0, 10}) + N("mail.example.net.").wire));
  m.additional.push_back(
      rr(N("_sip._tcp.example.net."), type::SRV, 900, B({0, 1, 0, 2, 0x13, 0xc4}) + N("sip.example.net.").wire));
  Record& o = addOpt(m, 1232, true);
  addOption(o, Option{option::cookie, Bytes(8, 0xab)});
  return m;
}

}  // namespace

TEST(DnsName, PresentationRoundTrip) {
  struct Case {
    const char* in;
    Bytes wire;
    const char* text;
  } cases[] = {
      {".", B({0}), "."},
      {"example.com", B({7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0}), "example.com."},
      {"Example.COM.", B({7, 'E', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'C', 'O', 'M', 0}), "Example.COM."},
      {"a\\.b.c.", B({3, 'a', '.', 'b', 1, 'c', 0}), "a\\.b.c."},
      {"back\\\\slash.", B({10, 'b', 'a', 'c', 'k', '\\', 's', 'l', 'a', 's', 'h', 0}), "back\\\\slash."},
      {"\\000\\032x\\255.", B({4, 0, ' ', 'x', 255, 0}), "\\000\\032x\\255."},
      {"\\065\\x", B({2, 'A', 'x', 0}), "Ax."},
  };
  for (auto& c : cases) {
    auto n = Name::from(c.in);
    ASSERT_TRUE(n) << c.in << ": " << n.error().text;
    EXPECT_EQ(n->wire, c.wire) << c.in;
    EXPECT_EQ(n->text(), c.text) << c.in;
    EXPECT_EQ(Name::from(n->text()).value(), *n) << c.in;
  }
  // The longest name: 255 octets in wire form.
  std::string l63(63, 'a'), l61(61, 'b');
  auto longest = Name::from(l63 + "." + l63 + "." + l63 + "." + l61);
  ASSERT_TRUE(longest);
  EXPECT_EQ(longest->wire.size(), 255u);
}

TEST(DnsName, RejectsBadPresentation) {
  std::string l63(63, 'a');
  const std::string cases[] = {
      "",    "a..b",  ".a",     "..",    std::string(64, 'x') + ".com", l63 + "." + l63 + "." + l63 + "." + l63,
      "a\\", "a\\25", "a\\256", "a\\2x5"};
  for (auto& c : cases) EXPECT_FALSE(Name::from(c)) << c;
}

TEST(DnsName, CaseInsensitiveComparison) {
  EXPECT_TRUE(N("WWW.Example.com").same(N("www.example.COM.")));
  EXPECT_FALSE(N("www.example.com").same(N("www.example.org")));
  EXPECT_FALSE(N("ab.c").same(N("a.bc")));
  EXPECT_FALSE(N("www.example.com") == N("WWW.example.com"));  // == is exact
  EXPECT_EQ(N("WWW.Ex\\.ample.COM").lowerText(), "www.ex\\.ample.com.");
}

TEST(DnsPack, ClientSubnetQueryIs48Octets) {
  Message q = query(N("example.com."), type::A);
  Record& o = addOpt(q, 1232);
  addOption(o, Option{option::client_subnet, B({0, 1, 0, 0})});
  auto wire = pack(q);
  ASSERT_TRUE(wire);
  EXPECT_EQ(wire->size(), 48u);  // header 12, question 17, OPT 11, option 8
  // OPT: root owner, type 41, class 1232, TTL 0, RDLENGTH 8, option 8 with 4 octets.
  Bytes tail(wire->end() - 19, wire->end());
  EXPECT_EQ(tail, B({0, 0, 41, 0x04, 0xd0, 0, 0, 0, 0, 0, 8, 0, 8, 0, 4, 0, 1, 0, 0}));
  EXPECT_EQ(parse(*wire).value(), q);
}

TEST(DnsPack, RoundTripsBothWays) {
  Message empty;
  Message q = query(N("Mixed.Case.example."), type::HTTPS, false);
  q.header.cd = q.header.ad = q.header.z = true;
  q.header.opcode = 2;
  Message reply = sampleReply();
  Message odd = reply;  // unknown types, classes and a NAPTR keep their data verbatim
  odd.header.rcode = rcode::NXDOMAIN;
  odd.header.aa = odd.header.tc = true;
  odd.answer.push_back(rr(N("x.example."), 65534, 1, B({1, 2, 3})));
  odd.answer.push_back(Record{N("ch."), type::TXT, 3, 0xFFFFFFFF, B({3, 'a', 'b', 'c'})});
  odd.answer.push_back(rr(N("n.example."), 35, 5, B({0, 1, 0, 2, 1, 'u', 0, 3, 'x', '.', 'y'}) + N("r.example.").wire));
  odd.answer.push_back(rr(N("empty.example."), type::CNAME, 5, {}));  // empty RDATA is allowed
  for (const Message* m : {&empty, &q, &reply, &odd}) {
    for (bool compress : {false, true}) {
      auto wire = pack(*m, compress);
      ASSERT_TRUE(wire) << wire.error().text;
      if (!compress) {
        EXPECT_EQ(wire->size(), wireSize(*m));
      }
      auto back = parse(*wire);
      ASSERT_TRUE(back) << back.error().text;
      EXPECT_EQ(*back, *m) << "compress=" << compress;
    }
  }
}

TEST(DnsPack, UncompressedSizeIsExactAndCompressionUsesRdataNames) {
  Message m = replyTo(query(N("www.example.com."), type::A), rcode::NOERROR);
  m.answer.push_back(rr(N("www.example.com."), type::CNAME, 300, N("cdn.example.net.").wire));
  m.answer.push_back(aRecord(N("cdn.example.net."), 60, "192.0.2.1"));
  m.answer.push_back(aRecord(N("cdn.example.net."), 60, "192.0.2.2"));
  // header 12 + question 21 + CNAME (17 + 10 + 17) + 2 x A (17 + 10 + 4)
  EXPECT_EQ(pack(m, false)->size(), 12u + 21 + 44 + 62);
  // Compressed: the CNAME owner points at the question, the A owners at the CNAME's target.
  EXPECT_EQ(pack(m, true)->size(), 12u + 21 + (2 + 10 + 17) + 2 * (2 + 10 + 4));
}

TEST(DnsParse, ExpandsCompressedNamesInRdata) {
  // Question www.example.com at 12; CNAME owner -> 12, target "cdn" + pointer to example.com
  // (offset 16); MX with preference 5 and exchange "mx" + pointer to 12.
  Bytes wire = header(1, 2) +
               B({3, 'w', 'w', 'w', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0, 0, 1, 0, 1}) +
               B({0xc0, 12, 0, 5, 0, 1, 0, 0, 0, 60, 0, 6, 3, 'c', 'd', 'n', 0xc0, 16}) +
               B({0xc0, 12, 0, 15, 0, 1, 0, 0, 0, 60, 0, 7, 0, 5, 2, 'm', 'x', 0xc0, 12});
  auto m = parse(wire);
  ASSERT_TRUE(m) << m.error().text;
  ASSERT_EQ(m->answer.size(), 2u);
  EXPECT_EQ(m->answer[0].name, N("www.example.com"));
  EXPECT_EQ(m->answer[0].data, N("cdn.example.com").wire);
  EXPECT_EQ(m->answer[1].data, B({0, 5}) + N("mx.www.example.com").wire);
  EXPECT_TRUE(m->header.qr && m->header.rd && m->header.ra);
  // Uncompressed packing gives the exact expanded sizes.
  EXPECT_EQ(pack(*m)->size(), 12u + 21 + (17 + 10 + 17) + (17 + 10 + 2 + 20));
  // Trailing octets after the last record are ignored.
  EXPECT_EQ(parse(wire + B({1, 2, 3})).value(), *m);
}

TEST(DnsParse, RejectsMalformedMessages) {
  Bytes q = B({1, 'a', 0, 0, 1, 0, 1});  // question "a." A IN at offset 12
  Bytes aRr = B({0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 1, 2, 3, 4});
  std::string l63(63, 'x');
  Bytes long_name;  // five 63-octet labels: 321 octets
  for (int i = 0; i < 5; ++i) long_name = long_name + B({63}) + Bytes(63, 'x');
  struct Case {
    const char* what;
    Bytes wire;
  } cases[] = {
      {"short header", B({0, 1, 0, 0, 0, 1})},
      {"question count beyond data", header(2) + q},
      {"answer count beyond data", header(1, 2) + q + aRr},
      {"question cut short", header(1) + B({1, 'a', 0, 0, 1})},
      {"pointer to itself", header(1) + B({0xc0, 12, 0, 1, 0, 1})},
      {"pointer loop through a label", header(1) + B({1, 'a', 0xc0, 12, 0, 1, 0, 1})},
      {"forward pointer", header(1) + B({0xc0, 14, 1, 'a', 0, 0, 1, 0, 1})},
      {"pointer past the end", header(1) + B({0xc0})},
      {"label over 63", header(1) + B({64}) + Bytes(64, 'x') + B({0, 0, 1, 0, 1})},
      {"name over 255", header(1) + long_name + B({0, 0, 1, 0, 1})},
      {"name over 255 through pointers", header(1, 1) + B({63}) + Bytes(63, 'x') + B({63}) + Bytes(63, 'x') + B({63}) +
                                             Bytes(63, 'x') + B({0, 0, 1, 0, 1}) + B({63}) + Bytes(63, 'y') +
                                             B({0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 1, 0, 0})},
      {"label runs past the end", header(1) + B({5, 'a', 'b'})},
      {"record header cut short", header(1, 1) + q + B({0xc0, 12, 0, 1, 0, 1, 0, 0})},
      {"rdata length beyond message", header(1, 1) + q + B({0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 5, 1, 2, 3, 4})},
      {"rdata name runs past rdata", header(1, 1) + q + B({0xc0, 12, 0, 5, 0, 1, 0, 0, 0, 60, 0, 2, 1, 'b', 0})},
      {"rdata longer than its name", header(1, 1) + q + B({0xc0, 12, 0, 5, 0, 1, 0, 0, 0, 60, 0, 4, 0xc0, 12, 0, 0})},
      {"MX rdata too short", header(1, 1) + q + B({0xc0, 12, 0, 15, 0, 1, 0, 0, 0, 60, 0, 1, 0})},
      {"SOA without its numbers", header(1, 1) + q + B({0xc0, 12, 0, 6, 0, 1, 0, 0, 0, 60, 0, 2, 0, 0})},
  };
  for (auto& c : cases) {
    auto m = parse(c.wire);
    EXPECT_FALSE(m) << c.what;
  }
  // The error texts say what is wrong.
  EXPECT_EQ(parse(header(1) + B({0xc0, 14, 1, 'a', 0, 0, 1, 0, 1})).error().text,
            "dns: compression pointer does not point backwards");
  EXPECT_EQ(parse(B({0})).error().text, "dns: message shorter than its header");
}

TEST(DnsPack, ErrorsForOversizedNamesAndMessages) {
  Message m = query(N("example."), type::A);
  m.question[0].name.wire = B({63}) + Bytes(63, 'a') + B({63}) + Bytes(63, 'a') + B({63}) + Bytes(63, 'a') + B({63}) +
                            Bytes(63, 'a') + B({0});
  EXPECT_EQ(pack(m).error().text, "dns: name longer than 255 octets");
  m.question[0].name.wire = B({3, 'a', 0});  // length octet beyond the data
  EXPECT_FALSE(pack(m));
  m.question[0].name.wire = {};
  EXPECT_FALSE(pack(m, true));

  Message big = query(N("example."), type::TXT);
  for (int i = 0; i < 300; ++i) big.answer.push_back(rr(N("example."), type::TXT, 1, Bytes(255, 'x')));
  auto r = pack(big, true);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("longer than 65535"), std::string::npos);
  Message huge = query(N("example."), type::TXT);
  huge.answer.push_back(rr(N("example."), type::TXT, 1, Bytes(70000, 'x')));
  EXPECT_FALSE(pack(huge));
}

TEST(DnsEdns, OptionsKeepOrderThroughAddAndRemove) {
  Message q = query(N("example.com."), type::A);
  EXPECT_EQ(opt(q), nullptr);
  Record& o = addOpt(q, 4096);
  EXPECT_EQ(udpSize(o), 4096);
  EXPECT_EQ(o.name, Name{});
  addOption(o, Option{option::client_subnet, B({0, 1, 0, 0})});
  addOption(o, Option{option::cookie, B({1, 2, 3, 4, 5, 6, 7, 8})});
  addOption(o, Option{option::padding, Bytes(5, 0)});
  addOption(o, Option{65001, {}});
  addOption(o, Option{option::client_subnet, B({0, 2, 0, 0})});
  removeOptions(o, {option::client_subnet, option::padding});
  auto opts = options(o);
  ASSERT_TRUE(opts);
  EXPECT_EQ(*opts, (std::vector<Option>{{option::cookie, B({1, 2, 3, 4, 5, 6, 7, 8})}, {65001, {}}}));
  removeOptions(o, {option::padding});  // nothing to remove
  EXPECT_EQ(options(o).value(), *opts);
  set_options(o, {{option::padding, B({0, 0})}, {option::cookie, B({9})}});
  EXPECT_EQ(o.data, B({0, 12, 0, 2, 0, 0, 0, 10, 0, 1, 9}));
  EXPECT_EQ(opt(std::as_const(q)), &q.additional[0]);

  // Malformed option data: options() fails; remove keeps the tail it cannot read.
  o.data = B({0, 8, 0, 1, 7, 0, 12, 0, 9, 1});
  EXPECT_FALSE(options(o));
  removeOptions(o, {option::client_subnet});
  EXPECT_EQ(o.data, B({0, 12, 0, 9, 1}));
}

// Extended DNS Errors: every INFO-CODE of the first OPT record, in order; options too short for a
// code are skipped, and reading stops at malformed option data.
TEST(DnsEdns, ExtendedErrorsAndOptCount) {
  Message r = replyTo(query(N("example.com."), type::A), rcode::SERVFAIL);
  EXPECT_TRUE(extendedErrors(r).empty());
  EXPECT_EQ(optCount(r), 0u);
  Record& o = addOpt(r, 1232, true);
  addOption(o, Option{option::cookie, B({1, 2, 3, 4, 5, 6, 7, 8})});
  addOption(o, Option{option::extended_error, B({0, 6, 'b', 'o', 'g', 'u', 's'})});  // DNSSEC Bogus, with text
  addOption(o, Option{option::extended_error, B({0})});                              // too short: no code
  addOption(o, Option{option::extended_error, B({0, 9})});                           // DNSKEY Missing
  EXPECT_EQ(extendedErrors(r), (std::vector<uint16_t>{6, 9}));
  EXPECT_EQ(optCount(r), 1u);
  auto back = parse(pack(r).value()).value();
  EXPECT_EQ(extendedErrors(back), (std::vector<uint16_t>{6, 9}));
  o.data.insert(o.data.begin(), {0, 15, 0, 2, 0, 18});  // a first one, then a malformed tail
  o.data.insert(o.data.end(), {0, 15, 0, 9, 0});
  EXPECT_EQ(extendedErrors(r), (std::vector<uint16_t>{18, 6, 9}));
  o.data = B({0, 15, 0, 9, 0, 7});  // longer than the data
  EXPECT_TRUE(extendedErrors(r).empty());
  // Only the first OPT record is read; every one is counted.
  r.additional.push_back(r.additional[0]);
  r.additional.back().data = B({0, 15, 0, 2, 0, 7});
  EXPECT_TRUE(extendedErrors(r).empty());
  EXPECT_EQ(optCount(r), 2u);
}

TEST(DnsEdns, DoBitLeavesOtherFlagsAlone) {
  Message q = query(N("example.com."), type::A);
  Record& o = addOpt(q, 1232, true);
  EXPECT_TRUE(doBit(o));
  EXPECT_EQ(o.ttl, 0x8000u);
  o.ttl |= 0x01000001;  // extended rcode 1, another flag bit
  setDoBit(o, false);
  EXPECT_FALSE(doBit(o));
  EXPECT_EQ(o.ttl, 0x01000001u);
  setDoBit(o, true);
  EXPECT_EQ(o.ttl, 0x01008001u);
  auto back = parse(pack(q).value()).value();
  EXPECT_TRUE(doBit(*opt(back)));
  EXPECT_EQ(opt(back)->ttl, 0x01008001u);
}

TEST(DnsTruncate, DropsFromTheEndAndKeepsOpt) {
  Message m = sampleReply();
  auto whole = pack(m, true).value();
  size_t opt_size = 11 + 12;  // root owner + fixed fields + one 8-octet cookie option

  // Fits whole: same octets as a compressed pack, TC clear.
  auto fits = truncate(m, whole.size());
  ASSERT_TRUE(fits);
  EXPECT_EQ(*fits, whole);
  EXPECT_FALSE(parse(*fits)->header.tc);

  // One octet short: the SRV (last non-OPT additional record) goes; the OPT stays.
  auto r = parse(truncate(m, whole.size() - 1).value()).value();
  EXPECT_TRUE(r.header.tc);
  EXPECT_EQ(r.answer, m.answer);
  EXPECT_EQ(r.authority, m.authority);
  ASSERT_EQ(r.additional.size(), 2u);
  EXPECT_EQ(r.additional[0].type, type::MX);
  EXPECT_EQ(r.additional[1], m.additional[2]);

  // Room for the header, question, CNAME and OPT only.
  Message head = m;
  head.answer.resize(1);
  head.authority.clear();
  head.additional = {m.additional[2]};
  auto headWire = pack(head, true).value();
  for (size_t limit : {headWire.size(), headWire.size() + 15}) {  // an A record needs 16
    auto t = truncate(m, limit).value();
    EXPECT_LE(t.size(), limit);
    auto h = parse(t).value();
    EXPECT_TRUE(h.header.tc);
    EXPECT_EQ(h.answer.size(), 1u);
    EXPECT_TRUE(h.authority.empty());
    ASSERT_EQ(h.additional.size(), 1u);
    EXPECT_EQ(h.additional[0], m.additional[2]);
  }

  // No room for the OPT record: it is dropped too.
  size_t questionOnly = 12 + 21;
  auto t = parse(truncate(m, questionOnly + opt_size - 1).value()).value();
  EXPECT_TRUE(t.header.tc);
  EXPECT_TRUE(t.answer.empty() && t.additional.empty());
  EXPECT_EQ(t.question, m.question);

  // Not even the question fits.
  EXPECT_FALSE(truncate(m, questionOnly - 1));
}

TEST(DnsTruncate, LargeAnswerToPlainUdpClient) {
  Message m = replyTo(query(N("many.example."), type::TXT), rcode::NOERROR);
  for (int i = 0; i < 10; ++i)
    m.answer.push_back(rr(N("many.example."), type::TXT, 60, B({130}) + Bytes(130, 'a' + i)));
  ASSERT_GT(pack(m, true)->size(), 1400u);
  auto cut = truncate(m, 512).value();
  EXPECT_LE(cut.size(), 512u);
  auto r = parse(cut).value();
  EXPECT_TRUE(r.header.tc);
  EXPECT_EQ(r.answer.size(), 3u);
  EXPECT_EQ(r.answer[2], m.answer[2]);
  auto full = truncate(m, 4096).value();
  EXPECT_FALSE(parse(full)->header.tc);
  EXPECT_EQ(full, pack(m, true).value());
}

TEST(DnsMessage, CopiesAreDeepAndKeepTtls) {
  Message m = sampleReply();
  Message c = m;
  EXPECT_EQ(c, m);
  for (auto* s : {&c.answer, &c.authority, &c.additional})
    for (auto& r : *s) r.ttl = 1;
  c.answer[0].data[1] = 'X';
  c.question[0].name.wire[1] = 'X';
  EXPECT_EQ(m.answer[0].ttl, 300u);
  EXPECT_EQ(m.authority[0].ttl, 900u);
  EXPECT_EQ(opt(m)->ttl, 0x8000u);
  EXPECT_EQ(m.answer[0].data, N("cdn.example.net").wire);
  EXPECT_EQ(m.question[0].name, N("www.example.com"));
}

TEST(DnsMessage, QueryAndReplySkeletons) {
  Message q = query(N("example.com."), type::AAAA);
  EXPECT_TRUE(q.header.rd);
  EXPECT_FALSE(q.header.qr);
  ASSERT_EQ(q.question.size(), 1u);
  EXPECT_EQ(q.question[0].cls, class_IN);
  bool idsDiffer = false;  // random ids: 8 equal draws in a row would be a 2^-112 event
  for (int i = 0; i < 8 && !idsDiffer; ++i) idsDiffer = query(N("a."), type::A).header.id != q.header.id;
  EXPECT_TRUE(idsDiffer);
  q.header.cd = true;
  q.header.opcode = 1;
  addOpt(q, 1232);
  Message r = replyTo(q, rcode::SERVFAIL);
  EXPECT_EQ(r.header.id, q.header.id);
  EXPECT_TRUE(r.header.qr && r.header.rd && r.header.cd);
  EXPECT_FALSE(r.header.ad || r.header.aa || r.header.tc);
  EXPECT_EQ(r.header.opcode, 1);
  EXPECT_EQ(r.header.rcode, rcode::SERVFAIL);
  EXPECT_EQ(r.question, q.question);
  EXPECT_TRUE(r.answer.empty() && r.additional.empty());
}

TEST(DnsRecords, AddressesAndTypeTexts) {
  EXPECT_EQ(address(aRecord(N("a."), 1, "192.0.2.1")), "192.0.2.1");
  EXPECT_EQ(address(aaaaRecord(N("a."), 1, "2001:DB8:0:0:0::1")), "2001:db8::1");
  EXPECT_EQ(aaaaRecord(N("a."), 1, "::ffff:1.2.3.4").data.size(), 16u);
  EXPECT_TRUE(aRecord(N("a."), 1, "192.0.2").data.empty());
  EXPECT_TRUE(aaaaRecord(N("a."), 1, "192.0.2.1").data.empty());
  EXPECT_EQ(address(rr(N("a."), type::A, 1, B({1, 2, 3}))), std::nullopt);
  EXPECT_EQ(address(rr(N("a."), type::TXT, 1, B({1, 2, 3, 4}))), std::nullopt);
  EXPECT_EQ(aRecord(N("a."), 7, "10.0.0.1").ttl, 7u);
  EXPECT_EQ(typeText(type::A), "A");
  EXPECT_EQ(typeText(type::AAAA), "AAAA");
  EXPECT_EQ(typeText(type::HTTPS), "HTTPS");
  EXPECT_EQ(typeText(65534), "TYPE65534");
}

TEST(DnsTcpFrame, LengthInFrontInNetworkOrder) {
  for (size_t n : {size_t(0), size_t(1), size_t(255), size_t(256), size_t(65535)}) {
    Bytes wire(n, 0x5a);
    Bytes framed = tcpFrame(wire);
    ASSERT_EQ(framed.size(), n + 2) << n;
    EXPECT_EQ(framed[0], uint8_t(n >> 8)) << n;
    EXPECT_EQ(framed[1], uint8_t(n)) << n;
    EXPECT_TRUE(std::equal(wire.begin(), wire.end(), framed.begin() + 2)) << n;
  }
}

// Every record's TTL field but OPT's, through compressed names and in every section; nothing for a
// message cut short anywhere.
TEST(DnsWire, TtlOffsetsFindEveryTtlButOpt) {
  auto q = query(N("www.example.com."), type::A);
  auto m = replyTo(q, rcode::NOERROR);
  m.answer.push_back(aRecord(N("www.example.com."), 101, "192.0.2.1"));
  Record cname{N("alias.example.com."), type::CNAME, class_IN, 102, N("www.example.com.").wire};
  m.answer.push_back(cname);
  Record ns{N("example.com."), type::NS, class_IN, 103, N("ns.example.com.").wire};
  m.authority.push_back(ns);
  addOpt(m, 1232, true);
  m.additional.push_back(aRecord(N("ns.example.com."), 104, "192.0.2.2"));
  for (bool compress : {false, true}) {
    auto w = pack(m, compress);
    ASSERT_TRUE(w);
    auto offsets = ttlOffsets(*w);
    std::vector<uint32_t> ttls;
    for (uint16_t off : offsets) {
      ASSERT_LE(size_t(off) + 4, w->size());
      ttls.push_back(uint32_t((*w)[off]) << 24 | (*w)[off + 1] << 16 | (*w)[off + 2] << 8 | (*w)[off + 3]);
    }
    EXPECT_EQ(ttls, (std::vector<uint32_t>{101, 102, 103, 104})) << compress;
    for (size_t cut = 0; cut < w->size(); ++cut) {
      auto shorter = std::span<const uint8_t>(*w).first(cut);
      // A cut inside the last record's data leaves every TTL field whole; any other cut finds none.
      auto got = ttlOffsets(shorter);
      EXPECT_TRUE(got.empty() || got == offsets) << cut;
      for (uint16_t off : got) EXPECT_LE(size_t(off) + 4, cut) << cut;
    }
  }
  EXPECT_TRUE(ttlOffsets(*pack(q)).empty());
}
