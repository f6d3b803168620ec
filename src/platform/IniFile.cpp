/* IniFile.cpp -- private-profile files: reading, indexing, atomic rewrite. */
#include "Ini.h"  /* beside this file, so tests can compile it too */
#include "ReplaceFile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* Reading a file whole: binary on Windows (no line-end translation), not
   inherited by child processes on Linux. */
#ifdef _WIN32
#define INI_READ_FLAGS (O_RDONLY | O_BINARY | O_NOINHERIT)
#else
#define INI_READ_FLAGS (O_RDONLY | O_CLOEXEC)
#endif

void (*IniBeforeRename)(const char *tempPath) = NULL;

/* ================================================================
   Text helpers
   ================================================================ */
static int IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

static int LowerAscii(int c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; }

/* 1 when text[0..length) equals name, ASCII case ignored. */
static int SpanEquals(const char *text, size_t length, const char *name)
{
    size_t n = strlen(name);
    if (n != length) return 0;
    for (size_t i = 0; i < n; i++)
        if (LowerAscii((unsigned char)text[i]) != LowerAscii((unsigned char)name[i])) return 0;
    return 1;
}

static void Trim(const char *text, size_t *start, size_t *length)
{
    while (*length > 0 && IsBlank(text[*start])) { (*start)++; (*length)--; }
    while (*length > 0 && IsBlank(text[*start + *length - 1])) (*length)--;
}

int IniTextFits(const char *text, int what)
{
    if (!text) return 0;
    if (strchr(text, '\n') || strchr(text, '\r')) return 0;
    if (what == INI_TEXT_VALUE) return 1;
    /* a name must survive the blank trimming of the reader */
    size_t n = strlen(text);
    if (n == 0 || IsBlank(text[0]) || IsBlank(text[n - 1])) return 0;
    if (what == INI_TEXT_SECTION) return strchr(text, '[') == NULL && strchr(text, ']') == NULL;
    /* a key line must not read back as a section header or a comment */
    return strchr(text, '=') == NULL && text[0] != '[' && text[0] != ';';
}

/* ================================================================
   Loading and indexing
   ================================================================ */
static void ParseLine(IniFile *f, IniLine *line)
{
    const char *t = f->text + line->start;
    size_t s = 0, n = line->length;
    Trim(t, &s, &n);
    line->kind = INI_LINE_OTHER;
    line->nameStart = line->nameLength = line->valueStart = line->valueLength = 0;
    line->equals = 0;
    if (n == 0 || t[s] == ';') return;
    if (t[s] == '[') {
        size_t ns = s + 1, nn = 0;
        while (ns + nn < s + n && t[ns + nn] != ']') nn++;
        Trim(t, &ns, &nn);
        line->kind = INI_LINE_SECTION;
        line->nameStart = line->start + ns;
        line->nameLength = nn;
        return;
    }
    size_t eq = 0;
    while (eq < n && t[s + eq] != '=') eq++;
    size_t ks = s, kn = eq;
    Trim(t, &ks, &kn);
    if (kn == 0) return;
    line->kind = INI_LINE_KEY;
    line->nameStart = line->start + ks;
    line->nameLength = kn;
    if (eq < n) {
        line->equals = 1;
        size_t vs = s + eq + 1, vn = n - eq - 1;
        Trim(t, &vs, &vn);
        line->valueStart = line->start + vs;
        line->valueLength = vn;
    }
}

static int IndexLines(IniFile *f)
{
    int capacity = 0;
    size_t pos = 0;
    while (pos < f->size) {
        size_t end = pos;
        while (end < f->size && f->text[end] != '\n') end++;
        if (f->count == capacity) {
            int grown = capacity ? capacity * 2 : 64;
            IniLine *lines = (IniLine *)realloc(f->lines, (size_t)grown * sizeof(IniLine));
            if (!lines) return 0;
            f->lines = lines;
            capacity = grown;
        }
        IniLine *line = &f->lines[f->count++];
        line->start = pos;
        line->length = end - pos;
        ParseLine(f, line);
        pos = end + 1;
    }
    return 1;
}

void IniFree(IniFile *file)
{
    if (!file) return;
    free(file->text);
    free(file->lines);
    file->text = NULL;
    file->lines = NULL;
    file->size = 0;
    file->count = 0;
}

