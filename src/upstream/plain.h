#pragma once
// Plain DNS over UDP (and TCP for truncated replies): for finding resolver addresses at the
// system's former servers, for checking whether a server answers and for the network's local names.
#include <string>

#include "core/async.h"
#include "dns/message.h"

namespace ovelin::upstream {

// "192.0.2.1" -> "192.0.2.1:53", "::1" -> "[::1]:53"; a text that already names a port is kept.
std::string withPort(const std::string& server, const char* port = "53");

// Sends `query` to `address` ("ip:port") over UDP and returns the first reply with the query's ID,
// bounded by the deadline.
Task<Result<dns::Message>> plainExchange(std::string address, dns::Message query, Deadline deadline);

// The same over one TCP connection, for a reply that came truncated over UDP.
Task<Result<dns::Message>> plainExchangeTcp(std::string address, dns::Message query, Deadline deadline);

}  // namespace ovelin::upstream
