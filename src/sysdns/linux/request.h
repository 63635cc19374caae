#pragma once
// What the program asks of the privileged helper (ovelindns-helper): one request, as JSON on the
// helper's standard input. The request carries data only; the helper knows the paths and programs
// it may touch, and refuses anything that is not exactly one of these shapes before it acts.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "sysdns/backup.h"
#include "sysdns/runner.h"

namespace ovelin::sysdns {

// The limits of a request: resolv.conf as text of at most 64 KiB, the whole JSON at most 256 KiB.
inline constexpr std::size_t resolvConfLimit = 64 * 1024;
inline constexpr std::size_t requestLimit = 256 * 1024;

struct Request {
  // "write"      resolv.conf gets `data` (mode `mode`); root first keeps its own copy of the file
  //              as it is, unless it holds one already
  // "restore"    resolv.conf goes back to root's own copy, if the file is still what root wrote;
  //              with systemd-resolved each link goes back to root's own copy of its settings,
  //              where `keep` names a link only that link and only the servers it lists (the
  //              program may leave dead servers out, never add any); nothing else is read
  // "put-back"   resolv.conf goes back to `saved` (a build without root's copy: the user's backup)
  // "resolvectl" each of `commands` is run as resolvectl's arguments, in order
  // "sockets"    the forwarder's listening sockets, 127.0.0.1:53 and [::1]:53 (UDP and TCP), are
  //              opened and sent back over standard input; nothing else is read from the request
  std::string op;
  std::string data;
  unsigned mode = 0644;
  SavedFile saved;
  std::vector<Args> commands;
  std::optional<std::map<std::string, std::vector<std::string>>> keep;  // "restore": link index -> servers
};

// The request as the helper reads it.
std::string encodeRequest(const Request& r);

// Parses and validates a request; any other shape is an error naming what was refused.
Result<Request> decodeRequest(std::string_view json);

// The checks decodeRequest applies, each usable alone:
// resolv.conf content: at most 64 KiB of text (no NUL or other control bytes but tab, CR, LF).
Result<void> checkResolvText(std::string_view data);
// A symlink target: after resolving it against /etc, a normal path under /run or /etc.
Result<void> checkLinkTarget(const std::string& target);
// One resolvectl command: dns, domain, default-route, revert or flush-caches with strictly
// checked arguments (link index, IP literals, domain names, yes/no).
Result<void> checkResolvectl(const Args& args);

}  // namespace ovelin::sysdns
