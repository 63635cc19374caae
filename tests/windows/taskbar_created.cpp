// What Explorer does when it starts (again): tells every top-level window with the registered
// message "TaskbarCreated", so that programs put their tray icons back.
#include <windows.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  UINT msg = RegisterWindowMessageW(L"TaskbarCreated");
  return msg && PostMessageW(HWND_BROADCAST, msg, 0, 0) ? 0 : 1;
}
