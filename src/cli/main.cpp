// ovelindns-cli: one program, several subcommands.
#include <signal.h>

#include <cstdio>
#include <cstring>

#include "cli/commands.h"
#include "cli/engine_commands.h"

namespace {

struct Command {
  const char* name;
  const char* usage;
  int (*run)(const ovelin::cli::Args&);
};

const Command commands[] = {
    {"forward",
     "forward --listen HOST:PORT [--mode priority|fastest|spread] [--ca FILE] [--stats SECONDS]\n"
     "          --upstream 'key=NAME;doh=URL;dot=HOST;doq=HOST:PORT;bootstrap=IP,IP' [--upstream ...]",
     ovelin::cli::forward},
    {"connect", "connect [--stats SECONDS]", ovelin::cli::connect},
    {"serve", "serve HOST:PORT [--stats SECONDS]", ovelin::cli::serve},
    {"probe", "probe", ovelin::cli::probe},
    {"recover", "recover", ovelin::cli::recover},
};

void usage(FILE* out) {
  std::fprintf(out, "usage: ovelindns-cli COMMAND [ARGS]\ncommands:\n");
  for (auto& c : commands) std::fprintf(out, "  %s\n", c.usage);
}

}  // namespace

int main(int argc, char** argv) {
  // Output piped into a reader that leaves ("connect --stats 1 | head -3") must not kill us
  // mid-connection: a failed write is simply lost.
#ifndef _WIN32
  ::signal(SIGPIPE, SIG_IGN);
#endif
  if (argc < 2) {
    usage(stderr);
    return 2;
  }
  if (!std::strcmp(argv[1], "-h") || !std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "help")) {
    usage(stdout);
    return 0;
  }
  for (auto& c : commands)
    if (!std::strcmp(argv[1], c.name)) return c.run(ovelin::cli::Args(argv + 2, argv + argc));
  std::fprintf(stderr, "ovelindns-cli: unknown command %s\n", ovelin::quote(argv[1]).c_str());
  return 2;
}
