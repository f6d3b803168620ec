/* PlatformWin32.cpp -- the clock, C-locale numbers, file identity, private
 * files and the names Windows refuses, on 32-bit Windows. */
#include "Platform.h"  /* beside this file, so tests can compile it too */
#include "NetThread.h"

#include <windows.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/timeb.h>

/* ================================================================
   The clock
   ================================================================ */

/* The counter's period in seconds, 0 where the counter is missing. */
static double CounterPeriod(void)
{
    LARGE_INTEGER frequency;
    if (!QueryPerformanceFrequency(&frequency) || frequency.QuadPart <= 0) return 0.0;
    return 1.0 / (double)frequency.QuadPart;
}

double PlatformSeconds(void)
{
    /* made at the first call, not at load: other files' initialisers read
       the clock while the library loads (their order across files is not
       fixed); 0 when the millisecond clock serves */
    static const double fCounterPeriod = CounterPeriod();
    LARGE_INTEGER now;
    if (fCounterPeriod > 0 && QueryPerformanceCounter(&now)) return (double)now.QuadPart * fCounterPeriod;
    struct __timeb64 t;
    _ftime64(&t);
    return (double)t.time + t.millitm * 0.001;
}

/* ================================================================
   Numbers in the C locale
   ================================================================ */
static _locale_t NumericLocale(void)
{
    static _locale_t numeric = _create_locale(LC_NUMERIC, "C");
    return numeric;
}

int PlatformFormatC(char *out, int size, const char *format, va_list ap)
{
    if (!out || size <= 0) return 0;
    _locale_t numeric = NumericLocale();
    va_list copy;
    va_copy(copy, ap);
    /* _vsnprintf_l writes no NUL when the text fills the buffer, and gives
       -1 when it is cut */
    int n = numeric ? _vsnprintf_l(out, (size_t)size, format, numeric, copy)
                    : _vsnprintf(out, (size_t)size, format, copy);
    va_end(copy);
    if (n < 0 || n >= size) {
        out[size - 1] = '\0';
        return (int)strlen(out);
    }
    out[n] = '\0';
    return n;
}

double PlatformRealC(const char *text, char **end)
{
    _locale_t numeric = NumericLocale();
    return numeric ? _strtod_l(text, end, numeric) : strtod(text, end);
}

/* ================================================================
   Files
   ================================================================ */
static int FileIdentity(const char *path, BY_HANDLE_FILE_INFORMATION *info)
{
    HANDLE h = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
    if (h == INVALID_HANDLE_VALUE) return 0;
    int ok = GetFileInformationByHandle(h, info) != 0;
    CloseHandle(h);
    return ok;
}

int PlatformSameFile(const char *a, const char *b)
{
    BY_HANDLE_FILE_INFORMATION ia, ib;
    if (!FileIdentity(a, &ia) || !FileIdentity(b, &ib)) return 0;
    return ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
           ia.nFileIndexHigh == ib.nFileIndexHigh && ia.nFileIndexLow == ib.nFileIndexLow;
}

int PlatformLinkTarget(const char *path, char *real, size_t size)
{
    (void)path;
    (void)real;
    (void)size;
    return 0;
}

/* A private file is read and written through handles, in binary.  Windows
   keeps no mode bits: what protects the file is its folder's ACL, which a
   new file inherits. */
int PlatformReadPrivate(const char *path, void *out, size_t size, int *narrowed)
{
    *narrowed = 0;
    /* the reparse point itself, when path is one, so that it can be refused
       as Linux refuses a symbolic link */
    HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, NULL);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD e = GetLastError();
        return (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) ? PLATFORM_FILE_MISSING : PLATFORM_FILE_FAILED;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
        CloseHandle(h);
        return PLATFORM_FILE_FAILED;
    }
    size_t got = 0;
    while (got < size) {
        DWORD n = 0;
        if (!ReadFile(h, (char *)out + got, (DWORD)(size - got), &n, NULL)) {
            CloseHandle(h);
            return PLATFORM_FILE_FAILED;
        }
        if (n == 0) break;
        got += n;
    }
    CloseHandle(h);
    return (int)got;
}

int PlatformCreatePrivate(const char *path, const void *data, size_t size)
{
    /* CREATE_NEW fails when anything is at path, a link included; no
       sharing while it is written */
    HANDLE h = CreateFileA(path, GENERIC_WRITE, 0, NULL, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, NULL);
    if (h == INVALID_HANDLE_VALUE) return 0;
    DWORD n = 0;
    int ok = WriteFile(h, data, (DWORD)size, &n, NULL) && n == (DWORD)size && FlushFileBuffers(h);
    CloseHandle(h);
    return ok;
}

/* ================================================================
   Names
   ================================================================ */
static int UpperAscii(int c) { return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c; }

/* 1 when the length bytes at name equal word, ASCII case ignored. */
static int NameIs(const char *name, size_t length, const char *word)
{
    size_t n = strlen(word);
    if (n != length) return 0;
    for (size_t i = 0; i < n; i++)
        if (UpperAscii((unsigned char)name[i]) != UpperAscii((unsigned char)word[i])) return 0;
    return 1;
}

/* The device names Windows opens in every folder, whatever follows them
   after a dot. */
static const char *const cDeviceNames[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
enum { DEVICE_NAMES = sizeof cDeviceNames / sizeof cDeviceNames[0] };

static int ReservedDevice(const char *name, size_t length)
{
    /* the base name: up to the first dot, trailing blanks dropped ("CON .txt") */
    size_t base = 0;
    while (base < length && name[base] != '.') base++;
    while (base > 0 && name[base - 1] == ' ') base--;
    for (int k = 0; k < DEVICE_NAMES; k++)
        if (NameIs(name, base, cDeviceNames[k])) return 1;
    if (base == 4 && (NameIs(name, 3, "COM") || NameIs(name, 3, "LPT"))) {
        unsigned char digit = (unsigned char)name[3];
        /* 0-9, and the superscripts 1, 2, 3 of the ANSI code page */
        if ((digit >= '0' && digit <= '9') || digit == 0xB9 || digit == 0xB2 || digit == 0xB3) return 1;
    }
    return 0;
}

int PlatformNameAllowed(const char *name, size_t length)
{
    if (!name || length == 0) return 0;
    if (length == 1 && name[0] == '.') return 1;   /* "this folder" */
    for (size_t i = 0; i < length; i++) {
        unsigned char c = (unsigned char)name[i];
        if (c < 32 || strchr("<>:\"|?*", c)) return 0;
    }
    if (name[length - 1] == '.' || name[length - 1] == ' ') return 0;
    return !ReservedDevice(name, length);
}

/* ================================================================
   memmem, which Windows' C library lacks
   ================================================================ */
void *memmem(const void *haystack, size_t length, const void *needle, size_t needleLength)
{
    if (needleLength == 0) return (void *)haystack;
    if (!haystack || !needle || length < needleLength) return NULL;
    const char *h = (const char *)haystack, *last = h + (length - needleLength);
    for (const char *p = h; p <= last; p++)
        if (*p == *(const char *)needle && memcmp(p, needle, needleLength) == 0) return (void *)p;
    return NULL;
}
