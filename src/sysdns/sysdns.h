#pragma once
// System DNS control: the connected adapters and their DNS servers, switching them over to the
// forwarder and back, and the fallback servers saved from before the switch-over.
#include <functional>
#include <string>
#include <vector>

#include "core/result.h"
#include "sysdns/addresses.h"
#include "sysdns/backup.h"

namespace ovelin::sysdns {

// One connected adapter.
struct Adapter {
  int Index = 0;                     // interface index; commands address the adapter by it
  std::string V4;                    // static IPv4 DNS servers as stored, "" when none
  std::string V6;                    // the same for IPv6
  std::string Cur;                   // servers in use, in the reported order, joined with ","
  std::vector<std::string> Domains;  // Windows: the connection-specific DNS suffix, when set
};

// One adapter's or link's DNS servers and the domains the system routes to it; or, where the
// system does not tell adapters apart (a plain resolv.conf), the whole system's.
struct NetworkNames {
  std::vector<std::string> servers;  // as the system names them ("10.0.0.1", "10.0.0.1:5353", "fe80::1%2")
  std::vector<std::string> domains;  // search domains, routing-only ones with their "~"
  bool operator==(const NetworkNames&) const = default;
};

// What of a backup is still in force (System::settle).
struct Settled {
  std::vector<std::string> replaced;  // saved servers that will not come back because of it
  bool nothingLeft = false;           // nothing of the backup is to be put back
};

// The platform seam: what reading and writing the system's DNS configuration means here.
class System {
 public:
  virtual ~System() = default;
  // Connected Ethernet or wireless adapters with a default gateway; fails with "no connected
  // network adapter was found" when there are none.
  virtual Result<std::vector<Adapter>> adapters() = 0;
  // The backup of the current configuration; the default makes one entry per adapter.
  virtual Result<Backup> snapshot();
  // Points every adapter of the backup at host (and ::1) on port.
  virtual Result<void> apply(const Backup& b, const std::string& host, int port) = 0;
  // Writes the backup's configuration back.
  virtual Result<void> restore(const Backup& b) = 0;
  // Drops from b what is no longer ours to put back: what another program has replaced since the
  // switch-over, or what ended with an earlier boot. The default keeps everything.
  virtual Settled settle(Backup& b);
  // Whether a change needs the elevation prompt (a process without the rights itself). Then a
  // refused prompt ("E_DENIED") means nothing was changed.
  virtual bool needsPrompt() { return false; }
  // The networks' servers and domains as they are now (currentNetworks), `saved` the backup when
  // there is one. This default: each adapter's servers in use with its domains; an adapter whose
  // servers are the forwarder's (forwarderOnly) has its saved entry's in their place.
  virtual std::vector<NetworkNames> networks(const Backup* saved, const std::string& host, int port);
  // The forwarder's listening sockets on 127.0.0.1:53 (and [::1]:53), opened with the rights this
  // process lacks, for a process that may not open port 53 itself. The caller owns them.
  virtual Result<std::vector<int>> forwarderSockets() { return fail("no privileged way to open the DNS port"); }
};

// This platform's system (Windows: netsh and PowerShell; Linux: resolv.conf or systemd-resolved).
System& platform();

// One entry per adapter, in order: Name = index, Servers = split V4 then split V6, Extra = split Cur,
// Domains as they are.
Backup snapshotOf(const std::vector<Adapter>& adapters);

// A dead-server test: true when none of these servers answers while the network works.
using DeadTest = std::function<bool(const std::vector<std::string>&)>;

// Saves a backup (unless one still in force is on disk already) and points the system at the
// forwarder. On failure the saved configuration is written back and the backup deleted; a refused
// elevation prompt ("E_DENIED") changed nothing, so nothing is written back (and no second prompt
// shows).
Result<void> Apply(const std::string& host, int port);
Result<void> Apply(System& sys, const std::string& host, int port);

// Puts the backup's configuration back and deletes it. Static servers the test declares dead are
// left out (the adapter returns to automatic configuration) and returned. What another program has
// replaced since the switch-over is left as it is, its saved servers returned too. No backup, or
// nothing of it left in force: nothing runs. On failure the backup stays for a later attempt.
Result<std::vector<std::string>> Restore(const DeadTest& dead = {});
Result<std::vector<std::string>> Restore(System& sys, const DeadTest& dead = {});

// platform().forwarderSockets().
Result<std::vector<int>> ForwarderSockets();

// "W_OVERRIDE|" + address when some adapter's first server is neither addr nor ::1; else "".
std::string check(const std::string& addr);
std::string check(System& sys, const std::string& addr);

// The servers the system used before the switch-over (from the backup, else the adapters), usable
// as a plain fallback resolver.
std::vector<std::string> originalServers();
std::vector<std::string> originalServers(System& sys);

// One adapter's servers and the domains the system routes to it, from before the switch-over (the
// backup, else the configuration now). A plain resolv.conf is one entry with the file's servers
// and search list; systemd-resolved one per link, routing-only domains with their "~".
std::vector<NetworkNames> formerNetworks();
std::vector<NetworkNames> formerNetworks(System& sys);

// The networks' servers and domains as they are now, as the system would use them without the
// forwarder at host:port (System::networks): before a switch-over the configuration in force;
// during one, what the networks have set since wherever the system keeps it, else the backup's.
std::vector<NetworkNames> currentNetworks(const std::string& host, int port);
std::vector<NetworkNames> currentNetworks(System& sys, const std::string& host, int port);

// Whether a server list is the forwarder's own: not empty, and every server the forwarder's host
// or ::1 on its port (a list without ports names port 53). The switch-over writes such lists.
bool forwarderOnly(const std::vector<std::string>& servers, const std::string& host, int port);

}  // namespace ovelin::sysdns
