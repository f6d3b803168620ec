/* Sessions.cpp -- encrypted, authenticated sessions between a client and
 * its server, negotiated per connection; libsodium does all cryptography.
 *
 * Announcing.  A client whose security level is 1 or 2 connects with the
 * connect data SESSION_ANNOUNCE (today's clients send 0).  A server at
 * level 1 or 2 answers such a client with a session; at level 2 it refuses
 * every other one (disconnect data DISCONNECT_SESSION_REQUIRED).  A server
 * at level 0, or one of an older release, never answers: its SET ID comes
 * in clear, and the client goes on without a session only at level 1.
 *
 * Handshake, each message one reliable packet on channel 1, before any
 * envelope of the connection (the server speaks first: a client's packet
 * sent at its own connect event would reach a server that has not yet
 * taken the connect, and ENet drops it until a resend):
 *   server -> client  "VSH2" server ephemeral X25519 key (32), server
 *                     identity key (Ed25519, 32), signature (64) over the
 *                     transcript: SESSION_CONTEXT, connect data and ENet
 *                     connect id (big-endian), server ephemeral key
 *   client -> server  "VSH1" client ephemeral key (32)
 *   client -> server  sealed "VSP1" and the client's verification key
 * The client checks the signature (and the pinned key); both derive one key
 * per direction (crypto_kx).  A client key put in by someone on the path
 * gives keys the client does not have: its proof does not open, and the
 * server drops it.  The server compares the proved verification key and
 * only then sends the SET ID it held back since the connect, with its key,
 * sealed: nobody gets the key before proving it.
 *
 * Sealed packet: head (1), counter (8, little-endian), ChaCha20-Poly1305
 * IETF ciphertext of the envelope with its 16-byte tag; the 9 header bytes
 * are the associated data, the nonce is stream, three zero bytes, counter.
 * The head is the stream in its low six bits, and two form bits that only a
 * peer which asked for them gets: SESSION_SEAL_BATCH, the plain text is a
 * batch (each message as a 2-byte little-endian length and its envelope),
 * and SESSION_SEAL_AES, the cipher is AES-256-GCM under keys derived from
 * the session's (same nonce, 16-byte tag).
 * A stream is a channel and reliability (as the sender queued it), and one
 * control stream; each has its own counter from 0 whatever its form, under
 * keys that exist for one connection only, so no nonce repeats.  The
 * receiver keeps a window of the last SESSION_REPLAY_WINDOW counters of
 * each stream, which takes ENet's own reordering, and marks a counter only
 * after the packet opened.
 *
 * Features: once its keys exist each side sends "VSF1" and a byte of the
 * SESSION_FEATURE_* it can open, sealed on the control stream (reliable, on
 * the server channel: the client's after its proof, the server's before the
 * SET ID).  A node of the first session release drops that packet unread,
 * as any with a stream it does not know, and so never gets a form it
 * cannot open.  A side uses a form only once the other asked for it.
 *
 * Batches: toward a peer that opens them, the messages sent on one channel
 * with the same flags are put together in SESSION_BATCH_ROOM bytes at most
 * and sealed as one packet at the next service or flush of the host (the
 * moment ENet would have sent them), or sooner when the batch is full or a
 * message of other flags, too large for a batch, or with a delivery
 * callback goes on that channel: the order within a channel stays the order
 * sent.  What holds one message only is sealed as that message alone.  A
 * batch that opens but is not whole messages is refused whole.
 */
#include "net/net.h"
#include "engine/engine.h"
#include "platform/Platform.h"

#include <enet/list.h>
#include <sodium.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum {
    SESSION_NONE = 0,        /* no session: today's packets */
    SESSION_REFUSED,         /* server: refused at its connect; its departure is not a client's */
    SESSION_HELLO_WAIT,      /* server: hello sent to a client that announced; its key is due */
    SESSION_PROOF_WAIT,      /* server: keys exist; the client's proof is due */
    SESSION_SERVER_WAIT,     /* client: hello sent; the server's hello is due */
    SESSION_READY,           /* both: every packet sealed */
    SESSION_FAILED           /* server: the handshake failed; the peer is being disconnected */
};
enum {
    SESSION_SLOTS = SERVER_PEERS + 1,   /* the server host's slots, then the client host's server */
    SESSION_CLIENT_SLOT = SERVER_PEERS,
    SESSION_STREAMS = CLIENT_CHANNELS * 2, /* channel x reliable */
    SESSION_REPLAY_WORDS = SESSION_REPLAY_WINDOW / 64,
    SESSION_KEY = 32,
    SESSION_TAG = 4,                    /* "VSH1", "VSH2", "VSP1", "VSC1": what a handshake message is */
    SESSION_CONTEXT_SIZE = 16,          /* SESSION_CONTEXT */
    SESSION_HELLO_CLIENT = SESSION_TAG + crypto_kx_PUBLICKEYBYTES,
    SESSION_HELLO_SERVER = SESSION_TAG + crypto_kx_PUBLICKEYBYTES + crypto_sign_PUBLICKEYBYTES + crypto_sign_BYTES,
    SESSION_TRANSCRIPT = SESSION_CONTEXT_SIZE + 4 + 4 + crypto_kx_PUBLICKEYBYTES, /* context, data, connect id, key */
    SESSION_PROOF_SIZE = SESSION_TAG + VERIFY_KEY_SIZE,
    SESSION_IDENTITY_PATH = 512,
    SESSION_HEX_KEY = 2 * crypto_sign_PUBLICKEYBYTES + 1,
    SESSION_PENDING = 64,               /* server: packets held for a client until its session is ready */
    SESSION_CONTROL_STREAM = SESSION_STREAMS, /* the features message; never a batch */
    SESSION_STREAM_MASK = 0x3f,         /* the head's stream bits */
    SESSION_SEAL_AES = 0x40,            /* head: sealed with AES-256-GCM */
    SESSION_SEAL_BATCH = 0x80,          /* head: the plain text is a batch */
    SESSION_FEATURE_BATCH = 1,          /* features: opens batches */
    SESSION_FEATURE_AES = 2,            /* features: opens AES-256-GCM */
    SESSION_FEATURES_SIZE = SESSION_TAG + 1,
    SESSION_BATCH_MTU_MARGIN = 64,      /* ENet's datagram and command headers and more, under the peer's MTU */
    SESSION_BATCH_MIN_ROOM = 256        /* a peer whose MTU leaves less gets no batches */
};
static const char SESSION_AES_CONTEXT[crypto_kdf_CONTEXTBYTES] = {'V', 'L', 'A', 'E', 'S', 'G', 'C', 'M'};
static const char SESSION_CONTEXT[SESSION_CONTEXT_SIZE] = {'V', 'O', 'R', 'L', 'A', 'N', '-', 'S', 'E', 'S', 'S', 'I', 'O', 'N', '-', '1'};

