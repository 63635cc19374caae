/*
 * Converts the binary data of address records to and from text with the platform's inet_pton and
 * inet_ntop, and turns type numbers into their mnemonics. Both record builders go through one
 * helper, and the reverse direction checks type and length before formatting. No mutable state is
 * shared, so calls may come in any order.
 */
#include <cstring>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include "dns/message.h"

namespace ovelin::dns {

namespace {

// `size` must match `family` (4 for AF_INET, 16 for AF_INET6), as it alone decides how many octets
// of the buffer become record data.
Record addressRecord(const Name& name, uint32_t ttl, uint16_t t, int family, size_t size, std::string_view text) {
  Record r{name, t, class_IN, ttl, {}};
  std::string s(text);  // inet_pton needs a terminated string
  uint8_t buf[16];
  if (inet_pton(family, s.c_str(), buf) == 1) r.data.assign(buf, buf + size);
  return r;
}

}  // namespace

std::optional<std::string> address(const Record& r) {
  char buf[64];
  // inet_ntop takes no input length, so the size test keeps it from reading past short data.
  if (r.type == type::A && r.data.size() == 4) {
    if (inet_ntop(AF_INET, r.data.data(), buf, sizeof buf)) return std::string(buf);
  } else if (r.type == type::AAAA && r.data.size() == 16) {
    if (inet_ntop(AF_INET6, r.data.data(), buf, sizeof buf)) return std::string(buf);
  }
  return std::nullopt;
}

Record aRecord(const Name& name, uint32_t ttl, std::string_view ipv4) {
  return addressRecord(name, ttl, type::A, AF_INET, 4, ipv4);
}

Record aaaaRecord(const Name& name, uint32_t ttl, std::string_view ipv6) {
  return addressRecord(name, ttl, type::AAAA, AF_INET6, 16, ipv6);
}

std::string typeText(uint16_t t) {
  struct Entry {
    uint16_t type;
    const char* text;
  };
  static constexpr Entry names[] = {
      {1, "A"},       {2, "NS"},      {3, "MD"},     {4, "MF"},       {5, "CNAME"},       {6, "SOA"},
      {7, "MB"},      {8, "MG"},      {9, "MR"},     {10, "NULL"},    {11, "WKS"},        {12, "PTR"},
      {13, "HINFO"},  {14, "MINFO"},  {15, "MX"},    {16, "TXT"},     {17, "RP"},         {18, "AFSDB"},
      {19, "X25"},    {20, "ISDN"},   {21, "RT"},    {22, "NSAP"},    {23, "NSAP-PTR"},   {24, "SIG"},
      {25, "KEY"},    {26, "PX"},     {27, "GPOS"},  {28, "AAAA"},    {29, "LOC"},        {30, "NXT"},
      {33, "SRV"},    {35, "NAPTR"},  {36, "KX"},    {37, "CERT"},    {38, "A6"},         {39, "DNAME"},
      {41, "OPT"},    {42, "APL"},    {43, "DS"},    {44, "SSHFP"},   {45, "IPSECKEY"},   {46, "RRSIG"},
      {47, "NSEC"},   {48, "DNSKEY"}, {49, "DHCID"}, {50, "NSEC3"},   {51, "NSEC3PARAM"}, {52, "TLSA"},
      {53, "SMIMEA"}, {55, "HIP"},    {59, "CDS"},   {60, "CDNSKEY"}, {61, "OPENPGPKEY"}, {62, "CSYNC"},
      {63, "ZONEMD"}, {64, "SVCB"},   {65, "HTTPS"}, {99, "SPF"},     {108, "EUI48"},     {109, "EUI64"},
      {249, "TKEY"},  {250, "TSIG"},  {251, "IXFR"}, {252, "AXFR"},   {253, "MAILB"},     {254, "MAILA"},
      {255, "ANY"},   {256, "URI"},   {257, "CAA"},  {32768, "TA"},   {32769, "DLV"},
  };
  for (auto& e : names)
    if (e.type == t) return e.text;
  // Numbers absent from the table end here: 31 gives "TYPE31".
  return "TYPE" + std::to_string(t);
}

}  // namespace ovelin::dns
