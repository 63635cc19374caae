#pragma once
// The desktop program's platform side, shared by main.cpp and the platform's files: window.cpp and
// indicator.cpp (GTK) on Linux, windows/desktop.cpp on Windows, which defines runDesktop alone.
#include "app/app.h"

namespace ovelin::app {

// Runs the application: single-instance check, window, start-up callback, main loop, shutdown.
// Returns the process's exit status; 1 (with the error on standard error) when no window can
// start. Call on the main thread.
int runDesktop(App& app, int argc, char** argv);

// Creates the tray icon and menu on the GTK thread and starts its event loop on a thread of its
// own. Call on the GTK thread.
void startIndicator(App& app);

// Follows whether a tray host (a StatusNotifierWatcher on the session bus) is present. Call on
// the GTK thread once; trayHostPresent may be read from any thread.
void watchTrayHost();
bool trayHostPresent();

}  // namespace ovelin::app