typedef struct ReplayWindow {
    uint64_t next;                        /* highest counter opened + 1; 0: none yet */
    uint64_t seen[SESSION_REPLAY_WORDS];  /* bit c % window: counter c opened (for c in the window below next) */
} ReplayWindow;

typedef struct Batch {
    enet_uint32 flags;                    /* the ENet flags every message in it was sent with */
    int n;                                /* messages in data; 0: none waits */
    size_t used;                          /* bytes of data in use, at most the room toward the peer */
    unsigned char data[SESSION_BATCH_ROOM]; /* length and envelope of each message, oldest first */
} Batch;

typedef struct Session {
    int state;                            /* SESSION_*; valid only while connectId is the peer's */
    enet_uint32 connectId;                /* ENet's connect id of the connection this is of */
    enet_uint32 connectData;              /* what the client announced */
    unsigned char rx[SESSION_KEY], tx[SESSION_KEY];  /* crypto_kx keys, one per direction */
    unsigned char pk[crypto_kx_PUBLICKEYBYTES];      /* own ephemeral key, until the keys exist */
    unsigned char sk[crypto_kx_SECRETKEYBYTES];      /* its secret; wiped once the keys exist */
    uint64_t sent[SESSION_STREAMS + 1];   /* next counter of each stream sent, the control stream last */
    ReplayWindow recv[SESSION_STREAMS + 1];
    int features;                         /* SESSION_FEATURE_*: forms the peer asked for that this side has */
    int aesReady;                         /* 1: aesRx and aesTx hold the AES-256-GCM keys */
    crypto_aead_aes256gcm_state aesRx, aesTx;
    Batch batch[CLIENT_CHANNELS];         /* per channel: what waits for the next service or flush */
    char setId[POLL_SCRATCH_SIZE];        /* server: the SET ID held until the proof */
    int setIdLength;                      /* -1: none held */
    /* Server: what the script and the trackers sent the client before its
       session was ready, oldest first, sent sealed right after the SET ID.
       Each entry holds one reference of its packet (owner: this table,
       until ServerProof or DropPending releases it). */
    ENetPacket *pending[SESSION_PENDING];
    enet_uint8 pendingChannel[SESSION_PENDING];
    int nPending;
} Session;
/* One per server slot and one for the client host's server. */
static Session Sessions[SESSION_SLOTS];
/* 1 for a slot that may hold a waiting batch; nBatchesWaiting: any does. */
static unsigned char nBatchWaits[SESSION_SLOTS];
static int nBatchesWaiting = 0;
/* 0 until the first session starts: until then every slot is SESSION_NONE,
   so a broadcast at security level 0 looks at none of them. */
static int nSessionsStarted = 0;

int nSecurityLevel = 0;                   /* Vorlan_SetSecurity: 0, 1 or 2 */
static int nSodiumReady = 0;

/* The server identity: made at the first need or given by the script. */
static unsigned char cIdentityPk[crypto_sign_PUBLICKEYBYTES];
static unsigned char cIdentitySk[crypto_sign_SECRETKEYBYTES];
static int nIdentityReady = 0;
static char cIdentityPath[SESSION_IDENTITY_PATH];  /* "": the save folder's vorlan_identity.key */

/* The client's pin (Vorlan_PinServerKey) and the key of the server it met. */
static unsigned char cPinnedKey[crypto_sign_PUBLICKEYBYTES];
static int nPinned = 0;
static unsigned char cMetKey[crypto_sign_PUBLICKEYBYTES];
static int nMetKey = 0;

static int SodiumReady(void)
{
    if (!nSodiumReady && sodium_init() >= 0) nSodiumReady = 1;
    return nSodiumReady;
}

static int SlotOf(const ENetPeer *p)
{
    if (!p) return -1;
    if (clienthost && p->host == clienthost) return SESSION_CLIENT_SLOT;
    if (serverhost && p->host == serverhost && p >= serverhost->peers && p < serverhost->peers + serverhost->peerCount) {
        int slot = (int)(p - serverhost->peers);
        return slot < SERVER_PEERS ? slot : -1;
    }
    return -1;
}

/* The session of p's connection; NULL when it has none. */
static Session *SessionOf(const ENetPeer *p)
{
    if (!nSessionsStarted) return NULL;   /* no session ever ran on this node: every packet is in clear */
    int slot = SlotOf(p);
    if (slot < 0) return NULL;
    Session *s = &Sessions[slot];
    if (s->state == SESSION_NONE || s->connectId != p->connectID) return NULL;
    return s;
}

/* Releases what s held for its client: the packets go with their last reference. */
static void DropPending(Session *s)
{
    for (int k = 0; k < s->nPending; k++) {
        ENetPacket *packet = s->pending[k];
        if (packet && --packet->referenceCount == 0) enet_packet_destroy(packet);
        s->pending[k] = NULL;
    }
    s->nPending = 0;
}

static Session *StartSession(const ENetPeer *p, int state)
{
    int slot = SlotOf(p);
    if (slot < 0) return NULL;
    Session *s = &Sessions[slot];
    DropPending(s);
    sodium_memzero(s, sizeof *s);
    s->state = state;
    nSessionsStarted = 1;
    s->connectId = p->connectID;
    s->setIdLength = -1;
    return s;
}

static void EndSession(Session *s)
{
    if (!s) return;
    DropPending(s);
    sodium_memzero(s, sizeof *s);
}

static void PutBig32(unsigned char *to, enet_uint32 v)
{
    to[0] = (unsigned char)(v >> 24);
    to[1] = (unsigned char)(v >> 16);
    to[2] = (unsigned char)(v >> 8);
    to[3] = (unsigned char)v;
}

static void Transcript(unsigned char *t, enet_uint32 data, enet_uint32 connectId, const unsigned char *serverKey)
{
    memcpy(t, SESSION_CONTEXT, sizeof SESSION_CONTEXT);
    PutBig32(t + SESSION_CONTEXT_SIZE, data);
    PutBig32(t + SESSION_CONTEXT_SIZE + 4, connectId);
    memcpy(t + SESSION_CONTEXT_SIZE + 8, serverKey, crypto_kx_PUBLICKEYBYTES);
}

/* ================================================================
   Identity
   ================================================================ */
static const char *IdentityPath(void)
{
    static char path[SESSION_IDENTITY_PATH];
    if (cIdentityPath[0]) return cIdentityPath;
    const char *folder = EngineSaveFolder();
    if (!folder[0]) folder = EngineWorkFolder();
    int n = snprintf(path, sizeof path, "%svorlan_identity.key", folder);
    return (n < 0 || n >= (int)sizeof path) ? NULL : path;
}

