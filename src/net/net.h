/* net.h -- the transport: packet envelope, send paths, the server and client
 * hosts and their services.  net/ knows no subsystem: the polls above it hand
 * each received packet to the dispatcher through a PacketReceiver.
 *
 * Every message is one ENet packet holding the tpl image "isB":
 *   i  addressing word = sender id * 64 + receiver id
 *   s  message type: the tag ("USR", "EUT", ...), FIL adds ":%u:%s"
 *   B  data blob; text messages carry no terminating NUL (SET ID on connect does)
 */
#ifndef VORLAN_SRC_NET_H
#define VORLAN_SRC_NET_H

#include <enet/enet.h>
#include <stddef.h>
#include <string.h>
#include "core/core.h"
#include "codec/codec.h"

enum {
    CLIENT_TABLE_SIZE   = 65,   /* Clients[0..64]: 0 the server, 1..63 clients, 64 overflow */
    CLIENT_ID_OVERFLOW  = 64,   /* given when 1..63 are taken; never a receiver */
    RECEIVER_LIMIT      = 64,   /* receiver ids are 0..63 (low six bits of the word) */
    SERVER_PEERS        = 64,   /* peers of the server host */
    CLIENT_CHANNELS     = 3,    /* channels 0 and 1 of the send modes, 2 of fresh state */
    SEND_MODE_CHANNELS  = 2,    /* a send mode's channel is 0 or 1; any other is refused */
    SERVER_CHANNEL      = 1,    /* the server paths always send on channel 1 */
    STATE_CHANNEL       = 2,    /* unreliable entity state to a peer that announced FORM_FRESH; nothing reliable */
    USER_UNRELIABLE_CHANNEL = 0, /* user messages sent unreliable by choice; no node sends reliable on it */
    POLL_SCRATCH_SIZE   = 256,  /* each poll's scratch text */
    TRACE_SCRATCH_SIZE  = 256,  /* enet_ServerSendAll's trace */
    DISPATCH_SCRATCH_SIZE = 1024, /* the dispatcher's reply and trace text */
    USR_TEXT_SIZE       = 1024, /* Vorlan_ClientSend / Vorlan_ServerSend texts */
    PEER_DATA_SIZE      = 32,   /* "%u:%u" address number and port of a peer */
    HOST_NAME_SIZE      = 64,   /* Vorlan_ClientIP's host name buffer */
    BIND_REASON_SIZE    = 128,  /* the system's text for a port that cannot be bound */
    PORT_MAX            = 65535 /* ports are 1..PORT_MAX */
};

/* What a peer can make the server hold, and what keeps a link alive. */
enum {
    SERVER_PACKET_LIMIT     = 64 * 1024,  /* largest packet the server takes; a full player row is ~17 KiB */
    SERVER_WAITING_LIMIT    = 256 * 1024, /* received data of one peer waiting for the polls */
    SEND_PACKET_LIMIT       = ENET_HOST_DEFAULT_MAXIMUM_PACKET_SIZE, /* largest packet any node sends */
    PEER_TIMEOUT_DEFAULT_MS = 10000,      /* a peer that answers nothing this long is dropped */
    PEER_TIMEOUT_MIN_MS     = 1000,       /* Vorlan_SetTimeout's range */
    PEER_TIMEOUT_MAX_MS     = 300000,
    RETRY_CAP_MIN_MS        = 50,         /* the capped retry interval is at least this */
    RETRY_BACKOFF_AFTER     = 5,          /* retries of a command at the capped interval; then it doubles */
    RETRY_CEILING_PARTS     = 4,          /* a backed-off interval stays under the detection time / this */
    ANSWER_BUDGET_BYTES     = 1024 * 1024, /* data queued toward a client past which its requests go unanswered */
    ANSWER_BUDGET_COMMANDS  = 4096,       /* the same in ENet commands (waiting to leave or unacknowledged) */
    POLL_EVENT_BUDGET       = 4096,       /* events one poll takes at most */
    POLL_TIME_BUDGET_MS     = 3,          /* a poll takes no new event after this long */
    STATE_PEER_LIMIT        = 64,         /* bits of a PeerSet: server peer slots, or bit 0 the server */
    RESET_ANSWER_GAP_MS     = 100,        /* a dropped peer heard again is told at most this often */
    READ_BUDGET_US          = 2000,       /* past this much of a socket read, a flooding peer's datagrams are dropped */
    FLOOD_CALM_MS           = 1000,       /* a flooder below half the waiting limit this long is an ordinary peer again */
    SILENT_PEER_MS          = 1000        /* a peer owing acknowledgements that sent nothing this long is silent */
};

/* The data of a disconnect that the server host sends outside ENet's own
   peers (PollBudget.cpp); the client poll shows each as its text. */
enum {
    DISCONNECT_REASON_FULL    = 0x564C4601, /* a connect refused: every peer of the server is taken */
    DISCONNECT_REASON_DROPPED = 0x564C4402  /* a datagram of a connection the server dropped before */
};

/* Which poll called the dispatcher. */
enum { ORIGIN_SERVER_HOST = 0, ORIGIN_CLIENT_HOST = 1 };

