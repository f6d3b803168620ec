/* HttpWorker.cpp -- doRequest, the worker thread of one HTTP request.
 *
 * It calls one engine function, diag (log lines), and touches no STRING.
 * Everything it reads of the request block (the start's own copies) was
 * written before its thread started; what it writes (the file, the result
 * text and its buffer, nHttpFailure) is published by its last store,
 * nHttpFinished = 1 (release), and handed to the result STRING on the
 * engine thread (HttpDeliverFinished).
 *
 * Response as it is taken apart:
 *
 *   <status line and header lines>\r\n\r\n<body: every byte to the close>
 *
 * The status line is not looked at; no transfer encoding is undone.
 */
#include "httprequest/httprequest.h"
#include "platform/ReplaceFile.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "platform/NetThread.h"

/* The receive buffer: every byte received so far plus a NUL. */
typedef struct HttpBuffer {
    char *bytes;   /* malloc'd; NULL while nothing arrived */
    size_t count;  /* bytes received, <= HTTP_RECEIVE_LIMIT */
    size_t room;   /* bytes allocated, > count once bytes is not NULL */
} HttpBuffer;

/* The HTTP_FAILED_* code of an error text. */
static int FailureCode(const char *text)
{
    const char *const texts[] = {HTTP_ERROR_WINSOCK, HTTP_ERROR_SOCKET, HTTP_ERROR_RESOLVE,
                                 HTTP_ERROR_CONNECT, HTTP_ERROR_SEND,   HTTP_ERROR_MEMORY,
                                 HTTP_ERROR_RESPONSE};
    for (int k = 0; k < (int)(sizeof texts / sizeof texts[0]); k++)
        if (text == texts[k]) return HTTP_FAILED_WINSOCK + k;
    return HTTP_FAILED_RESPONSE;
}

/* Appends n bytes to buffer, keeping a NUL after them: 0, or -1 when the
   buffer would pass HTTP_RECEIVE_LIMIT or cannot grow. */
static int HttpAppend(HttpBuffer *buffer, const char *piece, size_t n)
{
    if (n > HTTP_RECEIVE_LIMIT - buffer->count) return -1;
    size_t need = buffer->count + n + 1;
    if (need > buffer->room) {
        /* Doubling keeps a large response from being copied once per piece. */
        size_t room = buffer->room ? buffer->room : 4 * HTTP_PIECE_SIZE;
        while (room < need) room *= 2;
        if (room > (size_t)HTTP_RECEIVE_LIMIT + 1) room = (size_t)HTTP_RECEIVE_LIMIT + 1;
        char *grown = (char *)realloc(buffer->bytes, room);
        if (!grown) return -1;
        buffer->bytes = grown;
        buffer->room = room;
    }
    memcpy(buffer->bytes + buffer->count, piece, n);
    buffer->count += n;
    buffer->bytes[buffer->count] = '\0';
    return 0;
}

/* Resolves, connects, sends and receives into buffer over sock.
   Returns NULL, or the error text of the step that failed. */
static const char *HttpExchange(int sock, HttpBuffer *buffer)
{
    char name[HTTP_HOST_NAME_SIZE];
    int port = HTTP_DEFAULT_PORT;
    uint32_t address = 0;
    if (HttpSplitHost(httphost, name, sizeof name, &port) != 0 || NetResolve(name, &address) != 0)
        return HTTP_ERROR_RESOLVE;
    if (NetConnect(sock, address, port) != 0) return HTTP_ERROR_CONNECT;

    int post = strcmp(httpmethod, "POST") == 0;
    char *body = NULL;
    if (post) {
        body = url_encode(httppoststr);
        if (!body) return HTTP_ERROR_SEND;   /* the request cannot be built, hence not sent */
    }
    size_t bodyLength = body ? strlen(body) : 0;
    HttpHeaderLines(mesg, sizeof mesg, httpmethod, bodyLength);

    char request[HTTP_REQUEST_SIZE];
    int length = HttpFormatRequest(request, sizeof request, httpmethod, httpfile, httphost, mesg, body ? body : "");
    free(body);
    /* The start function refused longer requests; a cut request is never sent. */
    if (length < 0 || length >= (int)sizeof request) return HTTP_ERROR_SEND;

    /* The log shows the request line and headers; a POST body (form data
       that may hold a password) is shown only by its size. */
    diag("\nsendstring...");
    if (post) {
        char shown[HTTP_REQUEST_SIZE];
        snprintf(shown, sizeof shown, "%.*s[%lu bytes of form data]", length - (int)bodyLength,
                 request, (unsigned long)bodyLength);
        diag(shown);
    } else {
        diag(request);
    }
    diag("\nSending Request:\n");
    if (NetSend(sock, request, length) != length) return HTTP_ERROR_SEND;

    char piece[HTTP_PIECE_SIZE];
    for (;;) {
        long n = NetRecv(sock, piece, sizeof piece);
        if (n <= 0) break;   /* closed, or failed: what arrived is the whole response */
        if (HttpAppend(buffer, piece, (size_t)n) != 0) return HTTP_ERROR_MEMORY;
    }
    return NULL;
}

/* Takes the body of the response in buffer: as the result text (left in
   the buffer, for the engine thread) or into the download file.  Returns
   NULL, or the error text when there is no body; *fileFailed is set when
   the download could not be written. */
static const char *HttpTakeBody(const HttpBuffer *buffer, int *fileFailed)
{
    const char *end = buffer->bytes ? (const char *)memmem(buffer->bytes, buffer->count, "\r\n\r\n", 4) : NULL;
    if (!end) return HTTP_ERROR_RESPONSE;
    resp_body = (char *)end + 4;
    size_t bodyCount = buffer->count - (size_t)(resp_body - buffer->bytes);

    if (httpoutfile[0] == '\0') {
        pHttpResultText = resp_body;   /* handed over with the buffer */
        return NULL;
    }
    /* Through a temporary file: a download that cannot be written whole
       leaves what stood at the path, and no text goes anywhere. */
    if (!ReplaceFile(httpoutfile, resp_body, bodyCount, REPLACE_MODE_ORDINARY, NULL)) *fileFailed = 1;
    return NULL;
}

void doRequest(void)
{
    HttpBuffer buffer = {NULL, 0, 0};
    const char *failure = NULL;
    int fileFailed = 0;
    if (NetStartup() != 0) {
        failure = HTTP_ERROR_WINSOCK;
    } else {
        int sock = NetTcpSocket();
        if (sock == NET_NO_SOCKET) failure = HTTP_ERROR_SOCKET;
        else failure = HttpExchange(sock, &buffer);
        if (!failure) failure = HttpTakeBody(&buffer, &fileFailed);
        NetClose(sock);
        NetCleanup();
    }
    if (failure) pHttpResultText = failure;
    nHttpFailure.store(failure ? FailureCode(failure) : fileFailed ? HTTP_FAILED_FILE : HTTP_FAILED_NONE,
                       std::memory_order_relaxed);   /* published by nHttpFinished below */
    resp_body = NULL;
    /* The buffer goes to the engine thread when the result text lies in it. */
    if (!failure && pHttpResultText) {
        pHttpReceived = buffer.bytes;
    } else {
        free(buffer.bytes);
    }
    nHttpFinished.store(1, std::memory_order_release);   /* the very last store */
}
