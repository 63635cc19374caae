#include "cli/engine_commands.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "cli/stop_signal.h"
#include "core/async.h"
#include "engine/engine.h"
#include "proxy/stats.h"

namespace ovelin::cli {

namespace {

int bad(const char* command, const std::string& text) {
  std::fprintf(stderr, "ovelindns-cli %s: %s\n", command, text.c_str());
  return 2;
}

// False once the reader of our output has gone (EPIPE; SIGPIPE is ignored).
bool print(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  return std::fflush(stdout) == 0 || errno != EPIPE;
}

// Parses "--stats N" (1 to 86400 seconds) and at most `positional` other arguments.
bool parse(const char* command, const Args& args, size_t positional, long& every, std::vector<std::string>& rest,
           int& status) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--stats") {
      if (i + 1 >= args.size()) return status = bad(command, "--stats: missing value"), false;
      const std::string& v = args[++i];
      char* end = nullptr;
      every = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || *end || every <= 0 || every > 86400)
        return status = bad(command, "--stats: not a number of seconds: " + quote(v)), false;
    } else if (a.size() > 1 && a[0] == '-') {
      return status = bad(command, "unknown argument " + quote(a)), false;
    } else if (rest.size() < positional) {
      rest.push_back(a);
    } else {
      return status = bad(command, "unexpected argument " + quote(a)), false;
    }
  }
  if (rest.size() < positional) return status = bad(command, "missing listen address"), false;
  return true;
}

// Runs a connection until SIGINT, SIGTERM or SIGHUP, printing the status every `every` seconds.
int runConnection(const char* command, long every, const std::string& listen) {
  StopSignal stop;  // before the engine's threads start

  engine::Engine e;
  Result<void> started;
  if (listen.empty()) {
    e.Recover();  // as the desktop program does at start-up
    started = e.Connect(engine::Load());
  } else {
    started = e.Serve(engine::Load(), listen);
  }
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().text.c_str());
    return 1;
  }
  // A reader that leaves ("connect --stats 1 | head -3") ends the connection like a signal.
  bool reader = print(engine::statusJSON(e.Status()));
  while (reader && !stop.wait(every)) {
    reader = print(engine::statusJSON(e.Status()));
#ifdef OVELIN_TEST_HOOK
    // Test builds, for long runs that look for work left behind: the io_context's unfinished work.
    if (std::getenv("OVELIN_TEST_LIVE")) std::fprintf(stderr, "live work=%ld\n", runtime::pendingWork());
#endif
  }
  if (auto d = e.Disconnect(); !d) {
    std::fprintf(stderr, "%s\n", d.error().text.c_str());
    return 1;
  }
  (void)command;
  return 0;
}

}  // namespace

int connect(const Args& args) {
  long every = 0;
  std::vector<std::string> rest;
  int status = 0;
  if (!parse("connect", args, 0, every, rest, status)) return status;
  return runConnection("connect", every, "");
}

int serve(const Args& args) {
  long every = 0;
  std::vector<std::string> rest;
  int status = 0;
  if (!parse("serve", args, 1, every, rest, status)) return status;
  return runConnection("serve", every, rest[0]);
}

int probe(const Args& args) {
  if (!args.empty()) return bad("probe", "unexpected argument " + quote(args[0]));
  print(engine::probeJSON(engine::Probe()));
  return 0;
}

int recover(const Args& args) {
  if (!args.empty()) return bad("recover", "unexpected argument " + quote(args[0]));
  engine::Engine e;
  bool restored = e.Recover();
  engine::Status s = e.Status();
  print(std::string("{\"recovered\":") + (restored ? "true" : "false") +
        ",\"replaced\":" + proxy::jsonString(s.Replaced) + "}");
  return 0;
}

}  // namespace ovelin::cli