/* ---- server host (ServerHost.cpp owns these) ---- */
extern ENetHost *serverhost;              /* the server host; NULL before Vorlan_ServerInit */
extern ENetPeer *Clients[CLIENT_TABLE_SIZE]; /* peer per client id; NULL = id free; [0] never used */

/* ---- client host (ClientHost.cpp owns these) ---- */
extern ENetHost *clienthost;  /* the client host; NULL before Vorlan_ClientInit */
extern ENetPeer *serverpeer;  /* the server on the client host; NULL when not connected */

extern int nPeerTimeoutMs;    /* detection time of a silent peer (Vorlan_SetTimeout; PeerLinks.cpp) */

/* ---- client traffic statistics, one window per second or more (ClientHost.cpp) ---- */
extern uint32_t sendBytesClient; /* bytes the client sent in the current window (SendPaths.cpp adds) */

/* ---- traffic profile (Traffic.cpp) ---- */
enum {
    TRAFFIC_TYPE_LIMIT  = 32,                /* message tags counted apart; slot 0 "?" takes the rest */
    TRAFFIC_TAG_SIZE    = 9,                 /* a tag's text, at most 8 characters, NUL included */
    TRAFFIC_CLIENT_SLOT = SERVER_PEERS,      /* the client host's server, after the server host's slots */
    TRAFFIC_PEER_SLOTS  = SERVER_PEERS + 1,
    TRAFFIC_TEXT_SIZE   = 24576,             /* Vorlan_TrafficStats' text: every type and peer fits */
    TRAFFIC_NUMBER_SIZE = 32                 /* one real of that text */
};
typedef struct TrafficCount {
    uint64_t messages; /* envelopes */
    uint64_t bytes;    /* their sizes */
} TrafficCount;
typedef struct TrafficType {
    uint64_t key;                /* the tag's characters as one number; 0 for slot 0 */
    char tag[TRAFFIC_TAG_SIZE];  /* its text, for the profile */
    TrafficCount sent, recv;
} TrafficType;
/* Slots 0..nTrafficTypes-1 in order of first use; counts only grow. */
extern TrafficType TrafficTypes[TRAFFIC_TYPE_LIMIT];
extern int nTrafficTypes;
/* Per peer slot (server host slot, or TRAFFIC_CLIENT_SLOT); a slot keeps its
   counts when its peer goes and the next peer there adds to them. */
extern TrafficCount TrafficPeerSent[TRAFFIC_PEER_SLOTS];
extern TrafficCount TrafficPeerRecv[TRAFFIC_PEER_SLOTS];

/* The slot of type's tag (text up to ':'), taken on first use; 0 ("?")
   for NULL, an empty tag, or when every slot is taken. */
int TrafficTypeSlot(const char *type);
/* One envelope of bytes queued for peer p / for every connected peer of h. */
void TrafficSent(const ENetPeer *p, const char *type, size_t bytes);
void TrafficSentAll(ENetHost *h, const char *type, size_t bytes);
/* One envelope of bytes from p; type NULL: not an envelope or no row takes its tag. */
void TrafficReceived(const ENetPeer *p, const char *type, size_t bytes);
/* The same with the type's slot (TrafficTypeSlot) looked up by the caller. */
void TrafficReceivedSlot(const ENetPeer *p, int slot, size_t bytes);
/* Closes the server host's rate window once it spans more than a second
   (each server poll). */
void TrafficServerWindow(void);
/* Vorlan_Stats' figures for the server host, same numbering; Vorlan_Ping's:
   the mean round trip of its connected peers (each pinged), 0 without one. */
var TrafficServerStats(int which);
var TrafficServerPing(void);
/* The profile text (static buffer, until the next call). */
const char *TrafficText(void);
/* The kinds of the profile's "counts" object, in its order. */
enum {
    TRAFFIC_COUNT_ENTITIES = 0, /* replicated entities (occupied entity records) */
    TRAFFIC_COUNT_VARS     = 1, /* tracked variables */
    TRAFFIC_COUNT_STRINGS  = 2, /* tracked strings */
    TRAFFIC_COUNT_KINDS    = 3
};
/* Fills counts[TRAFFIC_COUNT_KINDS] with what this node replicates; the
   layer above sets it when a host starts.  NULL: the profile has no
   "counts" (a node that never hosted). */
extern void (*TrafficObjectCounts)(int counts[TRAFFIC_COUNT_KINDS]);
/* What the server refused from a client in authority mode, by kind. */
enum {
    REFUSED_ENTITY = 0, /* an update or morph of an entity the client does not own */
    REFUSED_SHARED = 1, /* a write of a var, string or array that is not client-writable */
    REFUSED_CREATE = 2, /* a creation (or morph) with a model or function that is not allowed */
    REFUSED_LIMIT  = 3, /* a creation beyond the client's entity limit */
    REFUSED_KINDS  = 4
};
/* Per server host peer slot and kind; a slot keeps its counts as above. */
extern uint64_t TrafficPeerRefused[TRAFFIC_PEER_SLOTS][REFUSED_KINDS];
/* One refused message of kind (REFUSED_*) from p. */
void TrafficRefused(const ENetPeer *p, int kind);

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
    ENetPacket *packet;  /* the received packet: its validated envelope, for relays of its bytes */
    const CodecEnvelope *envelope; /* how packet was read */
    int relayWord;       /* the word packet was last queued with by a relay; -1 = not queued */
    unsigned relayFlags; /* the flags it was queued with */
} VorlanMessage;

