/* Rc4.cpp -- RC4 exactly as published (key schedule, then the output
 * generator; no keystream byte is dropped) and the two exports.
 */
#include "Rc4/Rc4.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "core/core.h"
#include "platform/Platform.h"
#include "platform/ReplaceFile.h"

char cCryptKey[CRYPT_KEY_SIZE];

/* The cipher state, rebuilt from the key at the start of every call. */
static unsigned char S[RC4_STATE_SIZE]; /* a permutation of 0..255 */
static unsigned char i, j;              /* the generator's indices */
static unsigned char t;                 /* the swap temporary */

void RC4_init(const unsigned char *key, int length)
{
    for (int k = 0; k < RC4_STATE_SIZE; k++) S[k] = (unsigned char)k;
    j = 0;
    for (int k = 0; k < RC4_STATE_SIZE; k++) {
        j = (unsigned char)(j + S[k] + key[k % length]);
        t = S[k];
        S[k] = S[j];
        S[j] = t;
    }
    i = 0;
    j = 0;
}

unsigned char next_rand(void)
{
    i = (unsigned char)(i + 1);
    j = (unsigned char)(j + S[i]);
    t = S[i];
    S[i] = S[j];
    S[j] = t;
    return S[(unsigned char)(S[i] + S[j])];
}

void RC4_String(const char *key, const char *source, char *target)
{
    size_t length = strlen(source);
    RC4_init((const unsigned char *)key, (int)strlen(key));
    memmove(target, source, length + 1);
    for (size_t k = 0; k < length; k++) target[k] = (char)((unsigned char)target[k] ^ next_rand());
}

/* The source being transformed into a temporary beside the target. */
typedef struct Rc4FileJob {
    const char *key;
    FILE *in;
} Rc4FileJob;

/* Transforms the stream in into the temporary fd until in ends: 1 when
   every byte was read and written, 0 at the first read or write error. */
static int RC4(int fd, void *context)
{
    const Rc4FileJob *job = (const Rc4FileJob *)context;
    RC4_init((const unsigned char *)job->key, (int)strlen(job->key));
    unsigned char piece[RC4_FILE_PIECE];
    size_t n;
    while ((n = fread(piece, 1, sizeof piece, job->in)) > 0) {
        for (size_t k = 0; k < n; k++) piece[k] ^= next_rand();
        if (!ReplaceWriteAll(fd, piece, n)) return 0;
    }
    return !ferror(job->in);
}

/* 1 when target is an existing file that is source itself (same path, or
   another name of the same file): opening it for writing would empty the
   source before it is read. */
static int SameFile(const char *source, const char *target)
{
    if (strcmp(source, target) == 0) return 1;
    return PlatformSameFile(source, target);
}

int RC4_File(const char *key, const char *source, const char *target)
{
    if (SameFile(source, target)) {
        bugmessage(BUG_INIT, "\nCryptFile: source and target are the same file; nothing done");
        return 0;
    }
    /* The transform goes to a temporary that replaces target only once it
       is whole, so a failed read or write never leaves target cut.  An
       existing target keeps its permissions; one named through a symlink is
       replaced where the link points. */
    char real[RC4_PATH_SIZE];
    struct stat st;
    const char *path = target;
    unsigned mode = REPLACE_MODE_ORDINARY;
    if (PlatformLinkTarget(target, real, sizeof real)) {
        path = real;
        if (stat(path, &st) != 0) return 0;
    }
    if (stat(path, &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            bugmessage(BUG_INIT, "\nCryptFile: the target is not a plain file; nothing done");
            return 0;
        }
        mode = st.st_mode & 0777;
    }
    FILE *in = fopen(source, "rb");
    if (!in) return 0;
    Rc4FileJob job = {key, in};
    int done = ReplaceFileWith(path, mode, RC4, &job, NULL);
    fclose(in);
    if (!done) bugmessage(BUG_INIT, "\nCryptFile: the file could not be read or written whole; target unchanged");
    return done;
}

/* Result 1 when the key was set, 0 for a missing STRING.  An empty text
   clears the key; a longer key than RC4 uses is kept to its first 256
   bytes, which give the same keystream. */
extern "C" VORLAN_API var Vorlan_SetCryptKey(STRING *key)
{
    if (!key || !key->chars) return 0;
    CopyCut(cCryptKey, sizeof cCryptKey, key->chars);
    bugmessage(BUG_INIT, cCryptKey[0] ? "\nCrypt key set" : "\nCrypt key cleared");
    return _VAR(1);
}

/* Result 1 when target holds the transform; 0 without a key, for a missing
   STRING, or when target's capacity cannot hold the text (target unchanged). */
extern "C" VORLAN_API var Vorlan_CryptString(STRING *source, STRING *target)
{
    if (!cCryptKey[0] || !source || !source->chars || !target || !target->chars) return 0;
    size_t length = strlen(source->chars);
    if (target->capacity != 0 && (size_t)target->capacity < length + 1) {
        bugprintf(BUG_INIT, "\nCryptString: target holds %ld bytes, %zu needed",
                  (long)target->capacity, length + 1);
        return 0;
    }
    RC4_String(cCryptKey, source->chars, target->chars);
    return _VAR(1);
}

/* Result 1 when the target file holds the transform; 0 without a key, for
   a missing STRING, a file that cannot be opened, or source and target
   naming the same file. */
extern "C" VORLAN_API var Vorlan_CryptFile(STRING *source, STRING *target)
{
    if (!cCryptKey[0] || !source || !source->chars || !target || !target->chars) return 0;
    return RC4_File(cCryptKey, source->chars, target->chars) ? _VAR(1) : 0;
}