static int LoadResult(IniFile *file, int ok)
{
    if (!ok) IniFree(file);
    return ok;
}

int IniLoad(const char *path, IniFile *file)
{
    file->text = NULL;
    file->lines = NULL;
    file->size = 0;
    file->count = 0;
    if (!path) return 0;
    int fd = open(path, INI_READ_FLAGS);
    if (fd < 0) return errno == ENOENT;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > INI_FILE_LIMIT) {
        close(fd);
        return 0;
    }
    size_t size = (size_t)st.st_size;
    file->text = (char *)malloc(size + 1);
    if (!file->text) { close(fd); return 0; }
    size_t got = 0;
    while (got < size) {
        ssize_t r = read(fd, file->text + got, size - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += (size_t)r;
    }
    close(fd);
    file->size = got;   /* a file that shrank meanwhile is read as far as it goes */
    file->text[got] = '\0';
    return LoadResult(file, IndexLines(file));
}

/* ================================================================
   Lookups
   ================================================================ */

/* Index of the first header line of section, or -1. */
static int FindSection(const IniFile *f, const char *section)
{
    for (int i = 0; i < f->count; i++)
        if (f->lines[i].kind == INI_LINE_SECTION &&
            SpanEquals(f->text + f->lines[i].nameStart, f->lines[i].nameLength, section))
            return i;
    return -1;
}

static int IsBlankLine(const IniFile *f, int i)
{
    size_t s = f->lines[i].start, n = f->lines[i].length;
    Trim(f->text, &s, &n);
    return n == 0;
}

/* First line after the section that begins at header. */
static int SectionEnd(const IniFile *f, int header)
{
    int i = header + 1;
    while (i < f->count && f->lines[i].kind != INI_LINE_SECTION) i++;
    return i;
}

static int FindKey(const IniFile *f, int header, const char *key)
{
    int end = SectionEnd(f, header);
    for (int i = header + 1; i < end; i++)
        if (f->lines[i].kind == INI_LINE_KEY &&
            SpanEquals(f->text + f->lines[i].nameStart, f->lines[i].nameLength, key))
            return i;
    return -1;
}

size_t IniKeyList(const IniFile *file, const char *section, char *buffer, size_t size)
{
    if (!buffer || size == 0) return 0;
    buffer[0] = '\0';
    if (size < 2 || !section) return 0;
    int header = FindSection(file, section);
    if (header < 0) return 0;
    size_t used = 0;
    int end = SectionEnd(file, header);
    for (int i = header + 1; i < end; i++) {
        const IniLine *line = &file->lines[i];
        if (line->kind != INI_LINE_KEY || !line->equals) continue;
        /* the name, its NUL and the list's final NUL must fit */
        if (used + line->nameLength + 2 > size) break;
        memcpy(buffer + used, file->text + line->nameStart, line->nameLength);
        used += line->nameLength;
        buffer[used++] = '\0';
    }
    buffer[used] = '\0';
    return used;
}

size_t IniValue(const IniFile *file, const char *section, const char *key,
                const char *def, char *buffer, size_t size)
{
    if (!buffer || size == 0) return 0;
    const char *from = def ? def : "";
    size_t length = strlen(from);
    int header = section && key ? FindSection(file, section) : -1;
    int line = header >= 0 ? FindKey(file, header, key) : -1;
    if (line >= 0) {
        from = file->text + file->lines[line].valueStart;
        length = file->lines[line].valueLength;
    }
    if (length > size - 1) length = size - 1;
    memmove(buffer, from, length);
    buffer[length] = '\0';
    return length;
}

/* ================================================================
   Rewriting
   ================================================================ */

/* A growing output text. */
typedef struct IniOut {
    char *text;
    size_t size, capacity;
    int failed;
} IniOut;

static void Put(IniOut *o, const char *text, size_t length)
{
    if (o->failed) return;
    if (o->size + length + 1 > o->capacity) {
        size_t grown = o->capacity ? o->capacity : 4096;
        while (grown < o->size + length + 1) grown *= 2;
        char *t = (char *)realloc(o->text, grown);
        if (!t) { o->failed = 1; return; }
        o->text = t;
        o->capacity = grown;
    }
    memcpy(o->text + o->size, text, length);
    o->size += length;
}

