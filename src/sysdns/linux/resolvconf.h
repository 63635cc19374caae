#pragma once
// /etc/resolv.conf handled directly: read it exactly, write it atomically (in place where it is a
// mount point, as in containers).
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "sysdns/backup.h"
#include "sysdns/runner.h"

namespace ovelin::sysdns {

// The addresses of the text's "nameserver" lines, in order, without a zone suffix.
std::vector<std::string> nameservers(std::string_view text);

// The search list: the words of the last "search" or "domain" line (domain: its first word), as
// the C library reads them; at most 64, each at most 255 octets.
std::vector<std::string> searchDomains(std::string_view text);

// The file written while connected: a header comment, these servers, then the text's "search",
// "domain" and "options" lines in order; nothing else of the text.
std::string withServers(std::string_view text, const std::vector<std::string>& servers);

// The file exactly as it is: its bytes and mode, or the symlink and its target (plus the bytes
// read through it), or "missing".
Result<SavedFile> readResolvConf(const std::string& path);

// Replaces the file's content: temporary file and rename, or a write in place when the rename is
// refused because path is a mount point (EBUSY) or its directory is read-only.
Result<void> writeResolvConf(const std::string& path, std::string_view bytes, unsigned mode);

// Puts a saved file back exactly (a file, a symlink, or no file).
Result<void> putBack(const std::string& path, const SavedFile& f);

}  // namespace ovelin::sysdns