/* Reads the identity's seed from its file, or makes one and keeps it in a
   new file that only its owner may read. */
static int LoadIdentity(void)
{
    if (nIdentityReady) return 1;
    if (!SodiumReady()) return 0;
    const char *path = IdentityPath();
    if (!path) {
        bugmessage(BUG_NEWS, "\nVorlan: the identity file's path is too long; no sessions");
        return 0;
    }
    unsigned char seed[crypto_sign_SEEDBYTES];
    int narrowed = 0;
    int got = PlatformReadPrivate(path, seed, sizeof seed, &narrowed);
    if (narrowed)
        bugprintf(BUG_NEWS, "\nVorlan: the identity file %s could be read by others; now only its owner may", path);
    if (got == PLATFORM_FILE_MISSING) {
        randombytes_buf(seed, sizeof seed);
        if (!PlatformCreatePrivate(path, seed, sizeof seed)) {
            bugprintf(BUG_NEWS, "\nVorlan: cannot write the identity file %s; no sessions", path);
            sodium_memzero(seed, sizeof seed);
            return 0;
        }
        bugprintf(BUG_INIT, "\nVorlan: a new server identity is kept in %s", path);
    } else if (got == PLATFORM_FILE_FAILED) {
        bugprintf(BUG_NEWS, "\nVorlan: cannot read the identity file %s; no sessions", path);
        sodium_memzero(seed, sizeof seed);
        return 0;
    } else if (got != (int)sizeof seed) {
        bugprintf(BUG_NEWS, "\nVorlan: the identity file %s is not an identity; no sessions", path);
        sodium_memzero(seed, sizeof seed);
        return 0;
    }
    crypto_sign_seed_keypair(cIdentityPk, cIdentitySk, seed);
    sodium_memzero(seed, sizeof seed);
    nIdentityReady = 1;
    return 1;
}

static void HexOf(const unsigned char *key, char *text)
{
    sodium_bin2hex(text, SESSION_HEX_KEY, key, crypto_sign_PUBLICKEYBYTES);
}

/* 1 when text is exactly 2*size hex digits, which go into out. */
static int HexKey(const char *text, unsigned char *out, size_t size)
{
    size_t got = 0;
    if (!text || strlen(text) != 2 * size) return 0;
    return sodium_hex2bin(out, size, text, 2 * size, NULL, &got, NULL) == 0 && got == size;
}

/* ================================================================
   Sealing and the replay window
   ================================================================ */
static void Nonce(unsigned char *nonce, unsigned stream, uint64_t counter)
{
    memset(nonce, 0, crypto_aead_chacha20poly1305_IETF_NPUBBYTES);
    nonce[0] = (unsigned char)stream;
    for (int k = 0; k < 8; k++) nonce[4 + k] = (unsigned char)(counter >> (8 * k));
}

/* 1 when counter was opened already or lies below the window. */
static int ReplaySeen(const ReplayWindow *w, uint64_t counter)
{
    if (counter >= w->next) return 0;
    if (w->next - counter > SESSION_REPLAY_WINDOW) return 1;   /* subtracted: no overflow near the top */
    return (int)(w->seen[(counter / 64) % SESSION_REPLAY_WORDS] >> (counter % 64) & 1);
}

static void ReplayMark(ReplayWindow *w, uint64_t counter)
{
    if (counter >= w->next) {
        /* The counters between the old top and this one were not seen. */
        uint64_t gap = counter - w->next;
        if (gap >= SESSION_REPLAY_WINDOW) {
            memset(w->seen, 0, sizeof w->seen);
        } else {
            for (uint64_t c = w->next; c < counter; c++) w->seen[(c / 64) % SESSION_REPLAY_WORDS] &= ~((uint64_t)1 << (c % 64));
        }
        w->next = counter + 1;
    }
    w->seen[(counter / 64) % SESSION_REPLAY_WORDS] |= (uint64_t)1 << (counter % 64);
}

/* Tests make a node of the first session release, or one with fewer forms,
   through VORLAN_TEST_SESSION_FORMS, a number read once at load: its
   SESSION_FEATURE_* bits are the forms the node offers (0: it sends no
   features message at all), and SESSION_TEST_TORN_BATCHES makes it seal
   every batch with a stray byte behind its last message. */
enum { SESSION_TEST_TORN_BATCHES = 0x100 };
static int TestForms(void)
{
    const char *text = getenv("VORLAN_TEST_SESSION_FORMS");
    return text && text[0] ? (int)strtol(text, NULL, 0) : -1;
}
static const int nTestForms = TestForms();   /* -1: not set */

/* The forms this node offers and opens (SESSION_FEATURE_*). */
static int LocalFeatures(void)
{
    int forms = SESSION_FEATURE_BATCH | (crypto_aead_aes256gcm_is_available() ? SESSION_FEATURE_AES : 0);
    return nTestForms >= 0 ? forms & nTestForms : forms;
}

/* Once s's keys exist: the AES-256-GCM keys, one per direction, derived
   from them (never the same key under two ciphers), when the CPU has it. */
static void KeysMade(Session *s)
{
    if (!crypto_aead_aes256gcm_is_available()) return;
    unsigned char key[crypto_aead_aes256gcm_KEYBYTES];
    crypto_kdf_derive_from_key(key, sizeof key, 1, SESSION_AES_CONTEXT, s->rx);
    crypto_aead_aes256gcm_beforenm(&s->aesRx, key);
    crypto_kdf_derive_from_key(key, sizeof key, 1, SESSION_AES_CONTEXT, s->tx);
    crypto_aead_aes256gcm_beforenm(&s->aesTx, key);
    sodium_memzero(key, sizeof key);
    s->aesReady = 1;
}

/* A sealed copy of plain for stream in form (0 or SESSION_SEAL_BATCH);
   NULL when it cannot be made. */
static ENetPacket *SealForm(Session *s, unsigned stream, unsigned form, const void *plain, size_t n, enet_uint32 flags)
{
    if (stream > SESSION_CONTROL_STREAM || s->sent[stream] == UINT64_MAX) return NULL;
    ENetPacket *out = enet_packet_create(NULL, n + SESSION_SEAL_OVERHEAD, flags);
    if (!out) return NULL;
    uint64_t counter = s->sent[stream]++;
    int aes = (s->features & SESSION_FEATURE_AES) && s->aesReady;
    unsigned char *d = out->data;
    d[0] = (unsigned char)(stream | form | (aes ? SESSION_SEAL_AES : 0));
    for (int k = 0; k < 8; k++) d[1 + k] = (unsigned char)(counter >> (8 * k));
    unsigned char nonce[crypto_aead_chacha20poly1305_IETF_NPUBBYTES];
    Nonce(nonce, stream, counter);
    unsigned long long clen = 0;
    if (aes)
        crypto_aead_aes256gcm_encrypt_afternm(d + SESSION_SEAL_HEADER, &clen, (const unsigned char *)plain, n, d,
                                              SESSION_SEAL_HEADER, NULL, nonce, &s->aesTx);
    else
        crypto_aead_chacha20poly1305_ietf_encrypt(d + SESSION_SEAL_HEADER, &clen, (const unsigned char *)plain, n, d,
                                                  SESSION_SEAL_HEADER, NULL, nonce, s->tx);
    return out;
}

