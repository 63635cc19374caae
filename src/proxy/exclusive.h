#pragma once
// Keeping the forwarder's port to itself. On Windows SO_REUSEADDR would let another program bind
// the same address and take over queries; SO_EXCLUSIVEADDRUSE refuses every later bind instead.
// On Linux a listening TCP socket sets SO_REUSEADDR so that a restart finds its port free while
// old connections linger; Linux never lets another socket share a port that way.
#include <asio.hpp>

#ifdef _WIN32
#include <winsock2.h>
#endif

namespace ovelin::proxy {

#ifdef _WIN32
// SO_EXCLUSIVEADDRUSE as an Asio socket option.
class ExclusiveAddressUse {
 public:
  template <class Protocol>
  int level(const Protocol&) const {
    return SOL_SOCKET;
  }
  template <class Protocol>
  int name(const Protocol&) const {
    return SO_EXCLUSIVEADDRUSE;
  }
  template <class Protocol>
  const int* data(const Protocol&) const {
    return &value_;
  }
  template <class Protocol>
  std::size_t size(const Protocol&) const {
    return sizeof value_;
  }

 private:
  int value_ = 1;
};
#endif

// Sets the platform's sharing rule on an open socket before bind: exclusive use on Windows
// (datagram and stream), address reuse for listening stream sockets on Linux.
template <class Socket>
void setExclusive(Socket& s, bool listening, asio::error_code& ec) {
#ifdef _WIN32
  (void)listening;
  s.set_option(ExclusiveAddressUse(), ec);
#else
  if (listening) s.set_option(asio::socket_base::reuse_address(true), ec);
#endif
}

}  // namespace ovelin::proxy