static void PutText(IniOut *o, const char *text) { Put(o, text, strlen(text)); }

static void PutKey(IniOut *o, const char *key, const char *value)
{
    PutText(o, key);
    Put(o, "=", 1);
    PutText(o, value);
    Put(o, "\n", 1);
}

/* The original line with a line break, whether or not it had one. */
static void PutLine(IniOut *o, const IniFile *f, int i)
{
    Put(o, f->text + f->lines[i].start, f->lines[i].length);
    Put(o, "\n", 1);
}

int IniWriteKeys(const char *path, const char *section, const char *const *keys,
                 const char *const *values, int count)
{
    if (!path || !path[0] || count < 0 || (count > 0 && (!keys || !values))) return INI_FAILED;
    if (!IniTextFits(section, INI_TEXT_SECTION)) return INI_BAD_TEXT;
    for (int k = 0; k < count; k++)
        if (!IniTextFits(keys[k], INI_TEXT_KEY) || !IniTextFits(values[k], INI_TEXT_VALUE))
            return INI_BAD_TEXT;

    IniFile f;
    if (!IniLoad(path, &f)) {
        struct stat st;
        int tooLarge = stat(path, &st) == 0 && st.st_size > INI_FILE_LIMIT;
        return tooLarge ? INI_TOO_LARGE : INI_FAILED;
    }

    /* which line each key replaces (-1: appended to the section) */
    int *target = (int *)malloc(((size_t)count + 1) * sizeof(int));
    /* for each line, the last key of the batch that replaces it (-1: none) */
    int *replacedBy = (int *)malloc(((size_t)f.count + 1) * sizeof(int));
    if (!target || !replacedBy) {
        free(target);
        free(replacedBy);
        IniFree(&f);
        return INI_FAILED;
    }
    for (int i = 0; i < f.count; i++) replacedBy[i] = -1;

    int header = FindSection(&f, section);
    int end = header >= 0 ? SectionEnd(&f, header) : f.count;
    for (int k = 0; k < count; k++) target[k] = header >= 0 ? FindKey(&f, header, keys[k]) : -1;
    /* a key named twice in one batch: its last value wins */
    for (int k = 0; k < count; k++)
        for (int j = k + 1; j < count && target[k] != -2; j++)
            if (SpanEquals(keys[j], strlen(keys[j]), keys[k])) target[k] = -2;
    for (int k = 0; k < count; k++)
        if (target[k] >= 0) replacedBy[target[k]] = k;
    /* new keys follow the section's last line that is not blank */
    int insertAfter = header;
    if (header >= 0)
        for (int i = header + 1; i < end; i++)
            if (!IsBlankLine(&f, i)) insertAfter = i;

    IniOut o = {NULL, 0, 0, 0};
    for (int i = 0; i < f.count; i++) {
        if (replacedBy[i] >= 0) PutKey(&o, keys[replacedBy[i]], values[replacedBy[i]]);
        else PutLine(&o, &f, i);
        if (i == insertAfter)
            for (int k = 0; k < count; k++)
                if (target[k] == -1) PutKey(&o, keys[k], values[k]);
    }
    if (header < 0) {
        PutText(&o, "[");
        PutText(&o, section);
        PutText(&o, "]\n");
        for (int k = 0; k < count; k++)
            if (target[k] == -1) PutKey(&o, keys[k], values[k]);
    }
    int result = INI_FAILED;
    if (!o.failed && ReplaceFile(path, o.text ? o.text : "", o.size, REPLACE_MODE_PRIVATE, IniBeforeRename)) result = INI_WRITTEN;
    free(o.text);
    free(target);
    free(replacedBy);
    IniFree(&f);
    return result;
}

/* ================================================================
   The private-profile calls
   ================================================================ */
size_t GetPrivateProfileStringA(const char *section, const char *key, const char *def,
                                char *buffer, size_t size, const char *path)
{
    IniFile f;
    IniLoad(path, &f);
    size_t n = key ? IniValue(&f, section, key, def, buffer, size)
                   : IniKeyList(&f, section, buffer, size);
    IniFree(&f);
    return n;
}

int WritePrivateProfileStringA(const char *section, const char *key, const char *value,
                               const char *path)
{
    return IniWriteKeys(path, section, &key, &value, 1) == INI_WRITTEN;
}
