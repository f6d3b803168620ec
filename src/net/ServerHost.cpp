/* ServerHost.cpp -- the server host, its client id table and its service.
 *
 * A connecting peer gets the lowest free id of 1..63 (64 when all are
 * taken) and the SET ID message "ID:<id>:<key>" with its NUL.  The service
 * drains every pending event without waiting; the poll above it runs the
 * trackers.
 */
#include "net/net.h"
#include "codec/codec.h"
#include "platform/NetThread.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* ---- server host state (lives for the process) ---- */
ENetHost *serverhost = NULL;
ENetPeer *Clients[CLIENT_TABLE_SIZE];
ENetPacket *pServerDispatchPacket = NULL;
static int nServerServiceActive = 0; /* 1 while ServerHostService runs: it is never re-entered */
static int NextClientId = 0;       /* id found by the latest connect/disconnect search */
void (*ClientDepartureHook)(int id) = NULL;
int nRejoinSeconds = 0;
unsigned char ClientHeld[CLIENT_TABLE_SIZE];
int (*ClientHoldHook)(int id, enet_uint32 data) = NULL;
/* 1 per server peer slot whose connected peer announced a rejoin token and
   has no id yet (ServerAdmitClient gives it one). */
static unsigned char nAdmitPending[SERVER_PEERS];
unsigned char ServerCutPeers[SERVER_PEERS];

/* The "%u:%u" data text of each server peer, indexed like serverhost->peers;
   a peer's data field points into this table while it is connected. */
static char cServerPeerData[SERVER_PEERS][PEER_DATA_SIZE];

static const char SUPPORT_ADDRESS[] = "https://vorlan.dev/support";

/* At process exit the peers are told before ENet goes (atexit runs the
   later registration first). */
static void NetCloseAtExit(void)
{
    ClientHostClose();
    ServerHostClose();
}

static int nEnetStarted = 0; /* 1 from our enet_initialize to its one enet_deinitialize */

int NetInitialize(void)
{
    static int registered = 0;
    if (!nEnetStarted) {
        if (enet_initialize() != 0) return 0;
        nEnetStarted = 1;
    }
    if (!registered) {
        atexit(NetShutdown);
        atexit(NetCloseAtExit);
        registered = 1;
    }
    return 1;
}

/* On Windows enet_initialize and enet_deinitialize are WSAStartup and
   WSACleanup, which count for the whole process: one more cleanup than
   start-ups would stop the sockets of the host and of its other plug-ins. */
void NetShutdown(void)
{
    if (!nEnetStarted) return;
    enet_deinitialize();
    nEnetStarted = 0;
}

/* Frees client id's record: ClientsConnected counts exactly the records
   made at connect events and not yet freed, so it never drops below 0. */
static void FreeClientRecord(int id)
{
    Clients[id] = NULL;
    if (ClientsConnected > 0) ClientsConnected--;
}

int ClientIdOfPeer(ENetPeer *p)
{
    if (!p) return 0;
    for (int id = 1; id < CLIENT_TABLE_SIZE; id++)
        if (Clients[id] == p) return id;
    return 0;
}

void SetData(STRING *sData, const char *text)
{
    if (!sData) return;
    DataWritten(sData);
    str_cpy(sData, text ? text : "");
}

static const char *PeerDataText(ENetPeer *p)
{
    return (p && p->data) ? (const char *)p->data : "";
}