static ENetPacket *Seal(Session *s, unsigned stream, const void *plain, size_t n, enet_uint32 flags)
{
    return SealForm(s, stream, 0, plain, n, flags);
}

/* 1 when the n bytes at d are one or more whole batch messages, none empty. */
static int BatchWhole(const unsigned char *d, size_t n)
{
    size_t at = 0;
    while (at < n) {
        if (n - at < SESSION_BATCH_LENGTH) return 0;
        size_t length = (size_t)d[at] | (size_t)d[at + 1] << 8;
        at += SESSION_BATCH_LENGTH;
        if (length == 0 || length > n - at) return 0;
        at += length;
    }
    return n > 0;
}

/* Opens a sealed packet in place (its data becomes the plain text) and
   gives its stream and form bits; 0 for one that is short, forged, altered,
   seen before, or of a form this side never asked for. */
static int Unseal(Session *s, ENetPacket *packet, unsigned *streamOut, unsigned *formOut)
{
    if (packet->dataLength < SESSION_SEAL_OVERHEAD) return 0;
    unsigned char *d = packet->data;
    unsigned stream = d[0] & SESSION_STREAM_MASK, form = d[0] & (unsigned)~SESSION_STREAM_MASK;
    if (stream > SESSION_CONTROL_STREAM) return 0;
    if ((form & SESSION_SEAL_AES) && (!s->aesReady || !(LocalFeatures() & SESSION_FEATURE_AES))) return 0;
    if ((form & SESSION_SEAL_BATCH) && !(LocalFeatures() & SESSION_FEATURE_BATCH)) return 0;
    if ((form & SESSION_SEAL_BATCH) && stream == SESSION_CONTROL_STREAM) return 0;
    uint64_t counter = 0;
    for (int k = 0; k < 8; k++) counter |= (uint64_t)d[1 + k] << (8 * k);
    if (counter == UINT64_MAX || ReplaySeen(&s->recv[stream], counter)) return 0;
    unsigned char nonce[crypto_aead_chacha20poly1305_IETF_NPUBBYTES];
    Nonce(nonce, stream, counter);
    unsigned long long mlen = 0;
    int opened;
    if (form & SESSION_SEAL_AES)
        opened = crypto_aead_aes256gcm_decrypt_afternm(d + SESSION_SEAL_HEADER, &mlen, NULL, d + SESSION_SEAL_HEADER,
                                                       packet->dataLength - SESSION_SEAL_HEADER, d,
                                                       SESSION_SEAL_HEADER, nonce, &s->aesRx) == 0;
    else
        opened = crypto_aead_chacha20poly1305_ietf_decrypt(d + SESSION_SEAL_HEADER, &mlen, NULL, d + SESSION_SEAL_HEADER,
                                                           packet->dataLength - SESSION_SEAL_HEADER, d,
                                                           SESSION_SEAL_HEADER, nonce, s->rx) == 0;
    if (!opened) return 0;
    ReplayMark(&s->recv[stream], counter);
    memmove(d, d + SESSION_SEAL_HEADER, (size_t)mlen);
    packet->dataLength = (size_t)mlen;
    if ((form & SESSION_SEAL_BATCH) && !BatchWhole(d, packet->dataLength)) {
        /* Authentic but not whole messages: none of it is taken. */
        sodium_memzero(d, packet->dataLength);
        return 0;
    }
    *streamOut = stream;
    *formOut = form;
    return 1;
}

ENetPacket *SessionBatchNext(const ENetPacket *batch, size_t *at)
{
    /* The batch was found whole when it opened. */
    if (!batch || *at + SESSION_BATCH_LENGTH > batch->dataLength) return NULL;
    const unsigned char *d = batch->data + *at;
    size_t length = (size_t)d[0] | (size_t)d[1] << 8;
    if (length > batch->dataLength - *at - SESSION_BATCH_LENGTH) return NULL;
    *at += SESSION_BATCH_LENGTH + length;
    return enet_packet_create(d + SESSION_BATCH_LENGTH, length,
                              batch->flags & ~(enet_uint32)(ENET_PACKET_FLAG_NO_ALLOCATE | ENET_PACKET_FLAG_SENT));
}

/* Wipes what b held unsent. */
static void DropBatch(Batch *b)
{
    if (b->used) sodium_memzero(b->data, b->used);
    b->n = 0;
    b->used = 0;
}

/* Seals what waits on p's channel into one packet and queues it; -1 when
   ENet or the seal refused it (the messages are lost with their peer). */
static int FlushBatch(ENetPeer *p, Session *s, enet_uint8 channel)
{
    Batch *b = &s->batch[channel];
    if (!b->n) return 0;
    unsigned stream = (unsigned)channel * 2 + ((b->flags & ENET_PACKET_FLAG_RELIABLE) ? 1 : 0);
    ENetPacket *sealed;
    if (b->n == 1 && !(nTestForms >= 0 && (nTestForms & SESSION_TEST_TORN_BATCHES))) {
        /* One message alone: sealed as it would be without batches. */
        sealed = SealForm(s, stream, 0, b->data + SESSION_BATCH_LENGTH, b->used - SESSION_BATCH_LENGTH, b->flags);
    } else {
        if (nTestForms >= 0 && (nTestForms & SESSION_TEST_TORN_BATCHES) && b->used < sizeof b->data)
            b->data[b->used++] = 1;
        sealed = SealForm(s, stream, SESSION_SEAL_BATCH, b->data, b->used, b->flags);
    }
    DropBatch(b);
    if (!sealed) return -1;
    if (enet_peer_send(p, channel, sealed) != 0) {
        enet_packet_destroy(sealed);
        return -1;
    }
    return 0;
}

/* The plain bytes of a batch toward p: under its MTU with ENet's headers
   and the seal; 0 when too little is left for a batch to be worth it. */
static size_t BatchRoom(const ENetPeer *p)
{
    size_t room = SESSION_BATCH_ROOM;
    size_t mtu = p->mtu;
    if (mtu < room + SESSION_SEAL_OVERHEAD + SESSION_BATCH_MTU_MARGIN)
        room = mtu > SESSION_SEAL_OVERHEAD + SESSION_BATCH_MTU_MARGIN ? mtu - SESSION_SEAL_OVERHEAD - SESSION_BATCH_MTU_MARGIN : 0;
    return room < SESSION_BATCH_MIN_ROOM ? 0 : room;
}

