#pragma once
// What the program asks of the privileged helper (ovelindns-helper): one request, as JSON on the
// helper's standard input. A request names an operation and, at most, which links it is about:
// never a server, a domain, a file's content or a path. Root reads the configuration itself, keeps
// its own copy, composes what it writes and the commands it runs, and refuses any other shape
// before it acts. So the most a caller can make root do is point this machine's DNS at the
// forwarder on 127.0.0.1 and ::1, and put back root's own copy.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "sysdns/runner.h"

namespace ovelin::sysdns {

// The limit of a request's JSON; the largest real one names 256 links.
inline constexpr std::size_t requestLimit = 64 * 1024;
// resolv.conf as root reads and keeps it: text of at most 64 KiB.
inline constexpr std::size_t resolvConfLimit = 64 * 1024;
// Links in one request, and servers kept per link.
inline constexpr std::size_t maxLinks = 256;
inline constexpr std::size_t maxKept = 64;

// The operations, each the helper's first argument too, so that the elevation prompt tells them
// apart (one polkit action each, matched by that argument).
namespace helper_op {
inline constexpr const char* sockets = "sockets";            // open 127.0.0.1:53 and [::1]:53
inline constexpr const char* switch_over = "switch";         // point the system at the forwarder
inline constexpr const char* restore = "restore";            // put back root's own copy
inline constexpr const char* boot_recover = "boot-recover";  // root's own copy, at boot or removal
}  // namespace helper_op

// The helper's answers that the program acts on (one line on its standard output).
namespace helper_answer {
inline constexpr const char* restored = "restored";  // root's copy is back
inline constexpr const char* left = "left";          // another program wrote its own since: left alone
inline constexpr const char* reverted = "reverted";  // no copy: the named links went back to the network's own settings
inline constexpr const char* no_copy = "no restore copy";  // no copy and nothing to revert (refusal)
}  // namespace helper_answer

struct Request {
  // "sockets"  the forwarder's listening sockets, 127.0.0.1:53 and [::1]:53 (UDP and TCP), are
  //            opened and sent back over standard input
  // "switch"   backend "resolv.conf": root keeps its own copy of the file as it finds it (unless it
  //            holds one still in force) and writes a file it composes itself from it, every
  //            nameserver line replaced by the forwarder's addresses; backend "resolved": for each
  //            of `links` (which must exist) root keeps the link's settings as resolvectl reports
  //            them, then sets its servers to the forwarder, its domain to "~." and its default
  //            route on
  // "restore"  root's own copy goes back, where the copy was made for the calling account: the
  //            file, if it is still what root wrote; or each link of the copy. With `links` only
  //            the links named, each with only the servers of root's copy that it lists (the
  //            program may leave dead servers out, never add any). Without a copy, each named
  //            link that still points only at loopback is reverted to the network's settings
  std::string op;
  std::string backend;                                                  // "switch"
  std::vector<std::string> links;                                       // "switch": link indices
  std::optional<std::map<std::string, std::vector<std::string>>> keep;  // "restore": link -> servers
};

// The request as the helper reads it.
std::string encodeRequest(const Request& r);

// Parses and validates a request; any other shape is an error naming what was refused.
Result<Request> decodeRequest(std::string_view json);

// resolv.conf content: at most 64 KiB of text (no NUL or other control bytes but tab, CR, LF).
Result<void> checkResolvText(std::string_view data);
// A link index: decimal, 1 to 4294967295, no leading zero.
bool linkIndex(std::string_view s);

}  // namespace ovelin::sysdns
