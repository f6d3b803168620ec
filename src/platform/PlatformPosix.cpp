/* PlatformPosix.cpp -- the clock, C-locale numbers, file identity and
 * owner-only files on Linux. */
#include "Platform.h"  /* beside this file, so tests can compile it too */

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

double PlatformSeconds(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + ts.tv_nsec * 1e-9;
}

/* The C locale for numbers, made once for the process; (locale_t)0 if it
   could not be made (then the process locale is used as it is). */
static locale_t NumericLocale(void)
{
    static locale_t numeric = newlocale(LC_NUMERIC_MASK, "C", (locale_t)0);
    return numeric;
}

int PlatformFormatC(char *out, int size, const char *format, va_list ap)
{
    if (!out || size <= 0) return 0;
    locale_t numeric = NumericLocale();
    locale_t previous = numeric ? uselocale(numeric) : (locale_t)0;
    int n = vsnprintf(out, (size_t)size, format, ap);
    if (numeric) uselocale(previous);
    if (n < 0) { out[0] = '\0'; return 0; }
    return n < size ? n : size - 1;
}

double PlatformRealC(const char *text, char **end)
{
    locale_t numeric = NumericLocale();
    return numeric ? strtod_l(text, end, numeric) : strtod(text, end);
}

int PlatformSameFile(const char *a, const char *b)
{
    struct stat sa, sb;
    if (stat(a, &sa) != 0 || stat(b, &sb) != 0) return 0;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

int PlatformLinkTarget(const char *path, char *real, size_t size)
{
    struct stat st;
    char resolved[PATH_MAX];
    if (lstat(path, &st) != 0 || !S_ISLNK(st.st_mode) || !realpath(path, resolved)) return 0;
    if (strlen(resolved) >= size) return 0;
    strcpy(real, resolved);
    return 1;
}

int PlatformNameAllowed(const char *name, size_t length)
{
    (void)name;
    (void)length;
    return 1;
}

int PlatformReadPrivate(const char *path, void *out, size_t size, int *narrowed)
{
    *narrowed = 0;
    int fd = open(path, O_RDONLY | O_NOFOLLOW);
    if (fd < 0) return errno == ENOENT ? PLATFORM_FILE_MISSING : PLATFORM_FILE_FAILED;
    struct stat st;
    if (fstat(fd, &st) == 0 && (st.st_mode & 077)) {
        fchmod(fd, S_IRUSR | S_IWUSR);
        *narrowed = 1;
    }
    ssize_t got = read(fd, out, size);
    close(fd);
    return got < 0 ? PLATFORM_FILE_FAILED : (int)got;
}

int PlatformCreatePrivate(const char *path, const void *data, size_t size)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, S_IRUSR | S_IWUSR);
    if (fd < 0) return 0;
    int ok = write(fd, data, size) == (ssize_t)size && fsync(fd) == 0;
    close(fd);
    return ok;
}
