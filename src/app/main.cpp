// ovelindns: the desktop program. Signals end it at once after putting the DNS settings back.
// SIGHUP counts as well (at logout SIGTERM and SIGHUP arrive together: the second must not kill
// the process while the first is restoring), and SIGPIPE is ignored. (Windows sends messages
// instead: its platform layer answers them, windows/desktop.cpp.)
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#endif

#include "app/app.h"
#include "app/assets.h"
#include "app/desktop.h"
#include "engine/engine.h"

#ifndef _WIN32
namespace {

int signalPipe[2] = {-1, -1};

// Whichever thread the signal lands on, the watcher hears of it through the pipe.
void onSignal(int) {
  const char c = 1;
  [[maybe_unused]] ssize_t n = write(signalPipe[1], &c, 1);
}

}  // namespace
#endif

int main(int argc, char** argv) {
  if (!ovelin::app::frontendFile("index.html")) {
    std::fprintf(stderr, "ovelindns: the page's files are missing from the program\n");
    return 1;
  }

  // Both live until the process ends: page calls and the tray may still run on their threads
  // while main returns.
  auto* engine = new ovelin::engine::Engine;
  auto& app = *new ovelin::app::App(*engine);

#ifndef _WIN32
  std::signal(SIGPIPE, SIG_IGN);
  if (pipe2(signalPipe, O_CLOEXEC) == 0) {
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    std::thread([&app] {
      char c;
      while (read(signalPipe[0], &c, 1) < 0 && errno == EINTR) {
      }
      (void)app.Disconnect();
      std::fflush(nullptr);
      std::_Exit(0);
    }).detach();
  }
#endif

  int status = ovelin::app::runDesktop(app, argc, argv);
  // Threads of page calls, the tray and the update watch may still run: end without tearing down
  // the objects they use.
  std::fflush(nullptr);
  std::_Exit(status);
}