void SessionFlush(ENetHost *h)
{
    if (!nBatchesWaiting || !h) return;
    int left = 0;
    for (int k = 0; k < SESSION_SLOTS; k++) {
        if (!nBatchWaits[k]) continue;
        ENetPeer *p = NULL;
        if (k == SESSION_CLIENT_SLOT) {
            if (h == clienthost && h->peerCount > 0) p = &h->peers[0];
        } else if (h == serverhost && (size_t)k < h->peerCount) {
            p = &h->peers[k];
        }
        if (!p) {
            left = 1;   /* the other host's */
            continue;
        }
        Session *s = &Sessions[k];
        int live = s->state == SESSION_READY && s->connectId == p->connectID;
        for (int c = 0; c < CLIENT_CHANNELS; c++) {
            if (live) FlushBatch(p, s, (enet_uint8)c);
            else DropBatch(&s->batch[c]);
        }
        nBatchWaits[k] = 0;
    }
    nBatchesWaiting = left;
}

/* The features message: what this side opens, sealed on the control stream. */
static void SendFeatures(ENetPeer *p, Session *s)
{
    if (!LocalFeatures()) return;   /* as a node of the first session release */
    unsigned char m[SESSION_FEATURES_SIZE];
    memcpy(m, "VSF1", SESSION_TAG);
    m[SESSION_TAG] = (unsigned char)LocalFeatures();
    ENetPacket *sealed = Seal(s, SESSION_CONTROL_STREAM, m, sizeof m, ENET_PACKET_FLAG_RELIABLE);
    if (sealed && enet_peer_send(p, SERVER_CHANNEL, sealed) != 0) enet_packet_destroy(sealed);
}

/* The peer's features message: the forms it opens that this side has.
   Later bytes are for later features. */
static void TakeFeatures(Session *s, const ENetPacket *packet)
{
    if (packet->dataLength < SESSION_FEATURES_SIZE || memcmp(packet->data, "VSF1", SESSION_TAG) != 0) return;
    s->features = packet->data[SESSION_TAG] & LocalFeatures();
}

static unsigned StreamOf(enet_uint8 channel, enet_uint32 flags)
{
    return (unsigned)(channel % CLIENT_CHANNELS) * 2 + ((flags & ENET_PACKET_FLAG_RELIABLE) ? 1 : 0);
}

int SessionPeerSend(ENetPeer *p, enet_uint8 channel, ENetPacket *packet)
{
    if (nLinkSimActive && LinkSimSend(p, channel, packet)) return 0;
    Session *s = SessionOf(p);
    if (!s) return enet_peer_send(p, channel, packet);
    if (s->state == SESSION_HELLO_WAIT || s->state == SESSION_PROOF_WAIT) {
        /* Nothing in clear: a client whose session is on its way gets what
           was sent to it once the session is ready, in order. */
        if (s->nPending >= SESSION_PENDING) {
            bugprintf(BUG_NEWS, "\nVorlan: more than %d packets for %u:%u before its session is ready; not sent",
                      SESSION_PENDING, (unsigned)p->address.host, (unsigned)p->address.port);
            return -1;
        }
        packet->referenceCount++;
        s->pending[s->nPending] = packet;
        s->pendingChannel[s->nPending] = channel;
        s->nPending++;
        return 0;
    }
    if (s->state != SESSION_READY) return -1;   /* nothing in clear to a peer whose session is not ready */
    enet_uint32 flags = packet->flags & (ENET_PACKET_FLAG_RELIABLE | ENET_PACKET_FLAG_UNSEQUENCED |
                                         ENET_PACKET_FLAG_UNRELIABLE_FRAGMENT);
    if (channel < CLIENT_CHANNELS) {
        Batch *b = &s->batch[channel];
        size_t room = (s->features & SESSION_FEATURE_BATCH) && !packet->freeCallback ? BatchRoom(p) : 0;
        size_t need = SESSION_BATCH_LENGTH + packet->dataLength;
        int joins = packet->dataLength > 0 && need <= room;
        /* What waits on the channel leaves first whenever this message
           cannot go behind it in the same batch: the order stays the order sent. */
        if (b->n && (!joins || b->flags != flags || b->used + need > room)) FlushBatch(p, s, channel);
        if (joins) {
            if (p->state != ENET_PEER_STATE_CONNECTED) return -1;   /* as ENet refuses it */
            unsigned char *at = b->data + b->used;
            at[0] = (unsigned char)packet->dataLength;
            at[1] = (unsigned char)(packet->dataLength >> 8);
            memcpy(at + SESSION_BATCH_LENGTH, packet->data, packet->dataLength);
            b->used += need;
            b->flags = flags;
            b->n++;
            int slot = SlotOf(p);
            nBatchWaits[slot] = 1;
            nBatchesWaiting = 1;
            return 0;
        }
    }
    ENetPacket *sealed = Seal(s, StreamOf(channel, flags), packet->data, packet->dataLength, flags);
    if (!sealed) return -1;
    if (enet_peer_send(p, channel, sealed) != 0) {
        enet_packet_destroy(sealed);
        return -1;
    }
    if (packet->freeCallback) {
        /* The sealed copy is what is delivered: it tells of the delivery. */
        sealed->freeCallback = packet->freeCallback;
        sealed->userData = packet->userData;
        packet->freeCallback = NULL;
    }
    return 0;
}

void SessionBroadcast(ENetHost *h, enet_uint8 channel, ENetPacket *packet)
{
    int any = 0;
    for (int k = 0; nSessionsStarted && k < SESSION_SLOTS && !any; k++) any = Sessions[k].state != SESSION_NONE;
    if (!any && !nLinkSimActive) {
        enet_host_broadcast(h, channel, packet);
        return;
    }
    for (size_t i = 0; i < h->peerCount; i++)
        if (h->peers[i].state == ENET_PEER_STATE_CONNECTED) SessionPeerSend(&h->peers[i], channel, packet);
    if (packet->referenceCount == 0) enet_packet_destroy(packet);
}

/* A handshake packet: never sealed, reliable on the server channel. */
static int SendRaw(ENetPeer *p, const unsigned char *bytes, size_t n)
{
    ENetPacket *packet = enet_packet_create(bytes, n, ENET_PACKET_FLAG_RELIABLE);
    if (!packet) return 0;
    if (enet_peer_send(p, SERVER_CHANNEL, packet) != 0) {
        enet_packet_destroy(packet);
        return 0;
    }
    return 1;
}

/* ================================================================
   Server side
   ================================================================ */
/* The server's hello, at the connect of a client that announced: its
   ephemeral key, signed with the identity for this connection. */
