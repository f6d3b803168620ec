/* ReplaceFileWin32.cpp -- temporary file beside the target, flushed to
 * disk, moved over the target with MoveFileEx (replace, write-through). */
#include <windows.h>
#undef ReplaceFile   /* windows.h's name for ReplaceFileA; ours is our own */

#include "ReplaceFile.h"  /* beside this file, so tests can compile it too */

#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <atomic>

enum {
    WIN_NAME_SIZE = MAX_PATH + 64 /* a temporary's or a walked folder's path */
};

static std::atomic<unsigned> nReplaceCounter{0}; /* tells temporary names apart, across threads */

typedef struct ReplaceBytes {
    const void *bytes;
    size_t size;
} ReplaceBytes;

int ReplaceWriteAll(int fd, const void *bytes, size_t size)
{
    const char *p = (const char *)bytes;
    size_t left = size;
    while (left > 0) {
        unsigned piece = left > (1u << 30) ? (1u << 30) : (unsigned)left;
        int w = _write(fd, p, piece);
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

/* The pid in the file name temp when it is a temporary of ours for the
   file name ("<name>.<pid>-<counter>.tmp"), else 0. */
static unsigned long TemporaryOwner(const char *temp, const char *name)
{
    size_t n = strlen(name);
    if (_strnicmp(temp, name, n) != 0 || temp[n] != '.') return 0;
    const char *p = temp + n + 1;
    unsigned long pid = 0;
    if (*p < '0' || *p > '9') return 0;
    while (*p >= '0' && *p <= '9' && pid < 0x10000000ul) pid = pid * 10 + (unsigned long)(*p++ - '0');
    if (*p++ != '-' || *p < '0' || *p > '9') return 0;
    while (*p >= '0' && *p <= '9') p++;
    return _stricmp(p, ".tmp") == 0 ? pid : 0;
}

/* Removes the temporaries of path that writers killed before their move
   left beside it.  This process's own (another thread may be writing one)
   and those of a running process stay. */
static void SweepStaleTemporaries(const char *path)
{
    size_t n = strlen(path);
    char *pattern = (char *)malloc(n + 8);
    if (!pattern) return;
    snprintf(pattern, n + 8, "%s.*.tmp", path);
    const char *slash = strrchr(path, '\\'), *forward = strrchr(path, '/');
    if (!slash || (forward && forward > slash)) slash = forward;
    const char *name = slash ? slash + 1 : path;
    size_t folder = (size_t)(name - path);
    WIN32_FIND_DATAA found;
    HANDLE scan = FindFirstFileA(pattern, &found);
    free(pattern);
    if (scan == INVALID_HANDLE_VALUE) return;
    unsigned long self = (unsigned long)GetCurrentProcessId();
    do {
        unsigned long pid = TemporaryOwner(found.cFileName, name);
        if (pid == 0 || pid == self) continue;
        HANDLE owner = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, (DWORD)pid);
        if (owner) {
            DWORD code = 0;
            int running = GetExitCodeProcess(owner, &code) && code == STILL_ACTIVE;
            CloseHandle(owner);
            if (running) continue;
        } else if (GetLastError() != ERROR_INVALID_PARAMETER) {
            continue;   /* a process we may not look at: it may be writing */
        }
        size_t room = folder + strlen(found.cFileName) + 1;
        char *stale = (char *)malloc(room);
        if (!stale) continue;
        memcpy(stale, path, folder);
        strcpy(stale + folder, found.cFileName);
        DeleteFileA(stale);
        free(stale);
    } while (FindNextFileA(scan, &found));
    FindClose(scan);
}

/* Windows has no mode bits beyond read-only: a file gets its folder's
   access rules, so mode only decides that the file stays writable. */
int ReplaceFileWith(const char *path, unsigned mode, int (*fill)(int fd, void *context),
                    void *context, void (*beforeRename)(const char *tempPath))
{
    (void)mode;
    if (!path || !path[0] || !fill) return 0;
    size_t n = strlen(path);
    if (n == 0 || path[n - 1] == '/' || path[n - 1] == '\\') return 0;
    char *temp = (char *)malloc(n + 48);
    if (!temp) return 0;
    SweepStaleTemporaries(path);
    int fd = -1;
    for (int attempt = 0; attempt < REPLACE_NAME_ATTEMPTS && fd < 0; attempt++) {
        snprintf(temp, n + 48, "%s.%lu-%u.tmp", path, (unsigned long)GetCurrentProcessId(),
                 nReplaceCounter++);
        fd = _open(temp, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                   _S_IREAD | _S_IWRITE);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) { free(temp); return 0; }

    int ok = fill(fd, context);
    if (ok && _commit(fd) != 0) ok = 0;   /* FlushFileBuffers */
    if (_close(fd) != 0) ok = 0;
    if (ok && beforeRename) beforeRename(temp);
    if (ok && !MoveFileExA(temp, path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) ok = 0;
    if (!ok) DeleteFileA(temp);
    free(temp);
    return ok;
}

int ReplaceFile(const char *path, const void *bytes, size_t size, unsigned mode,
                void (*beforeRename)(const char *tempPath))
{
    if (size > 0 && !bytes) return 0;
    ReplaceBytes b = {bytes, size};
    return ReplaceFileWith(path, mode, WriteBytes, &b, beforeRename);
}

static int IsSeparator(char c) { return c == '/' || c == '\\'; }

/* A walked folder stays open, shared for reading and writing but not for
   deleting, so that it can be neither renamed nor replaced (by a junction,
   say) while the file is written below it. */
enum { CONFINED_DEPTH = 64 /* folders below work held open at once */ };

int ReplaceFileConfined(const char *work, const char *path, const void *bytes, size_t size,
                        unsigned mode, int *throughLink)
{
    *throughLink = 0;
    if (!path || !path[0]) return 0;
    char walked[WIN_NAME_SIZE];
    int used = snprintf(walked, sizeof walked, "%s", work && work[0] ? work : ".");
    if (used < 0 || used >= (int)sizeof walked) return 0;
    HANDLE held[CONFINED_DEPTH];
    int holding = 0;
    int ok = 1;
    const char *p = path;
    for (;;) {
        const char *q = p;
        while (*q && !IsSeparator(*q)) q++;
        if (!*q) break;   /* p is the file's own name */
        size_t n = (size_t)(q - p);
        if (n > 0 && !(n == 1 && p[0] == '.')) {
            int add = snprintf(walked + used, sizeof walked - (size_t)used, "\\%.*s", (int)n, p);
            if (add < 0 || used + add >= (int)sizeof walked || holding == CONFINED_DEPTH) { ok = 0; break; }
            used += add;
            /* FILE_FLAG_OPEN_REPARSE_POINT opens a junction or link itself,
               so that its attributes show what it is */
            HANDLE h = CreateFileA(walked, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   NULL, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, NULL);
            if (h == INVALID_HANDLE_VALUE) { ok = 0; break; }
            held[holding++] = h;
            BY_HANDLE_FILE_INFORMATION info;
            if (!GetFileInformationByHandle(h, &info)) { ok = 0; break; }
            if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) { *throughLink = 1; ok = 0; break; }
            if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) { ok = 0; break; }
        }
        p = q + 1;
    }
    if (ok) {
        int add = snprintf(walked + used, sizeof walked - (size_t)used, "\\%s", p);
        ok = add > 0 && used + add < (int)sizeof walked && p[0];
    }
    if (ok) {
        /* a reparse point standing at the file's own name is refused too:
           MoveFileEx would replace it, but a mount point there is a folder */
        DWORD attributes = GetFileAttributesA(walked);
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
            *throughLink = 1;
            ok = 0;
        }
    }
    if (ok) ok = ReplaceFile(walked, bytes, size, mode, NULL);
    while (holding > 0) CloseHandle(held[--holding]);
    return ok;
}