/* ---- envelope (PacketEnvelope.cpp) ---- */

/* Builds the "isB" image of (word, type, data[0..length)). Returns a malloc'd
   image (caller frees) and its size in *size, or NULL. */
void *PackEnvelope(int word, const char *type, const void *data, int length, size_t *size);

/* Reads an envelope in place (every pointer of env into bytes); 0 for one
   the codec refuses or with a negative word. */
int ReadEnvelopeInPlace(const void *bytes, size_t size, CodecEnvelope *env);

/* Writes word as the addressing word of image, an envelope read into env,
   in the image's own byte order. */
void SetEnvelopeWord(void *image, const CodecEnvelope *env, int word);

/* ---- send paths (SendPaths.cpp); none keeps the caller's buffers ----
   Every path answers SEND_TOO_LARGE (after a level-0 diagnostic) when the
   envelope exceeds MaxPacketSize of its host, and 1 (after a level-1 diagnostic)
   for a receiver the word cannot carry: 0..63, and on the paths to one peer
   (SendPeer, SendId) also the overflow id 64; nothing is sent then.  The
   paths to one peer answer SEND_REFUSED when ENet takes no packet for it
   (the peer is no longer connected); enet_Send answers 0 then. */
enum { SEND_TOO_LARGE = -1, SEND_REFUSED = -2 };
int enet_ClientSend(int receiver, const char *type, const void *data, int length);
int enet_ServerSendPeer(ENetPeer *peer, int receiver, const char *type, const void *data, int length);
/* The same, reliable whatever the send mode (a join's whole answer). */
int enet_ServerSendPeerReliable(ENetPeer *peer, int receiver, const char *type, const void *data, int length);
int enet_ServerSendAll(int sender, int receiver, const char *type, const void *data, int length);
int enet_ServerSendId(int sender, int receiver, const char *type, const void *data, int length); /* 1: no such client */
int enet_Send(int sender, int receiver, const char *type, const void *data, int length);         /* 1: empty, else 0 */
/* One message whose reliability the caller chose (flags: ENET_PACKET_FLAG_RELIABLE
   or 0), whatever the send mode: reliable on channel 1, unreliable on
   USER_UNRELIABLE_CHANNEL.  The server's form sends to receiver's client, or
   to every client for receiver 0.  Answers as the paths above. */
int enet_ClientSendChosen(int receiver, const char *type, const void *data, int length, enet_uint32 flags);
int enet_ServerSendChosen(int sender, int receiver, const char *type, const void *data, int length,
                          enet_uint32 flags);

/* Ownership of a received packet.
   - ENet hands the packet of a receive event to the service with no
     reference left.  The service (ServerReceive, the client host's receive)
     takes one reference for the whole dispatch: referenceCount++ before the
     receiver is called, -- after it returns, enet_packet_destroy when that
     leaves 0.  Nothing inside the dispatch (a relay, a drop or reset of any
     peer, a flush, the script's calls) can therefore free it.
   - A relay at the server host may queue that packet itself; each queued
     command holds its own reference (ENet's, released when the command is
     acknowledged, sent unreliably or dropped with its peer).  Once the
     service has given up its reference the last of those frees it.
   - A queued packet is never changed: RelayPacket rewrites the addressing
     word of the received packet only while nobody but the service holds it
     (referenceCount 1); otherwise it sends a copy.
   - Nothing reads the packet or the event after the service gave up its
     reference; the client host never queues a received packet.
   - A service is never re-entered: a poll called from inside its own
     poll's event is refused with a diagnostic. */

/* Relays: m's received envelope sent again with only its addressing word
   rewritten to (sender, receiver), the bytes a new envelope of m's type and
   data would carry; the same paths, answers and diagnostics as the send
   paths of the same name.  At the server host the received packet itself
   goes out where the ownership rule above allows; a message of another
   form (a longer type text, the other byte order) is sent as a new envelope
   of type and m's data. */
int enet_RelayAll(VorlanMessage *m, const char *type, int sender, int receiver);
int enet_RelayId(VorlanMessage *m, const char *type, int sender, int receiver);
int enet_Relay(VorlanMessage *m, const char *type, int sender, int receiver);

/* 1 for a message a session cannot do without (ids, creations, removals,
   morphs, the synchronisation and its answer, logins): it travels reliably
   in every send mode. */
int MustArrive(const char *type, const void *data, int length);
/* The ENet flags of a message of type: the send mode's, reliable for one
   that must arrive. */
enet_uint32 SendModeFlags(const char *type, const void *data, int length);

/* The packet relaying m to (sender, receiver) with the send mode's flags,
   or NULL when m must be sent as a new envelope. */
ENetPacket *RelayPacket(VorlanMessage *m, const char *type, int sender, int receiver, enet_uint32 flags);

/* The received packet the server's service is dispatching now, on which it
   holds its reference; NULL outside a dispatch.  The one packet a relay may
   queue itself (every other caller of the dispatcher gets copies).  Owner:
   ServerReceive. */
