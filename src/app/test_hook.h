#pragma once
// Test builds only: a Unix socket through which the desktop tests drive the window (test_hook.cpp).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace ovelin::app {

// With OVELIN_TEST_SOCKET set, listens on that path on a thread of its own; commands run on the
// GTK thread against this view and window. Call once on the GTK thread after the window exists.
void startTestHook(WebKitWebView* view, GtkWidget* window);

}  // namespace ovelin::app
