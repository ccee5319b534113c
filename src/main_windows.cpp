// The Windows entry. dornd.exe is built for the GUI subsystem, so Windows
// gives it no console and it opens no window; a standard error exists only
// when the starting process hands one over (a pipe or a file).
#include <windows.h>

#include <stdlib.h>

namespace dorn {
int start_daemon(int argc, char** argv);
}

// The C runtime has split the command line into __argc and __argv already.
int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) { return dorn::start_daemon(__argc, __argv); }
