/* NetSocketsWin32.cpp -- sockets and name lookup over Windows Sockets 2.2. */
#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/NetThread.h"

#include <stdio.h>
#include <string.h>

/* A SOCKET is a 32-bit handle on 32-bit Windows: it travels as an int, and
   INVALID_SOCKET (all bits set) is NET_NO_SOCKET. */
static_assert(sizeof(SOCKET) == sizeof(int), "a socket handle fits an int on 32-bit Windows");

int NetStartup(void)
{
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return -1;
    if (LOBYTE(data.wVersion) != 2 || HIBYTE(data.wVersion) != 2) {
        WSACleanup();
        return -1;
    }
    return 0;
}

void NetCleanup(void) { WSACleanup(); }

int NetTcpSocket(void)
{
    /* not inherited by child processes; Windows before 7 SP1 knows no such
       flag and gets a plain socket */
    SOCKET sock = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, NULL, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (sock == INVALID_SOCKET && WSAGetLastError() == WSAEINVAL) sock = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    return sock != INVALID_SOCKET ? (int)sock : NET_NO_SOCKET;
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
    if (sock == NET_NO_SOCKET || port <= 0 || port > 65535) return -1;
    struct sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons((u_short)port);
    to.sin_addr.s_addr = address;
    return connect((SOCKET)sock, (struct sockaddr *)&to, sizeof to) == 0 ? 0 : -1;
}

long NetSend(int sock, const char *data, long length)
{
    long sent = 0;
    while (sent < length) {
        int n = send((SOCKET)sock, data + sent, (int)(length - sent), 0);
        if (n == SOCKET_ERROR && WSAGetLastError() == WSAEINTR) continue;
        if (n <= 0) return -1;
        sent += n;
    }
    return sent;
}

long NetRecv(int sock, char *buffer, long size)
{
    int n;
    do n = recv((SOCKET)sock, buffer, (int)size, 0);
    while (n == SOCKET_ERROR && WSAGetLastError() == WSAEINTR);
    return n < 0 ? -1 : (long)n;
}

void NetClose(int sock)
{
    if (sock != NET_NO_SOCKET) closesocket((SOCKET)sock);
}

int NetHostName(char *buffer, int size)
{
    if (!buffer || size <= 0) return -1;
    if (gethostname(buffer, size) != 0) return -1;
    buffer[size - 1] = '\0';
    return 0;
}

int NetDotted(uint32_t address, char *text, int size)
{
    struct in_addr in;
    in.s_addr = address;
    if (!text || size < NET_DOTTED_SIZE) return -1;
    return inet_ntop(AF_INET, &in, text, (size_t)size) ? 0 : -1;
}

int NetUdpBindProbe(int port, char *text, int size)
{
    if (text && size > 0) text[0] = '\0';
    SOCKET sock = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    int failure = sock == INVALID_SOCKET ? WSAGetLastError() : 0;
    if (sock != INVALID_SOCKET) {
        struct sockaddr_in any;
        memset(&any, 0, sizeof any);
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_ANY);
        any.sin_port = htons((u_short)port);
        if (bind(sock, (struct sockaddr *)&any, sizeof any) != 0) failure = WSAGetLastError();
        closesocket(sock);
    }
    if (!failure) return 0;
    if (text && size > 0) {
        /* the system's own text for the Winsock error, in its language */
        DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL, (DWORD)failure,
                                 0, text, (DWORD)size, NULL);
        while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == ' ')) text[--n] = '\0';
        if (n == 0) snprintf(text, (size_t)size, "Windows Sockets error %d", failure);
    }
    return -1;
}
