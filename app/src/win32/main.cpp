// A windowed program: no console window of its own.
#include <windows.h>

#include "run_app.hpp"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  return corvane::win32::run_app();
}
