#pragma once
// Waiting for the request to stop a long-running subcommand: SIGINT, SIGTERM or SIGHUP on Linux; Ctrl+C,
// Ctrl+Break, closing the console or logging off on Windows.
#include <memory>

namespace ovelin::cli {

class StopSignal {
 public:
  // Takes the stop requests over from here on. Construct before starting threads: on Linux the
  // signals are blocked, and threads inherit the mask, so they reach only wait().
  StopSignal();
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // Waits for a stop request, at most `seconds` when positive; true when one came.
  bool wait(long seconds);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace ovelin::cli
