#include "upstream/doq.h"

namespace ovelin::upstream {

Task<Result<dns::Message>> Client::exchangeDoQ(Deadline, dns::Message) { co_return fail("DoQ not supported"); }

void Client::closeDoQ() {}

}  // namespace ovelin::upstream
