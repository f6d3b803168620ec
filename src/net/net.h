/* net.h -- packet envelope, send paths, server and client hosts, dispatcher.
 *
 * Every message is one ENet packet holding the tpl image "isB":
 *   i  addressing word = sender id * 64 + receiver id
 *   s  message type: the tag ("USR", "EUT", ...), FIL adds ":%u:%s"
 *   B  data blob; text messages carry no terminating NUL (SET ID on connect does)
 */
#ifndef VORLAN_SRC_NET_H
#define VORLAN_SRC_NET_H

#include <enet/enet.h>
#include "core/core.h"

enum {
    CLIENT_TABLE_SIZE   = 65,   /* Clients[0..64]: 0 the server, 1..63 clients, 64 overflow */
    CLIENT_ID_OVERFLOW  = 64,   /* given when 1..63 are taken; never a receiver */
    RECEIVER_LIMIT      = 64,   /* receiver ids are 0..63 (low six bits of the word) */
    SERVER_PEERS        = 64,   /* peers of the server host */
    CLIENT_CHANNELS     = 2,    /* channels 0 and 1 */
    SERVER_CHANNEL      = 1,    /* the server paths always send on channel 1 */
    POLL_SCRATCH_SIZE   = 256,  /* each poll's scratch text */
    TRACE_SCRATCH_SIZE  = 256,  /* enet_ServerSendAll's trace */
    DISPATCH_SCRATCH_SIZE = 1024, /* the dispatcher's reply and trace text */
    USR_TEXT_SIZE       = 1024, /* Vorlan_ClientSend / Vorlan_ServerSend texts */
    PEER_DATA_SIZE      = 32,   /* "%u:%u" address number and port of a peer */
    HOST_NAME_SIZE      = 64    /* Vorlan_ClientIP's host name buffer */
};

/* Which poll called the dispatcher. */
enum { ORIGIN_SERVER_HOST = 0, ORIGIN_CLIENT_HOST = 1 };

/* ---- server host ---- */
extern ENetHost *host;                    /* the server host; NULL before Vorlan_ServerInit */
extern ENetAddress address;               /* the server host's (or the client's target) address */
extern ENetPeer *Clients[CLIENT_TABLE_SIZE]; /* peer per client id; NULL = id free; [0] never used */
extern int NextClientId;                  /* id found by the latest connect/disconnect search */
extern ENetPeer *peer;                    /* peer of the latest connect event (both polls) */

/* ---- client host ---- */
extern ENetHost *clienthost;  /* the client host; NULL before Vorlan_ClientInit */
extern ENetPeer *serverpeer;  /* the server on the client host; NULL when not connected */

/* ---- client traffic statistics (one window per second or more) ---- */
extern uint32_t sendBytesClient, recvBytesClient;   /* bytes in the current window */
extern uint32_t sendPerSecClient, recvPerSecClient; /* bytes/s of the last closed window */
extern uint32_t sendAllClient, recvAllClient;       /* totals in whole KiB */
extern double tClientLast, tClientNow, fClientIntervall;

/* A message as the handlers receive it; data is NUL-terminated, length its byte count. */
typedef struct VorlanMessage {
    int sender;          /* from the addressing word */
    int receiver;
    var vSender;         /* the same as var */
    var vReceiver;
    const char *type;    /* the whole type text */
    const char *data;    /* blob copy with a NUL after length bytes */
    int length;
    STRING *sData;       /* the calling poll's STRING for script events */
    ENetPeer *peer;      /* the delivering peer */
    int origin;          /* ORIGIN_SERVER_HOST or ORIGIN_CLIENT_HOST */
} VorlanMessage;

typedef void (*MessageHandler)(VorlanMessage *m);

/* ---- envelope (PacketEnvelope.cpp) ---- */

/* Builds the "isB" image of (word, type, data[0..length)). Returns a malloc'd
   image (caller frees) and its size in *size, or NULL. */
void *PackEnvelope(int word, const char *type, const void *data, int length, size_t *size);

/* Reads an envelope from bytes[0..size). On success returns 1 and gives the
   sender, receiver, a malloc'd type text and a malloc'd NUL-terminated copy of
   the blob with its byte length (caller frees both). Hostile input gives 0. */
int ReadEnvelope(const void *bytes, size_t size, int *sender, int *receiver,
                 char **type, char **data, int *length);

/* ---- send paths (SendPaths.cpp); none keeps the caller's buffers ----
   Every path answers SEND_TOO_LARGE (after a level-0 diagnostic) when the
   envelope exceeds ENet's packet limit, and 1 (after a level-1 diagnostic)
   for a receiver the word cannot carry: 0..63, and on the paths to one peer
   (SendPeer, SendId) also the overflow id 64; nothing is sent then.  The
   paths to one peer answer SEND_REFUSED when ENet takes no packet for it
   (the peer is no longer connected); enet_Send answers 0 then. */
enum { SEND_TOO_LARGE = -1, SEND_REFUSED = -2 };
int enet_ClientSend(int receiver, const char *type, const void *data, int length);
int enet_ServerSendPeer(ENetPeer *peer, int receiver, const char *type, const void *data, int length);
int enet_ServerSendAll(int sender, int receiver, const char *type, const void *data, int length);
int enet_ServerSendId(int sender, int receiver, const char *type, const void *data, int length); /* 1: no such client */
int enet_Send(int sender, int receiver, const char *type, const void *data, int length);         /* 1: empty, else 0 */

/* Largest packet the host accepts (ENet's maximumPacketSize). */
size_t MaxPacketSize(ENetHost *h);

/* ---- dispatcher (ClientParsePacket.cpp) ---- */
void ClientParsePacket(STRING *sData, ENetEvent *event, int origin);

/* Puts text into sData (engine str_cpy) when sData exists. */
void SetData(STRING *sData, const char *text);

/* The client id under which Clients holds p (1..64), 0 when none. */
int ClientIdOfPeer(ENetPeer *p);

/* Initialises ENet once for the process (the server and the client share it). */
int NetInitialize(void);

#endif
