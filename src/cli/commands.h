#pragma once
// The subcommands of ovelindns-cli. Each takes the arguments after its name and returns the exit
// status: 0 success, 1 failure at run time, 2 bad arguments (with a one-line error on stderr).
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "upstream/client.h"

namespace ovelin::cli {

using Args = std::vector<std::string>;

// forward: serves a forwarder at a local address without touching the system's DNS settings.
int forward(const Args& args);

// One member as "key=NAME;doh=URL;dot=HOST;doq=HOST:PORT;bootstrap=IP,IP[;label=TEXT][;prefer=DoT]
// [;odoh=URL;relay=URL@IP,IP...]".
struct MemberSpec {
  std::string key, label;
  std::optional<upstream::Transport> prefer;
  upstream::Spec spec;
};
Result<MemberSpec> parseMember(const std::string& text);

}  // namespace ovelin::cli
