/* Ini.h -- private-profile (INI) files on a system that has none.
 *
 * The behaviour the persistence files rely on:
 *   [Section]          one header line per section
 *   key=value          one line per value
 * Sections and keys are matched without regard to ASCII case; the first
 * section and the first key of a name win.  Blanks around names and values
 * are not part of them; lines beginning with ';' are comments; key lines
 * before the first section belong to no section.
 *
 * A write never loses the old file: the new text goes into a temporary file
 * beside it (mode 0600, the files hold passwords), is flushed to disk and
 * renamed over the old one.  Every call opens and closes the file itself;
 * nothing is kept between calls.  No function here writes a diagnostic: the
 * callers do, and they know which texts must not be shown.
 */
#ifndef VORLAN_SRC_PLATFORM_INI_H
#define VORLAN_SRC_PLATFORM_INI_H

#include <stddef.h>

enum {
    INI_FILE_LIMIT = 64 * 1024 * 1024 /* larger files are neither read nor rewritten */
};

/* Results of IniWriteKeys. */
enum {
    INI_WRITTEN   = 0, /* the file holds the new values */
    INI_BAD_TEXT  = 1, /* a section, key or value INI cannot hold; nothing written */
    INI_FAILED    = 2, /* the file could not be read or replaced; the old file stays */
    INI_TOO_LARGE = 3  /* the existing file exceeds INI_FILE_LIMIT; nothing written */
};

/* A file read into memory, its lines indexed.  Owned by the caller: IniFree. */
typedef struct IniLine {
    int kind;               /* INI_LINE_* */
    size_t start, length;   /* the whole line in text, without its line break */
    size_t nameStart, nameLength;   /* section or key name, blanks trimmed */
    size_t valueStart, valueLength; /* key lines: the value, blanks trimmed */
    int equals;             /* key lines: 1 when the line has its '=' */
} IniLine;

enum { INI_LINE_OTHER = 0, INI_LINE_SECTION = 1, INI_LINE_KEY = 2 };

typedef struct IniFile {
    char *text;       /* the file's bytes, NUL after size; NULL for a missing file */
    size_t size;
    IniLine *lines;   /* count entries, in file order */
    int count;
} IniFile;

/* Reads and indexes path into *file.  A missing file gives an empty IniFile
   and 1; 0 when the file exists but cannot be read or exceeds the limit
   (*file is then empty too).  Always pair with IniFree. */
int IniLoad(const char *path, IniFile *file);
void IniFree(IniFile *file);

/* The key names of section, each followed by a NUL, the list ended by an
   empty name; only whole names that fit into size bytes, and only of lines
   that have their '=' (as Windows lists them).  Returns the
   characters written before the final NUL (0 for a missing section). */
size_t IniKeyList(const IniFile *file, const char *section, char *buffer, size_t size);

/* The value of key in section, at most size - 1 characters; def when the
   key is missing.  Returns the characters copied. */
size_t IniValue(const IniFile *file, const char *section, const char *key,
                const char *def, char *buffer, size_t size);

/* 1 when text can be a section name, key or value (INI_TEXT_*). */
enum { INI_TEXT_SECTION = 0, INI_TEXT_KEY = 1, INI_TEXT_VALUE = 2 };
int IniTextFits(const char *text, int what);

/* Sets count keys of section to their values in one replacement of the
   file: a key already in the section gets the new line in its place, new
   keys follow the section's last line, a missing section is appended, and
   every other line stays as it was (a last line
   without a line break gets one).  INI_* result. */
int IniWriteKeys(const char *path, const char *section, const char *const *keys,
                 const char *const *values, int count);

/* Called with the temporary file's name after it is flushed and before it
   replaces the old file; NULL in the product.  Lets a test stop a write at
   its most fragile moment. */
extern void (*IniBeforeRename)(const char *tempPath);

/* ---- the two private-profile calls, with their documented behaviour ---- */

/* Windows has its own functions of these names; ours keep their behaviour
   (atomic replace, case-blind names, owner-only files) under names of
   their own there. */
#ifdef _WIN32
#define GetPrivateProfileStringA VorlanGetPrivateProfileStringA
#define WritePrivateProfileStringA VorlanWritePrivateProfileStringA
#endif

/* key NULL: the section's key list (as IniKeyList); else one value (as
   IniValue).  A missing file or section reads as empty / def. */
size_t GetPrivateProfileStringA(const char *section, const char *key, const char *def,
                                char *buffer, size_t size, const char *path);

/* Sets one key, creating the file and the section when missing; 1 written. */
int WritePrivateProfileStringA(const char *section, const char *key, const char *value,
                               const char *path);

#endif