static int ServerHello(ENetPeer *p, Session *s)
{
    if (!s) return 0;
    crypto_kx_keypair(s->pk, s->sk);
    unsigned char t[SESSION_TRANSCRIPT], hello[SESSION_HELLO_SERVER];
    Transcript(t, SESSION_ANNOUNCE, p->connectID, s->pk);
    memcpy(hello, "VSH2", SESSION_TAG);
    memcpy(hello + SESSION_TAG, s->pk, sizeof s->pk);
    memcpy(hello + SESSION_TAG + sizeof s->pk, cIdentityPk, sizeof cIdentityPk);
    crypto_sign_detached(hello + SESSION_TAG + sizeof s->pk + sizeof cIdentityPk, NULL, t, sizeof t, cIdentitySk);
    return SendRaw(p, hello, sizeof hello);
}

int SessionAnnounced(enet_uint32 data)
{
    return data == SESSION_ANNOUNCE || data == SESSION_ANNOUNCE_REJOIN;
}

int SessionServerConnect(ENetPeer *p, enet_uint32 data)
{
    int slot = SlotOf(p);
    if (slot >= 0) EndSession(&Sessions[slot]);
    int announced = SessionAnnounced(data);
    if (nSecurityLevel == 0 || (!announced && nSecurityLevel == 1)) return 0;
    if (announced && LoadIdentity()) {
        Session *s = StartSession(p, SESSION_HELLO_WAIT);
        if (ServerHello(p, s)) return 0;
        EndSession(s);
    }
    if (announced && nSecurityLevel == 1) return 0;   /* no identity: today's connection */
    bugprintf(BUG_NEWS, "\nVorlan: refused %u:%u: %s", (unsigned)p->address.host, (unsigned)p->address.port,
              announced ? "no server identity for its session" : "it asked for no encrypted session, which this server requires");
    StartSession(p, SESSION_REFUSED);
    enet_peer_disconnect(p, announced ? DISCONNECT_SESSION_FAILED : DISCONNECT_SESSION_REQUIRED);
    return 1;
}

int SessionHoldSetId(ENetPeer *p, const char *text, int length)
{
    Session *s = SessionOf(p);
    if (!s || s->state == SESSION_READY) return 0;
    if (length < 0 || length > (int)sizeof s->setId) length = (int)sizeof s->setId;
    memcpy(s->setId, text, (size_t)length);
    s->setIdLength = length;
    return 1;
}

int SessionForgetRefused(ENetPeer *p)
{
    /* By its departure ENet has reset the peer (its connect id is 0), and
       its slot is taken by no other connection before that. */
    int slot = SlotOf(p);
    if (slot < 0 || slot == SESSION_CLIENT_SLOT) return 0;
    int state = Sessions[slot].state;
    /* A handshake that never finished: the packets held for it go now. */
    if (state == SESSION_HELLO_WAIT || state == SESSION_PROOF_WAIT) EndSession(&Sessions[slot]);
    if (state != SESSION_REFUSED) return 0;
    EndSession(&Sessions[slot]);
    return 1;
}

static void ServerFail(ENetPeer *p, Session *s, const char *why, enet_uint32 reason)
{
    bugprintf(BUG_NEWS, "\nVorlan: peer %u:%u: %s; disconnected", (unsigned)p->address.host,
              (unsigned)p->address.port, why);
    enet_uint32 connectId = s->connectId;
    EndSession(s);
    s->state = SESSION_FAILED;   /* nothing more is taken from it or sent to it */
    s->connectId = connectId;
    enet_peer_disconnect(p, reason);
}

/* Client key: "VSH1" and the client's ephemeral key. */
static int ServerClientKey(ENetPeer *p, Session *s, ENetPacket *packet)
{
    const unsigned char *d = packet->data;
    if (packet->dataLength != SESSION_HELLO_CLIENT || memcmp(d, "VSH1", SESSION_TAG) != 0) {
        ServerFail(p, s, "its session handshake is malformed", DISCONNECT_SESSION_FAILED);
        return 0;
    }
    int ok = crypto_kx_server_session_keys(s->rx, s->tx, s->pk, s->sk, d + SESSION_TAG) == 0;
    sodium_memzero(s->sk, sizeof s->sk);
    if (!ok) {
        ServerFail(p, s, "its session key is unusable", DISCONNECT_SESSION_FAILED);
        return 0;
    }
    KeysMade(s);
    s->state = SESSION_PROOF_WAIT;
    return 0;
}

/* The proof: "VSP1" and the client's verification key, sealed. */
static int ServerProof(ENetPeer *p, Session *s, ENetPacket *packet)
{
    unsigned stream = 0, form = 0;
    if (!Unseal(s, packet, &stream, &form)) return 0;   /* forged or altered: dropped */
    if (stream == SESSION_CONTROL_STREAM || form) return 0;
    if (packet->dataLength < SESSION_TAG || memcmp(packet->data, "VSP1", SESSION_TAG) != 0) return 0;
    size_t n = packet->dataLength - SESSION_TAG;
    unsigned char got[VERIFY_KEY_SIZE], own[VERIFY_KEY_SIZE];
    memset(got, 0, sizeof got);
    memset(own, 0, sizeof own);
    size_t ownLength = strlen(cVerifyKey);
    if (n < sizeof got) memcpy(got, packet->data + SESSION_TAG, n);
    memcpy(own, cVerifyKey, ownLength < sizeof own ? ownLength : sizeof own);
    int same = n == ownLength && n < sizeof got && sodium_memcmp(got, own, sizeof got) == 0;
    sodium_memzero(got, sizeof got);
    sodium_memzero(own, sizeof own);
    sodium_memzero(packet->data, packet->dataLength);
    if (cVerifyKey[0] && !same) {
        bugprintf(BUG_INIT, "\nVorlan: MAGICQUOTE FAILED");
        ServerFail(p, s, "it proved a wrong verification key", DISCONNECT_VERIFY_FAILED);
        return 0;
    }
    s->state = SESSION_READY;
    bugprintf(BUG_INIT, "\nVorlan: encrypted session with %u:%u", (unsigned)p->address.host, (unsigned)p->address.port);
    SendFeatures(p, s);
    if (s->setIdLength >= 0) {
        enet_ServerSendPeer(p, 0, "SET", s->setId, s->setIdLength);
        sodium_memzero(s->setId, sizeof s->setId);
        s->setIdLength = -1;
    }
    /* Then what was sent to it meanwhile, sealed now, in order. */
    int held = s->nPending;
    s->nPending = 0;
    size_t limit = OpenSendLimit(p->host);   /* inside the receive: the host holds the peers' limit */
    for (int k = 0; k < held; k++) {
        ENetPacket *packet = s->pending[k];
        s->pending[k] = NULL;
        SessionPeerSend(p, s->pendingChannel[k], packet);
        if (--packet->referenceCount == 0) enet_packet_destroy(packet);
    }
    p->host->maximumPacketSize = limit;
    return 0;
}

