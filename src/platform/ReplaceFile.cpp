/* ReplaceFile.cpp -- temporary file beside the target, fsync, rename. */
#include "ReplaceFile.h"  /* beside this file, so tests can compile it too */

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

static std::atomic<unsigned> nReplaceCounter{0}; /* tells temporary names apart, across threads */

/* Flushes the directory that holds path, so that the rename itself lasts. */
static void SyncDirectoryOf(const char *path)
{
    const char *slash = strrchr(path, '/');
    size_t n = slash ? (size_t)(slash - path) : 0;
    char *dir = (char *)malloc(n + 2);
    if (!dir) return;
    if (!slash) strcpy(dir, ".");
    else if (n == 0) strcpy(dir, "/");
    else { memcpy(dir, path, n); dir[n] = '\0'; }
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) { fsync(fd); close(fd); }
    free(dir);
}

int ReplaceFile(const char *path, const void *bytes, size_t size, unsigned mode,
                void (*beforeRename)(const char *tempPath))
{
    if (!path || !path[0] || (size > 0 && !bytes)) return 0;
    /* The temporary lives in the target's directory, so the rename stays on
       one file system. */
    size_t n = strlen(path);
    size_t room = n + 48;
    char *temp = (char *)malloc(room);
    if (!temp) return 0;
    int fd = -1;
    for (int attempt = 0; attempt < REPLACE_NAME_ATTEMPTS && fd < 0; attempt++) {
        snprintf(temp, room, "%s.%ld-%u.tmp", path, (long)getpid(), nReplaceCounter++);
        fd = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, (mode_t)mode);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) { free(temp); return 0; }

    const char *p = (const char *)bytes;
    size_t left = size;
    int ok = 1;
    while (ok && left > 0) {
        ssize_t w = write(fd, p, left);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) ok = 0;
        else { p += w; left -= (size_t)w; }
    }
    if (ok && fsync(fd) != 0) ok = 0;
    if (close(fd) != 0) ok = 0;
    if (ok && beforeRename) beforeRename(temp);
    if (ok && rename(temp, path) != 0) ok = 0;
    if (!ok) unlink(temp);
    else SyncDirectoryOf(path);
    free(temp);
    return ok;
}
