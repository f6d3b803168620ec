/* ClientHost.cpp -- the client host, its service and statistics, and the
 * client-side exports: own id, client count, statistics, ping, leaving,
 * shutdown.  A server that connects to itself becomes a client-server and
 * both polls share the process state.
 */
#include "net/net.h"

#include <stdio.h>
#include <string.h>

/* ---- client host state (lives for the process) ---- */
ENetHost *clienthost = NULL;
ENetPeer *serverpeer = NULL;

/* ---- traffic statistics: one window of at least a second ---- */
uint32_t sendBytesClient = 0;
static uint32_t recvBytesClient = 0;                  /* bytes received in the current window */
static uint32_t sendPerSecClient = 0, recvPerSecClient = 0; /* bytes/s of the last closed window */
static uint32_t sendAllClient = 0, recvAllClient = 0; /* totals in whole KiB */
static double tClientLast = 0.0; /* timestamp() counts from the load, so the load time is 0 */
static double tClientNow = 0.0, fClientIntervall = 0.0; /* the window's end and length in seconds */

static char cServerPeerText[PEER_DATA_SIZE]; /* the server peer's "%u:%u" data text */
static ENetAddress serverTarget;  /* the server's address: the port of the latest attempt, its resolved host */

/* Releases the client host.  A leave that Vorlan_Disconnect started and no
   poll has sent yet goes out first, so the server sees this client leave
   with its id instead of waiting for a time-out. */
static void ReleaseClientHost(void)
{
    if (clienthost) {
        if (clienthost->peers[0].state == ENET_PEER_STATE_DISCONNECTING) {
            SessionFlush(clienthost);
            enet_host_flush(clienthost);
        }
        PollDiscardHost(clienthost);
        enet_host_destroy(clienthost);
    }
    clienthost = NULL;
    serverpeer = NULL;
}

int (*RejoinPresentHook)(const ENetAddress *server) = NULL;

/* A refusal of Vorlan_ClientInit: the error text, and nothing else happens. */
static int RefuseClientStart(const char *why, const char *name, int nPort)
{
    static char cRefusal[160];
    snprintf(cRefusal, sizeof cRefusal, "Vorlan: Vorlan_ClientInit(\"%.64s\", %d): %s", name, nPort, why);
    error(cRefusal);
    return 0;
}

int ClientHostStart(const char *name, int nPort)
{
    /* Checked before anything is touched: ENet would take the port modulo
       65536 and, for a name it cannot resolve, keep the address it had. */
    ENetAddress wanted;
    if (!name) name = "";
    if (nPort < 1 || nPort > PORT_MAX) return RefuseClientStart("the port is outside 1..65535", name, nPort);
    if (!name[0]) return RefuseClientStart("no server address given", name, nPort);
    if (enet_address_set_host(&wanted, name) != 0)
        return RefuseClientStart("the server address cannot be resolved", name, nPort);
    wanted.port = (enet_uint16)nPort;

    if (!isServer) {
        if (!NetInitialize()) {
            error("\nVorlan-Client: An error occurred while initializing.");
            return 0;
        }
        enet_time_set(0);
    }
    serverTarget = wanted;
    bugmessage(BUG_NEWS, "\nVorlan: client initialized");

    /* A second call while an attempt is pending replaces that attempt: no
       leaked host, never two live attempts. */
    ReleaseClientHost();
    clienthost = enet_host_create(NULL, 1, 0, 0, 0);
    if (!clienthost) {
        error("\nVorlan-Client: An error occurred while trying to create an ENet client host.");
        return 0;
    }
    SessionClientStart();
    enet_uint32 connectData = SessionConnectData();
    if (!isServer && RejoinPresentHook && RejoinPresentHook(&serverTarget))
        connectData = connectData ? SESSION_ANNOUNCE_REJOIN : REJOIN_ANNOUNCE;
    serverpeer = enet_host_connect(clienthost, &serverTarget, CLIENT_CHANNELS, connectData);
    bugprintf(BUG_INIT, "\nVorlan:CLI:INFO:IP: %s Port: %u %u", name, (unsigned)nPort,
              (unsigned)serverTarget.port);
    if (!serverpeer) {
        error("\nVorlan:CLI:INFO:No available peers for initiating an ENet connection.");
        ReleaseClientHost();
        return 0;
    }
    serverpeer->data = NULL;
    ApplyPeerTimeout(serverpeer);
    PollAttachHost(clienthost);
    running = 1;
    return 1;
}

