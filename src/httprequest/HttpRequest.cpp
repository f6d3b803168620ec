/* HttpRequest.cpp -- the request block and the start functions.
 *
 * Request text the worker sends (every line ends with CR LF):
 *
 *   <method> <path> HTTP/1.1
 *   Host: <host text as given, ":port" included when it names one>
 *   Connection: close
 *   Accept: * / *                      (without the spaces)
 *   User-Agent: Mozilla/4.0
 *   Content-Type: application/x-www-form-urlencoded    POST only
 *   Content-Length: <encoded body bytes>                POST only
 *   <empty line>
 *   <url_encode(POST data)>                             POST only
 *
 * The start functions return 0 when the request was started, 1 when it was
 * not: another one is running, or an argument is missing, or the request
 * text would exceed HTTP_REQUEST_SIZE - 1, or the download path is empty or
 * longer than HTTP_OUTFILE_SIZE - 1 characters.  A refused start changes
 * nothing.  Once Vorlan_HTTPBusy returns 0, Vorlan_HTTPFailure tells how the
 * request ended; a GET or POST also leaves its error text in its result.
 *
 * Lifetimes: host, path and data are copied at the start.  The result
 * STRING must live until the hand-over, the first poll, Vorlan_HTTPBusy,
 * Vorlan_HTTPFailure or start call after the worker finished; the hand-over
 * runs on the engine thread.
 */
#include "httprequest/httprequest.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/core.h"
#include "platform/NetThread.h"

int busy = 0;
std::atomic<int> nHttpFinished(0);
char httphost[HTTP_REQUEST_SIZE];
char httpfile[HTTP_REQUEST_SIZE];
char httppoststr[HTTP_REQUEST_SIZE];
char httpmethod[HTTP_METHOD_SIZE];
char httpoutfile[HTTP_OUTFILE_SIZE];
STRING *_sResult = NULL;
std::atomic<int> nHttpFailure(HTTP_FAILED_NONE);
char *pHttpReceived = NULL;
const char *pHttpResultText = NULL;
char mesg[HTTP_MESG_SIZE];
char *resp_body = NULL;

const char *const HTTP_ERROR_WINSOCK  = "VRNERROR\nError: Your winsock version is too old!";
const char *const HTTP_ERROR_SOCKET   = "VRNERROR\nUnable to create communication socket!";
const char *const HTTP_ERROR_RESOLVE  = "VRNERROR\nUnable to resolve host!";
const char *const HTTP_ERROR_CONNECT  = "VRNERROR\nUnable to connect to server!";
const char *const HTTP_ERROR_SEND     = "VRNERROR\nFailed to send HTTP request!";
const char *const HTTP_ERROR_MEMORY   = "VRNERROR\nUnable to allocate more memory for receive buffer!";
const char *const HTTP_ERROR_RESPONSE = "VRNERROR\nInvalid HTTP response!";


void HttpHeaderLines(char *out, int size, const char *method, size_t bodyLength)
{
    if (strcmp(method, "POST") == 0)
        snprintf(out, (size_t)size,
                 "Accept: */*\r\nUser-Agent: Mozilla/4.0\r\n"
                 "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: %zu\r\n",
                 bodyLength);
    else
        snprintf(out, (size_t)size, "Accept: */*\r\nUser-Agent: Mozilla/4.0\r\n");
}

int HttpFormatRequest(char *out, size_t size, const char *method, const char *path, const char *host,
                      const char *lines, const char *body)
{
    return snprintf(out, size, "%s %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n%s\r\n%s", method, path, host,
                    lines, body);
}

size_t HttpRequestLength(const char *method, const char *path, const char *host, size_t bodyLength)
{
    char lines[HTTP_MESG_SIZE];
    HttpHeaderLines(lines, sizeof lines, method, bodyLength);
    int length = HttpFormatRequest(NULL, 0, method, path, host, lines, "");
    return (length < 0 ? 0 : (size_t)length) + bodyLength;
}

int HttpSplitHost(const char *host, char *name, int nameSize, int *port)
{
    size_t nameLength = strlen(host);
    *port = HTTP_DEFAULT_PORT;
    const char *colon = strrchr(host, ':');
    if (colon && colon[1]) {
        long value = 0;
        const char *p = colon + 1;
        while (*p >= '0' && *p <= '9' && value <= 65535) value = value * 10 + (*p++ - '0');
        if (*p == '\0' && value >= 1 && value <= 65535) {
            nameLength = (size_t)(colon - host);
            *port = (int)value;
        }
    }
    if (nameLength >= (size_t)nameSize) return -1;
    memcpy(name, host, nameLength);
    name[nameLength] = '\0';
    return 0;
}

/* 1 when s is a STRING with a text. */
static int HasText(const STRING *s)
{
    return s && s->chars;
}

