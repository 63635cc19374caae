// ovelindns: the desktop program. Signals end it at once after putting the DNS settings back.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <pthread.h>

#include "app/app.h"
#include "app/assets.h"
#include "app/desktop.h"
#include "engine/engine.h"

int main(int argc, char** argv) {
  // Every thread made from here on inherits the blocked signals, so only the watcher takes them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  if (!ovelin::app::frontendFile("index.html")) {
    std::fprintf(stderr, "ovelindns: the page's files are missing from the program\n");
    return 1;
  }

  // Both live until the process ends: page calls and the tray may still run on their threads
  // while main returns.
  auto* engine = new ovelin::engine::Engine;
  auto& app = *new ovelin::app::App(*engine);

  std::thread([signals, &app] {
    int sig = 0;
    if (sigwait(&signals, &sig) != 0) return;
    (void)app.Disconnect();
    std::fflush(nullptr);
    std::_Exit(0);
  }).detach();

  return ovelin::app::runDesktop(app, argc, argv);
}
