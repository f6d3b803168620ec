/* transfer.h -- whole files from the server to its clients. */
#ifndef VORLAN_SRC_TRANSFER_H
#define VORLAN_SRC_TRANSFER_H

#include "net/net.h"
#include "codec/codec.h"

enum {
    FIL_TYPE_SIZE      = 1024, /* "FIL:%u:%s", NUL included */
    FILE_PATH_SIZE     = 4096, /* a path joined to the work folder */
    ENVELOPE_OVERHEAD  = 64    /* tpl header, word and lengths of an "isB" image */
};

/* The FIL handler, called by the dispatcher for type texts "FIL:%u:%s". */
void HandleFIL(VorlanMessage *m);

/* 1 when path names a file inside the working directory: not empty, not
   absolute, no drive letter, no leading backslash, no ".." component
   (both / and \ separate components). */
int SafeRelativePath(const char *path);

/* Joins a relative path to the engine's work folder when that is not empty
   (so nodes sharing one process keep their own folders), else copies it.
   Returns 0 when the result does not fit size. */
int ResolveWorkPath(const char *path, char *out, int size);

#endif
