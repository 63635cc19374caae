#pragma once
// The soak's stand-in for a desktop: a steady mix of look-ups, straight to the forwarder over UDP
// and TCP and through glibc's resolver (getaddrinfo for both families), each one recorded with its
// time, latency and outcome.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace ovelin::soak {

using Clock = std::chrono::steady_clock;

// What a look-up asks for.
enum class Kind : uint8_t { cached, fresh, local, large, failing, burst };
// How it was sent.
enum class Path : uint8_t { udp, tcp, glibc };
// What came back: answered (NOERROR with the name's own records, or NXDOMAIN), SERVFAIL, nothing in
// time, refused (nobody listens), a reply that does not fit the question, or another failure.
enum class Outcome : uint8_t { answered, servfail, timeout, refused, wrong, other };

const char* kindName(Kind k);
const char* outcomeName(Outcome o);

struct Lookup {
  int64_t startMs = 0;  // since the soak began
  int32_t latencyMs = 0;
  Kind kind{};
  Path path{};
  Outcome outcome{};
  // glibc only: resolv.conf named the forwarder alone before and after the look-up, so the name
  // may reach the network's resolver only through the forwarder (local names).
  bool viaForwarder = true;
  uint32_t name = 0;  // index into Load::names() for the leak check (0: not kept)
};

struct LoadOptions {
  Clock::time_point epoch;
  uint64_t seed = 1;
  double directRate = 240;  // look-ups a second straight to the forwarder
  double glibcRate = 60;    // and through getaddrinfo
  int glibcThreads = 24;
  std::string ours;  // resolv.conf as the forwarder writes it (names only it), to tell the glibc path
};

class Load {
 public:
  explicit Load(LoadOptions o);
  ~Load();
  Load(const Load&) = delete;

  void start();
  void stop();
  // Holds new look-ups back (a machine asleep) until resumed; those in flight finish.
  void pause(bool on) { paused_ = on; }
  // count unique names at once, straight over UDP.
  void burst(int count);

  // Everything recorded so far (a copy), and the names kept for the leak check.
  std::vector<Lookup> lookups();
  std::vector<std::string> names();
  size_t inFlight() const { return inflight_; }

 private:
  struct Pending;
  LoadOptions o_;
  std::atomic<bool> stop_{false}, paused_{false};
  std::atomic<size_t> inflight_{0};
  std::mutex mu_;  // guards the fields below
  std::vector<Lookup> done_;
  std::vector<std::string> names_{""};
  std::deque<std::pair<Kind, std::string>> glibcJobs_;
  int burstWanted_ = 0;
  uint64_t seq_ = 0;
  std::thread direct_, pacer_;
  std::vector<std::thread> glibc_;

  int64_t nowMs() const;
  uint32_t keep(const std::string& name);
  void record(const Lookup& l);
  void runDirect();
  void runGlibcPacer();
  void runGlibcWorker();
};

}  // namespace ovelin::soak