/* Closes the statistics window once it spans more than a second. */
static void ClientStatistics(void)
{
    tClientNow = timestamp();
    fClientIntervall = tClientNow - tClientLast;
    if (fClientIntervall > 1.0) {
        sendPerSecClient = (uint32_t)(sendBytesClient / fClientIntervall);
        recvPerSecClient = (uint32_t)(recvBytesClient / fClientIntervall);
        sendAllClient += sendBytesClient / 1024;
        recvAllClient += recvBytesClient / 1024;
        sendBytesClient = 0;
        recvBytesClient = 0;
        tClientLast = tClientNow;
    }
}

/* The text of the client's disconnect event for the data of the server's
   DISCONNECT: why the server ended or refused the connection, when it
   said so; else empty. */
static const char *DisconnectReasonText(enet_uint32 data)
{
    switch (data) {
    case DISCONNECT_REASON_FULL: return "server full";
    case DISCONNECT_REASON_DROPPED: return "dropped by the server";
    default: return "";
    }
}

/* ---- poll statics, kept between calls ---- */
static var vClientType = 0, vClientSender = 0, vClientReceiver = 0;
static STRING *sClientData = NULL; /* created on the first poll */

static int nClientServiceActive = 0; /* 1 while ClientHostService runs: it is never re-entered */
static void ClientHostServiceOnce(PacketReceiver receive);

int ClientHostService(PacketReceiver receive)
{
    if (nClientServiceActive) {
        bugmessage(BUG_NEWS, "\nVorlan: Vorlan_ClientPoll called from inside a client poll's event; refused");
        return 0;
    }
    nClientServiceActive = 1;
    ClientHostServiceOnce(receive);
    nClientServiceActive = 0;
    return 1;
}

static void ClientHostServiceOnce(PacketReceiver receive)
{
    if (!sClientData) {
        sClientData = str_create("");
        vClientType = 0;
    }
    ClientStatistics();
    vClientType = 0;
    SetData(sClientData, "");

    ENetEvent event;
    PollBudget budget;
    PollBudgetBegin(&budget);
    while (running && clienthost && PollNextEvent(clienthost, &event, &budget)) {
        ENetPeer *p = event.peer;
        int opened = 0;
        switch (event.type) {
        case ENET_EVENT_TYPE_CONNECT:
            HoldPacketThrottle(p);   /* after the server's own throttle values came with the connect */
            if (isServer) isServerClient = 1;
            isClient = 1;
            isServerOnly = 0;
            bugprintf(BUG_NEWS, "\nVorlan-Client: A new connected has been established >>> to %u:%u",
                      (unsigned)p->address.host, (unsigned)p->address.port);
            snprintf(cServerPeerText, sizeof cServerPeerText, "%u:%u", (unsigned)p->address.host,
                     (unsigned)p->address.port);
            p->data = cServerPeerText;
            SessionClientConnected(p);
            vClientType = _VAR(EVENT_CONNECT);
            vClientSender = vClientReceiver = _VAR(-1);
            break;
        case ENET_EVENT_TYPE_RECEIVE:
            if (verbose >= BUG_TRACE)
                bugprintf(BUG_TRACE, "\nCLI:INFO:L%u[%.*s]%s:%u", (unsigned)event.packet->dataLength,
                          EnvelopeHoldsToken(event.packet->data, event.packet->dataLength)
                              ? 0
                              : (int)(event.packet->dataLength > 200 ? 200 : event.packet->dataLength),
                          (const char *)event.packet->data, p->data ? (const char *)p->data : "",
                          (unsigned)event.channelID);
            recvBytesClient += (uint32_t)event.packet->dataLength;
            opened = SessionOpen(&event);
            if (!opened) {   /* a handshake message, or refused */
                enet_packet_destroy(event.packet);
                break;
            }
            if (opened == SESSION_OPENED_BATCH) {
                /* Each message of a batch as if it had come alone, in
                   order, while the connection lasts (see ServerReceive);
                   the batch (owner: here) was never queued anywhere. */
                ENetPacket *batch = event.packet;
                ENetHost *host = clienthost;
                enet_uint32 connectId = p->connectID;
                size_t at = 0;
                while (running && clienthost == host && p->state == ENET_PEER_STATE_CONNECTED && p->connectID == connectId) {
                    ENetPacket *one = SessionBatchNext(batch, &at);
                    if (!one) break;
                    event.packet = one;
                    one->referenceCount++;
                    receive(sClientData, &event, ORIGIN_CLIENT_HOST);
                    if (--one->referenceCount == 0) enet_packet_destroy(one);
                }
                enet_packet_destroy(batch);
                break;
            }
            {
                /* The service's reference for the dispatch (see net.h);
                   nothing queues a packet the client host received. */
                ENetPacket *packet = event.packet;
                packet->referenceCount++;
                receive(sClientData, &event, ORIGIN_CLIENT_HOST);
                if (--packet->referenceCount == 0) enet_packet_destroy(packet);
            }
            break;
        case ENET_EVENT_TYPE_DISCONNECT:
            bugprintf(BUG_NEWS, "\nVorlan-Client: Disconnected >>> from %u:%u",
                      (unsigned)p->address.host, (unsigned)p->address.port);
            vClientType = _VAR(EVENT_DIS);
            vClientSender = vClientReceiver = _VAR(-1);
            if (SessionDisconnectReason(event.data)) SetData(sClientData, SessionDisconnectReason(event.data));
            else SetData(sClientData, DisconnectReasonText(event.data));
            p->data = NULL;
            serverpeer = NULL;
            break;
        default:
            vClientType = 0;
            break;
        }
        if (_INT(vClientType) != 0 && EventRegistered(EVENT_CLIENT)) {
            bugmessage(BUG_TRACE, "\nCLIENTEVENT");
            RaiseEvent(EVENT_CLIENT, vClientType, sClientData, vClientSender, vClientReceiver, 0);
        }
        vClientType = 0;
    }
    DataSettle();   /* the poll leaves sClientData as the script may read it */
    if (clienthost) FlushHost(clienthost);
    CapRetryTimeouts(clienthost);
}

