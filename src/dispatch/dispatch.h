/* dispatch.h -- the top layer: the one table of every message type, the
 * dispatcher, the control messages and the frame exports (host start and
 * polls) that tie the transport to the subsystems.
 *
 * Layers, each calling only those below it:
 *   dispatch/   MessageTypes, ClientParsePacket, the polls, host start,
 *               and the authority checks (Authority.cpp), which the state
 *               and array handlers also call for what only they decode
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
    int unidentified;       /* 1: at the server host sender 0 stays 0 (a request answered to the peer alone), also from a peer without an id */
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

/* ---- authority over clients (Authority.cpp) ---- */

/* Vorlan_SetAuthority bits: what the server checks in what its clients
   send; 0 (the default) checks nothing. */
enum {
    AUTHORITY_ENTITIES = 1, /* a client updates and morphs only the entities it owns */
    AUTHORITY_SHARED   = 2, /* a client writes only the vars, strings and arrays marked client-writable */
    AUTHORITY_CREATE   = 4, /* a client creates only allowed models and functions, up to the entity limit */
    AUTHORITY_ALL      = 7
};

enum {
    AUTHORITY_NAME_LIMIT           = 256, /* entries of each allow list */
    AUTHORITY_DEFAULT_ENTITY_LIMIT = 64   /* entities one client may own at once, until Vorlan_SetEntityLimit */
};

extern int nAuthority;   /* AUTHORITY_* bits */

/* 1 when this node takes m, of the row of tag, as authority mode stands:
   at the server host the VAR, STR, ECR and EMO of a client are checked, the
   rest passes.  A refusal is traced and counted for the peer. */
int AuthorityAdmits(const char *tag, const VorlanMessage *m);

/* The same for an entity update of entity id (skills: 1) that arrived in
   carrier, a whole message or the batch that held it. */
int AuthorityAdmitsUpdate(const VorlanMessage *carrier, int id, int skills);

/* The same for an array update of the array name. */
int AuthorityAdmitsArray(const VorlanMessage *m, const char *name);

/* EOW at a client: the server handed an entity to a new owner. */
void HandleEOW(VorlanMessage *m);

/* ---- rejoin (Rejoin.cpp) ---- */
void HandleRJN(VorlanMessage *m);   /* server: a waiting peer presents its token */
void HandleRJQ(VorlanMessage *m);   /* client: the server asks for the token */
void HandleRJT(VorlanMessage *m);   /* client: its new token */
void HandleRJA(VorlanMessage *m);   /* client: the server's answer to its token */
/* Server: a new token for the client of p, when p announced FORM_REJOIN and rejoin is on. */
void RejoinIssueToken(ENetPeer *p);
/* Server: ClientHoldHook and ClientDepartureHook (which runs the cleanup). */
int RejoinHold(int id, enet_uint32 data);
void RejoinAfterDeparture(int id);
/* Server, every poll: the kept slots whose grace time is over leave as at a time-out. */
void RejoinExpire(void);
/* Client: sets RejoinPresentHook (before ClientHostStart); 1 when the
   connect it started presents a token (the old session's table stays
   until the server answers). */
void RejoinClientStart(void);
int RejoinPresenting(void);
/* Client, first in every SET ID: a presented token without an answer was refused. */
void RejoinBeforeSetId(void);

#endif
