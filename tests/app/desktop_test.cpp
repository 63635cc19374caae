// The desktop program end to end: the program built over the loopback test catalog, under a
// private X server and session bus, in the end-to-end world of tests/e2e (private network
// namespace, test resolvers, private resolv.conf), driven through its test socket.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "e2e/harness.h"
#include "peers/netns.h"
#include "peers/pki.h"
#include "update/fixtures.h"

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

const std::string program = OVELIN_DESKTOP_E2E;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Starts argv with extra environment; standard output and error go to `log`.
pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, const std::string& log,
            int keepFd = -1) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
  int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd >= 0) {
    dup2(fd, 1);
    dup2(fd, 2);
  }
  if (keepFd >= 0) dup2(keepFd, 3);
  // The test program blocks no signals, but be sure the child starts clean.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execvp(args[0], args.data());
  _exit(127);
}

// The exit status, or nothing when the process is still running at the deadline.
std::optional<int> waitFor(pid_t pid, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    if (r < 0 || std::chrono::steady_clock::now() > end) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

void stop(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

// One X server and one session bus for the whole program, both ours alone.
struct Desktop {
  fs::path dir;
  pid_t xvfb = -1, bus = -1;
  std::map<std::string, std::string> env;

  void start() {
    std::string tmpl = (fs::temp_directory_path() / "ovelin-desktop-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    xvfb = spawn({"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1280x800x24"}, {},
                 (dir / "xvfb.log").string(), fds[1]);
    close(fds[1]);
    std::string display;
    pollfd p{fds[0], POLLIN, 0};
    char buf[32];
    if (poll(&p, 1, 30000) == 1) {
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n > 0) display.assign(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    while (!display.empty() && display.back() == '\n') display.pop_back();
    ASSERT_FALSE(display.empty()) << slurp(dir / "xvfb.log");
    fs::create_directories(dir / "run");
    fs::permissions(dir / "run", fs::perms::owner_all);
    // What the bus starts on demand (the accessibility bus among them) keeps its sockets in this
    // desktop's own folders, apart from any other test desktop running at the same time.
    std::string address = "unix:path=" + (dir / "bus").string();
    bus = spawn({"dbus-daemon", "--session", "--nofork", "--address=" + address},
                {{"XDG_RUNTIME_DIR", (dir / "run").string()}, {"HOME", (dir / "home").string()}},
                (dir / "bus.log").string());
    for (int i = 0; i < 500 && !fs::exists(dir / "bus"); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(fs::exists(dir / "bus")) << slurp(dir / "bus.log");
    // The program's own temporary folder: start-up writes no menu entry for an executable inside
    // the temporary folder, and the checkout itself may live under /tmp.
    fs::create_directories(dir / "tmp");
    env = {{"DISPLAY", ":" + display},
           {"DBUS_SESSION_BUS_ADDRESS", address},
           {"XDG_RUNTIME_DIR", (dir / "run").string()},
           {"XDG_DATA_HOME", (dir / "data").string()},
           {"HOME", (dir / "home").string()},
           {"LANG", "C.UTF-8"},
           {"TMPDIR", (dir / "tmp").string()},
           {"OVELIN_TEST_SOCKET", (dir / "hook").string()}};
  }
  void end() {
    stop(bus);
    stop(xvfb);
    if (!dir.empty()) fs::remove_all(dir);
  }
};

Desktop desktop;

class DesktopProgram : public ::testing::Test {
 public:
  pid_t pid = -1;
  ovelin::e2e::TestSocket hook;
  std::string log;
  std::string exe = program;                 // what SetUp starts
  std::map<std::string, std::string> extra;  // environment beyond the desktop's

  std::unique_ptr<ovelin::e2e::World> world;

  void SetUp() override {
    ASSERT_TRUE(ovelin::peers::inPrivateNetns());
    auto w = ovelin::e2e::World::make();  // sets XDG_CONFIG_HOME, which the program inherits
    ASSERT_TRUE(w) << w.error().text;
    world = std::move(*w);
    if (desktop.dir.empty()) desktop.start();
    ASSERT_FALSE(desktop.dir.empty());
    fs::remove_all(desktop.dir / "data");
    log = (desktop.dir / "program.log").string();
    fs::remove(log);
    fs::remove(desktop.dir / "hook");
    auto env = desktop.env;
    for (const auto& [k, v] : extra) env[k] = v;  // extra wins over the desktop's
    pid = spawn({exe}, env, log);
    connectHook();
  }
  void TearDown() override {
    hook.close();
    stop(pid);
    world.reset();
  }

  void connectHook() {
    bool connected = false;
    for (int i = 0; i < 3000 && !connected; ++i) {
      connected = hook.connect((desktop.dir / "hook").string(), 0ms);
      if (connected) break;
      if (pid > 0) {
        ASSERT_FALSE(waitFor(pid, 0ms)) << "the program ended: " << slurp(log);
      }
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(connected) << slurp(log);
  }

  // One hook command; its parsed answer.
  json command(const std::string& line) {
    std::string in = hook.command(line);
    return json::parse(in.empty() ? "{\"error\":\"no answer\"}" : in);
  }

  json eval(const std::string& body) {
    json r = command("eval " + body);
    EXPECT_FALSE(r.contains("error")) << body << ": " << r.dump();
    return r.value("value", json());
  }

  // Waits until the page has fetched the catalog through the bridge and drawn its rows.
  void waitForPage() {
    for (int i = 0; i < 600; ++i) {
      json r = command(
          "eval return document.readyState === 'complete' && "
          "document.getElementById('used').children.length + document.getElementById('rest').children.length");
      if (r.contains("value") && r["value"].is_number() && r["value"].get<int>() > 0) return;
      std::this_thread::sleep_for(100ms);
    }
    FAIL() << "the page never showed the catalog: " << slurp(log);
  }
};

TEST_F(DesktopProgram, ShowsThePageAndServesItsMethods) {
  waitForPage();
  EXPECT_EQ(eval("return document.title"), "OvelinDNS");
  EXPECT_EQ(eval("return location.href"), "ovelin://app/index.html");
  EXPECT_EQ(eval("return [Object.isFrozen(window.ovelin), Object.keys(window.ovelin).sort().join()]"),
            json::array({true,
                         "Connect,Disconnect,GetCatalog,GetOblivious,GetSettings,GetStatus,InstallUpdate,"
                         "OpenReleases,OpenURL,Probe,SaveSettings,SetLanguage,ShowWindow,SignIn,SignInDone"}));

  json st = eval("return await window.ovelin.GetStatus()");
  EXPECT_EQ(st["os"], "linux");
  EXPECT_EQ(st["connected"], false);
  // An error arrives as the rejection's plain text; the settings stay as they were.
  EXPECT_EQ(eval("try { await window.ovelin.Connect({selection: [], mode: 'priority', protocol: 'auto'}); "
                 "return 'resolved'; } catch (e) { return [typeof e, e]; }"),
            json::array({"string", "E_PICK_ONE"}));
  EXPECT_EQ(eval("try { await window.ovelin.SetLanguage(); return 'resolved'; } catch (e) { return typeof e; }"),
            "string");
  // Calls overlap: three at once all come back.
  EXPECT_EQ(eval("const r = await Promise.all([ovelin.GetStatus(), ovelin.GetCatalog(), ovelin.GetSettings()]); "
                 "return r.length"),
            3);

  // Another origin never loads in the window.
  command("eval location.href = 'https://example.com/'; return true");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(eval("return location.origin + '|' + (typeof window.ovelin)"), "ovelin://app|object");

  // The rendered window is not blank.
  std::string shot = (desktop.dir / "shot.png").string();
  ASSERT_EQ(command("snapshot " + shot).value("value", json(false)), true);
  GError* err = nullptr;
  GdkPixbuf* pix = gdk_pixbuf_new_from_file(shot.c_str(), &err);
  ASSERT_NE(pix, nullptr) << (err ? err->message : "");
  EXPECT_GE(gdk_pixbuf_get_width(pix), 700);
  std::set<uint32_t> colours;
  int w = gdk_pixbuf_get_width(pix), h = gdk_pixbuf_get_height(pix), n = gdk_pixbuf_get_n_channels(pix);
  const guchar* px = gdk_pixbuf_read_pixels(pix);
  for (int y = 0; y < h; y += 7)
    for (int x = 0; x < w; x += 7) {
      const guchar* q = px + y * gdk_pixbuf_get_rowstride(pix) + x * n;
      colours.insert(q[0] << 16 | q[1] << 8 | q[2]);
    }
  g_object_unref(pix);
  EXPECT_GT(colours.size(), 20u);

  // Start-up wrote the menu entry for this executable.
  fs::path entry = desktop.dir / "data" / "applications" / "OvelinDNS.desktop";
  for (int i = 0; i < 100 && !fs::exists(entry); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_NE(slurp(entry).find(program), std::string::npos);
}

// Hides the window, launches the program again with the same environment and expects that second
// copy to end with status 0 after showing the first one's window.
void secondLaunchShowsTheFirstWindow(DesktopProgram& t, pid_t first, const std::map<std::string, std::string>& env) {
  ASSERT_EQ(t.command("hide")["value"], true);
  ASSERT_EQ(t.command("visible")["value"], false);
  std::string resolv = slurp("/etc/resolv.conf");
  fs::remove(desktop.dir / "second.log");
  pid_t second = spawn({program}, env, (desktop.dir / "second.log").string());
  auto status = waitFor(second, 60s);
  if (!status) stop(second);
  ASSERT_EQ(status, 0) << slurp(desktop.dir / "second.log");
  bool shown = false;
  for (int i = 0; i < 100 && !shown; ++i) {
    shown = t.command("visible")["value"] == true;
    if (!shown) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(shown);
  EXPECT_EQ(slurp("/etc/resolv.conf"), resolv);
  EXPECT_FALSE(waitFor(first, 0ms));  // the first one runs on
}

TEST_F(DesktopProgram, ASecondLaunchShowsTheFirstWindow) {
  waitForPage();
  secondLaunchShowsTheFirstWindow(*this, pid, desktop.env);
}

// Without a session bus the lock file finds the first copy and its socket shows the window.
class DesktopWithoutBus : public DesktopProgram {
 protected:
  void SetUp() override {
    extra["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (fs::temp_directory_path() / "ovelin-no-bus-here").string();
    DesktopProgram::SetUp();
  }
};

TEST_F(DesktopWithoutBus, ASecondLaunchShowsTheFirstWindow) {
  waitForPage();
  auto env = desktop.env;
  for (const auto& [k, v] : extra) env[k] = v;
  secondLaunchShowsTheFirstWindow(*this, pid, env);
  bool socket = false;
  for (const auto& e : fs::directory_iterator(desktop.dir / "run")) socket |= e.path().extension() == ".sock";
  EXPECT_TRUE(socket);
  EXPECT_EQ(slurp(desktop.dir / "second.log").find("cannot be shown"), std::string::npos);
}

// What a screen reader on this desktop finds: the accessibility tree WebKitGTK gives AT-SPI, read
// by a pyatspi script. Each provider row is a check box with the provider's name and a description
// that starts with the line shown under the name; its info button is a focusable push button
// beside it, not inside it.
TEST_F(DesktopProgram, ScreenReadersFindEachProviderRowAndItsInfoButton) {
  waitForPage();
  json rows = eval(
      "return [...document.querySelectorAll('.prow')].map((r) => ({ name: r.querySelector('.name').textContent, "
      "sub: r.querySelector('.sub').textContent, about: r.querySelector('.info').getAttribute('aria-label') }))");
  ASSERT_TRUE(rows.is_array() && !rows.empty()) << rows.dump();
  // The session bus starts the accessibility bus on demand; on a busy machine the first client can
  // ask before it answers, so a reader that could not reach it tries again.
  auto read = [&] {
    return ovelin::e2e::run({"/usr/bin/env", "DISPLAY=" + desktop.env["DISPLAY"],
                             "DBUS_SESSION_BUS_ADDRESS=" + desktop.env["DBUS_SESSION_BUS_ADDRESS"], "/usr/bin/python3",
                             OVELIN_ATSPI_TREE, "ovelindns", "60"},
                            90s);
  };
  auto r = read();
  for (int i = 0; i < 3 && r.status != 0 && r.err.find("accessibility bus") != std::string::npos; ++i) {
    std::this_thread::sleep_for(1s);
    r = read();
  }
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  json tree = json::parse(r.out);
  std::map<std::string, json> boxes, buttons;
  for (const json& b : tree["checkBoxes"]) boxes[b["name"]] = b;
  for (const json& b : tree["buttons"]) buttons[b["name"]] = b;
  for (const json& row : rows) {
    std::string name = row["name"], sub = row["sub"], about = row["about"];
    ASSERT_TRUE(boxes.contains(name)) << name << ": " << r.out;
    const json& box = boxes[name];
    EXPECT_EQ(box["description"].get<std::string>().rfind(sub, 0), 0u) << name << ": " << box.dump();
    EXPECT_TRUE(box["focusable"]) << name;
    EXPECT_EQ(box["inside"].dump().find("push button"), std::string::npos) << name << ": " << box.dump();
    ASSERT_TRUE(buttons.contains(about)) << about << ": " << r.out;
    EXPECT_TRUE(buttons[about]["focusable"]) << about;
    EXPECT_FALSE(buttons[about]["inCheckBox"]) << about;
  }
}

// A link clicked in the page opens in the browser only where OpenURL would open it, or when it is
// the download page. The browser here is a desktop entry that writes down what it was given, and
// the GDK_GL the program may set for its own window (none here, as in the user's environment).
TEST_F(DesktopProgram, LinksClickedInThePageOpenOnlyByTheOpenURLRule) {
  waitForPage();
  fs::path apps = desktop.dir / "data" / "applications";
  fs::create_directories(apps);
  fs::path opened = desktop.dir / "opened";
  fs::path gdkGL = desktop.dir / "gdk-gl";
  fs::remove(opened);
  fs::remove(gdkGL);
  using ovelin::update::testing::put;
  put(apps / "recorder.desktop", "[Desktop Entry]\nType=Application\nName=Recorder\nExec=/bin/sh -c 'echo \"$0\" >> " +
                                     opened.string() + "; echo \"${GDK_GL-none}\" >> " + gdkGL.string() +
                                     "' %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
  put(apps / "mimeapps.list",
      "[Default Applications]\nx-scheme-handler/http=recorder.desktop\nx-scheme-handler/https=recorder.desktop\n");
  std::string site = eval("return (await ovelin.GetCatalog()).map((p) => p.website).find((w) => w)");
  ASSERT_FALSE(site.empty());
  std::string download = "https://" + std::string(ovelin::build::domain) + "/#download";
  // Clicks from the page's script count as the user's here: the test socket's calls are gestures.
  for (const std::string& url :
       {std::string("https://example.com/"), site + "x", std::string("http://example.com/"), site, download}) {
    for (const char* target : {"_self", "_blank"}) {
      json r = command("eval const a = document.createElement('a'); a.href = " + json(url).dump() + "; a.target = '" +
                       target + "'; document.body.append(a); a.click(); a.remove(); return true");
      EXPECT_EQ(r.value("value", json()), true) << r.dump();
    }
  }
  std::string got;
  for (int i = 0; i < 100; ++i) {
    got = slurp(opened);
    if (std::count(got.begin(), got.end(), '\n') >= 4) break;
    std::this_thread::sleep_for(100ms);
  }
  std::this_thread::sleep_for(500ms);  // anything opened late would show now
  got = slurp(opened);
  std::vector<std::string> lines;
  for (std::istringstream in(got); std::getline(in, got);) lines.push_back(got);
  std::sort(lines.begin(), lines.end());
  std::vector<std::string> want{site, site, download, download};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(lines, want);
  EXPECT_EQ(slurp(gdkGL), "none\nnone\nnone\nnone\n");
  EXPECT_EQ(eval("return location.href"), "ovelin://app/index.html");
}

// Ctrl+plus, Ctrl+minus and Ctrl+0 zoom the page in steps (the page has fewer CSS pixels across);
// the level is kept over a restart, as the language is.
TEST_F(DesktopProgram, TheZoomKeysScaleThePageAndTheLevelIsKept) {
  waitForPage();
  auto width = [&] { return eval("return innerWidth").get<double>(); };
  auto key = [&](const std::string& k) { ASSERT_EQ(command("key " + k).value("value", json(false)), true) << k; };
  auto widthNear = [&](double want) {
    double w = 0;
    for (int i = 0; i < 100; ++i) {
      w = width();
      if (std::abs(w - want) <= 2) break;
      std::this_thread::sleep_for(50ms);
    }
    return w;
  };
  const double full = width();
  ASSERT_GE(full, 700);
  key("<Control>plus");
  key("<Control>equal");
  EXPECT_NEAR(widthNear(full / 1.25), full / 1.25, 2);
  EXPECT_EQ(eval("return localStorage.getItem('ovl.zoom')"), "1.25");
  key("<Control>1");  // not a zoom key: nothing changes
  EXPECT_EQ(eval("return localStorage.getItem('ovl.zoom')"), "1.25");

  // A clean exit and a new start: the page comes back at 125 %.
  std::this_thread::sleep_for(1500ms);  // local storage is written behind
  hook.close();
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  ASSERT_EQ(waitFor(pid, 30s), 0);
  auto env = desktop.env;
  for (const auto& [k, v] : extra) env[k] = v;
  pid = spawn({exe}, env, log);
  connectHook();
  waitForPage();
  EXPECT_NEAR(widthNear(full / 1.25), full / 1.25, 2);

  key("<Control>0");
  EXPECT_NEAR(widthNear(full), full, 2);
  for (int i = 0; i < 12; ++i) key("<Control>minus");
  EXPECT_NEAR(widthNear(full / 0.5), full / 0.5, 2);  // 50 % at most
  for (int i = 0; i < 12; ++i) key("<Control>KP_Add");
  EXPECT_NEAR(widthNear(full / 2), full / 2, 2);  // 200 % at most
  EXPECT_EQ(eval("return localStorage.getItem('ovl.zoom')"), "2.00");
}

TEST_F(DesktopProgram, TerminationEndsWithStatusZero) {
  waitForPage();
  std::string resolv = slurp("/etc/resolv.conf");
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  auto status = waitFor(pid, 30s);
  ASSERT_TRUE(status) << "still running after SIGTERM";
  pid = -1;
  EXPECT_EQ(*status, 0) << slurp(log);
  EXPECT_EQ(slurp("/etc/resolv.conf"), resolv);
}

TEST_F(DesktopProgram, TheSwitchConnectsAndTerminationRestores) {
  world->select({"testdoh:default"});
  waitForPage();
  ASSERT_EQ(eval("return document.getElementById('toggle').getAttribute('aria-checked')"), "false");
  eval("document.getElementById('toggle').click(); return true");
  json st;
  for (int i = 0; i < 300; ++i) {
    st = eval("return await window.ovelin.GetStatus()");
    if (st.value("connected", false)) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(st["connected"], true) << st.dump() << eval("return document.getElementById('notice').textContent");
  EXPECT_EQ(st["listen"], "127.0.0.1:53");
  EXPECT_GT(st["since"].get<int64_t>(), 0);
  EXPECT_NE(ovelin::e2e::readFile(ovelin::e2e::resolv_conf), world->original);
  // The system's resolver now answers through the forwarder and the test resolver.
  EXPECT_EQ(ovelin::e2e::systemLookup("example.com"), std::vector<std::string>{ovelin::e2e::upstream_answer});
  // The page shows it within its refresh.
  for (int i = 0; i < 50 && eval("return document.getElementById('app').dataset.state") != "on"; ++i)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(eval("return document.getElementById('app').dataset.state"), "on");

  // Connecting again while connected stores the normalised settings and hands them to the running
  // forwarder; the connection itself stays as it was.
  json again = eval(
      "return await window.ovelin.Connect({selection: ['nosuch:x', 'testdot:default', "
      "'testdot:default'], mode: 'sideways', protocol: 'auto'})");
  EXPECT_EQ(again["connected"], true);
  EXPECT_EQ(again["since"], st["since"]);
  json saved = json::parse(ovelin::e2e::readFile(world->data + "/settings.json"));
  EXPECT_EQ(saved["selection"], json::array({"testdot:default"}));
  EXPECT_EQ(saved["mode"], "priority");
  json keys = eval("return (await window.ovelin.GetStatus()).stats.upstreams.map((u) => u.key)");
  EXPECT_EQ(keys, json::array({"testdot:default"}));

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  auto status = waitFor(pid, 30s);
  ASSERT_TRUE(status) << "still running after SIGTERM";
  pid = -1;
  EXPECT_EQ(*status, 0) << slurp(log);
  EXPECT_EQ(ovelin::e2e::readFile(ovelin::e2e::resolv_conf), world->original);
  EXPECT_FALSE(fs::exists(world->backup()));
}

TEST_F(DesktopProgram, LogoutSignalsTogetherStillRestore) {
  // At logout SIGTERM and SIGHUP arrive at once: the second must not end the process while the
  // first one's restore runs.
  world->select({"testdoh:default"});
  waitForPage();
  json st = eval(
      "return await window.ovelin.Connect({selection: ['testdoh:default'], mode: 'priority', "
      "protocol: 'auto'})");
  ASSERT_EQ(st["connected"], true) << st.dump();
  ASSERT_NE(ovelin::e2e::readFile(ovelin::e2e::resolv_conf), world->original);
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  ASSERT_EQ(kill(pid, SIGHUP), 0);
  auto status = waitFor(pid, 30s);
  ASSERT_TRUE(status) << "still running after SIGTERM and SIGHUP";
  pid = -1;
  EXPECT_EQ(*status, 0) << slurp(log);
  EXPECT_EQ(ovelin::e2e::readFile(ovelin::e2e::resolv_conf), world->original);
  EXPECT_FALSE(fs::exists(world->backup()));
}

TEST_F(DesktopProgram, ClosingWithoutATrayHostQuits) {
  waitForPage();
  command("close");
  auto status = waitFor(pid, 30s);
  ASSERT_TRUE(status) << "still running after the window closed";
  pid = -1;
  EXPECT_EQ(*status, 0) << slurp(log);
}

// A release of our own: a stripped copy of the program in a directory of its own, the product's
// domain mapped by a private /etc/hosts to a release server on 127.0.0.20:443 (the manifest's
// fixed location; 127.0.0.2:443 is the test DoH resolver's), and a publisher key made here, which
// the test build takes from its environment.
class DesktopUpdate : public DesktopProgram {
 protected:
  ovelin::update::testing::Publisher publisher;
  fs::path release;
  pid_t relaunched = -1;

  void SetUp() override {
    ASSERT_TRUE(ovelin::peers::inPrivateNetns()) << "refusing to replace /etc/hosts outside a private namespace";
    if (desktop.dir.empty()) desktop.start();
    release = desktop.dir / "release";
    fs::remove_all(release);
    fs::create_directories(release);
    ASSERT_EQ(ovelin::e2e::run({"/usr/bin/strip", "-o", (release / "ovelindns").string(), program}).status, 0);
    ovelin::update::testing::put(desktop.dir / "hosts",
                                 "127.0.0.1 localhost\n127.0.0.20 " + std::string(ovelin::build::domain) + "\n");
    ASSERT_EQ(mount((desktop.dir / "hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0) << strerror(errno);
    exe = (release / "ovelindns").string();
    extra["OVELIN_TEST_UPDATE_KEY"] = publisher.publicKey();
    DesktopProgram::SetUp();
  }
  void TearDown() override {
    if (relaunched > 0) {
      kill(relaunched, SIGKILL);
      gone(relaunched, 10s);
    }
    DesktopProgram::TearDown();
    umount("/etc/hosts");
  }

  // Whether a process that is not our child has ended (or is only left as a zombie).
  static bool gone(pid_t p, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::string stat = slurp("/proc/" + std::to_string(p) + "/stat");
      size_t paren = stat.rfind(')');
      if (stat.empty() || (paren != std::string::npos && stat.compare(paren + 2, 1, "Z") == 0)) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(50ms);
    }
  }
};

TEST_F(DesktopUpdate, InstallsTheNewReleaseRelaunchesItAndReconnects) {
  using namespace ovelin::update::testing;
  namespace e2e = ovelin::e2e;
  world->select({"testdoh:default"});
  waitForPage();
  json st =
      eval("return await window.ovelin.Connect({selection: ['testdoh:default'], mode: 'priority', protocol: 'auto'})");
  ASSERT_EQ(st["connected"], true) << st.dump();

  // The new release is the same program with a few octets more, so that the swap shows.
  std::string body = slurp(exe) + "release 99.0.0";
  ovelin::peers::HttpsServer server({.address = "127.0.0.20", .port = 443});
  auto artifact = publisher.artifact(body, "99.0.0", onDomain(server, "/download/ovelindns"));
  server.handle("/releases/latest.json", [&](const ovelin::peers::HttpsRequest&) {
    return ovelin::peers::HttpsReply{.body = bytesOf(manifestJSON("99.0.0", ovelin::update::platform, artifact))};
  });
  server.handle("/download/ovelindns",
                [&](const ovelin::peers::HttpsRequest&) { return ovelin::peers::HttpsReply{.body = bytesOf(body)}; });

  // The page's call never returns: the program quits once the relaunch is under way.
  command("eval window.ovelin.InstallUpdate().catch(() => {}); return true");
  auto status = waitFor(pid, 60s);
  ASSERT_TRUE(status) << "the old release still runs: " << slurp(log);
  pid = -1;
  EXPECT_EQ(*status, 0) << slurp(log);
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(slurp(exe), body);
  // The old release disconnected on its way out and left the marker for the new one.
  hook.close();
  connectHook();
  json p = command("pid");
  ASSERT_TRUE(p["value"].is_number()) << p.dump();
  relaunched = p["value"].get<pid_t>();

  waitForPage();
  // The reconnection runs on a task of its own after start-up.
  st = eval("return await window.ovelin.GetStatus()");
  for (int i = 0; i < 300 && !st.value("connected", false); ++i) {
    std::this_thread::sleep_for(100ms);
    st = eval("return await window.ovelin.GetStatus()");
  }
  EXPECT_EQ(st["connected"], true) << st.dump() << slurp(log);
  EXPECT_EQ(st["stats"]["upstreams"][0]["key"], "testdoh:default");
  EXPECT_FALSE(fs::exists(world->data + "/resume"));
  EXPECT_FALSE(fs::exists(exe + ".old"));  // cleaned up at start
  EXPECT_EQ(e2e::systemLookup("example.com"), std::vector<std::string>{e2e::upstream_answer});

  ASSERT_EQ(kill(relaunched, SIGTERM), 0);
  EXPECT_TRUE(gone(relaunched, 30s));
  relaunched = -1;
  EXPECT_EQ(e2e::readFile(e2e::resolv_conf), world->original);
  EXPECT_FALSE(fs::exists(world->backup()));
}

}  // namespace

int main(int argc, char** argv) {
  ovelin::peers::enterPrivateNetns(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  desktop.end();
  return rc;
}

TEST_F(DesktopProgram, AStatusLineThatIsNotUtf8LeavesTheProgramAnswering) {
  // The DoH server sends an HTTP/1.1 status line with octets that are not UTF-8. Its error text
  // travels through the probe's JSON to the page: the web view must get valid JSON (a NULL reply
  // would end the program) and the program must keep answering.
  waitForPage();
  ASSERT_GT(world->unbound, 0);
  ::kill(world->unbound, SIGTERM);
  waitFor(world->unbound, 10s);
  world->unbound = -1;
  auto cert = ovelin::peers::pki().issue("bad-h1", {"doh.ovelin.test"});
  ASSERT_TRUE(cert) << cert.error().text;
  ovelin::peers::HttpsServer bad(ovelin::peers::HttpsServerOptions{
      .address = "127.0.0.2", .port = 443, .h2 = false, .cert_file = cert->cert_file, .key_file = cert->key_file});
  ASSERT_EQ(bad.port(), 443u);
  bad.handle("/dns-query", [](const ovelin::peers::HttpsRequest&) {
    return ovelin::peers::HttpsReply{.raw = "HTTP/1.1 2\xff\xfe OK \xc3\x28\r\n\r\n"};
  });

  json results = eval("return await window.ovelin.Probe()");
  ASSERT_TRUE(results.is_array()) << results.dump();
  std::string error;
  for (const auto& r : results)
    if (r.value("key", "") == "testdoh:default") error = r.value("error", "");
  EXPECT_FALSE(error.empty()) << results.dump();
  EXPECT_GT(bad.requests().size() + bad.connections(), 0u);
  EXPECT_EQ(kill(pid, 0), 0) << "the program ended: " << slurp(log);
  json st = eval("return await window.ovelin.GetStatus()");
  EXPECT_TRUE(st.is_object()) << st.dump();
  EXPECT_EQ(st["connected"], false);
}
