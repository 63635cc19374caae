#pragma once
// The error codes the page turns into a sentence in the user's language. The module that reports
// one and every module that recognises it name it from here.
namespace ovelin::error_code {

inline constexpr const char* pick_one = "E_PICK_ONE";    // nothing selected to connect with
inline constexpr const char* no_answer = "E_NO_ANSWER";  // the test query through the pool went unanswered
// An elevation prompt was refused or could not be shown: nothing was changed.
inline constexpr const char* denied = "E_DENIED";
// The privileged helper holds no copy of the settings from before the switch-over, so nothing was
// put back: root restores only what it saved itself, never the user's own backup.
inline constexpr const char* no_restore = "E_NO_RESTORE";
inline constexpr const char* update_manual = "E_UPDATE_MANUAL";  // the update must be installed by hand

}  // namespace ovelin::error_code
