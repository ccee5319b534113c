// The Windows entry. dornd.exe is built for the GUI subsystem, so Windows
// gives it no console and it opens no window; a standard error exists only
// when the starting process hands one over (a pipe or a file).
#include <windows.h>

namespace dorn {
int start_daemon();
}

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) { return dorn::start_daemon(); }