extern ENetPacket *pServerDispatchPacket;

/* Largest packet h sends: SERVER_PACKET_LIMIT from the client host (what
   the server takes), else SEND_PACKET_LIMIT. */
size_t MaxPacketSize(ENetHost *h);

/* The addressing word of (sender, receiver); receiver must be one the word
   can carry. */
int AddressingWord(int sender, int receiver);

/* Packs the envelope into a new ENet packet with the send mode's flags.
   NULL when it cannot be built or exceeds the send limit (*tooLarge set,
   diagnostic written); *imageSize gets the envelope's size. */
ENetPacket *MakePacket(ENetHost *limitHost, int word, const char *type, const void *data,
                       int length, size_t *imageSize, int *tooLarge);
/* The same with the given ENet flags instead of the send mode's. */
ENetPacket *MakePacketFlags(ENetHost *limitHost, int word, const char *type, const void *data,
                            int length, size_t *imageSize, int *tooLarge, enet_uint32 flags);

/* ---- links (PeerLinks.cpp) ---- */

/* A set of peers: on the server one bit per slot of the server host's
   peers, on a client bit 0 for the server. */
typedef uint64_t PeerSet;

/* Sets p's time-outs to the detection time. */
void ApplyPeerTimeout(ENetPeer *p);

/* Keeps ENet's unreliable packet throttle of p fully open: ENet drops
   unreliable packets at random while round trips vary, and the unreliable
   packets of this plug-in are newest-wins state and messages it sends at
   most once a frame, so a jittery link would only lose the newest state
   for a second and more.  Called at p's connect event, after ENet took the
   other side's throttle values from the connect. */
void HoldPacketThrottle(ENetPeer *p);

/* Caps the retry interval of the reliable commands h sent since the last
   call (every one after a time-out of h's), and keeps each peer's next
   time-out check at its earliest due retry; run after each service of h. */
void CapRetryTimeouts(ENetHost *h);

/* enet_host_service (time-out 0) and enet_host_flush of h, with the queue
   of every silent peer set aside meanwhile (PeerTimeouts.cpp): what the
   polls and senders use. */
int ServiceHost(ENetHost *h, ENetEvent *event);
void FlushHost(ENetHost *h);

/* 1 when p is silent: connected, owing acknowledgements, and it has sent
   nothing at all for SILENT_PEER_MS (PeerTimeouts.cpp). */
int PeerSilent(const ENetPeer *p);

/* A poll's budget: events taken and when it began. */
typedef struct PollBudget {
    int events;
    int received;   /* 1 once the poll has begun taking in */
    int read;       /* 1 when it read the socket at its start (and reads no more) */
    long long deadline; /* monotonic ns after which it takes no new event */
} PollBudget;
void PollBudgetBegin(PollBudget *b);
/* 1 (and counts one) while the poll may take another event: fewer than
   POLL_EVENT_BUDGET taken and under POLL_TIME_BUDGET_MS since it began. */
int PollBudgetLeft(PollBudget *b);
/* The poll's next event of h within budget b: 1 and *event, or 0 when the
   budget is spent or nothing is pending.  Every message ENet acknowledged
   is handed out, also when its sender leaves or times out right after: its
   departure comes after its messages (see PeerLinks.cpp, held commands). */
int PollNextEvent(ENetHost *h, ENetEvent *event, PollBudget *b);
/* Makes h hold what ENet queued for dispatch before each datagram (its
   intercept); call once when the host is created. */
void PollAttachHost(ENetHost *h);
/* After each service of h: sets every peer's totalWaitingData to what is
   truly waiting, and disconnects (trace) a peer whose refused reliable
   fragment holds its channel. */
void PollAfterService(ENetHost *h);
/* Releases the messages the polls hold from p (before the plug-in drops or
   resets it: ENet discards its own queue then too) / of every peer of h
   (before h is destroyed). */
/* 1 when a datagram of p came in the last ms milliseconds (any datagram:
   ENet's lastReceiveTime counts acknowledgements only). */
int PollHeardWithin(const ENetPeer *p, enet_uint32 ms);
void PollDiscardHeld(ENetPeer *p);
void PollDiscardHost(ENetHost *h);

/* Notes which peers are behind (commands of an earlier poll still waiting
   to leave); call once at the start of each poll, before its service, so
   that nothing the poll queues itself makes a peer behind. */
void BeginStatePass(void);

/* Every peer tracked state goes to now. */
PeerSet StateAllPeers(void);

/* Sends tracked state (type, data) from sender to receiver 0 at every peer
   of `to` that is not behind, with the same bytes a send to all would
   carry; answers the peers of `to` that were behind and got nothing: the
   caller keeps their state pending and sends its newest form later. */
PeerSet enet_SendState(int sender, const char *type, const void *data, int length, PeerSet to);

/* The peers BeginStatePass found behind. */
PeerSet BehindPeers(void);

/* Sends (type, data) from sender to receiver 0 with the ENet flags given
   at every peer of `to` that tracked state goes to now (StateAllPeers), as
   one packet; for m not NULL the relay of m's received envelope with that
   word (see enet_RelayAll).  Nothing of the caller's is kept.  Answers the
   peers that took it. */