int ServerHostStart(int nPort)
{
    if (!NetInitialize()) {
        error("\nVorlan: An error occurred while initializing.");
        return 0;
    }
    bugmessage(BUG_INIT, "\nVorlan: server initialized");
    enet_time_set(0);

    ENetAddress wanted;
    wanted.host = ENET_HOST_ANY;
    wanted.port = (enet_uint16)nPort;
    ENetHost *created = enet_host_create(&wanted, SERVER_PEERS, 0, 0, 0);
    bugprintf(BUG_NEWS, "\nVorlan: ServerPort: %u %u", (unsigned)nPort, (unsigned)wanted.port);
    if (!created) {
        /* A port in use is recoverable: the script may try another one, so
           the game goes on and every flag stays as it was. */
        error("\nAn error occurred while trying to create an ENet server host.");
        /* ENet keeps no reason; a probe socket of our own asks the system
           why the port cannot be bound. */
        char cReason[BIND_REASON_SIZE];
        if (NetUdpBindProbe(nPort, cReason, (int)sizeof cReason) != 0)
            bugprintf(BUG_NEWS, "\nVorlan: Vorlan_ServerInit(%d): UDP port %d cannot be bound: %s", nPort, nPort,
                      cReason);
        else
            bugprintf(BUG_NEWS, "\nVorlan: Vorlan_ServerInit(%d): UDP port %d can be bound, but ENet could not "
                      "create its host (out of memory or sockets)", nPort, nPort);
        return 0;
    }
    /* What a peer can make the server hold: packets of at most
       SERVER_PACKET_LIMIT, and SERVER_WAITING_LIMIT bytes of its data
       waiting for the polls (ENet holds back the rest until they drain). */
    created->maximumPacketSize = (size_t)SERVER_PACKET_LIMIT;
    created->maximumWaitingData = (size_t)SERVER_WAITING_LIMIT;
    PollAttachHost(created);
    serverhost = created;
    isServer = 1;
    isServerOnly = 1;
    running = 1;
    VorlanId = 0;
    return 1;
}

/* ---- poll statics, kept between calls ---- */
static var vServerType = 0, vServerSender = 0, vServerReceiver = 0;
static STRING *sServerData = NULL;         /* created on the first poll */
static char cServerScratch[POLL_SCRATCH_SIZE];
static int nServerScratchHoldsKey = 0;    /* sServerData holds a SET ID text with the key */

/* sServerData as a trace may show it: never while it holds the key. */
static const char *ShownServerData(void)
{
    DataSettle();   /* a clear still owed shows as "" */
    if (nServerScratchHoldsKey || !sServerData || !sServerData->chars) return "";
    return sServerData->chars;
}

/* Raises the server's own function under k for the pending connection
   change (then nothing else takes it); without one, sServerData takes the
   scratch text, which holds the key when scratchHoldsKey is set. */
static void ServerOwnEvent(int k, const char *label, int scratchHoldsKey)
{
    if (EventRegistered(k)) {
        bugprintf(BUG_TRACE, "\n%s:%u:%s", label, (unsigned)k, ShownServerData());
        RaiseEvent(k, vServerType, sServerData, vServerSender, vServerReceiver, 1);
        vServerType = 0;
        vServerSender = vServerReceiver = _VAR(-1);
    } else {
        SetData(sServerData, cServerScratch);
        nServerScratchHoldsKey = scratchHoldsKey;
    }
}

static int ServerSlotOf(const ENetPeer *p)
{
    if (!serverhost || !p || p < serverhost->peers || p >= serverhost->peers + SERVER_PEERS) return -1;
    return (int)(p - serverhost->peers);
}

int ServerAdmitPending(const ENetPeer *p)
{
    int slot = ServerSlotOf(p);
    return slot >= 0 && nAdmitPending[slot];
}

static void ServerConnect(ENetEvent *event)
{
    ENetPeer *p = event->peer;
    ApplyPeerTimeout(p);
    HoldPacketThrottle(p);
    ForgetPeerForms(p);   /* what an earlier peer in this place announced */
    int slot = ServerSlotOf(p);
    if (slot >= 0) nAdmitPending[slot] = 0;
    if (slot >= 0) ServerCutPeers[slot] = 0;
    if (SessionServerConnect(p, event->data)) return;   /* refused: no id, no event */
    if (nRejoinSeconds > 0 && slot >= 0 && (event->data == REJOIN_ANNOUNCE || event->data == SESSION_ANNOUNCE_REJOIN)) {
        /* Its id waits for its token; a session's RJQ leaves sealed once
           the session is ready. */
        bugprintf(BUG_NEWS, "\nVorlan:Server: A new connected has been established >>> to %u:%u (rejoin asked)",
                  (unsigned)p->address.host, (unsigned)p->address.port);
        for (int id = 1; id < CLIENT_TABLE_SIZE; id++)
            if (Clients[id] == p) FreeClientRecord(id);
        nAdmitPending[slot] = 1;
        enet_ServerSendPeerReliable(p, 0, "RJQ", "1", 1);
        return;
    }
    bugprintf(BUG_NEWS, "\nVorlan:Server: A new connected has been established >>> to %u:%u",
              (unsigned)p->address.host, (unsigned)p->address.port);
    ServerAdmitClient(p, 0);
}

