/* ReplaceFile.cpp -- temporary file beside the target, fsync, rename; the
 * temporaries that killed writers left are swept before the next write. */
#include "ReplaceFile.h"  /* beside this file, so tests can compile it too */

#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

static std::atomic<unsigned> nReplaceCounter{0}; /* tells temporary names apart, across threads */

/* The pid in temp when it is a temporary of ours for name
   ("<name>.<pid>-<counter>.tmp"), else 0. */
static long TemporaryOwner(const char *temp, const char *name)
{
    size_t n = strlen(name);
    if (strncmp(temp, name, n) != 0 || temp[n] != '.') return 0;
    const char *p = temp + n + 1;
    long pid = 0;
    if (*p < '0' || *p > '9') return 0;
    while (*p >= '0' && *p <= '9' && pid < REPLACE_PID_LIMIT) pid = pid * 10 + (*p++ - '0');
    if (*p++ != '-' || *p < '0' || *p > '9') return 0;
    while (*p >= '0' && *p <= '9') p++;
    return strcmp(p, ".tmp") == 0 ? pid : 0;
}

/* Removes the temporaries of name that writers killed before their rename
   left in the folder.  One of this process may still be in flight on
   another thread, and one whose process runs is live: both stay.  A pid
   reused since its writer died keeps that temporary until the next write. */
static void SweepStaleTemporaries(int dirFd, const char *name)
{
    int scanFd = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (scanFd < 0) return;
    DIR *d = fdopendir(scanFd);
    if (!d) { close(scanFd); return; }
    long self = (long)getpid();
    while (struct dirent *e = readdir(d)) {
        long pid = TemporaryOwner(e->d_name, name);
        if (pid <= 0 || pid == self || pid >= REPLACE_PID_LIMIT) continue;
        if (kill((pid_t)pid, 0) == 0 || errno != ESRCH) continue;
        unlinkat(dirFd, e->d_name, 0);
    }
    closedir(d);
}

/* The bytes of one ReplaceFile call, handed to WriteBytes. */
typedef struct ReplaceBytes {
    const void *bytes;
    size_t size;
} ReplaceBytes;

int ReplaceWriteAll(int fd, const void *bytes, size_t size)
{
    const char *p = (const char *)bytes;
    size_t left = size;
    while (left > 0) {
        ssize_t w = write(fd, p, left);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return 0;
        p += w;
        left -= (size_t)w;
    }
    return 1;
}

static int WriteBytes(int fd, void *context)
{
    const ReplaceBytes *b = (const ReplaceBytes *)context;
    return ReplaceWriteAll(fd, b->bytes, b->size);
}

/* The whole write inside the folder open as dirFd; shown is what
   beforeRename is given for the temporary: prefix, then its name. */
static int ReplaceInFolder(int dirFd, const char *prefix, const char *name, unsigned mode,
                           int (*fill)(int fd, void *context), void *context,
                           void (*beforeRename)(const char *tempPath))
{
    size_t n = strlen(prefix) + strlen(name);
    size_t room = n + 48;
    char *shown = (char *)malloc(room);
    if (!shown) return 0;
    size_t skip = strlen(prefix);
    const char *temp = shown + skip;   /* the temporary's own name, inside the folder */
    SweepStaleTemporaries(dirFd, name);
    int fd = -1;
    for (int attempt = 0; attempt < REPLACE_NAME_ATTEMPTS && fd < 0; attempt++) {
        snprintf(shown, room, "%s%s.%ld-%u.tmp", prefix, name, (long)getpid(), nReplaceCounter++);
        fd = openat(dirFd, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, (mode_t)mode);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) { free(shown); return 0; }

    int ok = fill(fd, context);
    if (ok && fsync(fd) != 0) ok = 0;
    if (close(fd) != 0) ok = 0;
    if (ok && beforeRename) beforeRename(shown);
    /* rename replaces a symlink standing at name; it never writes through it */
    if (ok && renameat(dirFd, temp, dirFd, name) != 0) ok = 0;
    if (!ok) unlinkat(dirFd, temp, 0);
    else fsync(dirFd);   /* so that the rename itself lasts */
    free(shown);
    return ok;
}

