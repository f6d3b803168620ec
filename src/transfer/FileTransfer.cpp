/* FileTransfer.cpp -- a whole file from the server to one client or all.
 *
 *   envelope word   sender 0, receiver = the client id or 0 for all
 *   type text       "FIL:%u:%s"  number, then the path as the server gave
 *                   it: everything after the second colon, colons included
 *   data            the file's bytes, unchanged; data length = file size
 *
 * Clients write the file only inside their working directory (the engine's
 * work folder when it names one), through a temporary file and a rename,
 * walking its folders without following a symlink.
 * The server host never writes what it receives.
 */
#include "transfer/transfer.h"
#include "platform/Platform.h"
#include "platform/ReplaceFile.h"

#include <ctype.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static char cFileType[FIL_TYPE_SIZE];   /* the type text being sent */
static char cFilePath[FILE_PATH_SIZE];  /* a path joined to the work folder */

static int IsSeparator(char c) { return c == '/' || c == '\\'; }

int SafeRelativePath(const char *path)
{
    if (!path || !path[0] || IsSeparator(path[0])) return 0;
    if (isalpha((unsigned char)path[0]) && path[1] == ':') return 0;
    for (const char *p = path; *p;) {
        const char *q = p;
        while (*q && !IsSeparator(*q)) q++;
        if (q - p == 2 && p[0] == '.' && p[1] == '.') return 0;
        /* the names this platform's file system refuses or treats apart */
        if (q > p && !PlatformNameAllowed(p, (size_t)(q - p))) return 0;
        p = *q ? q + 1 : q;
    }
    return 1;
}

int ResolveWorkPath(const char *path, char *out, int size)
{
    const char *work = EngineWorkFolder();
    int n;
    if (work && work[0] && path[0] != '/') {
        size_t w = strlen(work);
        n = snprintf(out, (size_t)size, "%s%s%s", work, work[w - 1] == '/' ? "" : "/", path);
    } else {
        n = snprintf(out, (size_t)size, "%s", path);
    }
    return n >= 0 && n < size;
}

/* Reads path whole into a malloc'd block (caller frees) with its size, but
   refuses one over limit bytes. Returns NULL when it cannot be read. */
static char *ReadWholeFile(const char *path, size_t limit, size_t *size, int *tooLarge)
{
    *size = 0;
    *tooLarge = 0;
    FILE *f = fopen(path, "rb");
    if (!f) return NULL;
    char *bytes = NULL;
    long end = -1;
    if (fseek(f, 0, SEEK_END) == 0) end = ftell(f);
    if (end >= 0 && (size_t)end > limit) {
        *tooLarge = 1;
    } else if (end >= 0 && fseek(f, 0, SEEK_SET) == 0) {
        bytes = (char *)malloc(end > 0 ? (size_t)end : 1);
        if (bytes && fread(bytes, 1, (size_t)end, f) != (size_t)end) {
            free(bytes);
            bytes = NULL;
        }
    }
    fclose(f);
    if (bytes) *size = (size_t)end;
    return bytes;
}

/* Sends the file to client (0 = every client) with number. Returns 1 when
   it was sent; 0 when not (no server, unreadable file, a path the clients
   would refuse, a type text over 1023 characters, a file over the packet
   limit, no such client or one no longer connected), with a diagnostic for
   the refusals. */
extern "C" VORLAN_API var Vorlan_ServerSendFile(var client, var number, STRING *file)
{
    const char *path = TextOf(file);
    if (!SafeRelativePath(path)) {
        bugprintf(BUG_INIT, "\nServerSendFile: refused, '%s' is not a path inside the work folder",
                  path);
        return 0;
    }
    int typeLength = snprintf(cFileType, sizeof cFileType, "FIL:%u:%s",
                              (unsigned)_INT(number), path);
    if (typeLength < 0 || typeLength >= (int)sizeof cFileType) {
        bugmessage(BUG_INIT, "\nServerSendFile: refused, the path is too long for one message");
        return 0;
    }
    if (!ResolveWorkPath(path, cFilePath, sizeof cFilePath)) {
        bugmessage(BUG_INIT, "\nServerSendFile: refused, the path is too long");
        return 0;
    }
    /* What one ENet packet can hold, less the envelope around the bytes. */
    size_t limit = (size_t)INT_MAX - ENVELOPE_OVERHEAD - FIL_TYPE_SIZE;
    if (isServer) {
        size_t packet = MaxPacketSize(serverhost);
        size_t frame = (size_t)typeLength + ENVELOPE_OVERHEAD;
        limit = packet > frame ? packet - frame : 0;
        if (limit > (size_t)INT_MAX - frame) limit = (size_t)INT_MAX - frame;
    }
    size_t size = 0;
    int tooLarge = 0;
    char *bytes = ReadWholeFile(cFilePath, limit, &size, &tooLarge);
    if (!bytes) {
        if (tooLarge)
            bugprintf(BUG_INIT, "\nServerSendFile: refused, %s is larger than one packet (%zu bytes)",
                      path, limit);
        else
            bugprintf(BUG_INIT, "\nServerSendFile: cannot read %s", path);
        return 0;
    }
    bugmessage(BUG_TRACE, "\nServerSendFile:");
    bugmessage(BUG_TRACE, cFileType);
    int sent = 0;
    if (isServer) {
        int c = _INT(client);
        int result = c != 0 ? enet_ServerSendId(0, c, cFileType, bytes, (int)size)
                            : enet_ServerSendAll(0, 0, cFileType, bytes, (int)size);
        sent = result == 0;
        if (c != 0 && (result == 1 || result == SEND_REFUSED))
            bugprintf(BUG_INIT, "\nServerSendFile: client %d is not connected; %s not sent", c, path);
    }
    free(bytes);
    return sent ? _VAR(1) : 0;
}

/* FIL at a client host: writes the file under its path and raises FILEEVENT
   with the number and the path. Ignored at the server host. */
void HandleFIL(VorlanMessage *m)
{
    bugmessage(BUG_TRACE, "\nFIL:received");
    if (m->length < 0) return;
    CodecFields fr;
    CodecFieldsBegin(&fr, m->type);
    CodecField(&fr, NULL, 0);   /* the tag */
    if (!fr.separated || CodecFieldRest(&fr)[0] == ':') return;   /* no number */
    /* Numbers travel as unsigned 32-bit decimals: -1 comes back as -1. */
    long long numberValue = 0;
    if (!CodecFieldInt(&fr, 0, UINT32_MAX, &numberValue, "FIL number") || !fr.separated) return;
    int number = (int)(uint32_t)numberValue;
    const char *path = CodecFieldRest(&fr);

    SetData(m->sData, path);
    if (!path[0]) return;
    if (!SafeRelativePath(path)) {
        bugprintf(BUG_INIT, "\nFIL: refused, '%s' is not a path inside the work folder", path);
        return;
    }
    int throughLink = 0;
    int written = ReplaceFileConfined(EngineWorkFolder(), path, m->data, (size_t)m->length,
                                      REPLACE_MODE_ORDINARY, &throughLink);
    if (throughLink)
        bugprintf(BUG_INIT, "\nFIL: refused, '%s' passes through a symbolic link", path);
    if (!written) {
        bugmessage(BUG_TRACE, "\nFIL: not written");
        return;
    }
    if (EventRegistered(EVENT_FILE)) {
        bugmessage(BUG_TRACE, "\nFILEEVENT");
        RaiseEvent(EVENT_FILE, _VAR(number), m->sData, m->vSender, m->vReceiver, 0);
        SetData(m->sData, "");
    }
}
