#pragma once
// Windows: adapters from GetAdaptersAddresses and the registry, changes by netsh and PowerShell.
#include <string>

#include "sysdns/runner.h"
#include "sysdns/sysdns.h"

namespace ovelin::sysdns {

class WindowsSystem : public System {
 public:
  Runner run = processRunner();

  Result<std::vector<Adapter>> adapters() override;
  Result<void> apply(const Backup& b, const std::string& host, int port) override;
  Result<void> restore(const Backup& b) override;
  bool needsPrompt() override;
  // Every adapter that is up, VPN adapters included: its servers in use, or where they are the
  // switch-over's, the static ones saved before it, else those its DHCP server hands out now; its
  // connection-specific suffix and suffix search list. The machine's primary DNS suffix and global
  // suffix search list come as one more entry without servers.
  std::vector<NetworkNames> networks(const Backup* saved, const std::string& host, int port) override;
};

// The registry's "NameServer" value for an adapter under the Tcpip or Tcpip6 service; "" when the
// key or the value cannot be read.
std::string nameServer(const std::string& service, const std::string& adapterName);
// A string value under HKLM\SYSTEM\CurrentControlSet\Services\Tcpip\Parameters (`key` below it, or
// "" for the key itself); "" when it cannot be read.
std::string tcpipValue(const std::string& key, const std::string& value);

// Whether the process token reports elevation.
bool elevated();

}  // namespace ovelin::sysdns
