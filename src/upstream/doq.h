#pragma once
// DNS over QUIC: the one shared connection.
#include "upstream/client.h"

namespace ovelin::upstream {

struct QuicConn {};

}  // namespace ovelin::upstream
