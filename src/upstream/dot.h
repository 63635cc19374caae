#pragma once
// DNS over TLS: the pool of idle connections.
#include "upstream/client.h"

namespace ovelin::upstream {

struct DotPool {};

}  // namespace ovelin::upstream
