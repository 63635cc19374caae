/*
 * Runs the update steps for the desktop shell: checking, downloading, installing, relaunching and
 * resuming the connection. The coroutines of the update client are run to completion on the
 * calling thread, so these functions block. installUpdate leaves a marker file when it has
 * disconnected, and takeResumeMarker consumes it at the next start. The operations come in through
 * Source and Shell, and an empty Source text falls back to the build's value.
 */
#include "update/shell.h"

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "core/async.h"
#include "core/build_config.h"
#include "core/files.h"

namespace ovelin::update {

namespace fs = std::filesystem;

std::string manifestLocation() { return std::string("https://") + build::domain + "/releases/latest.json"; }
std::string downloadPage() { return std::string("https://") + build::domain + "/#download"; }

namespace {

net::HttpClient& clientOf(const Source& s) { return s.client ? *s.client : httpClient(); }
std::string orDefault(const std::string& v, const char* d) { return v.empty() ? d : v; }

// Waits until the deadline or a stop request; false when stopped.
bool pause(std::stop_token& stop, Clock::duration d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // Nobody notifies this condition variable: the wait ends by time-out or through the stop token.
  // The predicate stays false so that a spurious wake-up does not cut the pause short.
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace

Result<CheckResult> checkNow(const Source& src, Deadline deadline) {
  return runtime::run(Check(clientOf(src), deadline, orDefault(src.manifestURL, manifestLocation().c_str()),
                            orDefault(src.version, build::version)));
}

void watch(const WatchOptions& o, std::stop_token stop) {
  if (!pause(stop, o.first)) return;
  for (;;) {
    // Each check gets a fresh deadline. A failed one is not retried early: the loop waits the full
    // interval, counted from the end of the check.
    auto r = checkNow(o.source, after(o.limit));
    if (r && o.found) o.found(r->artifact ? r->version : std::string());
    if (!pause(stop, o.every)) return;
  }
}

Result<void> installUpdate(const Shell& shell, const Source& src) {
  // One deadline spans the check and the download, so a slow check leaves less time for the
  // download.
  const Deadline deadline = after(std::chrono::minutes(10));
  auto manual = [&]() -> Result<void> {
    if (shell.openURL) shell.openURL(downloadPage());
    return fail(E_UPDATE_MANUAL);
  };
  auto found = checkNow(src, deadline);
  if (!found) return fail(found.error());
  if (!found->artifact) return {};
  auto dir = src.workDir();
  if (!dir) return manual();
  auto file = runtime::run(Download(clientOf(src), deadline, orDefault(src.publicKey, build::update_key),
                                    found->version, *dir, *found->artifact));
  if (!file) return isManual(file.error()) ? manual() : fail(file.error());
  bool wasConnected = shell.connected && shell.connected();
  auto cmd = src.install(*file);
  if (!cmd) return isManual(cmd.error()) ? manual() : fail(cmd.error());
  // From here on the new release is in place: nothing fails any more.
  if (wasConnected && shell.disconnect && shell.disconnect()) {
    // Written only after a successful disconnect, and before the relaunch command starts, so that
    // the new process can find it. A failed write is ignored: the update goes on without the
    // resume.
    if (auto p = src.marker()) (void)writeFileAtomic(*p, "1", 0600);
  }
  (void)src.start(*cmd);
  if (shell.quit) shell.quit();
  return {};
}

// True only when the marker was really removed: one that cannot be deleted does not cause a
// reconnection at every start.
bool takeResumeMarker(const Source& src) {
  auto p = src.marker();
  if (!p) return false;
  std::error_code ec;
  // symlink_status looks at the entry itself, so a dangling link counts as present too; remove
  // likewise deletes the link and not its target.
  if (!fs::exists(fs::symlink_status(pathOf(*p), ec))) return false;
  // Removed before the shell reconnects, so a failing reconnection is not tried again next time.
  return fs::remove(pathOf(*p), ec);
}

}  // namespace ovelin::update