PeerSet enet_SendToPeers(VorlanMessage *m, int sender, const char *type, const void *data, int length, PeerSet to,
                         enet_uint32 flags);
/* The same on channel (-1: the server's channel 1, a client's send mode
   channel). */
PeerSet enet_SendToPeersOn(VorlanMessage *m, int sender, const char *type, const void *data, int length, PeerSet to,
                           enet_uint32 flags, int channel);

/* ---- state forms a peer announced (CAP) ----
   A node announces what it reads beyond today's messages in a CAP message
   "%u" of these bits: a client after it got its id, the server in answer.
   Only to a peer that announced a form is that form sent; every other peer
   gets today's messages. */
enum {
    FORM_BATCH     = 1,  /* EUB: all the entity state of a pass in one packet */
    FORM_QUANTISED = 2,  /* batch items of quantised attributes */
    FORM_FRESH     = 4,  /* entity state unreliable and sequenced on STATE_CHANNEL, repaired by the refresh;
                            announced only over a connection of more than STATE_CHANNEL channels */
    FORM_DELTA     = 8,  /* EUD: batched attributes as deltas against the state the peer acknowledged (EUK);
                            counts only with FORM_BATCH */
    FORM_RELEVANCE = 16, /* ERV: an entity came into or left this client's range; state only for those in it */
    FORM_REJOIN    = 32, /* a client that keeps a rejoin token (RJT) and presents it when it comes back;
                            announced by pure clients only (a server's CAP stays as it was) */
    FORM_PREDICTED = 64, /* EUP: deltas of positions and angles against a prediction from the baseline's own
                            motion, in a finer code; counts only with FORM_DELTA */
    FORMS_KNOWN    = 127
};
/* The forms this node announces over p's connection. */
unsigned FormsToAnnounce(const ENetPeer *p);
/* Notes the forms p announced (server: a client's peer, by its slot;
   client: the server, kept apart from the slots, which a client-server's
   server side uses). */
void SetPeerForms(ENetPeer *p, unsigned forms);
/* Forgets what the peer in p's place announced (a new connection there). */
void ForgetPeerForms(ENetPeer *p);
/* The peers that take batches, and those of them that read quantised items. */
PeerSet BatchPeers(void);
PeerSet QuantisedPeers(void);
/* The peers that read ERV (FORM_RELEVANCE): only they are sent state by relevance. */
PeerSet RelevancePeers(void);
/* The bit of client id's peer on the server; 0 for none. */
PeerSet PeerSetOfClient(int id);
/* The batch peers that were not behind at the start of the poll, and the
   fresh ones whatever their backlog (their state passes it); never a
   silent one (its state stays owed until it is heard again). */
PeerSet BatchPeersReady(void);
/* The peers that announced FORM_FRESH (over a connection with STATE_CHANNEL). */
PeerSet FreshPeers(void);
/* The batch peers that announced FORM_DELTA, and those of them that read EUP (FORM_PREDICTED). */
PeerSet DeltaPeers(void);
PeerSet PredictedPeers(void);
/* The data bytes a message of type can carry to the state peer of bit and
   still leave as one datagram, unfragmented: its peer's MTU less ENet's
   header, a checksum, the fragment command ENet's test counts, a session's
   seal and the envelope; 0 for no such peer. */
int DatagramRoom(int bit, const char *type);
/* ENet checks a packet against its host's maximumPacketSize both when it
   is sent and when it arrives.  The server host keeps the small limit of
   what peers may send it, and opens it to the send limit only while it
   queues a packet of its own: this opens it and returns the limit to put
   back. */
size_t OpenSendLimit(ENetHost *h);

/* Unreliable send mode: after a change, tracked state is sent again every
   REFRESH_FIRST_SECONDS for REFRESH_STEADY_COUNT times, then at doubling
   gaps up to REFRESH_MAX_SECONDS, for as long as it does not change, so a
   lost last update is repaired.  The steady start is what makes a lossy
   link converge soon after the movers stop: at 20% loss each way a resend
   crossing client, server and client is lost about one time in three, and
   eight tries in the first two seconds leave about one in 3,000 unrepaired
   there, where doubling gaps (three tries) left one in twenty.
   A refresh schedule is its next time (timestamp(); 0 = none), its gap and
   the resends made since the change. */
#define REFRESH_FIRST_SECONDS 0.25
#define REFRESH_MAX_SECONDS 4.0
enum { REFRESH_STEADY_COUNT = 8 };
typedef struct StateRefresh {
    double tNext;
    double fGap;
    int nSent;
} StateRefresh;
/* Starts the schedule at now (after a change), whatever the mode. */
void RefreshStart(StateRefresh *s, double now);
/* 1 when the schedule's resend is due at now; moves the schedule on. */
int RefreshStep(StateRefresh *s, double now);
/* Starts the schedule after a change (none in reliable mode). */
void RefreshAfterChange(StateRefresh *s, double now);
/* 1 when the resend is due now (unreliable mode only); moves the schedule on. */
int RefreshDue(StateRefresh *s, double now);

/* The server's answer to a request of p is on its way: its last packet,
   sent by enet_ServerSendAnswerEnd, is neither delivered nor dropped. */
