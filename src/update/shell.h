#pragma once
// What the desktop shell calls for updates: the background watch, the install on the user's
// request, and the resume marker consumed at start-up. The shell passes its own operations in
// (status, disconnect, browser, quit); everything else is decided here.
#include <functional>
#include <stop_token>
#include <string>

#include "core/time.h"
#include "update/client.h"
#include "update/install.h"

namespace ovelin::update {

// "https://" + domain + "/releases/latest.json" and "https://" + domain + "/#download".
std::string manifestLocation();
std::string downloadPage();

// Where releases come from and how they are put in place. The defaults are the build's; tests
// replace them.
struct Source {
  net::HttpClient* client = nullptr;  // nullptr: httpClient()
  std::string manifestURL;            // empty: manifestLocation()
  std::string publicKey;              // empty: the build's publisher key
  std::string version;                // empty: the running version
  std::function<Result<std::string>()> workDir = WorkDir;
  std::function<Result<Command>(const std::string&)> install = Install;
  std::function<Result<void>(const Command&)> start = startDetached;
  std::function<Result<std::string>()> marker = resumePath;
};

// One check of the manifest, blocking the calling thread (never an io thread) until the deadline.
Result<CheckResult> checkNow(const Source& src, Deadline deadline);

struct WatchOptions {
  Clock::duration first = std::chrono::seconds(20);  // wait before the first check
  Clock::duration every = std::chrono::hours(24);    // between checks
  Clock::duration limit = std::chrono::seconds(30);  // per check
  // Called after each successful check with the newer version, or "" when there is none; the
  // shell sets App.update under App.mu. A failed check calls nothing.
  std::function<void(const std::string&)> found;
  Source source;
};

// The update watch: runs on the calling thread (a thread of its own) until stop is requested.
void watch(const WatchOptions& o, std::stop_token stop);

// The shell's side of an install.
struct Shell {
  std::function<bool()> connected;                  // GetStatus().connected
  std::function<Result<void>()> disconnect;         // App::Disconnect
  std::function<void(const std::string&)> openURL;  // opens a page in the user's browser
  std::function<void()> quit;                       // asks the framework to quit
};

// InstallUpdate of App, on the page's calling thread: check (10-minute deadline for everything);
// nothing newer is success; download into the executable's directory, install, disconnect and
// write the resume marker when connected, start the relaunch command, quit. E_UPDATE_MANUAL opens
// the download page before it is returned.
Result<void> installUpdate(const Shell& shell, const Source& src = {});

// Start-up: true when the resume marker existed; it has been removed, and the shell now connects
// with the saved settings on a task of its own.
bool takeResumeMarker(const Source& src = {});

}  // namespace ovelin::update