extern "C" VORLAN_API var Vorlan_ClientId(void)
{
    /* Only a live connection has an id: once it has ended (a leave, the
       server's drop, a time-out, a reset) the old id names nobody. */
    if (!serverpeer || serverpeer->state != ENET_PEER_STATE_CONNECTED) return 0;
    return _VAR(VorlanId);
}

extern "C" VORLAN_API var Vorlan_ClientsConnected(void)
{
    if (!isServer) enet_ClientSend(VorlanId, "GET", "CLIENTSCONNECTED", 16);
    return _VAR(ClientsConnected);
}

extern "C" VORLAN_API var Vorlan_Stats(var which)
{
    /* A server without a client connection of its own: its host's figures. */
    if (isServer && !serverpeer) return TrafficServerStats(_INT(which));
    switch (_INT(which)) {
    case 1: return _VAR(fClientIntervall);
    case 2: return _VAR((int)recvAllClient);
    case 3: return _VAR((int)recvPerSecClient);
    case 4: return _VAR((int)sendAllClient);
    case 5: return _VAR((int)sendPerSecClient);
    default: return 0;
    }
}

extern "C" VORLAN_API var Vorlan_Ping(void)
{
    if (isServer && !serverpeer) return TrafficServerPing();
    if (!serverpeer) return 0;
    enet_peer_ping(serverpeer);
    return _VAR((int)serverpeer->roundTripTime);
}

void LeaveServer(void)
{
    if (!serverpeer) return;
    bugmessage(BUG_TRACE, "\nresetting peer...");
    bugmessage(BUG_TRACE, " done.");
    PollDiscardHeld(serverpeer);
    enet_peer_disconnect(serverpeer, (enet_uint32)VorlanId);
    if (isServerClient) isServerOnly = 1;
    if (!isServer) ClientsConnected = 0;   /* a server's count is its own clients' */
    isClient = 0;
    serverpeer = NULL;
    bugmessage(BUG_TRACE, " done.");
}

extern "C" VORLAN_API var Vorlan_Disconnect(var id)
{
    int n = _INT(id);
    if (n != 0 && isServer)
        DropClient(n);
    else
        LeaveServer();
    return 0;
}

void ClientHostClose(void)
{
    if (clienthost && serverpeer && serverpeer->state != ENET_PEER_STATE_DISCONNECTED) {
        /* What is queued goes first; then the server is told at once, with
           this client's id, instead of waiting out a time-out. */
        SessionFlush(clienthost);
        enet_host_flush(clienthost);
        PollDiscardHeld(serverpeer);
        enet_peer_disconnect_now(serverpeer, (enet_uint32)VorlanId);
        serverpeer = NULL;
    }
    ReleaseClientHost();
}

extern "C" VORLAN_API var Vorlan_Exit(void)
{
    bugmessage(BUG_TRACE, "\nclosing down...");
    ClientHostClose();
    ServerHostClose();
    NetShutdown();
    bugmessage(BUG_TRACE, " done.");
    return 0;
}