void HttpDeliverFinished(void)
{
    if (!busy || !nHttpFinished.load(std::memory_order_acquire)) return;
    /* The worker has ended: its result, and the buffer it lies in, are ours now. */
    if (_sResult && pHttpResultText) str_cpy(_sResult, pHttpResultText);   /* a text copy: a NUL ends it */
    free(pHttpReceived);
    pHttpReceived = NULL;
    pHttpResultText = NULL;
    /* The download path serves only the request that set it, whatever its outcome. */
    httpoutfile[0] = '\0';
    nHttpFinished.store(0, std::memory_order_relaxed);
    busy = 0;
}

/* Starts one request (method "GET" or "POST") when the client is idle and
   the request fits; result is NULL for a download (file not NULL).
   Returns the start functions' result as a var. */
static var HttpStart(const char *method, STRING *hostname, STRING *path, STRING *data,
                     STRING *result, STRING *file)
{
    HttpDeliverFinished();
    if (busy) return _VAR(1);

    int post = strcmp(method, "POST") == 0;
    if (!HasText(hostname) || !HasText(path) || (post && !HasText(data)) ||
        (!file && !result) || (file && !file->chars)) {
        bugmessage(BUG_INIT, "\nHTTP request refused: missing host, path, data or result");
        return _VAR(1);
    }
    /* The body of a download goes to its file only: no STRING was given for it. */
    if (file && !file->chars[0]) {
        bugmessage(BUG_INIT, "\nHTTP request refused: empty download path");
        return _VAR(1);
    }
    if (file && strlen(file->chars) >= HTTP_OUTFILE_SIZE) {
        bugprintf(BUG_INIT, "\nHTTP request refused: download path longer than %d characters",
                  HTTP_OUTFILE_SIZE - 1);
        return _VAR(1);
    }
    size_t bodyLength = post ? UrlEncodedLength(data->chars) : 0;
    /* The request text holds host, path and the encoded data (no shorter
       than the data), so a request that fits has each fit its copy. */
    if (HttpRequestLength(method, path->chars, hostname->chars, bodyLength) >= HTTP_REQUEST_SIZE) {
        bugprintf(BUG_INIT, "\nHTTP request refused: request text longer than %d characters",
                  HTTP_REQUEST_SIZE - 1);
        return _VAR(1);
    }

    /* Only the engine thread starts requests, so test and set need no atomic exchange. */
    busy = 1;
    nHttpFinished.store(0, std::memory_order_relaxed);
    /* A download has no result STRING, and its failure goes to no other
       request's STRING (the script may have removed that one since). */
    _sResult = result;
    nHttpFailure.store(HTTP_FAILED_NONE, std::memory_order_relaxed);
    pHttpReceived = NULL;
    pHttpResultText = NULL;
    CopyCut(httphost, sizeof httphost, hostname->chars);
    CopyCut(httpfile, sizeof httpfile, path->chars);
    CopyCut(httppoststr, sizeof httppoststr, post ? data->chars : "");
    CopyCut(httpmethod, sizeof httpmethod, method);
    CopyCut(httpoutfile, sizeof httpoutfile, TextOf(file));

    /* Starting the thread publishes the block to the worker. */
    if (ThreadStartDetached(doRequest) != 0) {
        /* No worker: the request ends here as a socket failure, and the client is idle again. */
        bugmessage(BUG_NEWS, "\nHTTP request: no worker thread could be started");
        pHttpResultText = HTTP_ERROR_SOCKET;
        nHttpFailure.store(HTTP_FAILED_SOCKET, std::memory_order_relaxed);
        nHttpFinished.store(1, std::memory_order_relaxed);
        HttpDeliverFinished();
    }
    return 0;
}

extern "C" VORLAN_API var Vorlan_HTTPGet(STRING *hostname, STRING *path, STRING *result)
{
    return HttpStart("GET", hostname, path, NULL, result, NULL);
}

extern "C" VORLAN_API var Vorlan_HTTPGetFile(STRING *hostname, STRING *path, STRING *file)
{
    var started = HttpStart("GET", hostname, path, NULL, NULL, file);
    if (started == 0) diag("\nHTTPGet:return");
    return started;
}

extern "C" VORLAN_API var Vorlan_HTTPPost(STRING *hostname, STRING *path, STRING *data, STRING *result)
{
    return HttpStart("POST", hostname, path, data, result, NULL);
}

/* 1 while a request runs, else 0; a finished request is handed over first,
   so a 0 means its result is in place. */
extern "C" VORLAN_API var Vorlan_HTTPBusy(void)
{
    HttpDeliverFinished();
    return _VAR(busy ? 1 : 0);
}

/* The failure of the latest request (HTTP_FAILED_*), 0 when it succeeded;
   0 too while a request runs and before the first. */
extern "C" VORLAN_API var Vorlan_HTTPFailure(void)
{
    HttpDeliverFinished();
    if (busy) return 0;
    return _VAR(nHttpFailure.load(std::memory_order_relaxed));
}
