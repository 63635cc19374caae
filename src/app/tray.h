#pragma once
// The tray's texts, what a refresh changes, the ICO wrapping of its icon and its event loop. The
// icon and menu themselves live in the desktop program (indicator.cpp); this part is plain logic.
#include <array>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "proxy/stats.h"

namespace ovelin::app {

class App;

// Seven texts per language: state off, state on, connect, disconnect, open, quit, and the state of
// a network that needs the user to sign in.
using TrayTexts = std::array<std::string_view, 7>;

struct TrayStrings {
  TrayTexts texts;
  std::string code;  // the language the texts belong to
};

// The texts for a language code; English (and "en") for a code the table lacks.
TrayStrings trayStringsFor(std::string_view lang);

// What the event loop last showed: the status title, the connected flag and the language code.
struct TrayState {
  std::string title;
  bool connected = false;
  std::string lang;
};

// The titles a refresh sets; an empty optional leaves that item as it is.
struct TrayChange {
  std::optional<std::string> status, tooltip, toggle, open, quit;
  bool operator==(const TrayChange&) const = default;
};

// The status item's title: "Connected · label · 23 ms", "Connected · label" while no latency is
// measured, "Connected" when the active key names no member, the "off" text when not connected; the
// sign-in text while the network holds the machine at its sign-in page (portal).
std::string trayTitle(const TrayTexts& t, bool connected, const proxy::Stats& stats, bool portal = false);

// One refresh: what to change for these texts and this status, given what was shown last; `last`
// becomes what is shown afterwards.
TrayChange trayRefresh(const TrayStrings& s, bool connected, const proxy::Stats& stats, TrayState& last,
                       bool portal = false);

// A one-image ICO file around a 128 x 128 PNG: 6-byte header, one 16-byte entry, the PNG unchanged.
std::string icoFromPNG(std::string_view png);

// The tray's menu as the event loop drives it. Each setter hands its text to the UI thread itself.
struct TrayUI {
  std::function<void(const std::string&)> setStatus, setTooltip, setToggle, setOpen, setQuit;
};

enum class TrayClick { toggle, open, quit };

// The event loop: waits for a click or the 2 s tick, whichever comes first. Clicks are offered
// without waiting and are dropped while the loop is busy (connecting, refreshing).
class TrayLoop {
 public:
  // Hands a click to the loop; false (and the click is lost) unless the loop is waiting.
  bool offer(TrayClick c);
  // Runs the loop on the calling thread until the quit item ends it or stop() is called.
  void run(App& app, const TrayUI& ui, std::chrono::milliseconds tick = std::chrono::seconds(2));
  void stop();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool waiting_ = false, stopped_ = false;
  std::optional<TrayClick> click_;
};

}  // namespace ovelin::app
