#pragma once
// Subcommands over the connection engine, with the saved settings and the same data directory and
// backup file as the desktop program.
#include "cli/commands.h"

namespace ovelin::cli {

// connect [--stats N]: recovers a switch-over left by an earlier run, connects, prints the status
// (one JSON object per line, every N seconds), disconnects on SIGINT or SIGTERM.
int connect(const Args& args);
// serve ADDR [--stats N]: the same at ADDR, without touching the system's DNS.
int serve(const Args& args);
// probe: the speed probe's results as a JSON list.
int probe(const Args& args);
// recover: restores a switch-over left by an earlier run; prints {"recovered":..,"replaced":..}.
int recover(const Args& args);

}  // namespace ovelin::cli
