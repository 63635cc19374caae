#pragma once
// The backup file "dns-backup.json": every connected adapter's DNS configuration from before the
// switch-over. While it exists the switch-over may be in force; a start after a crash restores
// from it.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace ovelin::sysdns {

// One adapter's saved configuration.
struct Entry {
  std::string Name;                  // "name": the interface index in decimal
  std::vector<std::string> Servers;  // "servers": static servers, IPv4 then IPv6; null when none
  std::vector<std::string> Extra;    // "extra": the servers in use then; left out when empty
  // Linux with systemd-resolved: the link's domains and default-route flag, put back together
  // with its servers ("domains", "defaultRoute"; left out when unknown). Windows: the adapter's
  // connection-specific suffix in "domains", only read for its local names.
  std::vector<std::string> Domains;
  std::optional<bool> DefaultRoute;
};

// Linux with a plain resolv.conf: the file exactly as it was.
struct SavedFile {
  std::string Type;      // "file", "symlink" or "missing"
  std::string Data;      // the bytes (read through a symlink), stored as Base64
  std::string Target;    // a symlink's target, as readlink gives it
  unsigned Mode = 0644;  // a file's permission bits
};

struct Backup {
  std::string OS;  // "os": the running platform, "windows" or "linux"
  std::vector<Entry> Entries;
  // Linux only ("backend", "resolvConf"): how the switch-over was made and, for resolv.conf, the
  // file itself.
  std::string Backend;
  std::optional<SavedFile> ResolvConf;
  // Linux ("bootId"): the boot the switch-over was made in. Per-link settings of systemd-resolved
  // end with it, so a backup from another boot has nothing left to put back.
  std::string BootId;
};

// The backup's file text: two-space JSON, keys in their documented order.
std::string toJSON(const Backup& b);
// Parses a backup; missing keys keep their zero values, wrong types are errors.
Result<Backup> fromJSON(std::string_view text);

// Every entry's Name is a decimal interface index. Names go into commands run with administrator
// rights, and the file is writable by the user, so anything else is refused.
Result<void> checkNames(const std::vector<Entry>& entries);

// The file's path in the data directory (created on the way).
Result<std::string> backupPath();
// Writes the whole file, permission bits 0600.
Result<void> saveBackup(const Backup& b);
// The file's backup, or nullopt when it cannot be located, read or parsed.
std::optional<Backup> loadBackup();
// Deletes the file; errors are ignored.
void clearBackup();

}  // namespace ovelin::sysdns
