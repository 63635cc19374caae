#pragma once
// DNS messages (RFC 1035, EDNS0 of RFC 6891): parse, build, copy, pack with or without name
// compression, and truncate to a size. Messages are plain values: copying one is a deep copy.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace ovelin::dns {

using Bytes = std::vector<uint8_t>;

namespace type {
inline constexpr uint16_t A = 1, NS = 2, CNAME = 5, SOA = 6, PTR = 12, MX = 15, TXT = 16, AAAA = 28, SRV = 33, OPT = 41,
                          DS = 43, RRSIG = 46, HTTPS = 65, IXFR = 251, AXFR = 252, ANY = 255;
}
namespace opcode {
inline constexpr uint8_t QUERY = 0, IQUERY = 1, STATUS = 2, NOTIFY = 4, UPDATE = 5, DSO = 6;
}
// Windows' winerror.h defines NOERROR as a macro (0), which would replace the name below. It is
// included here first, so that its include guard keeps a later windows.h from defining it again.
#ifdef _WIN32
#include <winerror.h>
#endif
#ifdef NOERROR
#undef NOERROR
#endif
namespace rcode {
inline constexpr uint8_t NOERROR = 0, FORMERR = 1, SERVFAIL = 2, NXDOMAIN = 3, NOTIMP = 4, REFUSED = 5;
}
inline constexpr uint16_t class_IN = 1;
namespace option {
inline constexpr uint16_t client_subnet = 8, cookie = 10, padding = 12, extended_error = 15;
}

// A domain name in uncompressed wire form ("\x07example\x03com\x00"); the root is "\x00".
struct Name {
  Bytes wire{0};

  // Presentation form, fully qualified ("example.com."), with \. and \DDD escapes.
  std::string text() const;
  // Parses presentation form; a missing final dot is added. Errors for empty labels, labels over
  // 63 octets or names over 255 octets.
  static Result<Name> from(std::string_view text);
  // Case-insensitive equality (ASCII letters only, as DNS compares names).
  bool same(const Name& other) const;
  // Lower-cased copy of the presentation form.
  std::string lowerText() const;
  bool operator==(const Name&) const = default;
};

struct Header {
  uint16_t id = 0;
  bool qr = false;  // response
  uint8_t opcode = 0;
  bool aa = false, tc = false, rd = false, ra = false, z = false, ad = false, cd = false;
  uint8_t rcode = 0;  // the header's 4 bits; the extended bits live in the OPT record
  bool operator==(const Header&) const = default;
};

struct Question {
  Name name;
  uint16_t type = 0;
  uint16_t cls = class_IN;
  bool operator==(const Question&) const = default;
};

// A resource record. `data` is the RDATA in uncompressed wire form: names inside the RDATA of the
// types that allow compression are expanded when parsed.
struct Record {
  Name name;
  uint16_t type = 0;
  uint16_t cls = class_IN;  // for OPT: the requestor's UDP payload size
  uint32_t ttl = 0;         // for OPT: extended rcode, version and flags
  Bytes data;
  bool operator==(const Record&) const = default;
};

struct Option {
  uint16_t code = 0;
  Bytes data;
  bool operator==(const Option&) const = default;
};

struct Message {
  Header header;
  std::vector<Question> question;
  std::vector<Record> answer, authority, additional;
  bool operator==(const Message&) const = default;
};

// Decodes a message. Every malformed input (short buffers, bad pointers, pointer loops, names over
// 255 octets, counts beyond the data) is an error value; nothing reads outside `wire`. Trailing
// octets after the last record are ignored.
Result<Message> parse(std::span<const uint8_t> wire);
// Encodes a message; `compress` uses name compression for owner names and question names.
Result<Bytes> pack(const Message& m, bool compress = false);
// The length of `m` packed without compression (when it packs), without packing it.
size_t wireSize(const Message& m);
// A message behind the two-octet length of DNS over TCP, TLS and QUIC; the caller has checked that
// it is at most 65535 octets.
Bytes tcpFrame(std::span<const uint8_t> wire);
// Offsets of the TTL fields of every record but OPT in a packed message of at most 65535 octets,
// in order, each field wholly inside `wire`; empty when a name or record runs past the end.
std::vector<uint16_t> ttlOffsets(std::span<const uint8_t> wire);
// Packs a reply, compressed, into at most `limit` octets: records that do not fit are dropped from
// the end (additional, then authority, then answer; room for the OPT record is kept first), and TC
// is set when any record was dropped.
Result<Bytes> truncate(const Message& m, size_t limit);

// Queries and replies.
// A standard query (class IN) with a fresh random id.
Message query(const Name& name, uint16_t type, bool rd = true);
// A reply skeleton for `q`: same id, opcode, rd, cd and question; qr set; the given rcode.
Message replyTo(const Message& q, uint8_t rcode);

// EDNS0.
// The first OPT record of the additional section, or null.
Record* opt(Message& m);
const Record* opt(const Message& m);
// Adds an OPT record (replacing none) with the given UDP size and DO bit.
Record& addOpt(Message& m, uint16_t udpSize, bool doBit = false);
uint16_t udpSize(const Record& opt);  // the requestor's UDP payload size (the class field)
bool doBit(const Record& opt);
void setDoBit(Record& opt, bool on);
// The options of an OPT record in order; malformed option data yields an error.
Result<std::vector<Option>> options(const Record& opt);
void set_options(Record& opt, const std::vector<Option>& opts);
void addOption(Record& opt, const Option& o);
// Removes every option with one of the codes; the rest keep their order.
void removeOptions(Record& opt, std::initializer_list<uint16_t> codes);
// The OPT records of the additional section (a well-formed message has at most one).
size_t optCount(const Message& m);
// The INFO-CODEs of the Extended DNS Errors (RFC 8914) the first OPT record carries, in order; an
// option too short for its code, and anything after malformed option data, is left out.
std::vector<uint16_t> extendedErrors(const Message& m);

// Record data helpers.
// The address of an A or AAAA record in text form ("192.0.2.1", "2001:db8::1"), or nothing.
std::optional<std::string> address(const Record& r);
// The text must parse; one that does not gives a record with empty data (never valid A/AAAA data).
Record aRecord(const Name& name, uint32_t ttl, std::string_view ipv4);
Record aaaaRecord(const Name& name, uint32_t ttl, std::string_view ipv6);

// Text of a type for messages and keys ("A", "AAAA", or "TYPE65534").
std::string typeText(uint16_t t);

}  // namespace ovelin::dns