int AnswerInFlight(const ENetPeer *p);

/* 1 while the server may queue the answer to another request of p: what
   waits toward p to leave, and its reliable data sent but not acknowledged,
   stay under ANSWER_BUDGET_BYTES and ANSWER_BUDGET_COMMANDS.  A peer that
   acknowledges nothing meets it; one that waits for its answers does not. */
int AnswerBudgetLeft(const ENetPeer *p);

/* Sends the last message of an answer to p (receiver 0..63), so that
   AnswerInFlight(p) holds until it is delivered; 1 when queued. */
int enet_ServerSendAnswerEnd(ENetPeer *p, int receiver, const char *type, const void *data, int length);

/* Sends what the hosts have queued now, without servicing them. */
void FlushHosts(void);

/* ---- the hosts and their services (ServerHost.cpp, ClientHost.cpp) ---- */

/* Takes one received packet: called for every receive event of a service,
   with the poll's STRING and the host it arrived at; the service destroys
   the packet afterwards. */
typedef void (*PacketReceiver)(STRING *sData, ENetEvent *event, int origin);

/* Creates the server host on port (1..65535 as given); 1 on success, 0 with
   the engine's error when ENet or the port refuses. */
int ServerHostStart(int port);

/* Services the server host without waiting and takes every pending event:
   connects and departures by the client table and the connection events,
   packets through receive.  0 when a departing peer was not in the table
   (the poll ends there, as a fatal inconsistency) or when it is called from
   inside its own service (refused, level-0 diagnostic), else 1. */
int ServerHostService(PacketReceiver receive);

/* Creates the client host and starts the connection to name:port; 1 when the
   attempt is under way, 0 with the engine's error otherwise. */
int ClientHostStart(const char *name, int port);

/* Services the client host without waiting and takes every pending event;
   packets go through receive.  1, or 0 when called from inside its own
   service: it then does nothing (level-0 diagnostic). */
int ClientHostService(PacketReceiver receive);

/* The server drops client id at once (the client is told, the script gets
   no event) and frees its record; nothing happens for a free or
   out-of-range id. */
void DropClient(int id);

/* Cuts p off at once without telling it (ENet reset): a client of the
   server host loses its record, the server peer of the client host is
   forgotten, so that connection has ended. */
void ResetPeer(ENetPeer *p);

/* Called with the id of every client whose record goes (departure, drop,
   reset), after the script's event; NULL: nobody is told. */
extern void (*ClientDepartureHook)(int id);

/* ---- rejoin: the server's side of the id table (ServerHost.cpp); the
   tokens and their rules are the dispatcher's (dispatch/Rejoin.cpp) ----
   A client that holds a rejoin token for this server connects with the
   connect data REJOIN_ANNOUNCE (or SESSION_ANNOUNCE_REJOIN, asking for a
   session too).  A server with rejoin on admits such a peer only once it
   presented its token (RJN, asked for with RJQ): until then the peer has no
   id, raises no event, and its departure is nobody's. */
enum {
    REJOIN_ANNOUNCE         = 0x56520001, /* connect data: a token follows ("VR", version 1) */
    SESSION_ANNOUNCE_REJOIN = 0x56530002  /* the same, and a session ("VS", version 2) */
};
extern int nRejoinSeconds;   /* Vorlan_SetRejoin: how long a dropped client's slot is kept; 0 = never */
/* 1 per id kept for a dropped client that may rejoin: never handed to a newcomer. */
extern unsigned char ClientHeld[CLIENT_TABLE_SIZE];
/* At a departure (not a drop or reset), after the id's record went and
   before the script hears of it: 1 when the id is kept for a rejoin (no
   event, no departure hook now), with the departure's data (the client's
   own id for its own leave).  NULL: nothing is kept. */
extern int (*ClientHoldHook)(int id, enet_uint32 data);
/* 1 per server peer slot this host cut off for what it sent (ENet tells
   that departure as a time-out): its slot is never kept for a rejoin. */
extern unsigned char ServerCutPeers[SERVER_PEERS];
/* Client: 1 when this node presents a rejoin token to server at the
   connect ClientHostStart makes now. NULL: never. */
extern int (*RejoinPresentHook)(const ENetAddress *server);
/* 1 while the connected peer p waits for its id (it announced a token). */
int ServerAdmitPending(const ENetPeer *p);
/* Gives the waiting peer p its id: rejoinId (a held id) when it came back,
   else (0) the lowest free one, as a connect does.  Sends its SET ID and
   raises event 4, or EVENT_REJOIN for a rejoin, by the connect's rules. */
void ServerAdmitClient(ENetPeer *p, int rejoinId);
/* 1 when an envelope's bytes are a message that carries a rejoin token
   (RJT, RJN): raw traces leave them out. */
int EnvelopeHoldsToken(const void *bytes, size_t size);

/* Tells every peer of the server host that the server goes (flushed) and
   destroys the host; the client table empties, ClientsConnected is 0. */
void ServerHostClose(void);

/* Tells the server that this client leaves (with its id, flushed) and
   destroys the client host. */
void ClientHostClose(void);

