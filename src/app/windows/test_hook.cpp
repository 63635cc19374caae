/*
 * Two environment variables drive these hooks, one naming an output folder and the other a CA
 * file; when its variable is unset or empty, a call does nothing.
 */
#include "app/windows/test_hook.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/files.h"
#include "core/win.h"
#include "net/tls.h"

namespace ovelin::app::windows {

void hookWrite(std::string_view name, std::string_view text) {
  const wchar_t* dir = _wgetenv(L"OVELIN_TEST_HOOK_DIR");
  if (!dir || !*dir) return;
  (void)writeFileAtomic(pathIn(ovelin::win::narrow(dir), name), text, 0644);
}

void hookStart() {
  const wchar_t* ca = _wgetenv(L"OVELIN_TEST_CA");
  if (!ca || !*ca) return;
  // A failure is reported, and the start goes on.
  if (auto r = net::addTrustAnchor(ovelin::win::narrow(ca)); !r)
    std::fprintf(stderr, "ovelindns: test CA: %s\n", r.error().text.c_str());
}

}  // namespace ovelin::app::windows