int ReplaceFileAt(int dirFd, const char *name, const void *bytes, size_t size, unsigned mode,
                  void (*beforeRename)(const char *tempName))
{
    if (dirFd < 0 || !name || !name[0] || strchr(name, '/') || (size > 0 && !bytes)) return 0;
    ReplaceBytes b = {bytes, size};
    return ReplaceInFolder(dirFd, "", name, mode, WriteBytes, &b, beforeRename);
}

int ReplaceFile(const char *path, const void *bytes, size_t size, unsigned mode,
                void (*beforeRename)(const char *tempPath))
{
    if (size > 0 && !bytes) return 0;
    ReplaceBytes b = {bytes, size};
    return ReplaceFileWith(path, mode, WriteBytes, &b, beforeRename);
}

int ReplaceFileWith(const char *path, unsigned mode, int (*fill)(int fd, void *context),
                    void *context, void (*beforeRename)(const char *tempPath))
{
    if (!path || !path[0] || !fill) return 0;
    /* The temporary lives in the target's directory, so the rename stays on
       one file system. */
    const char *slash = strrchr(path, '/');
    const char *name = slash ? slash + 1 : path;
    if (!name[0]) return 0;
    size_t n = slash ? (size_t)(slash - path) : 0;
    char *dir = (char *)malloc(n + 2);
    if (!dir) return 0;
    if (!slash) strcpy(dir, ".");
    else if (n == 0) strcpy(dir, "/");
    else { memcpy(dir, path, n); dir[n] = '\0'; }
    int dirFd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    free(dir);
    if (dirFd < 0) return 0;
    /* beforeRename is shown the temporary's whole path, beside path */
    char *prefix = (char *)malloc((size_t)(name - path) + 1);
    int ok = 0;
    if (prefix) {
        memcpy(prefix, path, (size_t)(name - path));
        prefix[name - path] = '\0';
        ok = ReplaceInFolder(dirFd, prefix, name, mode, fill, context, beforeRename);
        free(prefix);
    }
    close(dirFd);
    return ok;
}

/* Opens the folder that holds path below work, one component at a time,
   and points *name at the file's own name inside path.  No symlinked
   folder is followed below work, not even one that stays inside it: the
   file lands only where the folders really are, and no check of a resolved
   path can be raced by a link changed after it.  Returns the folder's
   descriptor (the caller closes it), or -1 with errno (ELOOP for a link). */
static int OpenConfinedFolder(const char *work, const char *path, const char **name)
{
    int dirFd = open(work && work[0] ? work : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const char *p = path;
    char component[NAME_MAX + 1];
    for (;;) {
        const char *slash = strchr(p, '/');
        if (!slash) break;
        size_t n = (size_t)(slash - p);
        if (dirFd >= 0 && n > 0 && !(n == 1 && p[0] == '.')) {
            if (n >= sizeof component) { close(dirFd); errno = ENAMETOOLONG; return -1; }
            memcpy(component, p, n);
            component[n] = '\0';
            int next = openat(dirFd, component, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            struct stat st;
            int link = next < 0 && fstatat(dirFd, component, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                       S_ISLNK(st.st_mode);
            close(dirFd);
            if (link) errno = ELOOP;   /* Linux says ENOTDIR for a symlink here */
            dirFd = next;
        }
        p = slash + 1;
    }
    *name = p;
    return dirFd;
}

int ReplaceFileConfined(const char *work, const char *path, const void *bytes, size_t size,
                        unsigned mode, int *throughLink)
{
    *throughLink = 0;
    if (!path || !path[0]) return 0;
    const char *name = path;
    int dirFd = OpenConfinedFolder(work, path, &name);
    if (dirFd < 0) {
        *throughLink = errno == ELOOP;
        return 0;
    }
    int written = ReplaceFileAt(dirFd, name, bytes, size, mode, NULL);
    close(dirFd);
    return written;
}
