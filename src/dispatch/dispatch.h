/* dispatch.h -- the top layer: the one table of every message type, the
 * dispatcher, the control messages and the frame exports (host start and
 * polls) that tie the transport to the subsystems.
 *
 * Layers, each calling only those below it:
 *   dispatch/   MessageTypes, ClientParsePacket, the polls, host start
 *   entities/ shared/ ItemLists/ transfer/   handlers and trackers
 *   net/        envelope, send paths, hosts and their services
 *   codec/ core/ engine/ platform/
 */
#ifndef VORLAN_SRC_DISPATCH_H
#define VORLAN_SRC_DISPATCH_H

#include "net/net.h"

typedef void (*MessageHandler)(VorlanMessage *m);

enum {
    MESSAGE_TYPE_TEXT_SIZE = 512,   /* the kept copy of a message type; a longer one gets its own */
    MESSAGE_DATA_TEXT_SIZE = 8192   /* the kept copy of a message's data; a longer one gets its own */
};

/* Who may take a message on this node. */
enum {
    ROLE_ANY    = 0,
    ROLE_SERVER = 1, /* only a node that hosts a server (isServer) */
    ROLE_CLIENT = 2  /* only a node that hosts no server */
};

/* At which host of this node a message is taken. */
enum {
    AT_ANY_HOST    = 0,
    AT_SERVER_HOST = 1,
    AT_CLIENT_HOST = 2
};

/* Which of this node's own messages are dropped before the handler. */
enum {
    OWN_KEEP        = 0,
    OWN_DROP        = 1, /* the sender is this node's own id */
    OWN_SERVER_ZERO = 2  /* on a server: sender 0, the server's own message back at its client host */
};

/* One row per message type (and per GET/SET sub-message). */
typedef struct MessageType {
    const char *tag;        /* the whole tag: the type text up to its first ':' */
    const char *sub;        /* GET/SET: what the data begins with; NULL: any data */
    MessageHandler handler;
    int role;               /* ROLE_*: which nodes take it */
    int at;                 /* AT_*: at which host it is taken */
    int resolve;            /* 1: at the server host, sender 0 becomes the delivering peer's id */
    int own;                /* OWN_*: own messages dropped */
    int answered;           /* 1: a request the server answers to its sender, within that client's answer budget */
} MessageType;

/* Reads the envelope of event's packet, applies the receiver rule and, at
   the server host, the sender rule, then the row's rules, and calls the
   handler of the first row whose tag (and sub-message) matches; unknown tags
   are dropped.  The packet stays the caller's. */
void ClientParsePacket(STRING *sData, ENetEvent *event, int origin);

/* ---- control messages (ControlMessages.cpp) ---- */
void HandleUSR(VorlanMessage *m);
void HandleGetID(VorlanMessage *m);
void HandleGetCLIENTSCONNECTED(VorlanMessage *m);
void HandleSetID(VorlanMessage *m);
void HandleSetCLIENTSCONNECTED(VorlanMessage *m);
void HandleDIS(VorlanMessage *m);
void HandleCAP(VorlanMessage *m);

#endif
