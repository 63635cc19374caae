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
};

// The registry's "NameServer" value for an adapter under the Tcpip or Tcpip6 service; "" when the
// key or the value cannot be read.
std::string nameServer(const std::string& service, const std::string& adapterName);

// Whether the process token reports elevation.
bool elevated();

}  // namespace ovelin::sysdns
