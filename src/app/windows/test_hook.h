#pragma once
// Test builds only: what a test cannot see from outside the Windows program, written as files into
// the folder that OVELIN_TEST_HOOK_DIR names (test_hook.cpp): "page-url", the address handed to the
// browser; "tray", the icon's state and the menu's texts, one "key=value" a line; "menu", while the
// menu is open, one line per item: its id, its screen rectangle and its text.
#include <string_view>

namespace ovelin::app::windows {

// Replaces the file `name` in the hook's folder; nothing without the variable.
void hookWrite(std::string_view name, std::string_view text);

// At start: trusts the test CA that OVELIN_TEST_CA names (a PEM file), as `--ca` does for the
// command-line program, so that the test catalog's resolvers are reached over TLS.
void hookStart();

}  // namespace ovelin::app::windows
