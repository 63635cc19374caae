// The Windows desktop program's own parts under Wine: what ovelindns.exe declares in its resources
// (manifest, version, icon), and the shell layer: Edge's command line, finding Edge, starting a
// program through the desktop's shell rather than with this process's token, and raising the
// page's app window. The stand-in for Edge (fake_edge.cpp, msedge.exe here) notes how it was started.
#include <windows.h>
// windows.h first
#include <knownfolders.h>
#include <shellapi.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/shortcut.h"
#include "app/windows/shell.h"
#include "core/win.h"
#include "zoe_home.h"

using namespace ovelin;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::wstring backslashed(std::string p) {
  for (char& c : p)
    if (c == '/') c = '\\';
  return win::widen(p);
}

const std::wstring program = backslashed(OVELIN_BINARY_DIR "/src/app/ovelindns.exe");
const std::wstring fakeEdge = backslashed(OVELIN_BINARY_DIR "/tests/windows/msedge.exe");
const std::wstring fakeRuns = backslashed(OVELIN_BINARY_DIR "/tests/windows/msedge-runs.txt");

std::string slurp(const std::wstring& path) {
  HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return "";
  std::string out;
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(f, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
  CloseHandle(f);
  return out;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) out.push_back(l);
  return out;
}

// The program's resources, read as Windows reads them.
class ProgramFile : public ::testing::Test {
 protected:
  HMODULE module = nullptr;
  void SetUp() override {
    module = LoadLibraryExW(program.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(module, nullptr) << win::errorText(GetLastError());
  }
  void TearDown() override {
    if (module) FreeLibrary(module);
  }
  std::string_view resource(LPCWSTR type, LPCWSTR name) {
    HRSRC r = FindResourceW(module, name, type);
    if (!r) return {};
    HGLOBAL g = LoadResource(module, r);
    return {static_cast<const char*>(LockResource(g)), SizeofResource(module, r)};
  }
};

TEST_F(ProgramFile, ManifestAsksForOneElevationPerLaunch) {
  std::string_view m = resource(MAKEINTRESOURCEW(24), MAKEINTRESOURCEW(1));  // RT_MANIFEST
  ASSERT_FALSE(m.empty());
  for (const char* want : {"<requestedExecutionLevel level=\"requireAdministrator\" uiAccess=\"false\"/>",
                           ">true</dpiAware>", ">PerMonitorV2, System</dpiAwareness>", ">UTF-8</activeCodePage>",
                           "name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\"",
                           "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}", "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}"})
    EXPECT_NE(m.find(want), std::string_view::npos) << want;
}

TEST_F(ProgramFile, VersionAndIcon) {
  DWORD ignored = 0, size = GetFileVersionInfoSizeW(program.c_str(), &ignored);
  ASSERT_GT(size, 0u);
  std::vector<char> info(size);
  ASSERT_TRUE(GetFileVersionInfoW(program.c_str(), 0, size, info.data()));
  auto value = [&](const wchar_t* key) {
    wchar_t* v = nullptr;
    UINT n = 0;
    std::wstring path = std::wstring(L"\\StringFileInfo\\040904b0\\") + key;
    return VerQueryValueW(info.data(), path.c_str(), reinterpret_cast<void**>(&v), &n) && v ? win::narrow(v) : "";
  };
  EXPECT_EQ(value(L"ProductName"), "OvelinDNS");
  EXPECT_EQ(value(L"FileDescription"), "OvelinDNS");
  EXPECT_EQ(value(L"CompanyName"), "OvelinDNS");
  EXPECT_EQ(value(L"ProductVersion"), "0.3.0");
  EXPECT_EQ(value(L"FileVersion"), "0.3.0.0");
  EXPECT_EQ(value(L"Comments"), "Encrypted DNS through European resolvers");
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT n = 0;
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &n));
  EXPECT_EQ(fixed->dwFileVersionMS, 0x00000003u);
  EXPECT_EQ(fixed->dwFileVersionLS, 0x00000000u);

  // The icon group: 256, 128, 64, 48, 32 and 16 pixels, 32 bits each.
  std::string_view group = resource(MAKEINTRESOURCEW(14), MAKEINTRESOURCEW(1));  // RT_GROUP_ICON
  ASSERT_GE(group.size(), 6u);
  auto u16 = [&](size_t at) {
    return static_cast<unsigned>(static_cast<unsigned char>(group[at]) | static_cast<unsigned char>(group[at + 1])
                                                                             << 8);
  };
  ASSERT_EQ(u16(4), 6u);
  ASSERT_EQ(group.size(), 6u + 6 * 14);
  std::vector<unsigned> sizes;
  for (size_t i = 0; i < 6; ++i) {
    const size_t e = 6 + i * 14;
    unsigned w = static_cast<unsigned char>(group[e]);
    sizes.push_back(w == 0 ? 256 : w);
    EXPECT_EQ(u16(e + 6), 32u) << "bits per pixel of entry " << i;
  }
  EXPECT_EQ(sizes, (std::vector<unsigned>{256, 128, 64, 48, 32, 16}));
  // What the shell shows for the file is that icon.
  HICON small = nullptr;
  EXPECT_EQ(ExtractIconExW(program.c_str(), 0, nullptr, &small, 1), 1u);
  if (small) DestroyIcon(small);
}

