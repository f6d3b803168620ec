/* NetThread.h -- our stand-ins for the platform's sockets, name lookup and
 * threads, used by the HTTP client.
 *
 * POSIX sockets and getaddrinfo stand in for Windows Sockets; std::thread
 * (detached) stands in for the thread creation and handle release.  Every
 * function answers with a return code and never throws.  The socket
 * functions may be called from any thread; each socket belongs to one.
 * Addresses are IPv4 in network byte order.
 */
#ifndef VORLAN_SRC_PLATFORM_NETTHREAD_H
#define VORLAN_SRC_PLATFORM_NETTHREAD_H

#include <stddef.h>
#include <stdint.h>

enum {
    NET_NO_SOCKET    = -1, /* what NetTcpSocket gives when no socket can be had */
    NET_DOTTED_SIZE  = 16, /* dotted IPv4 text, NUL included ("255.255.255.255") */
    NET_HOSTNAME_SIZE = 128 /* the local host name buffer, NUL included */
};

/* Starts the socket library: 0 when it is usable.  POSIX needs no start. */
int NetStartup(void);

/* Releases what NetStartup took; nothing on POSIX. */
void NetCleanup(void);

/* A new IPv4 stream (TCP) socket, or NET_NO_SOCKET.  The caller closes it. */
int NetTcpSocket(void);

/* Resolves name (a host name or a dotted address) to its first IPv4
   address in *address: 0 on success, -1 when it has none. */
int NetResolve(const char *name, uint32_t *address);

/* Resolves name to at most max IPv4 addresses in the resolver's order,
   duplicates left out: the count (>= 1), or -1 when it has none. */
int NetResolveAll(const char *name, uint32_t *addresses, int max);

/* Connects sock to address:port (host byte order port): 0 or -1. */
int NetConnect(int sock, uint32_t address, int port);

/* Sends all length bytes (looping over partial sends; a closed peer gives
   -1, never a signal): length, or -1 on failure. */
long NetSend(int sock, const char *data, long length);

/* Receives at most size bytes: the count, 0 when the peer closed the
   connection, -1 on failure. */
long NetRecv(int sock, char *buffer, long size);

/* Closes sock (NET_NO_SOCKET is ignored). */
void NetClose(int sock);

/* The local host name into buffer (cut to size, terminated): 0 or -1. */
int NetHostName(char *buffer, int size);

/* address as dotted text into text (size >= NET_DOTTED_SIZE): 0 or -1. */
int NetDotted(uint32_t address, char *text, int size);

/* Why a UDP socket cannot be bound to port on every interface: binds a
   probe socket of its own (closed again at once) and, when that fails,
   writes the system's reason into text (cut to size) and answers -1; 0
   when the port can be bound. */
int NetUdpBindProbe(int port, char *text, int size);

#ifdef _WIN32
/* Windows' C library has no memmem (the HTTP worker finds the blank line
   with it); the platform layer gives the GNU one's behaviour. */
void *memmem(const void *haystack, size_t length, const void *needle, size_t needleLength);
#endif

/* Runs function on a new detached thread: 0 when it was started, -1 when
   no thread could be had (function is then not run). */
int ThreadStartDetached(void (*function)(void));

#endif