/* ================================================================
   Client side
   ================================================================ */
enet_uint32 SessionConnectData(void)
{
    return nSecurityLevel > 0 && SodiumReady() ? SESSION_ANNOUNCE : 0;
}

void SessionClientConnected(ENetPeer *p)
{
    nMetKey = 0;
    int slot = SlotOf(p);
    if (slot >= 0) EndSession(&Sessions[slot]);
    if (SessionConnectData()) StartSession(p, SESSION_SERVER_WAIT);
}

static char cClientRefusal[POLL_SCRATCH_SIZE];  /* why this client ended its last session; "" none */

static int ClientRefuse(Session *s, const char *why)
{
    snprintf(cClientRefusal, sizeof cClientRefusal, "Vorlan: %s; connection refused", why);
    error(cClientRefusal);
    EndSession(s);
    LeaveServer();
    return 0;
}

static int ClientHello(ENetPeer *p, Session *s, ENetPacket *packet)
{
    const unsigned char *d = packet->data;
    if (packet->dataLength != SESSION_HELLO_SERVER || memcmp(d, "VSH2", SESSION_TAG) != 0) {
        /* Today's server (or one at level 0) answers with its SET ID. */
        if (nSecurityLevel >= 2)
            return ClientRefuse(s, "the server offers no encrypted session, which this client requires");
        bugmessage(BUG_NEWS, "\nVorlan: the server offers no encrypted session; this connection is not encrypted");
        EndSession(s);
        return 1;
    }
    const unsigned char *serverKey = d + SESSION_TAG, *identity = d + SESSION_TAG + crypto_kx_PUBLICKEYBYTES;
    const unsigned char *signature = identity + crypto_sign_PUBLICKEYBYTES;
    if (nPinned && sodium_memcmp(identity, cPinnedKey, sizeof cPinnedKey) != 0)
        return ClientRefuse(s, "the server's identity key is not the one pinned with Vorlan_PinServerKey");
    unsigned char t[SESSION_TRANSCRIPT];
    Transcript(t, SESSION_ANNOUNCE, p->connectID, serverKey);
    if (crypto_sign_verify_detached(signature, t, sizeof t, identity) != 0)
        return ClientRefuse(s, "the server's session handshake is not signed by its identity");
    crypto_kx_keypair(s->pk, s->sk);
    int ok = crypto_kx_client_session_keys(s->rx, s->tx, s->pk, s->sk, serverKey) == 0;
    sodium_memzero(s->sk, sizeof s->sk);
    if (!ok) return ClientRefuse(s, "the server's session key is unusable");
    KeysMade(s);
    unsigned char key[SESSION_HELLO_CLIENT];
    memcpy(key, "VSH1", SESSION_TAG);
    memcpy(key + SESSION_TAG, s->pk, sizeof s->pk);
    if (!SendRaw(p, key, sizeof key)) return 0;
    memcpy(cMetKey, identity, sizeof cMetKey);
    nMetKey = 1;
    s->state = SESSION_READY;
    unsigned char proof[SESSION_PROOF_SIZE];
    size_t n = strlen(cVerifyKey);
    memcpy(proof, "VSP1", SESSION_TAG);
    memcpy(proof + SESSION_TAG, cVerifyKey, n);
    ENetPacket *sealed = Seal(s, StreamOf(SERVER_CHANNEL, ENET_PACKET_FLAG_RELIABLE), proof, SESSION_TAG + n,
                              ENET_PACKET_FLAG_RELIABLE);
    sodium_memzero(proof, sizeof proof);
    if (sealed && enet_peer_send(p, SERVER_CHANNEL, sealed) != 0) enet_packet_destroy(sealed);
    SendFeatures(p, s);
    bugmessage(BUG_INIT, "\nVorlan: encrypted session with the server");
    return 0;
}

/* ================================================================
   Connect cookies (level 2)
   ================================================================
   At level 2 a connect that asks for a session gets a peer slot only when
   its connect id is the cookie of its source address: the low 32 bits of a
   keyed SipHash (crypto_shorthash, a key made per run) of address, port and
   the current SESSION_COOKIE_WINDOW_MS window (or the one before).  Any other
   such connect is answered with the cookie in one datagram smaller than
   the connect, from the intercept, before ENet holds anything for it; the
   client puts the cookie into its connect and sends it again at once.  A
   flood from forged addresses, which never see their cookie, takes no slot;
   each of its datagrams costs one hash and one small reply. */
enum { SESSION_COOKIE_REPLY = 2 + 4 + 4 + 4 };  /* peer id word, "VSC1", the connect id answered, the cookie */
static unsigned char cCookieKey[crypto_shorthash_KEYBYTES];
static int nCookieKey = 0;

static enet_uint32 Cookie(const ENetAddress *a, enet_uint32 window)
{
    if (!nCookieKey) {
        randombytes_buf(cCookieKey, sizeof cCookieKey);
        nCookieKey = 1;
    }
    unsigned char in[10], out[crypto_shorthash_BYTES];
    memcpy(in, &a->host, 4);
    in[4] = (unsigned char)(a->port >> 8);
    in[5] = (unsigned char)a->port;
    PutBig32(in + 6, window);
    crypto_shorthash(out, in, sizeof in, cCookieKey);
    enet_uint32 c = (enet_uint32)out[0] | (enet_uint32)out[1] << 8 | (enet_uint32)out[2] << 16 | (enet_uint32)out[3] << 24;
    return c ? c : 1;
}

int SessionCookieCheck(ENetHost *h, enet_uint32 connectId, size_t requestSize)
{
    if (!SodiumReady()) return 1;
    enet_uint32 window = h->serviceTime / SESSION_COOKIE_WINDOW_MS;
    const ENetAddress *from = &h->receivedAddress;
    if (connectId == Cookie(from, window) || connectId == Cookie(from, window - 1)) return 1;
    if (requestSize < SESSION_COOKIE_REPLY) return 0;   /* never a larger answer */
    unsigned char reply[SESSION_COOKIE_REPLY];
    enet_uint16 word = ENET_HOST_TO_NET_16(ENET_PROTOCOL_MAXIMUM_PEER_ID);
    memcpy(reply, &word, 2);
    memcpy(reply + 2, "VSC1", 4);
    PutBig32(reply + 6, connectId);
    PutBig32(reply + 10, Cookie(from, window));
    ENetBuffer b;
    b.data = reply;
    b.dataLength = sizeof reply;
    enet_socket_send(h->socket, from, &b, 1);
    return 0;
}