TEST(EdgeCommandLine, ReadsBackExactly) {
  const std::string url = "http://127.0.0.1:49152/index.html#00112233445566778899aabbccddeeff";
  const std::string profile = "C:\\Users\\Zo\xc3\xab Q\\AppData\\Local\\OvelinDNS\\Edge";
  std::wstring line = L"msedge.exe " + win::widen(app::windows::edgeArguments(url, profile));
  int n = 0;
  LPWSTR* argv = CommandLineToArgvW(line.c_str(), &n);
  ASSERT_NE(argv, nullptr);
  std::vector<std::string> args;
  for (int i = 1; i < n; ++i) args.push_back(win::narrow(argv[i]));
  LocalFree(argv);
  EXPECT_EQ(args, (std::vector<std::string>{"--app=" + url, "--window-size=860,580", "--user-data-dir=" + profile,
                                            "--no-first-run", "--no-default-browser-check"}));
}

// App Paths first (where Edge's installer registers it), its folders otherwise.
TEST(Edge, IsFoundWhereItsInstallerPutsIt) {
  const wchar_t* key = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe";
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  auto set = [&](const std::wstring& v) {
    RegSetValueExW(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                   static_cast<DWORD>((v.size() + 1) * sizeof(wchar_t)));
  };
  set(L"\"" + fakeEdge + L"\"");
  EXPECT_EQ(app::windows::edgePath(), win::narrow(fakeEdge));
  // A stale entry: the usual folders are looked at (tests/windows/run puts the stand-in there too).
  set(L"C:\\nowhere\\msedge.exe");
  std::string found = app::windows::edgePath();
  EXPECT_TRUE(found.empty() || found.ends_with("\\Microsoft\\Edge\\Application\\msedge.exe")) << found;
  RegCloseKey(k);
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, key);
}

// The stand-in started through the desktop's shell is Explorer's child, not this process's; its
// app window is then raised from its minimized state, and closed.
TEST(DesktopShell, StartsTheBrowserAsTheUserAndRaisesItsWindow) {
  GetDesktopWindow();  // under Wine, the desktop (Explorer) starts with the first use of it
  DeleteFileW(fakeRuns.c_str());
  EXPECT_FALSE(app::windows::raiseAppWindow());
  auto r = app::windows::shellExecute(win::narrow(fakeEdge), "--app=http://127.0.0.1:1/index.html#x");
  ASSERT_TRUE(r) << r.error().text;
  std::vector<std::string> runs;
  for (int i = 0; i < 200 && runs.empty(); ++i) {
    std::this_thread::sleep_for(50ms);
    runs = lines(slurp(fakeRuns));
  }
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_NE(runs[0].find(" parent=explorer.exe "), std::string::npos) << runs[0];
  EXPECT_NE(runs[0].find(" args="), std::string::npos);
  EXPECT_NE(runs[0].find("--app=http://127.0.0.1:1/index.html#x"), std::string::npos) << runs[0];
  HANDLE token = nullptr;
  TOKEN_ELEVATION mine{};
  DWORD size = 0;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  GetTokenInformation(token, TokenElevation, &mine, sizeof mine, &size);
  CloseHandle(token);
  std::cout << "this test elevated: " << mine.TokenIsElevated << "; the browser: " << runs[0] << "\n";

  bool raised = false;
  for (int i = 0; i < 100 && !raised; ++i) {
    raised = app::windows::raiseAppWindow();
    if (!raised) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(raised);
  for (int i = 0; i < 100 && lines(slurp(fakeRuns)).size() < 2; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(lines(slurp(fakeRuns)).back(), "restored");
  app::windows::closeAppWindows();
  for (int i = 0; i < 100 && lines(slurp(fakeRuns)).size() < 3; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(lines(slurp(fakeRuns)).back(), "closed");
}

// The Start menu's shortcut for a user named Zoë: written for her, unless the machine's Start menu
// (the installer's) already starts this program; then one written for her earlier goes.
TEST(Shortcut, TheUsersOwnUnlessTheMachineHasOne) {
  test::ZoeHome home;
  const fs::path mine = home.appData() / L"Microsoft" / L"Windows" / L"Start Menu" / L"Programs" / L"OvelinDNS.lnk";
  fs::create_directories(mine.parent_path());
  app::ensureShortcut();
  ASSERT_TRUE(fs::exists(mine));
  EXPECT_NE(slurp(mine.wstring()).find("desktop_test.exe"), std::string::npos);

  PWSTR common = nullptr;
  ASSERT_TRUE(SUCCEEDED(SHGetKnownFolderPath(FOLDERID_CommonPrograms, 0, nullptr, &common)));
  const fs::path machine = fs::path(common) / L"OvelinDNS.lnk";
  CoTaskMemFree(common);
  fs::create_directories(machine.parent_path());
  fs::copy_file(mine, machine, fs::copy_options::overwrite_existing);
  app::ensureShortcut();
  EXPECT_FALSE(fs::exists(mine));
  EXPECT_TRUE(fs::exists(machine));
  fs::remove(machine);
  app::ensureShortcut();
  EXPECT_TRUE(fs::exists(mine));
}

}  // namespace
