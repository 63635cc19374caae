#include "upstream/client.h"

namespace ovelin::upstream {

Task<Result<dns::Message>> Client::exchangeODoH(Deadline, dns::Message) { co_return fail("ODoH not supported"); }

}  // namespace ovelin::upstream
