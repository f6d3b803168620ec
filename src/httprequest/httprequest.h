/* httprequest.h -- the HTTP client: form encoding and one request at a time
 * on a worker thread, plus the local address lookup.
 *
 * Ownership.  A start copies everything the request needs (host, path,
 * method, POST data, download path) into the request block, so the
 * script's STRINGs are free again when the start returns.  The block is
 * filled by the engine thread while busy is 0 and read by the worker;
 * starting the thread publishes it.  The worker writes only its own fields
 * and the result it hands over (pHttpReceived, pHttpResultText,
 * nHttpFailure), publishes them by its last store, nHttpFinished = 1
 * (release), and never touches a STRING.  The engine thread takes the
 * result over in HttpDeliverFinished (acquire load), copies it into the
 * result STRING with str_cpy, frees it and sets busy to 0.  Nothing else is
 * locked.
 */
#ifndef VORLAN_SRC_HTTPREQUEST_H
#define VORLAN_SRC_HTTPREQUEST_H

#include <atomic>
#include <stddef.h>

#include "engine/engine.h"

enum {
    HTTP_METHOD_SIZE    = 5,          /* httpmethod: "GET" or "POST", NUL included */
    HTTP_OUTFILE_SIZE   = 128,        /* httpoutfile: 127 characters, NUL included */
    HTTP_MESG_SIZE      = 256,        /* mesg: the header lines, NUL included */
    HTTP_REQUEST_SIZE   = 4096,       /* the request text, NUL included */
    HTTP_PIECE_SIZE     = 256,        /* one receive call */
    HTTP_HOST_NAME_SIZE = 256,        /* the name part of a "name:port" host text */
    HTTP_DEFAULT_PORT   = 80,
    HTTP_RECEIVE_LIMIT  = 64 << 20    /* response bytes held at most (64 MiB) */
};

/* ---- URL encoding (UrlEncode.cpp) ---- */

/* The digit-table character ("0123456789abcdef") of c's low four bits. */
char to_hex(char c);

/* Bytes url_encode(text) gives, NUL not counted; text unchanged. */
size_t UrlEncodedLength(const char *text);

/* A newly allocated (malloc) form-encoded copy of text, which the caller
   frees; NULL when the memory cannot be had.  text is not changed. */
char *url_encode(const char *text);

/* ---- the request block (HttpRequest.cpp) ----
   "engine" fields are written by the engine thread only, while busy is 0,
   and read by the worker of the request; "worker" fields are the worker's
   own until it sets nHttpFinished, then the engine thread's. */
extern int busy;                              /* engine: 1 from a start until its result was handed over */
extern std::atomic<int> nHttpFinished;        /* worker sets 1 as its last store; engine clears at the hand-over */
extern char httphost[HTTP_REQUEST_SIZE];      /* engine: copy of the host text */
extern char httpfile[HTTP_REQUEST_SIZE];      /* engine: copy of the path text */
extern char httppoststr[HTTP_REQUEST_SIZE];   /* engine: copy of the POST data ("" for GET) */
extern char httpmethod[HTTP_METHOD_SIZE];     /* engine: "GET" or "POST" */
extern char httpoutfile[HTTP_OUTFILE_SIZE];   /* engine: download path; "" = body to _sResult */
extern STRING *_sResult;                      /* engine: result STRING of this request; NULL for a download.
                                                 Only the engine thread writes into it. */
extern std::atomic<int> nHttpFailure;         /* engine clears at a start, worker sets: HTTP_FAILED_* */
extern char *pHttpReceived;                   /* worker, then engine: the receive buffer (malloc) handed
                                                 over with the result; freed at the hand-over */
extern const char *pHttpResultText;           /* worker, then engine: the text for _sResult (inside
                                                 pHttpReceived or a constant error text); NULL = none */
extern char mesg[HTTP_MESG_SIZE];             /* worker: header lines of the request being built */
extern char *resp_body;                       /* worker: start of the body in the receive buffer */

/* Engine thread: when the worker of a running request has finished, hands
   its result text to the result STRING (str_cpy), frees the receive
   buffer and makes the client idle.  Called by both polls, Vorlan_HTTPBusy,
   Vorlan_HTTPFailure and the start functions; nothing when no finished
   request waits. */
void HttpDeliverFinished(void);

/* How the latest request ended, as Vorlan_HTTPFailure gives it: the error
   texts below in their order, then the two failures that have no text. */
enum {
    HTTP_FAILED_NONE     = 0,
    HTTP_FAILED_WINSOCK  = 1,
    HTTP_FAILED_SOCKET   = 2,
    HTTP_FAILED_RESOLVE  = 3,
    HTTP_FAILED_CONNECT  = 4,
    HTTP_FAILED_SEND     = 5,
    HTTP_FAILED_MEMORY   = 6,
    HTTP_FAILED_RESPONSE = 7,   /* no blank line after the header block */
    HTTP_FAILED_FILE     = 8    /* the download could not be written whole */
};

/* The error texts a failed request leaves in the result STRING. */
extern const char *const HTTP_ERROR_WINSOCK;
extern const char *const HTTP_ERROR_SOCKET;
extern const char *const HTTP_ERROR_RESOLVE;
extern const char *const HTTP_ERROR_CONNECT;
extern const char *const HTTP_ERROR_SEND;
extern const char *const HTTP_ERROR_MEMORY;
extern const char *const HTTP_ERROR_RESPONSE;

/* Builds the header lines of method (with the encoded body's length for
   POST) into out (size bytes, cut to fit). */
void HttpHeaderLines(char *out, int size, const char *method, size_t bodyLength);

/* Formats the request text (lines: HttpHeaderLines; body: encoded, "" for
   GET) into out, cut to size; snprintf's result, the uncut length. */
int HttpFormatRequest(char *out, size_t size, const char *method, const char *path, const char *host,
                      const char *lines, const char *body);

/* Length of the request text for these parts (the body already encoded,
   bodyLength bytes), NUL not counted. */
size_t HttpRequestLength(const char *method, const char *path, const char *host, size_t bodyLength);

/* Splits a host text of the form name:port (port 1..65535, digits only) into
   name (cut to nameSize) and *port; any other text is copied whole with
   port HTTP_DEFAULT_PORT.  0, or -1 when the name part does not fit. */
int HttpSplitHost(const char *host, char *name, int nameSize, int *port);

/* The worker: carries out the request in the block, leaves its result in
   pHttpReceived / pHttpResultText / nHttpFailure and sets nHttpFinished to
   1 as its very last store. */
void doRequest(void);

#endif
