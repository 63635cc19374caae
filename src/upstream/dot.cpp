#include "upstream/dot.h"

namespace ovelin::upstream {

Task<Result<dns::Message>> Client::exchangeDoT(Deadline, dns::Message) { co_return fail("DoT not supported"); }

void Client::closeDoT() {}

}  // namespace ovelin::upstream
