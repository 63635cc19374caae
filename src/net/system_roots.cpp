#include "net/system_roots.h"

#ifdef _WIN32
#include <windows.h>
#include <wincrypt.h>
#endif

#include <openssl/x509.h>

namespace ovelin::net {

#ifdef _WIN32

int addSystemRoots(X509_STORE* store) {
  // The current user's view of ROOT: the machine's roots plus the user's own, as the system's own
  // TLS clients trust them.
  HCERTSTORE sys = CertOpenSystemStoreW(0, L"ROOT");
  if (!sys) return 0;
  int added = 0;
  const CERT_CONTEXT* cert = nullptr;
  while ((cert = CertEnumCertificatesInStore(sys, cert)) != nullptr) {
    if (cert->dwCertEncodingType != X509_ASN_ENCODING) continue;
    const unsigned char* der = cert->pbCertEncoded;
    X509* x = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
    if (!x) continue;
    // A certificate already in the store is not an error.
    if (X509_STORE_add_cert(store, x) == 1) ++added;
    X509_free(x);
  }
  CertCloseStore(sys, 0);
  return added;
}

#else

int addSystemRoots(X509_STORE*) { return 0; }

#endif

}  // namespace ovelin::net
