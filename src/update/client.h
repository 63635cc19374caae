#pragma once
// The update check and the verified download, over an HTTP client of their own.
#include <optional>
#include <string>

#include "core/async.h"
#include "core/error_codes.h"
#include "net/http.h"
#include "update/manifest.h"

namespace ovelin::update {

// The text of the distinguished error "install the release by hand"; recognise it with
// isManual(err) (the page shows the code's sentence).
inline constexpr const char* E_UPDATE_MANUAL = error_code::update_manual;
bool isManual(const Error& e);

inline constexpr auto client_limit = std::chrono::seconds(300);
inline constexpr int64_t max_size = 125'829'120;  // 120 MiB
inline constexpr size_t manifest_limit = 1 << 20;

// Connects only to `host` (any port), looked up through the system's resolver and raced over its
// addresses; every other host, redirects included, is refused without a look-up.
net::DialFn systemDial(std::string host);

// The one client of the update operations: systemDial(the product's domain), 300 s per request.
// Lives for the whole process.
net::HttpClient& httpClient();

struct CheckResult {
  std::string version;               // the manifest's version
  std::optional<Artifact> artifact;  // this platform's file, only when that release is newer
};

// Fetches the manifest at url and compares its version with `running`. A status other than 200
// fails with "update manifest: HTTP %d"; the body is read up to 1 MiB.
Task<Result<CheckResult>> Check(net::HttpClient& client, Deadline deadline, std::string url, std::string running);

// Verifies the artifact's signature, its location (https on exactly the product's domain) and its
// size (1 .. 120 MiB), then downloads it into a new file "ovelin-update-*" in dir (0700), hashing
// while writing, and checks size and digest. Returns the file's path; on any failure after the
// file was made, the file is gone. A directory where no file can be made gives E_UPDATE_MANUAL.
Task<Result<std::string>> Download(net::HttpClient& client, Deadline deadline, std::string publicKey,
                                   std::string version, std::string dir, Artifact artifact);

// The location check of Download on its own: "update: unexpected download location" unless url is
// https on exactly `domain` (any port); URL parse errors pass through.
Result<void> checkLocation(std::string_view url, std::string_view domain);

}  // namespace ovelin::update