void ServerAdmitClient(ENetPeer *p, int rejoinId)
{
    int slot = ServerSlotOf(p);
    if (slot >= 0) nAdmitPending[slot] = 0;
    ClientsConnected++;

    /* ENet hands out a peer again only after its connection is gone: a
       record still holding it is that of a client dropped without a
       disconnect event, and must not speak for the newcomer. */
    for (int id = 1; id < CLIENT_TABLE_SIZE; id++)
        if (Clients[id] == p) FreeClientRecord(id);

    if (rejoinId > 0 && rejoinId < CLIENT_ID_OVERFLOW) {
        NextClientId = rejoinId;
    } else {
        rejoinId = 0;
        NextClientId = CLIENT_ID_OVERFLOW;
        for (int id = 1; id < CLIENT_ID_OVERFLOW; id++)
            if (!Clients[id] && !ClientHeld[id]) { NextClientId = id; break; }
    }
    bugprintf(BUG_TRACE, "\nSRV:CON:NextClientId:%u", (unsigned)NextClientId);

    int n = CodecPrint(cServerScratch, sizeof cServerScratch, "ID:%u:%s", (unsigned)NextClientId, cVerifyKey);
    if (!SessionHoldSetId(p, cServerScratch, n + 1))   /* a session's comes once its keys exist */
        enet_ServerSendPeer(p, 0, "SET", cServerScratch, n + 1);
    bugprintf(BUG_TRACE, "\nSRV:INFO:Active connections now >>> %u", (unsigned)ClientsConnected);

    int k = rejoinId ? EVENT_REJOIN : EVENT_CONNECT;
    vServerType = _VAR(k);
    vServerSender = _VAR(NextClientId);
    vServerReceiver = 0;
    ServerOwnEvent(k, rejoinId ? "SRejoin" : "SConnect", cVerifyKey[0] != '\0');

    /* Only now is the peer recorded: during the connect event function the
       new id has no peer yet. */
    if (slot >= 0 && slot < SERVER_PEERS) {
        snprintf(cServerPeerData[slot], PEER_DATA_SIZE, "%u:%u", (unsigned)p->address.host,
                 (unsigned)p->address.port);
        p->data = cServerPeerData[slot];
    }
    Clients[NextClientId] = p;
}

int EnvelopeHoldsToken(const void *bytes, size_t size)
{
    CodecEnvelope env;
    if (!bytes || !ReadEnvelopeInPlace(bytes, size, &env) || env.typeLength != 3) return 0;
    return memcmp(env.type, "RJT", 3) == 0 || memcmp(env.type, "RJN", 3) == 0;
}

/* The received packet's ownership (see net.h): ENet hands it over with no
   reference left; the service takes one for the whole dispatch, so a relay
   that queued it and a drop, reset or flush inside the dispatch that
   releases those queued commands again can never free it.  After the
   dispatch the service gives its reference up; the packet goes now when
   nothing else holds it, else with ENet's last queued command.  Neither the
   packet nor the event is read after that. */
static void ServerDispatch(ENetEvent *event, PacketReceiver receive);

static void ServerReceive(ENetEvent *event, PacketReceiver receive)
{
    ENetPacket *packet = event->packet;
    int opened = SessionOpen(event);
    if (!opened) {   /* a handshake message, or refused */
        enet_packet_destroy(packet);
        return;
    }
    if (opened == SESSION_OPENED_BATCH) {
        /* Each message of a batch as if it had come alone, in order, while
           the connection lasts: one that drops or resets the peer ends the
           rest, as ENet's reset discards what is queued.  The batch itself
           (owner: here) was never queued anywhere. */
        ENetHost *host = serverhost;
        ENetPeer *p = event->peer;
        enet_uint32 connectId = p->connectID;
        size_t at = 0;
        while (running && serverhost == host && p->state == ENET_PEER_STATE_CONNECTED && p->connectID == connectId) {
            ENetPacket *one = SessionBatchNext(packet, &at);
            if (!one) break;
            ENetEvent single = *event;
            single.packet = one;
            ServerDispatch(&single, receive);
        }
        enet_packet_destroy(packet);
        return;
    }
    ServerDispatch(event, receive);
}

