// The start-menu entry: when one is made, and the desktop entry's quoting both ways.
#include "app/shortcut.h"

#include "app/assets.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace ovelin::app;
namespace fs = std::filesystem;

namespace {

TEST(ShortcutPath, SkipsTemporaryAndScoopInstalls) {
  struct Case {
    std::string exe, temp, base, want;
  };
  for (const Case& c : std::vector<Case>{
           {"/opt/ovelin/ovelindns", "/tmp", "/home/u/.local/share",
            "/home/u/.local/share/applications/OvelinDNS.desktop"},
           {"/opt/ovelin/ovelindns", "/tmp/", "/home/u/.local/share/",
            "/home/u/.local/share/applications/OvelinDNS.desktop"},
           {"/tmp/build/ovelindns", "/tmp", "/home/u/.local/share", ""},
           {"/TMP/build/ovelindns", "/tmp", "/home/u/.local/share", ""},
           {"/tmpfoo/ovelindns", "/tmp", "/h", "/h/applications/OvelinDNS.desktop"},
           {"C:\\Users\\u\\SCOOP\\apps\\ovelindns.exe", "/tmp", "/h", ""},
           {"/opt/ovelindns", "/tmp", "", ""},
           {"", "/tmp", "/h", ""},
       })
    EXPECT_EQ(shortcutPath(c.exe, c.temp, c.base), c.want) << c.exe;
}

TEST(DesktopEntry, TargetSurvivesQuoting) {
  for (const char* exe :
       {"/opt/ovelin/ovelindns", "/home/u/my apps/ovelindns", "/o/$HOME/`x`/\"q\"/b\\s/100%/ovelindns"}) {
    std::string entry = desktopEntry(exe);
    EXPECT_EQ(desktopEntryTarget(entry), exe) << entry;
    EXPECT_NE(entry.find("Name=OvelinDNS\n"), std::string::npos);
  }
  EXPECT_EQ(desktopEntry("/home/u/my apps/ovelindns").find("Exec=\"/home/u/my apps/ovelindns\"\n") != std::string::npos,
            true);
  EXPECT_EQ(desktopEntry("/opt/o/ovelindns").find("Icon="), std::string::npos);
  EXPECT_NE(desktopEntry("/opt/o/ovelindns", "/h/a b\\c.png").find("\nIcon=/h/a b\\\\c.png\n"), std::string::npos);
  EXPECT_EQ(desktopEntryTarget("[Desktop Entry]\nName=x\n"), "");
  EXPECT_EQ(desktopEntryTarget("[Desktop Entry]\nExec=/usr/bin/other --flag\n"), "/usr/bin/other");
}

// The real routine, for this test program's own path, in a private data home.
TEST(EnsureShortcut, WritesOnceAndRewritesWhenTheTargetMoved) {
  std::string tmpl = (fs::temp_directory_path() / "ovelin-shortcut-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  fs::path home = tmpl;
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  setenv("TMPDIR", (home / "elsewhere").c_str(), 1);  // this program may itself live under /tmp
  fs::path entry = home / "data" / "applications" / "OvelinDNS.desktop";
  std::string exe = fs::read_symlink("/proc/self/exe").string();
  auto read = [&] {
    std::ifstream in(entry);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };

  ensureShortcut();
  ASSERT_TRUE(fs::exists(entry));
  EXPECT_EQ(desktopEntryTarget(read()), exe);
  // The menu's icon: the application's mark in the data home's icon folder, named by the entry.
  fs::path icon = home / "data" / "icons" / "hicolor" / "128x128" / "apps" / "ovelindns.png";
  EXPECT_NE(read().find("\nIcon=" + icon.string() + "\n"), std::string::npos) << read();
  {
    std::ifstream in(icon, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    EXPECT_EQ(bytes.str(), ovelin::app::trayIconPNG());
  }

  // Current: left alone (a marker line would be lost by a rewrite).
  std::ofstream(entry, std::ios::app) << "X-Mark=1\n";
  ensureShortcut();
  EXPECT_NE(read().find("X-Mark=1"), std::string::npos);

  // Another executable, or one differing in letter case (a different file here): rewritten.
  std::string upper = exe;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& other : {std::string("/somewhere/else/ovelindns"), upper}) {
    std::ofstream(entry, std::ios::trunc) << desktopEntry(other, icon.string()) << "X-Mark=1\n";
    ensureShortcut();
    EXPECT_EQ(desktopEntryTarget(read()), exe);
    EXPECT_EQ(read().find("X-Mark=1"), std::string::npos);
  }
  // An entry from before the icon, and a lost icon file: both come back.
  std::ofstream(entry, std::ios::trunc) << desktopEntry(exe) << "X-Mark=1\n";
  fs::remove(icon);
  ensureShortcut();
  EXPECT_NE(read().find("\nIcon=" + icon.string() + "\n"), std::string::npos);
  EXPECT_EQ(read().find("X-Mark=1"), std::string::npos);
  EXPECT_TRUE(fs::exists(icon));

  // Running from the temporary directory: nothing is made.
  fs::remove(entry);
  setenv("TMPDIR", fs::path(exe).parent_path().c_str(), 1);
  ensureShortcut();
  EXPECT_FALSE(fs::exists(entry));

  unsetenv("XDG_DATA_HOME");
  unsetenv("TMPDIR");
  fs::remove_all(home);
}

TEST(EnsureShortcut, ASystemWideInstallWritesNoneAndRemovesItsOwnFromBefore) {
  std::string tmpl = (fs::temp_directory_path() / "ovelin-shortcut-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  fs::path root = tmpl;
  const std::string exe = (root / "usr" / "bin" / "ovelindns").string();
  const std::string data = (root / "home" / "data").string(), temp = (root / "tmp").string();
  const fs::path entry = root / "home" / "data" / "applications" / "OvelinDNS.desktop";
  const fs::path icon = root / "home" / "data" / "icons" / "hicolor" / "128x128" / "apps" / "ovelindns.png";
  EXPECT_EQ(systemEntryPath(exe), (root / "usr" / "share" / "applications" / "OvelinDNS.desktop").string());

  // Run before it was installed (or by an earlier release): the user's own entry and icon.
  ensureShortcutFor(exe, temp, data);
  ASSERT_TRUE(fs::exists(entry));
  ASSERT_TRUE(fs::exists(icon));
  // Installed for everyone: the user's entry for this program goes, and none is written again.
  fs::create_directories(root / "usr" / "share" / "applications");
  std::ofstream(systemEntryPath(exe)) << desktopEntry(exe, "ovelindns");
  ensureShortcutFor(exe, temp, data);
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(fs::exists(icon));
  ensureShortcutFor(exe, temp, data);
  EXPECT_FALSE(fs::exists(entry));
  // An entry of the user's own for another program stays.
  fs::create_directories(entry.parent_path());
  std::ofstream(entry) << desktopEntry("/opt/other/ovelindns");
  ensureShortcutFor(exe, temp, data);
  EXPECT_TRUE(fs::exists(entry));
  fs::remove_all(root);
}

}  // namespace