/* This node's client leaves its server: a graceful disconnect carrying its
   id, which the next client poll completes.  Nothing without a server peer. */
void LeaveServer(void);

/* Puts text into sData (engine str_cpy) when sData exists. */
void SetData(STRING *sData, const char *text);

/* The client id under which Clients holds p (1..64), 0 when none. */
int ClientIdOfPeer(ENetPeer *p);

/* Initialises ENet once for the process (the server and the client share it). */
int NetInitialize(void);
/* Undoes NetInitialize once, however often either was called. */
void NetShutdown(void);

/* ---- what one source may make the server hold (DatagramGuard.cpp) ---- */
enum {
    PEERS_PER_ADDRESS_DEFAULT   = 16,    /* peers one IP address may have at once (Vorlan_SetPeersPerAddress) */
    FRAGMENTED_PACKETS_PER_PEER = 8,     /* unfinished fragmented packets a peer may have at once */
    GUARD_PASS = 0, GUARD_DROP = 1, GUARD_DROP_PEER = 2 /* DatagramGuard's verdicts */
};
/* Why the server ended a connection: the data of its disconnect, which the
   client shows in its disconnect event (client ids, 0..64, mean a plain leave). */
enum {
    DISCONNECT_NOT_IDENTIFIED = 0x564C0001, /* no first message (or finished session) within the detection time */
    DISCONNECT_SESSION_REQUIRED = 0x564C0002, /* the server takes only encrypted sessions */
    DISCONNECT_SESSION_FAILED = 0x564C0003,  /* the session handshake failed */
    DISCONNECT_VERIFY_FAILED = 0x564C0004    /* the verification key proved in the session was wrong */
};
extern int nPeersPerAddress; /* 1..SERVER_PEERS, ENet's duplicatePeers of the server host */
/* Reads the datagram the server host is about to handle (its intercept):
   GUARD_DROP drops it, GUARD_DROP_PEER also marks its sender (*slot) for a
   disconnect: it sent a fragment no honest sender builds. */
int DatagramGuard(ENetHost *h, int *slot);
/* The data bytes that follow a command of this number (a send; 0 for any
   other), read from the command itself; the whole command must lie in the
   datagram (DatagramCommandSize).  Inline: the datagram walks read it for
   every command. */
static inline size_t DatagramCommandDataLength(const enet_uint8 *command, enet_uint8 number)
{
    size_t at;
    switch (number) {
    case ENET_PROTOCOL_COMMAND_SEND_RELIABLE: at = offsetof(ENetProtocolSendReliable, dataLength); break;
    case ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE: at = offsetof(ENetProtocolSendUnreliable, dataLength); break;
    case ENET_PROTOCOL_COMMAND_SEND_UNSEQUENCED: at = offsetof(ENetProtocolSendUnsequenced, dataLength); break;
    case ENET_PROTOCOL_COMMAND_SEND_FRAGMENT:
    case ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE_FRAGMENT: at = offsetof(ENetProtocolSendFragment, dataLength); break;
    default: return 0;
    }
    enet_uint16 length;
    memcpy(&length, command + at, sizeof length);
    return ENET_NET_TO_HOST_16(length);
}
/* The size of the command that begins with this byte, as
   enet_protocol_command_size gives it (0 for an unknown number), without
   a call into the library for every command of a datagram. */
static inline size_t DatagramCommandSize(enet_uint8 command)
{
    switch (command & ENET_PROTOCOL_COMMAND_MASK) {
    case ENET_PROTOCOL_COMMAND_ACKNOWLEDGE: return sizeof(ENetProtocolAcknowledge);
    case ENET_PROTOCOL_COMMAND_CONNECT: return sizeof(ENetProtocolConnect);
    case ENET_PROTOCOL_COMMAND_VERIFY_CONNECT: return sizeof(ENetProtocolVerifyConnect);
    case ENET_PROTOCOL_COMMAND_DISCONNECT: return sizeof(ENetProtocolDisconnect);
    case ENET_PROTOCOL_COMMAND_PING: return sizeof(ENetProtocolPing);
    case ENET_PROTOCOL_COMMAND_SEND_RELIABLE: return sizeof(ENetProtocolSendReliable);
    case ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE: return sizeof(ENetProtocolSendUnreliable);
    case ENET_PROTOCOL_COMMAND_SEND_FRAGMENT: return sizeof(ENetProtocolSendFragment);
    case ENET_PROTOCOL_COMMAND_SEND_UNSEQUENCED: return sizeof(ENetProtocolSendUnsequenced);
    case ENET_PROTOCOL_COMMAND_BANDWIDTH_LIMIT: return sizeof(ENetProtocolBandwidthLimit);
    case ENET_PROTOCOL_COMMAND_THROTTLE_CONFIGURE: return sizeof(ENetProtocolThrottleConfigure);
    case ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE_FRAGMENT: return sizeof(ENetProtocolSendFragment);
    default: return 0;
    }
}
/* After each service of h: the detection time on connecting peers, and on
   connected ones that have not identified themselves since they connected. */
void DatagramGuardAfterService(ENetHost *h);
/* 1 once p sent a message of its own or finished its session. */
int PeerIdentified(const ENetPeer *p);

