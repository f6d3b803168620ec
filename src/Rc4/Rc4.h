/* Rc4.h -- RC4 over texts and files under the plug-in's key.
 *
 * The keystream starts afresh from the key at every call, so a text or a
 * file is transformed on its own; applying the transform twice restores it.
 * Engine thread only: the cipher state is one set of globals.
 */
#ifndef VORLAN_SRC_RC4_H
#define VORLAN_SRC_RC4_H

#include "engine/engine.h"

enum {
    RC4_STATE_SIZE = 256,           /* S: a permutation of the 256 byte values */
    CRYPT_KEY_SIZE = RC4_STATE_SIZE + 1, /* cCryptKey, NUL included: RC4 uses at most 256 key bytes */
    RC4_FILE_PIECE = 4096,              /* bytes of a file transformed per read */
    RC4_PATH_SIZE  = 4096               /* a symlinked target's resolved path, NUL included */
};

/* The key's text; "" means no key is set.  Never written to a log. */
extern char cCryptKey[CRYPT_KEY_SIZE];

/* The RC4 key schedule over S with length key bytes (length >= 1), used
   cyclically; afterwards i and j are 0. */
void RC4_init(const unsigned char *key, int length);

/* One step of the RC4 output generator: the next keystream byte. */
unsigned char next_rand(void);

/* Writes the transform of the text source into target (which may be source
   itself and must have room for strlen(source) + 1 bytes); key is a
   non-empty text.  The result ends early where a byte comes out as 0. */
void RC4_String(const char *key, const char *source, char *target);

/* Transforms the whole file source into the file target, byte for byte,
   through a temporary that replaces target once it is complete: 1 done; 0
   when source cannot be opened or read through, target cannot be written
   whole or is no plain file, or both name the same file (target is then
   as it was). */
int RC4_File(const char *key, const char *source, const char *target);

#endif
