/* ThreadStartWin32.cpp -- worker threads with CreateThread; the handle is
   released at once (CloseHandle), as nothing waits on a worker. */
#include "platform/NetThread.h"

#include <windows.h>

/* The worker's entry, in the form CreateThread calls. */
static DWORD WINAPI ThreadEntry(LPVOID function)
{
    ((void (*)(void))function)();
    return 0;
}

int ThreadStartDetached(void (*function)(void))
{
    if (!function) return -1;
    HANDLE thread = CreateThread(NULL, 0, ThreadEntry, (LPVOID)function, 0, NULL);
    if (!thread) return -1;
    CloseHandle(thread);
    return 0;
}