static enet_uint32 Big32(const unsigned char *d)
{
    return (enet_uint32)d[0] << 24 | (enet_uint32)d[1] << 16 | (enet_uint32)d[2] << 8 | (enet_uint32)d[3];
}

int SessionClientCookie(ENetHost *h)
{
    if (h->receivedDataLength != SESSION_COOKIE_REPLY || memcmp(h->receivedData + 2, "VSC1", 4) != 0) return 0;
    ENetPeer *p = &h->peers[0];
    /* Only for this connect, from its server, while it waits: nobody who did
       not see the connect id can move it. */
    if (p->state != ENET_PEER_STATE_CONNECTING || h->receivedAddress.host != p->address.host ||
        h->receivedAddress.port != p->address.port || Big32(h->receivedData + 6) != ENET_NET_TO_HOST_32(p->connectID) ||
        !SessionConnectData())
        return 1;
    /* ENet keeps a connect id as it travels (network order). */
    enet_uint32 cookie = ENET_HOST_TO_NET_32(Big32(h->receivedData + 10));
    ENetList *lists[2] = {&p->sentReliableCommands, &p->outgoingCommands};
    for (ENetList *q : lists)
        for (ENetListIterator it = enet_list_begin(q); it != enet_list_end(q); it = enet_list_next(it)) {
            ENetOutgoingCommand *c = (ENetOutgoingCommand *)it;
            if ((c->command.header.command & ENET_PROTOCOL_COMMAND_MASK) != ENET_PROTOCOL_COMMAND_CONNECT) continue;
            c->command.connect.connectID = cookie;
            c->roundTripTimeout = 0;   /* sent again at the next service, with a fresh retry interval */
        }
    p->connectID = cookie;
    p->nextTimeout = h->serviceTime;
    bugmessage(BUG_INIT, "\nVorlan: the server sent a connect cookie; connecting again with it");
    return 1;
}

/* ================================================================
   Every received packet
   ================================================================ */
int SessionOpen(ENetEvent *event)
{
    if (!nSessionsStarted) return 1;   /* first, so the common case costs one test */
    ENetPeer *p = event->peer;
    Session *s = SessionOf(p);
    if (!s) return 1;
    switch (s->state) {
    case SESSION_HELLO_WAIT:
        /* The handshake travels on the server channel only.  A client that
           has the keys may already send sealed packets on its other
           channels, which can overtake its key there: no key can open them
           yet, so they are dropped, and the handshake goes on. */
        if (event->channelID != SERVER_CHANNEL) return 0;
        return ServerClientKey(p, s, event->packet);
    case SESSION_PROOF_WAIT: return ServerProof(p, s, event->packet);
    case SESSION_SERVER_WAIT: return ClientHello(p, s, event->packet);
    case SESSION_READY: {
        unsigned stream = 0, form = 0;
        if (!Unseal(s, event->packet, &stream, &form)) return 0;
        if (stream == SESSION_CONTROL_STREAM) {
            TakeFeatures(s, event->packet);
            return 0;
        }
        return (form & SESSION_SEAL_BATCH) ? SESSION_OPENED_BATCH : 1;
    }
    default: return 0;
    }
}

int SessionIdentified(const ENetPeer *p)
{
    Session *s = SessionOf(p);
    if (!s || p->host != serverhost) return -1;
    return s->state == SESSION_READY;
}

const char *SessionDisconnectReason(enet_uint32 data)
{
    switch (data) {
    case DISCONNECT_SESSION_REQUIRED: return "refused: this server takes only encrypted sessions";
    case DISCONNECT_SESSION_FAILED: return "refused: the encrypted session could not be made";
    case DISCONNECT_VERIFY_FAILED: return "refused: the verification key is wrong";
    case DISCONNECT_NOT_IDENTIFIED: return "dropped: no message within the detection time";
    default: break;
    }
    if (cClientRefusal[0]) return cClientRefusal;
    return NULL;
}

void SessionClientStart(void)
{
    cClientRefusal[0] = '\0';
}

/* ================================================================
   Exports
   ================================================================ */
extern "C" VORLAN_API var Vorlan_SetSecurity(var level)
{
    int previous = nSecurityLevel;
    int n = _INT(level);
    if (n < 0 || n > 2) {
        bugprintf(BUG_NEWS, "\nVorlan: SetSecurity: %d is not 0, 1 or 2; kept %d", n, previous);
        return _VAR(previous);
    }
    if (n > 0 && !SodiumReady()) {
        error("Vorlan: the cryptography library cannot start; no encrypted sessions");
        return _VAR(previous);
    }
    nSecurityLevel = n;
    return _VAR(previous);
}

extern "C" VORLAN_API var Vorlan_SetIdentityFile(STRING *path)
{
    const char *text = (path && path->chars) ? path->chars : "";
    if (strlen(text) >= sizeof cIdentityPath) {
        bugmessage(BUG_NEWS, "\nVorlan: SetIdentityFile: the path is too long; kept");
        return 0;
    }
    snprintf(cIdentityPath, sizeof cIdentityPath, "%s", text);
    sodium_memzero(cIdentitySk, sizeof cIdentitySk);
    nIdentityReady = 0;
    return _VAR(1);
}

extern "C" VORLAN_API var Vorlan_SetServerIdentity(STRING *seed)
{
    unsigned char bytes[crypto_sign_SEEDBYTES];
    if (!SodiumReady() || !HexKey(seed && seed->chars ? seed->chars : NULL, bytes, sizeof bytes)) {
        bugmessage(BUG_NEWS, "\nVorlan: SetServerIdentity: not 64 hex digits; kept");
        return 0;
    }
    crypto_sign_seed_keypair(cIdentityPk, cIdentitySk, bytes);
    sodium_memzero(bytes, sizeof bytes);
    nIdentityReady = 1;
    return _VAR(1);
}

extern "C" VORLAN_API var Vorlan_ServerKey(STRING *text)
{
    char hex[SESSION_HEX_KEY];
    if (isServer && LoadIdentity()) {
        HexOf(cIdentityPk, hex);
    } else if (nMetKey) {
        HexOf(cMetKey, hex);
    } else {
        if (text) str_cpy(text, "");
        return 0;
    }
    if (text) str_cpy(text, hex);
    return _VAR(1);
}

extern "C" VORLAN_API var Vorlan_PinServerKey(STRING *key)
{
    const char *text = key && key->chars ? key->chars : "";
    if (!text[0]) {
        nPinned = 0;
        return _VAR(1);
    }
    if (!SodiumReady() || !HexKey(text, cPinnedKey, sizeof cPinnedKey)) {
        bugmessage(BUG_NEWS, "\nVorlan: PinServerKey: not 64 hex digits; the pin is unchanged");
        return 0;
    }
    nPinned = 1;
    return _VAR(1);
}
