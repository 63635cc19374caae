/*
 * Turns the engine's status into the tray's texts, and the tray's clicks into calls on the
 * application. TrayLoop::run waits for a click or the next tick, while offer and stop reach it
 * from other threads through fields guarded by mu_. A refresh compares the new texts with the last
 * ones shown, so the UI callbacks get only what changed. Separately, a PNG can be wrapped as an
 * ICO file.
 */
#include "app/tray.h"

#include <cmath>

#include "app/app.h"
#include "app/assets.h"
#include "engine/settings.h"

namespace ovelin::app {

namespace {

constexpr std::string_view sep = " \u00b7 ";

void put16(std::string& out, unsigned v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}

void put32(std::string& out, uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

}  // namespace

// An unknown code gets the first language, together with that language's own code, so the list
// must not be empty.
TrayStrings trayStringsFor(std::string_view lang) {
  // The texts come from the page's language list, so that a language is added in one place.
  std::span<const TrayLanguage> all = trayLanguages();
  for (const TrayLanguage& r : all)
    if (r.code == lang) return {r.texts, std::string(r.code)};
  return {all.front().texts, std::string(all.front().code)};
}

std::string trayTitle(const TrayTexts& t, bool connected, const proxy::Stats& stats, bool portal) {
  if (!connected) return std::string(t[0]);
  if (portal) return std::string(t[6]);
  std::string title(t[1]);
  // The first member whose key is the active one adds its label and, when above zero, its time:
  // 12.6 gives "13 ms". Without a match the title stays t[1].
  for (const proxy::MemberStats& u : stats.Upstreams) {
    if (u.Key != stats.Active) continue;
    title.append(sep).append(u.Label);
    if (u.Ms > 0) title.append(sep).append(std::to_string(std::llround(u.Ms))).append(" ms");
    break;
  }
  return title;
}

TrayChange trayRefresh(const TrayStrings& s, bool connected, const proxy::Stats& stats, TrayState& last, bool portal) {
  TrayChange c;
  std::string title = trayTitle(s.texts, connected, stats, portal);
  if (title != last.title) {
    c.status = title;
    c.tooltip = "OvelinDNS: " + title;
    last.title = std::move(title);
  }
  // The menu texts depend only on these two, so a new latency changes the status and tooltip
  // alone.
  if (connected == last.connected && s.code == last.lang) return c;
  c.toggle = std::string(s.texts[connected ? 3 : 2]);
  c.open = std::string(s.texts[4]);
  c.quit = std::string(s.texts[5]);
  last.connected = connected;
  last.lang = s.code;
  return c;
}

std::string icoFromPNG(std::string_view png) {
  std::string ico;
  // A 6-byte header and one 16-byte directory entry make the 22 bytes before the image. The entry
  // states 128 by 128, so the PNG must have that size.
  ico.reserve(22 + png.size());
  put16(ico, 0);                          // reserved
  put16(ico, 1);                          // icon
  put16(ico, 1);                          // one image
  ico.push_back(static_cast<char>(128));  // width
  ico.push_back(static_cast<char>(128));  // height
  ico.push_back(0);                       // colour count
  ico.push_back(0);                       // reserved
  put16(ico, 1);                          // planes
  put16(ico, 32);                         // bits per pixel
  put32(ico, static_cast<uint32_t>(png.size()));
  put32(ico, 22);  // offset of the image
  ico.append(png);
  return ico;
}

bool TrayLoop::offer(TrayClick c) {
  std::lock_guard lock(mu_);
  // waiting_ stays true until run wakes and gets the lock; the test of click_ keeps a second click
  // in that gap from replacing the first.
  if (!waiting_ || click_ || stopped_) return false;
  click_ = c;
  cv_.notify_one();
  return true;
}

void TrayLoop::stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  cv_.notify_one();
}

void TrayLoop::run(App& app, const TrayUI& ui, std::chrono::milliseconds tick) {
  TrayState last;
  auto refresh = [&] {
    TrayStrings s = app.trayStrings();
    engine::Status st = app.GetStatus();
    TrayChange c = trayRefresh(s, st.Connected, st.Stats, last, engine::stateOf(st) == "portal");
    if (c.status && ui.setStatus) ui.setStatus(*c.status);
    if (c.tooltip && ui.setTooltip) ui.setTooltip(*c.tooltip);
    if (c.toggle && ui.setToggle) ui.setToggle(*c.toggle);
    if (c.open && ui.setOpen) ui.setOpen(*c.open);
    if (c.quit && ui.setQuit) ui.setQuit(*c.quit);
  };
  auto next = std::chrono::steady_clock::now() + tick;
  for (;;) {
    std::optional<TrayClick> click;
    {
      std::unique_lock lock(mu_);
      waiting_ = true;
      cv_.wait_until(lock, next, [&] { return click_.has_value() || stopped_; });
      waiting_ = false;
      // A stop wins over a click that is still pending.
      if (stopped_) return;
      click.swap(click_);
    }
    if (!click) {
      next += tick;
      // Ticks missed during a long Connect are skipped: with a tick of 1 s and a deadline of 10 s
      // passed at 15 s, the next is 16 s, not 11 s.
      if (next < std::chrono::steady_clock::now()) next = std::chrono::steady_clock::now() + tick;
      refresh();
      continue;
    }
    switch (*click) {
      case TrayClick::open: app.ShowWindow(); break;
      case TrayClick::toggle:
        if (app.GetStatus().Connected) {
          (void)app.Disconnect();
        } else if (!app.Connect(engine::Load())) {
          app.ShowWindow();
        }
        refresh();
        break;
      case TrayClick::quit:
        (void)app.Disconnect();
        // Reached even when the disconnect failed, since its result is ignored.
        app.Quit();
        return;
    }
  }
}

}  // namespace ovelin::app
