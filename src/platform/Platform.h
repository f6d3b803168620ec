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

#endif
