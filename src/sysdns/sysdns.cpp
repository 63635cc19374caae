/*
 * Switches the system's DNS to the forwarder and back around a single backup on disk, and answers
 * what the servers were before or are now. Overloads without a System pass platform() on. Apply
 * saves the backup before it changes anything, and Restore deletes it only after the former
 * settings are back, so an interruption in between leaves the means to undo. Both first let settle
 * drop what is no longer in force. The queries prefer the backup where the live settings would
 * just show the forwarder.
 */
#include "sysdns/sysdns.h"

#include <algorithm>

#include "core/datadir.h"
#include "core/error_codes.h"
#ifndef _WIN32
#include "sysdns/linux/resolvconf.h"
#endif

namespace ovelin::sysdns {

Backup snapshotOf(const std::vector<Adapter>& adapters) {
  Backup b;
  b.OS = platformName();
  for (const auto& a : adapters) {
    Entry e;
    e.Name = std::to_string(a.Index);
    e.Servers = split(a.V4);
    for (auto& s : split(a.V6)) e.Servers.push_back(std::move(s));
    e.Extra = split(a.Cur);
    e.Domains = a.Domains;
    b.Entries.push_back(std::move(e));
  }
  return b;
}

Result<Backup> System::snapshot() {
  auto list = adapters();
  if (!list) return fail(list.error());
  return snapshotOf(*list);
}

Settled System::settle(Backup&) { return {}; }

Result<void> Apply(const std::string& host, int port) { return Apply(platform(), host, port); }

Result<void> Apply(System& sys, const std::string& host, int port) {
  // A backup on disk still describes the configuration from before the earlier switch-over, as
  // far as it is still in force; one that is not would put back a configuration long gone.
  if (auto old = loadBackup()) {
    // settle edits the backup in place, so a changed entry count is the sign that the copy on disk
    // must be rewritten.
    std::size_t before = old->Entries.size();
    if (sys.settle(*old).nothingLeft)
      clearBackup();
    else if (old->Entries.size() != before)
      (void)saveBackup(*old);
  }
  // A backup that survived is kept: a snapshot taken during a switch-over would record the
  // forwarder as the former configuration.
  if (!loadBackup()) {
    auto b = sys.snapshot();
    if (!b) return fail(b.error());
    if (auto saved = saveBackup(*b); !saved) return saved;
  }
  // Read back from disk, so the change is made from the same data a later Restore will load.
  auto b = loadBackup();
  if (!b) return fail("could not read the DNS backup");
  if (auto applied = sys.apply(*b, host, port); !applied) {
    // A refused prompt ran nothing: asking again to undo nothing would only annoy. (With rights of
    // its own, "E_DENIED" follows commands that may have run, and the restore asks nobody.)
    if (applied.error().text != error_code::denied || !sys.needsPrompt()) (void)sys.restore(*b);
    clearBackup();
    return applied;
  }
  return {};
}

Result<std::vector<std::string>> Restore(const DeadTest& dead) { return Restore(platform(), dead); }

Result<std::vector<std::string>> Restore(System& sys, const DeadTest& dead) {
  std::vector<std::string> replaced;
  auto b = loadBackup();
  // Without a backup there is nothing to undo, which counts as success.
  if (!b) return replaced;
  auto settled = sys.settle(*b);
  replaced = std::move(settled.replaced);
  if (settled.nothingLeft) {
    clearBackup();
    return replaced;
  }
  if (dead) {
    for (auto& e : b->Entries) {
      // The test judges an entry's static servers as a whole: one that answers keeps them all.
      // Clearing Servers leaves the entry itself in place, so restore still handles that adapter,
      // and Extra is untouched.
      if (e.Servers.empty() || !dead(e.Servers)) continue;
      replaced.insert(replaced.end(), e.Servers.begin(), e.Servers.end());
      e.Servers.clear();
    }
  }
  // Returning before clearBackup keeps the backup for another attempt.
  if (auto restored = sys.restore(*b); !restored) return fail(restored.error());
  clearBackup();
  return replaced;
}

Result<std::vector<int>> ForwarderSockets() { return platform().forwarderSockets(); }

std::string check(const std::string& addr) { return check(platform(), addr); }

std::string check(System& sys, const std::string& addr) {
  auto list = sys.adapters();
  if (!list) return "";
  for (const auto& a : *list) {
    auto cur = split(a.Cur);
    if (!cur.empty() && cur.front() != addr && cur.front() != "::1") return "W_OVERRIDE|" + cur.front();
  }
  return "";
}

std::vector<std::string> originalServers() { return originalServers(platform()); }

std::vector<std::string> originalServers(System& sys) {
  std::vector<std::string> all;
  // The adapters are asked only when no backup loads; a backup with no servers in it gives an
  // empty list.
  if (auto b = loadBackup()) {
    for (const auto& e : b->Entries) {
      all.insert(all.end(), e.Servers.begin(), e.Servers.end());
      all.insert(all.end(), e.Extra.begin(), e.Extra.end());
    }
  } else if (auto list = sys.adapters()) {
    for (const auto& a : *list) {
      auto cur = split(a.Cur);
      all.insert(all.end(), cur.begin(), cur.end());
    }
  }
  return usable(all);
}

namespace {

std::vector<NetworkNames> namesOf(const Backup& b) {
  std::vector<NetworkNames> out;
  // Servers come first, then those of Extra not seen yet, so order is kept and an address saved in
  // both appears once.
  auto serversOf = [](const Entry& e) {
    auto all = e.Servers;
    all.insert(all.end(), e.Extra.begin(), e.Extra.end());
    std::vector<std::string> once;
    for (auto& s : all)
      if (std::find(once.begin(), once.end(), s) == once.end()) once.push_back(s);
    return once;
  };
  if (b.ResolvConf) {
    // One file for every link: its servers and its search list belong to all of them.
    NetworkNames n;
    for (const auto& e : b.Entries)
      for (auto& s : serversOf(e))
        if (std::find(n.servers.begin(), n.servers.end(), s) == n.servers.end()) n.servers.push_back(s);
#ifndef _WIN32
    // The search list is taken from the saved file's text, not from the entries' Domains.
    n.domains = searchDomains(b.ResolvConf->Data);
#endif
    out.push_back(std::move(n));
    return out;
  }
  for (const auto& e : b.Entries) out.push_back({serversOf(e), e.Domains});
  return out;
}

}  // namespace

bool forwarderOnly(const std::vector<std::string>& servers, const std::string& host, int port) {
  if (servers.empty()) return false;
  for (const auto& text : servers) {
    auto s = parseServer(text);
    if (!s || s->port != port || (s->address != host && s->address != "::1")) return false;
  }
  return true;
}

std::vector<NetworkNames> System::networks(const Backup* saved, const std::string& host, int port) {
  auto list = adapters();
  if (!list) return saved ? namesOf(*saved) : std::vector<NetworkNames>{};
  std::vector<NetworkNames> out;
  for (const auto& a : *list) {
    NetworkNames n{split(a.Cur), a.Domains};
    if (forwarderOnly(n.servers, host, port)) {
      // The forwarder must not be reported as a network's own server, so without a matching saved
      // entry the list stays empty. Saved domains fill in only when the adapter reports none now.
      n.servers.clear();
      if (saved)
        for (const auto& e : saved->Entries)
          if (e.Name == std::to_string(a.Index)) {
            n.servers = e.Servers;
            n.servers.insert(n.servers.end(), e.Extra.begin(), e.Extra.end());
            if (n.domains.empty()) n.domains = e.Domains;
          }
    }
    out.push_back(std::move(n));
  }
  return out;
}

std::vector<NetworkNames> currentNetworks(const std::string& host, int port) {
  return currentNetworks(platform(), host, port);
}

std::vector<NetworkNames> currentNetworks(System& sys, const std::string& host, int port) {
  auto b = loadBackup();
  // The pointer refers to the local backup and is valid only during this call; null tells networks
  // that there is none.
  return sys.networks(b ? &*b : nullptr, host, port);
}

std::vector<NetworkNames> formerNetworks() { return formerNetworks(platform()); }

std::vector<NetworkNames> formerNetworks(System& sys) {
  if (auto b = loadBackup()) return namesOf(*b);
  // This snapshot is only read, not saved, so asking does not start a switch-over. If it fails
  // too, the result is empty.
  if (auto b = sys.snapshot()) return namesOf(*b);
  return {};
}

}  // namespace ovelin::sysdns
