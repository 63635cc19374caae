#pragma once
// The bridge's socket (bridge.h says what it serves and why): HTTP/1.1 on 127.0.0.1 only, each
// connection a coroutine on a strand of its own, each method call on a thread of its own, since a
// call blocks (Probe, Connect, an update's install) and must not hold up the page's other calls.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/bridge.h"
#include "core/result.h"

namespace ovelin::app {

// How long a request may take to arrive and a kept connection may wait for the next one.
struct BridgeTimes {
  std::chrono::milliseconds request = bridge_request_time, idle = bridge_idle_time;
};

class BridgeServer {
 public:
  // One page call: the method's name and its arguments' JSON; App::call.
  using Call = std::function<Result<std::string>(std::string_view method, std::string_view args)>;

  // Listens on 127.0.0.1:port, or on a port the system picks when that one cannot be had (or is
  // 0), with a fresh secret, and serves until destroyed.
  static Result<std::unique_ptr<BridgeServer>> start(Call call, uint16_t port = 0, BridgeTimes times = {});
  // Closes the listening socket and every connection; calls still running finish unanswered.
  ~BridgeServer();
  BridgeServer(const BridgeServer&) = delete;
  BridgeServer& operator=(const BridgeServer&) = delete;

  uint16_t port() const;
  // The page's address, with the secret in its fragment: what the browser opens.
  std::string pageURL() const;

  struct State;

 private:
  explicit BridgeServer(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace ovelin::app