/* ---- encrypted sessions (Sessions.cpp) ----
   A session seals every packet of one connection; a peer without one gets
   today's packets.  Nothing leaves in clear toward a peer whose session is
   not yet ready. */
enum {
    SESSION_ANNOUNCE      = 0x56530001, /* connect data of a client that asks for a session ("VS", version 1) */
    SESSION_SEAL_HEADER   = 9,          /* stream byte and 64-bit counter in front of every sealed packet */
    SESSION_SEAL_OVERHEAD = SESSION_SEAL_HEADER + 16, /* and the AEAD tag behind it */
    SESSION_REPLAY_WINDOW = 256,        /* counters of a stream a receiver remembers */
    SESSION_COOKIE_WINDOW_MS = 4000,    /* a connect cookie holds for this window and the next */
    SESSION_REFUSAL_SLOTS = 4,          /* level 2: connecting peers that asked for no session, at most */
    SESSION_BATCH_ROOM    = 1200,       /* plain bytes of one batch at most: its datagram stays under ENet's MTU */
    SESSION_BATCH_LENGTH  = 2,          /* little-endian length in front of each message of a batch */
    SESSION_OPENED_BATCH  = 2           /* SessionOpen: the packet is a batch, taken apart by SessionBatchNext */
};
extern int nSecurityLevel;   /* Vorlan_SetSecurity: 0 none, 1 for those who announce, 2 required */
/* 1 for connect data that asks for a session (SESSION_ANNOUNCE, SESSION_ANNOUNCE_REJOIN). */
int SessionAnnounced(enet_uint32 data);
/* Like enet_peer_send: p gets a sealed copy when it has a session (the
   packet itself is then not queued: a caller releases a packet nobody
   holds after its sends); -1 also for a peer whose session is not ready. */
int SessionPeerSend(ENetPeer *p, enet_uint8 channel, ENetPacket *packet);
/* Like enet_host_broadcast (releases a packet no peer took), sealing for
   each peer that has a session. */
void SessionBroadcast(ENetHost *h, enet_uint8 channel, ENetPacket *packet);
/* Server, at p's connect event with its connect data: 1 when p is refused
   (disconnect under way; it gets no id, no event). */
int SessionServerConnect(ENetPeer *p, enet_uint32 data);
/* Server: keeps p's SET ID (text, length) until p's session is ready; 0
   when p has no session pending and it is to be sent now. */
int SessionHoldSetId(ENetPeer *p, const char *text, int length);
/* Server, at p's departure: 1 (and forgets it) when it is that of a peer
   refused at its connect; a handshake that never finished is ended too
   (the packets held for it are released), with 0. */
int SessionForgetRefused(ENetPeer *p);
/* Every received packet first: 1 to dispatch it (opened in place when
   sealed), 0 when it was a handshake message or is refused,
   SESSION_OPENED_BATCH when it opened into a batch of whole messages. */
int SessionOpen(ENetEvent *event);
/* The next message of an opened batch from byte *at on, as a packet of its
   own with the batch's flags (owner: the caller); NULL after the last. */
ENetPacket *SessionBatchNext(const ENetPacket *batch, size_t *at);
/* Queues the batches waiting toward h's peers into ENet: run before every
   service and flush of h, so no message waits past the send it was made for. */
void SessionFlush(ENetHost *h);
/* Client: the connect data to send (SESSION_ANNOUNCE or 0); a new attempt;
   the connect event (sends the hello). */
enet_uint32 SessionConnectData(void);
void SessionClientStart(void);
void SessionClientConnected(ENetPeer *p);
/* The text a client shows for the disconnect data of its server, or for
   its own refusal of the session; NULL for a plain departure. */
const char *SessionDisconnectReason(enet_uint32 data);
/* 1/0 whether p, which announced a session, has finished it; -1 when p has none. */
int SessionIdentified(const ENetPeer *p);
/* Server at level 2, a connect that asks for a session (its connect id and
   datagram size) in h's received datagram: 1 when its connect id is the
   cookie of its source, else 0 after answering the cookie (never in more
   bytes than the request). */
int SessionCookieCheck(ENetHost *h, enet_uint32 connectId, size_t requestSize);
/* Client host: 1 when the received datagram is a cookie answer (taken: the
   connect goes again with it), 0 for anything else. */
int SessionClientCookie(ENetHost *h);

/* ---- link simulator, for tests (LinkSimulator.cpp) ---- */
extern int nLinkSimActive; /* 1 while a setting is on or anything is held; the hooks below run only then */
/* The intercept's first step: 1 when the datagram h just read is taken
   (lost, or held for later); 0 to handle it now, which may be a held
   datagram put in its place. */
int LinkSimReceive(ENetHost *h);
/* SessionPeerSend's first step: 1 when the packet was taken (held with a
   reference of its own, or lost), 0 to send it now. */
int LinkSimSend(ENetPeer *p, enet_uint8 channel, ENetPacket *packet);
/* Before each service and flush of h: sends the held packets that are due
   and wakes h for the held datagrams that are due. */
void LinkSimBeforeService(ENetHost *h);
/* Forgets what is held for h (before h is destroyed). */
void LinkSimDiscardHost(ENetHost *h);

#endif
