// The tray: its texts, what a refresh changes, the icon's ICO wrapping and the event loop's clicks.
#include "app/tray.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/app.h"
#include "app/assets.h"

using namespace ovelin;
using namespace ovelin::app;
namespace fs = std::filesystem;

namespace {

proxy::Stats stats(std::string active, double ms) {
  proxy::Stats s;
  s.Active = std::move(active);
  proxy::MemberStats a, b;
  a.Key = "a:one", a.Label = "Alpha · One", a.Ms = ms;
  b.Key = "b:two", b.Label = "Beta", b.Ms = 7;
  s.Upstreams = {a, b};
  return s;
}

TEST(TrayTexts, LanguagesAndFallback) {
  EXPECT_EQ(trayStringsFor("nl").texts[3], "Verbinding verbreken");
  EXPECT_EQ(trayStringsFor("nl").code, "nl");
  EXPECT_EQ(trayStringsFor("es").texts[5], "Salir de OvelinDNS");
  EXPECT_EQ(trayStringsFor("de").texts[4], "OvelinDNS öffnen");
  for (const char* other : {"pt", "", "EN", "nl-NL"}) {
    EXPECT_EQ(trayStringsFor(other).code, "en") << other;
    EXPECT_EQ(trayStringsFor(other).texts[0], "Not connected") << other;
  }
}

TEST(TrayTitle, StateResolverAndLatency) {
  const TrayTexts& en = trayStringsFor("en").texts;
  struct Case {
    bool connected;
    proxy::Stats s;
    std::string title;
  };
  for (const Case& c : std::vector<Case>{
           {false, stats("a:one", 22.5), "Not connected"},
           {true, stats("a:one", 22.5), "Connected · Alpha · One · 23 ms"},
           {true, stats("a:one", 22.4), "Connected · Alpha · One · 22 ms"},
           {true, stats("a:one", 0.5), "Connected · Alpha · One · 1 ms"},
           {true, stats("a:one", 0), "Connected · Alpha · One"},
           {true, stats("b:two", 0), "Connected · Beta · 7 ms"},
           {true, stats("c:none", 5), "Connected"},
           {true, stats("", 5), "Connected"},
       })
    EXPECT_EQ(trayTitle(en, c.connected, c.s), c.title);
  // A network's sign-in page replaces the resolver; not connected, there is none to speak of.
  EXPECT_EQ(trayTitle(en, true, stats("a:one", 22.5), true), "This network needs you to sign in");
  EXPECT_EQ(trayTitle(trayStringsFor("de").texts, true, {}, true), "Dieses Netzwerk verlangt eine Anmeldung");
  EXPECT_EQ(trayTitle(en, false, {}, true), "Not connected");
}

TEST(TrayRefresh, ChangesOnlyWhatDiffers) {
  TrayState last;
  TrayChange first = trayRefresh(trayStringsFor("en"), false, {}, last);
  // The first title equals the menu's initial one's text but is set, since nothing was shown yet.
  EXPECT_EQ(first.status, "Not connected");
  EXPECT_EQ(first.tooltip, "OvelinDNS: Not connected");
  EXPECT_EQ(first.toggle, "Connect");
  EXPECT_EQ(first.open, "Open OvelinDNS");
  EXPECT_EQ(first.quit, "Quit OvelinDNS");
  EXPECT_EQ(trayRefresh(trayStringsFor("en"), false, {}, last), TrayChange{});

  // The page switches to Dutch: the items and the title follow at the same refresh.
  TrayChange nl = trayRefresh(trayStringsFor("nl"), false, {}, last);
  EXPECT_EQ(nl.status, "Niet verbonden");
  EXPECT_EQ(nl.tooltip, "OvelinDNS: Niet verbonden");
  EXPECT_EQ(nl.toggle, "Verbinden");
  EXPECT_EQ(nl.open, "OvelinDNS openen");
  EXPECT_EQ(nl.quit, "OvelinDNS afsluiten");

  TrayChange on = trayRefresh(trayStringsFor("nl"), true, stats("a:one", 22.5), last);
  EXPECT_EQ(on.status, "Verbonden · Alpha · One · 23 ms");
  EXPECT_EQ(on.toggle, "Verbinding verbreken");

  // Only the latency moves: the title changes, the items stay.
  TrayChange ms = trayRefresh(trayStringsFor("nl"), true, stats("a:one", 30), last);
  EXPECT_EQ(ms.status, "Verbonden · Alpha · One · 30 ms");
  EXPECT_FALSE(ms.toggle);
  EXPECT_FALSE(ms.open);
}

TEST(TrayIcon, ICOWrapsThePNGUnchanged) {
  std::string_view png = trayIconPNG();
  ASSERT_GT(png.size(), 8u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
  // 128 x 128 in the PNG's own header.
  EXPECT_EQ(static_cast<unsigned char>(png[19]), 128);
  EXPECT_EQ(static_cast<unsigned char>(png[23]), 128);

  std::string ico = icoFromPNG(png);
  ASSERT_EQ(ico.size(), 22 + png.size());
  auto u16 = [&](size_t i) { return static_cast<unsigned char>(ico[i]) | static_cast<unsigned char>(ico[i + 1]) << 8; };
  auto u32 = [&](size_t i) { return static_cast<uint32_t>(u16(i)) | static_cast<uint32_t>(u16(i + 2)) << 16; };
  EXPECT_EQ(u16(0), 0);
  EXPECT_EQ(u16(2), 1);
  EXPECT_EQ(u16(4), 1);
  EXPECT_EQ(static_cast<unsigned char>(ico[6]), 128);
  EXPECT_EQ(static_cast<unsigned char>(ico[7]), 128);
  EXPECT_EQ(ico[8], 0);
  EXPECT_EQ(ico[9], 0);
  EXPECT_EQ(u16(10), 1);
  EXPECT_EQ(u16(12), 32);
  EXPECT_EQ(u32(14), png.size());
  EXPECT_EQ(u32(18), 22u);
  EXPECT_EQ(ico.substr(22), png);
  // A length above 16 bits lands in all four bytes.
  std::string big(70000, 'x');
  std::string bigIco = icoFromPNG(big);
  EXPECT_EQ(bigIco.substr(14, 4), std::string("\x70\x11\x01\x00", 4));
}

// The event loop against a real App with a private data directory; nothing here connects.
class TrayLoopTest : public ::testing::Test {
 protected:
  fs::path root;
  engine::Engine eng;
  App app{eng};
  Framework fw;
  std::atomic<int> shown{0}, quits{0};
  std::mutex mu;
  std::vector<std::string> toggles;
  TrayLoop loop;
  std::thread thread;

  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "ovelin-tray-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    // Saved settings that select nothing.
    fs::create_directories(root / "config" / "OvelinDNS");
    std::ofstream(root / "config" / "OvelinDNS" / "settings.json")
        << R"({"selection":[],"mode":"priority","protocol":"auto"})";
    fw.show = [this] { ++shown; };
    fw.quit = [this] { ++quits; };
    app.attach(&fw);
  }
  void TearDown() override {
    loop.stop();
    if (thread.joinable()) thread.join();
    fs::remove_all(root);
  }

  void start(std::chrono::milliseconds tick) {
    TrayUI ui;
    ui.setToggle = [this](const std::string& t) {
      std::lock_guard lock(mu);
      toggles.push_back(t);
    };
    thread = std::thread([this, ui, tick] { loop.run(app, ui, tick); });
  }

  // Offers a click until the loop takes it (it is not waiting before it starts).
  void click(TrayClick c) {
    for (int i = 0; i < 200 && !loop.offer(c); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
};

TEST_F(TrayLoopTest, ToggleWithNothingSavedShowsTheWindow) {
  start(std::chrono::seconds(60));
  click(TrayClick::toggle);
  for (int i = 0; i < 200 && shown == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(shown, 1);  // the connection failed with E_PICK_ONE
  // The toggle refreshes at once: the menu gets its titles without waiting for the tick.
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lock(mu);
      if (!toggles.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(toggles, std::vector<std::string>{"Connect"});
}

TEST_F(TrayLoopTest, OpenShowsAndQuitEndsTheLoop) {
  start(std::chrono::seconds(60));
  click(TrayClick::open);
  for (int i = 0; i < 200 && shown == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(shown, 1);
  click(TrayClick::quit);
  thread.join();
  EXPECT_EQ(quits, 1);
  EXPECT_FALSE(loop.offer(TrayClick::open));  // nobody waits any more
}

TEST_F(TrayLoopTest, TheTickRefreshes) {
  EXPECT_FALSE(loop.offer(TrayClick::open));  // not running yet: dropped, not queued
  start(std::chrono::milliseconds(100));
  for (int i = 0; i < 300; ++i) {
    {
      std::lock_guard lock(mu);
      if (!toggles.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(toggles, std::vector<std::string>{"Connect"});
  EXPECT_EQ(shown, 0);
}

TEST_F(TrayLoopTest, ClicksWhileBusyAreDropped) {
  // The refresh after a toggle blocks in the menu update until released: the loop is busy.
  std::mutex gate;
  std::condition_variable cv;
  bool entered = false, released = false;
  TrayUI ui;
  ui.setToggle = [&](const std::string&) {
    std::unique_lock lock(gate);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
  };
  thread = std::thread([&] { loop.run(app, ui, std::chrono::seconds(60)); });
  click(TrayClick::toggle);
  {
    std::unique_lock lock(gate);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return entered; }));
  }
  EXPECT_EQ(shown, 1);
  EXPECT_FALSE(loop.offer(TrayClick::open));
  EXPECT_FALSE(loop.offer(TrayClick::quit));
  {
    std::lock_guard lock(gate);
    released = true;
    cv.notify_all();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(shown, 1);  // the open click was not queued
  EXPECT_EQ(quits, 0);
  click(TrayClick::open);
  for (int i = 0; i < 200 && shown == 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(shown, 2);
}

}  // namespace
