/* Platform.h -- the small pieces of the platform layer beside INI files,
 * sockets and threads: the clock, numbers in the C locale, file identity
 * and the names a pushed file may have.  Each has one implementation per
 * platform: *Posix.cpp (Linux) and *Win32.cpp (32-bit Windows).
 */
#ifndef VORLAN_SRC_PLATFORM_PLATFORM_H
#define VORLAN_SRC_PLATFORM_PLATFORM_H

#include <stdarg.h>
#include <stddef.h>

/* Seconds on a clock that never goes back, from an arbitrary start: the
   monotonic clock on Linux; the performance counter on Windows, with the
   C runtime's millisecond clock (_ftime) where the counter is missing. */
double PlatformSeconds(void);

/* vsnprintf with the C locale's decimal point whatever the process locale:
   the characters written before the NUL (cut to size), 0 on a failure. */
int PlatformFormatC(char *out, int size, const char *format, va_list ap);

/* strtod in the C locale; end as strtod's (may be NULL). */
double PlatformRealC(const char *text, char **end);

/* 1 when a and b name one existing file (one path, or two names of it). */
int PlatformSameFile(const char *a, const char *b);

/* When path names a symbolic link: its target's full path into real
   (size bytes) and 1; else 0.  Windows: always 0 (a replace writes the
   name itself, as MoveFileEx replaces a link and not its target). */
int PlatformLinkTarget(const char *path, char *real, size_t size);

/* 1 when the length bytes at name may be one folder or file name of a
   pushed file's path on this platform (the separators and ".." are checked
   by the caller).  Linux: every name.  Windows: no ':' (drive or alternate
   data stream), no character Windows refuses in names, no trailing dot or
   space (Windows drops them, so two names would meet), and no reserved
   device name (CON, PRN, AUX, NUL, COM0-9, LPT0-9, CONIN$, CONOUT$) with or
   without an extension. */
int PlatformNameAllowed(const char *name, size_t length);

/* What PlatformReadPrivate found besides the bytes it read. */
enum {
    PLATFORM_FILE_MISSING = -1,   /* no file at the path */
    PLATFORM_FILE_FAILED = -2     /* a file (or link) is there but could not be opened or read */
};

/* Reads up to size bytes from the start of the file at path into out, in
   binary, without following a symbolic link at path: the count read, or
   PLATFORM_FILE_MISSING / PLATFORM_FILE_FAILED.  *narrowed is set to 1
   when the file could be read or written by others and is now its owner's
   only, else 0.  Linux: a mode with group or other bits becomes 0600.
   Windows: there are no mode bits; a file takes its folder's access rules
   (ACL), so *narrowed stays 0, and a reparse point (link or junction) at
   path is refused. */
int PlatformReadPrivate(const char *path, void *out, size_t size, int *narrowed);

/* Creates the file at path, only when nothing is there yet (not even a
   link), writes size bytes of data into it in binary and flushes them to
   disk: 1 when all is written, 0 otherwise.  Linux: mode 0600 (owner only).
   Windows: opened unshared while written; it takes its folder's access
   rules (ACL). */
int PlatformCreatePrivate(const char *path, const void *data, size_t size);

#endif
