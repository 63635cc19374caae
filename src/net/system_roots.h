#pragma once
// The operating system's trusted root certificates for OpenSSL. On Windows OpenSSL reads no
// system store by itself: the certificates of the ROOT store come through CryptoAPI. On Linux the
// default verify paths already are the system's store, and this adds nothing.
#include <openssl/ssl.h>

namespace ovelin::net {

// Adds the system's root certificates to `store`; returns how many were added.
int addSystemRoots(X509_STORE* store);

}  // namespace ovelin::net
