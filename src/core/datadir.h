#pragma once
// The program's data directory: settings, spread key, DNS backup and the resume marker live there.
#include <string>

#include "core/result.h"

namespace ovelin {

// %APPDATA%\OvelinDNS on Windows; $XDG_CONFIG_HOME/OvelinDNS (default ~/.config/OvelinDNS) on
// Linux. Created with its parents (0700) on every call, since a path in it is about to be used.
Result<std::string> dataDir();

// A file in the data directory (the directory is created first).
Result<std::string> dataFile(const std::string& name);

// The running platform's name as the status and the backup report it: "windows" or "linux".
const char* platformName();

}  // namespace ovelin
