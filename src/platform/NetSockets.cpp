/* NetSockets.cpp -- sockets and name lookup over POSIX and getaddrinfo. */
#include "platform/NetThread.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

int NetStartup(void) { return 0; }

void NetCleanup(void) {}

int NetTcpSocket(void)
{
    int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return sock >= 0 ? sock : NET_NO_SOCKET;
}

int NetResolveAll(const char *name, uint32_t *addresses, int max)
{
    if (!name || !addresses || max <= 0) return -1;
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;   /* one entry per address, not per socket type */
    struct addrinfo *list = NULL;
    if (getaddrinfo(name, NULL, &hints, &list) != 0 || !list) return -1;
    int count = 0;
    for (struct addrinfo *a = list; a && count < max; a = a->ai_next) {
        if (a->ai_family != AF_INET || !a->ai_addr) continue;
        uint32_t address = ((struct sockaddr_in *)a->ai_addr)->sin_addr.s_addr;
        int seen = 0;
        for (int k = 0; k < count; k++)
            if (addresses[k] == address) seen = 1;
        if (!seen) addresses[count++] = address;
    }
    freeaddrinfo(list);
    return count > 0 ? count : -1;
}

int NetResolve(const char *name, uint32_t *address)
{
    return NetResolveAll(name, address, 1) == 1 ? 0 : -1;
}

int NetConnect(int sock, uint32_t address, int port)
{
    if (sock < 0 || port <= 0 || port > 65535) return -1;
    struct sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons((uint16_t)port);
    to.sin_addr.s_addr = address;
    if (connect(sock, (struct sockaddr *)&to, sizeof to) == 0) return 0;
    if (errno != EINTR) return -1;
    /* An interrupted connect goes on in the background (a second connect
       would fail with EALREADY): wait until it is done and take its outcome. */
    struct pollfd p;
    p.fd = sock;
    p.events = POLLOUT;
    int rc;
    do rc = poll(&p, 1, -1);
    while (rc < 0 && errno == EINTR);
    int failure = 0;
    socklen_t size = sizeof failure;
    if (rc != 1 || getsockopt(sock, SOL_SOCKET, SO_ERROR, &failure, &size) != 0) return -1;
    return failure == 0 ? 0 : -1;
}

long NetSend(int sock, const char *data, long length)
{
    long sent = 0;
    while (sent < length) {
        ssize_t n = send(sock, data + sent, (size_t)(length - sent), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        sent += n;
    }
    return sent;
}

long NetRecv(int sock, char *buffer, long size)
{
    ssize_t n;
    do n = recv(sock, buffer, (size_t)size, 0);
    while (n < 0 && errno == EINTR);
    return n < 0 ? -1 : (long)n;
}

void NetClose(int sock)
{
    if (sock >= 0) close(sock);
}

int NetHostName(char *buffer, int size)
{
    if (!buffer || size <= 0) return -1;
    if (gethostname(buffer, (size_t)size) != 0) return -1;
    buffer[size - 1] = '\0';
    return 0;
}

int NetDotted(uint32_t address, char *text, int size)
{
    struct in_addr in;
    in.s_addr = address;
    if (!text || size < NET_DOTTED_SIZE) return -1;
    return inet_ntop(AF_INET, &in, text, (socklen_t)size) ? 0 : -1;
}

int NetUdpBindProbe(int port, char *text, int size)
{
    if (text && size > 0) text[0] = '\0';
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int failure = sock < 0 ? errno : 0;
    if (sock >= 0) {
        struct sockaddr_in any;
        memset(&any, 0, sizeof any);
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_ANY);
        any.sin_port = htons((uint16_t)port);
        if (bind(sock, (struct sockaddr *)&any, sizeof any) != 0) failure = errno;
        close(sock);
    }
    if (!failure) return 0;
    if (text && size > 0) {
        strncpy(text, strerror(failure), (size_t)size - 1);
        text[size - 1] = '\0';
    }
    return -1;
}
