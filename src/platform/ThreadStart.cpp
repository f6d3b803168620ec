/* ThreadStart.cpp -- worker threads over std::thread, detached at once, so
   no handle is kept and none has to be released or joined. */
#include "platform/NetThread.h"

#include <system_error>
#include <thread>

int ThreadStartDetached(void (*function)(void))
{
    if (!function) return -1;
    try {
        std::thread worker(function);
        worker.detach();
    } catch (const std::system_error &) {   /* no thread could be had */
        return -1;
    }
    return 0;
}
