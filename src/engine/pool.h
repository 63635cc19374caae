#pragma once
// What the pool and the speed probe both make of a catalog entry.
#include "catalog/catalog.h"
#include "upstream/client.h"

namespace ovelin::engine {

// The upstream client's description of a catalog variant: its transports and bootstrap addresses.
upstream::Spec specOf(const catalog::Variant& v);

}  // namespace ovelin::engine
