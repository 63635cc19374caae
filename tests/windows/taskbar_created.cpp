// What Explorer does when it starts (again): tells every top-level window with the registered
// message "TaskbarCreated", so that programs put their tray icons back. Waits until they have.
#include <windows.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  UINT msg = RegisterWindowMessageW(L"TaskbarCreated");
  DWORD_PTR result = 0;
  return msg && SendMessageTimeoutW(HWND_BROADCAST, msg, 0, 0, SMTO_NORMAL, 10000, &result) ? 0 : 1;
}
