#pragma once
// TCP gates in front of the soak's servers: each listens on an endpoint of the test catalog and
// relays every connection to the server behind it, or, when told, answers slowly, swallows
// everything (a silent server) or refuses and resets (a dead one). One thread serves them all.
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ovelin::soak {

enum class GateMode { up, slow, silent, down };

class Gates {
 public:
  Gates();
  ~Gates();
  Gates(const Gates&) = delete;

  // Listens on frontIp:port and relays to backIp:port; false when the address cannot be bound.
  bool add(const std::string& name, const std::string& frontIp, unsigned port, const std::string& backIp);
  // Slow: every octet from the server is held back delayMs. Silent: open connections and new ones
  // go quiet. Down: the port refuses, open connections are reset.
  void set(const std::string& name, GateMode mode, int delayMs = 0);

  std::atomic<long> accepted{0};

 private:
  struct Wanted {
    std::string name, front, back;
    unsigned port = 0;
    GateMode mode = GateMode::up;
    int delayMs = 0;
  };
  std::mutex mu_;  // guards wanted_
  std::vector<Wanted> wanted_;
  std::atomic<bool> stop_{false};
  int wake_[2] = {-1, -1};
  std::thread thread_;
  void run();
};

}  // namespace ovelin::soak