/* One message: the service's reference for its dispatch (above). */
static void ServerDispatch(ENetEvent *event, PacketReceiver receive)
{
    ENetPacket *packet = event->packet;
    if (verbose >= BUG_TRACE)
        bugprintf(BUG_TRACE, "\nSRV:INFO:L%u[%.*s]%s:%u", (unsigned)packet->dataLength,
                  EnvelopeHoldsToken(packet->data, packet->dataLength)
                      ? 0
                      : (int)(packet->dataLength > 200 ? 200 : packet->dataLength),
                  (const char *)packet->data, PeerDataText(event->peer),
                  (unsigned)event->channelID);
    packet->referenceCount++;
    pServerDispatchPacket = packet;
    receive(sServerData, event, ORIGIN_SERVER_HOST);
    pServerDispatchPacket = NULL;
    if (--packet->referenceCount == 0) enet_packet_destroy(packet);
}

/* A departing peer: its id (1..64, the overflow id too) is freed, event 5
   (or 1) is raised and its cleanup runs.  A departing peer that holds no
   id at all is an inconsistency of the table: the engine's error, no event,
   and the poll goes on with the events after it. */
static void ServerDisconnect(ENetEvent *event)
{
    ENetPeer *p = event->peer;
    if (SessionForgetRefused(p)) return;   /* never a client */
    int slot = ServerSlotOf(p);
    if (slot >= 0 && nAdmitPending[slot]) {   /* it never got an id */
        nAdmitPending[slot] = 0;
        p->data = NULL;
        return;
    }
    bugprintf(BUG_TRACE, "\nVorlan-Server: Disconnected >>> to %u:%u", (unsigned)p->address.host,
              (unsigned)p->address.port);
    snprintf(cServerScratch, sizeof cServerScratch, "%u", (unsigned)event->data);

    NextClientId = ClientIdOfPeer(p);
    if (NextClientId) FreeClientRecord(NextClientId);
    bugprintf(BUG_TRACE, "\nSRV:INFO:Active connections now = %u", (unsigned)ClientsConnected);
    bugprintf(BUG_TRACE, "\nSRV:DIS:NextClientId:%u", (unsigned)NextClientId);
    if (!NextClientId) {
        p->data = NULL;
        static char text[160];
        snprintf(text, sizeof text, "Vorlan: Client to disconnect not found.\nPlease contact %s",
                 SUPPORT_ADDRESS);
        error(text);
        return;
    }
    int cut = slot >= 0 && ServerCutPeers[slot];   /* this host cut it off: never kept */
    if (ClientHoldHook && !cut && ClientHoldHook(NextClientId, event->data)) {   /* kept for its rejoin */
        p->data = NULL;
        return;
    }
    vServerSender = _VAR(NextClientId);
    vServerReceiver = 0;
    vServerType = _VAR(EVENT_DIS);
    ServerOwnEvent(EVENT_DIS, "Disconnect", 0);
    p->data = NULL;
    if (ClientDepartureHook) ClientDepartureHook(NextClientId);
}

static int ServerHostServiceOnce(PacketReceiver receive);

int ServerHostService(PacketReceiver receive)
{
    /* A poll called from one of this poll's own events would hand out
       events in the middle of another (its STRING, its packet, its
       budget): refused. */
    if (nServerServiceActive) {
        bugmessage(BUG_NEWS, "\nVorlan: Vorlan_ServerPoll called from inside a server poll's event; refused");
        return 0;
    }
    nServerServiceActive = 1;
    int result = ServerHostServiceOnce(receive);
    nServerServiceActive = 0;
    return result;
}

