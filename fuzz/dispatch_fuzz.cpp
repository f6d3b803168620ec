// Hostile packets straight into the dispatcher, in both roles and from both
// hosts: every message type's handler and every tpl image format it reads.
//
// The server host is real and has two recorded clients on loopback, so the
// forged-sender check sees the peer of client 1, of client 2, a peer that no
// record holds, and none.  Events are registered, so the handlers' script
// calls run; the log keeps only its last bytes.  Input layout: DispatchInput
// in fuzz_messages.h.  Each input starts from the same three entities
// (fuzz::Populate), so every input replays alike.
#include "fuzz_common.h"
#include "fuzz_messages.h"

namespace {

// Sends bytes over a real link and runs the receiving node's poll until the
// sender's packet is acknowledged (or the link is gone): the poll, not this
// target, hands it to the dispatcher.  Bounded.
void OverTheWire(const std::string &bytes, ENetHost *fromHost, ENetPeer *fromPeer, bool toServer) {
    ENetPacket *packet = enet_packet_create(bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE);
    if (!packet || enet_peer_send(fromPeer, SERVER_CHANNEL, packet) != 0) {
        if (packet) enet_packet_destroy(packet);
        return;
    }
    enet_host_flush(fromHost);
    ENetEvent e;
    for (int round = 0; round < 400; round++) {
        if (toServer) Vorlan_ServerPoll();
        else Vorlan_ClientPoll();
        while (fuzz::Connected(fromPeer) && enet_host_service(fromHost, &e, 0) > 0)
            if (e.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(e.packet);
        if (!fuzz::Connected(fromPeer)) return;
        if (enet_list_empty(&fromPeer->sentReliableCommands) && enet_list_empty(&fromPeer->outgoingCommands))
            return;
        usleep(20);
    }
}

// Client 2 leaves properly: the server's poll takes its disconnect event.
void Client2Leaves() {
    enet_peer_disconnect(fuzz::W().rawpeer, 0);
    enet_host_flush(fuzz::W().rawhost);
    ENetEvent e;
    for (int round = 0; round < 400 && Clients[2]; round++) {
        Vorlan_ServerPoll();
        while (enet_host_service(fuzz::W().rawhost, &e, 0) > 0)
            if (e.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(e.packet);
        usleep(20);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::World &w = fuzz::Setup();
    if (size < fuzz::DISPATCH_HEADER) return 0;
    fuzz::EnsureLinks();
    fuzz::Reader in(data, size);
    uint8_t mode = in.U8(), id = in.U8(), tag = in.U8();
    int word = (int)in.U32();
    isServer = mode & 1;
    isServerOnly = isServer;
    verbose = (mode & 4) ? BUG_TRACE : BUG_NEWS;
    VorlanId = id & 63;
    fuzz::ResetEntities();
    fuzz::Populate();
    // Byte 0 bit 5: no script function registered for any event this time.
    void *events[EVENT_COUNT];
    memcpy(events, Events, sizeof events);
    if (mode & 0x20) memset(Events, 0, sizeof Events);
    int origin = (!isServer || (mode & 2)) ? ORIGIN_CLIENT_HOST : ORIGIN_SERVER_HOST;

    ENetPeer *from = nullptr;
    switch ((mode >> 3) & 3) {
    case fuzz::FROM_CLIENT1: from = origin == ORIGIN_CLIENT_HOST ? serverpeer : Clients[1]; break;
    case fuzz::FROM_CLIENT2: from = origin == ORIGIN_CLIENT_HOST ? serverpeer : Clients[2]; break;
    case fuzz::FROM_UNRECORDED: from = origin == ORIGIN_CLIENT_HOST ? serverpeer : fuzz::UnrecordedPeer(); break;
    default: break;
    }

    std::string blob = in.Rest();
    std::string bytes = (id & 0x40) ? blob
                                    : fuzz::Envelope(word, fuzz::kTags[tag % fuzz::kTagCount], blob);
    // Byte 1 bit 7: through the receiving node's poll over the loopback link
    // (client 1 or 2 to the server, or the server to client 1), else straight
    // into the dispatcher.
    int choice = (mode >> 3) & 3;
    bool wire = (id & 0x80) && !bytes.empty() && choice <= fuzz::FROM_CLIENT2;
    if (wire && origin == ORIGIN_SERVER_HOST)
        OverTheWire(bytes, choice == fuzz::FROM_CLIENT1 ? clienthost : w.rawhost,
                    choice == fuzz::FROM_CLIENT1 ? serverpeer : w.rawpeer, true);
    else if (wire && !isServer)
        OverTheWire(bytes, serverhost, Clients[1], false);
    else if (!bytes.empty())
        fuzz::Deliver(bytes.data(), bytes.size(), from, origin);
    // Byte 0 bit 6: then client 2 leaves (the links are made again next time).
    if ((mode & 0x40) && isServer) Client2Leaves();
    memcpy(Events, events, sizeof events);
    fuzz::CheckEntityTable(origin == ORIGIN_SERVER_HOST);
    fuzz::Drain();
    fuzz::EndInput();
    return 0;
}
