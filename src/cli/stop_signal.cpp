#include "cli/stop_signal.h"

#ifdef _WIN32
#include <windows.h>

#include <atomic>
#else
#include <pthread.h>
#include <signal.h>

#include <ctime>
#endif

namespace ovelin::cli {

#ifdef _WIN32

namespace {
// The console's handler runs on a thread of its own and can reach the waiter only through this.
std::atomic<HANDLE> stopEvent{nullptr};

BOOL WINAPI onConsoleEvent(DWORD) {
  if (HANDLE e = stopEvent.load()) SetEvent(e);
  return TRUE;
}
}  // namespace

struct StopSignal::State {
  HANDLE event = nullptr;
};

StopSignal::StopSignal() : state_(std::make_unique<State>()) {
  state_->event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  stopEvent.store(state_->event);
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

StopSignal::~StopSignal() {
  SetConsoleCtrlHandler(onConsoleEvent, FALSE);
  stopEvent.store(nullptr);
  if (state_->event) CloseHandle(state_->event);
}

bool StopSignal::wait(long seconds) {
  DWORD ms = seconds > 0 ? static_cast<DWORD>(seconds) * 1000 : INFINITE;
  return WaitForSingleObject(state_->event, ms) == WAIT_OBJECT_0;
}

#else

struct StopSignal::State {
  sigset_t sigs;
};

StopSignal::StopSignal() : state_(std::make_unique<State>()) {
  sigemptyset(&state_->sigs);
  sigaddset(&state_->sigs, SIGINT);
  sigaddset(&state_->sigs, SIGTERM);
  // A closed terminal ends the run like SIGTERM: dying would leave the system's DNS pointing at a
  // forwarder that is gone.
  sigaddset(&state_->sigs, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &state_->sigs, nullptr);
}

StopSignal::~StopSignal() = default;

bool StopSignal::wait(long seconds) {
  if (seconds > 0) {
    timespec wait{seconds, 0};
    return sigtimedwait(&state_->sigs, nullptr, &wait) >= 0;
  }
  int got = 0;
  sigwait(&state_->sigs, &got);
  return true;
}

#endif

}  // namespace ovelin::cli