static int ServerHostServiceOnce(PacketReceiver receive)
{
    if (!sServerData) {
        sServerData = str_create("");
        vServerType = 0;
    }
    vServerType = 0;
    SetData(sServerData, "");
    nServerScratchHoldsKey = 0;

    /* Bounded: what the budget leaves stays queued, in order, for the next
       poll (held by PollNextEvent, so a departure cannot discard it); the
       events of the peers are handed out in turn, so a flooding peer cannot
       starve the others. */
    ENetEvent event;
    PollBudget budget;
    PollBudgetBegin(&budget);
    while (running && serverhost && PollNextEvent(serverhost, &event, &budget)) {
        switch (event.type) {
        case ENET_EVENT_TYPE_CONNECT:
            ServerConnect(&event);
            break;
        case ENET_EVENT_TYPE_RECEIVE:
            ServerReceive(&event, receive);
            break;
        case ENET_EVENT_TYPE_DISCONNECT:
            ServerDisconnect(&event);
            break;
        default:
            break;
        }
        /* Catch-all: a connection change that no own function took. */
        if (_INT(vServerType) != 0 && EventRegistered(EVENT_SERVER)) {
            bugprintf(BUG_TRACE, "\nSERVEREVENT:%u:%s", (unsigned)_INT(vServerType), ShownServerData());
            RaiseEvent(EVENT_SERVER, vServerType, sServerData, vServerSender, vServerReceiver, 1);
        }
        vServerType = 0;
    }
    /* Events the budget left are acknowledged now, not when a later poll
       gets to them: ENet sends only once its event queue is empty. */
    DataSettle();   /* the poll leaves sServerData as the script may read it */
    if (serverhost) FlushHost(serverhost);
    CapRetryTimeouts(serverhost);
    return 1;
}

void DropClient(int id)
{
    /* Drops the client at once; no disconnect event follows, so its record
       goes here and the script is told nothing. */
    bugmessage(BUG_TRACE, "\ndisconnecting client...");
    if (serverhost && id > 0 && id < CLIENT_TABLE_SIZE && Clients[id]) {
        PollDiscardHeld(Clients[id]);
        enet_peer_disconnect_now(Clients[id], (enet_uint32)id);
        FreeClientRecord(id);
        if (ClientDepartureHook) ClientDepartureHook(id);
    }
    bugmessage(BUG_TRACE, " done.");
}

void ResetPeer(ENetPeer *p)
{
    if (!p) return;
    int id = ClientIdOfPeer(p);
    PollDiscardHeld(p);
    enet_peer_reset(p);
    if (p == serverpeer) serverpeer = NULL;
    if (id) {
        FreeClientRecord(id);
        if (ClientDepartureHook) ClientDepartureHook(id);
    }
}

void ServerHostClose(void)
{
    if (!serverhost) return;
    /* What is queued goes first, then every peer is told, and the
       disconnects leave before the host goes. */
    SessionFlush(serverhost);
    enet_host_flush(serverhost);
    for (size_t k = 0; k < serverhost->peerCount; k++) {
        ENetPeer *p = &serverhost->peers[k];
        if (p->state != ENET_PEER_STATE_DISCONNECTED) enet_peer_disconnect_now(p, 0);
    }
    PollDiscardHost(serverhost);
    enet_host_destroy(serverhost);
    serverhost = NULL;
    for (int id = 1; id < CLIENT_TABLE_SIZE; id++) Clients[id] = NULL;
    memset(nAdmitPending, 0, sizeof nAdmitPending);
    ClientsConnected = 0;
}

extern "C" VORLAN_API var Vorlan_ClientIP(var id, STRING *text)
{
    if (!isServer) return 0;
    int n = _INT(id);
    if (n < 1 || n >= CLIENT_TABLE_SIZE || !Clients[n]) return 0;
    char name[HOST_NAME_SIZE];
    name[0] = '\0';
    if (enet_address_get_host(&Clients[n]->address, name, sizeof name) != 0)
        enet_address_get_host_ip(&Clients[n]->address, name, sizeof name);
    name[sizeof name - 1] = '\0';
    if (text) {
        str_cpy(text, name);
        if (text->chars) return _VAR((int)strlen(text->chars));
    }
    return _VAR((int)strlen(name));
}
