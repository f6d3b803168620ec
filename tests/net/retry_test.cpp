// The retry cap on two ENet hosts of the test itself, on loopback, with
// ENet's clock set by the test: the interval of each retry, the peer's next
// time-out check, and no copies on a link that is slow but loses nothing.
#include <gtest/gtest.h>

#include <enet/enet.h>
#include <enet/time.h>

#include <vector>

#include "net/net.h"

namespace {

// Host a sends to host b; the test services each when it says.
struct Link {
    ENetHost *a = nullptr, *b = nullptr;
    ENetPeer *toB = nullptr;   // b, as a's peer
    enet_uint32 now = 1000;    // ENet's clock, set before every service
    int delivered = 0;         // packets b received
    bool disconnected = false; // a saw its peer go
    bool capped = true;        // a's services run CapRetryTimeouts, as the plug-in's do

    Link()
    {
        enet_initialize();
        ENetAddress any;
        any.host = ENET_HOST_ANY;
        any.port = 0;
        b = enet_host_create(&any, 1, 2, 0, 0);
        a = enet_host_create(nullptr, 1, 2, 0, 0);
        ENetAddress at;
        enet_socket_get_address(b->socket, &at);
        enet_address_set_host(&at, "127.0.0.1");
        toB = enet_host_connect(a, &at, 2, 0);
    }
    ~Link()
    {
        enet_host_destroy(a);
        enet_host_destroy(b);
    }
    void ServiceA()
    {
        enet_time_set(now);
        ENetEvent ev;
        while (enet_host_service(a, &ev, 0) > 0)
            if (ev.type == ENET_EVENT_TYPE_DISCONNECT) disconnected = true;
        if (capped) CapRetryTimeouts(a);
    }
    void ServiceB()
    {
        enet_time_set(now);
        ENetEvent ev;
        while (enet_host_service(b, &ev, 0) > 0)
            if (ev.type == ENET_EVENT_TYPE_RECEIVE) {
                delivered++;
                enet_packet_destroy(ev.packet);
            }
    }
    bool Connect()
    {
        for (int i = 0; i < 200 && toB->state != ENET_PEER_STATE_CONNECTED; i++) {
            now += 1;
            ServiceA();
            ServiceB();
        }
        for (int i = 0; i < 20; i++) {   // the handshake's last acknowledgements
            now += 1;
            ServiceA();
            ServiceB();
        }
        return toB->state == ENET_PEER_STATE_CONNECTED && enet_list_empty(&toB->sentReliableCommands);
    }
    void Send(size_t size = 200)
    {
        std::vector<char> bytes(size, 'x');
        enet_peer_send(toB, 1, enet_packet_create(bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE));
    }
    // The packets of Send in flight (not ENet's own commands), oldest first.
    // The earliest due retry of every command in flight, ENet's own included.
    enet_uint32 EarliestDue()
    {
        enet_uint32 earliest = 0;
        bool any = false;
        for (ENetListIterator it = enet_list_begin(&toB->sentReliableCommands);
             it != enet_list_end(&toB->sentReliableCommands); it = enet_list_next(it)) {
            ENetOutgoingCommand *c = (ENetOutgoingCommand *)it;
            enet_uint32 due = c->sentTime + c->roundTripTimeout;
            if (!any || ENET_TIME_LESS(due, earliest)) earliest = due;
            any = true;
        }
        return earliest;
    }
    std::vector<ENetOutgoingCommand *> InFlight()
    {
        std::vector<ENetOutgoingCommand *> v;
        for (ENetListIterator it = enet_list_begin(&toB->sentReliableCommands);
             it != enet_list_end(&toB->sentReliableCommands); it = enet_list_next(it)) {
            ENetOutgoingCommand *c = (ENetOutgoingCommand *)it;
            if ((c->command.header.command & ENET_PROTOCOL_COMMAND_MASK) == ENET_PROTOCOL_COMMAND_SEND_RELIABLE)
                v.push_back(c);
        }
        return v;
    }
};

}  // namespace

// b answers nothing: a's command is sent again at ENet's own first interval
// five times, then at doubling intervals up to a quarter of the detection time,
// and the peer's next check is always the command's due retry.
TEST(RetryCap, RetriesComeAtTheCapThenBackOffAndTheNextCheckFollows)
{
    Link l;
    ASSERT_TRUE(l.Connect());
    nPeerTimeoutMs = 20000;    // a quarter: 5 s
    ApplyPeerTimeout(l.toB);
    l.toB->roundTripTime = 100;
    l.toB->roundTripTimeVariance = 10;   // ENet's first interval: 100 + 4 * 10
    auto until = [&](enet_uint32 t) {    // a serviced every millisecond
        while (ENET_TIME_LESS(l.now, t)) {
            l.now += 1;
            l.ServiceA();
        }
    };

    l.Send();
    until(l.now + 1);
    std::vector<ENetOutgoingCommand *> c = l.InFlight();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0]->roundTripTimeout, 140u) << "a first send keeps ENet's interval";
    EXPECT_EQ(l.toB->nextTimeout, l.EarliestDue());

    const enet_uint32 expected[] = {140, 140, 140, 140, 140, 280, 560, 1120, 2240, 4480, 5000};
    enet_uint32 sentAt = c[0]->sentTime;
    for (size_t k = 0; k < sizeof expected / sizeof expected[0]; k++) {
        SCOPED_TRACE("retry " + std::to_string(k + 1));
        enet_uint32 due = l.InFlight()[0]->sentTime + l.InFlight()[0]->roundTripTimeout;
        until(due - 1);
        ASSERT_EQ(l.InFlight()[0]->sentTime, sentAt) << "not before it is due";
        until(due);
        c = l.InFlight();
        ASSERT_EQ(c.size(), 1u);
        EXPECT_EQ(c[0]->sentTime, due) << "sent again when due";
        EXPECT_EQ(c[0]->roundTripTimeout, expected[k]);
        EXPECT_EQ(l.toB->nextTimeout, l.EarliestDue());
        EXPECT_TRUE(ENET_TIME_LESS_EQUAL(l.toB->nextTimeout, c[0]->sentTime + expected[k]));
        sentAt = c[0]->sentTime;
    }
    EXPECT_FALSE(l.disconnected);

    // A newer command is due long before the backed-off one: the next check
    // is its retry, which comes at its own interval.
    l.Send();
    until(l.now + 1);
    c = l.InFlight();
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[1]->roundTripTimeout, 140u);
    EXPECT_EQ(l.toB->nextTimeout, l.EarliestDue());
    until(c[1]->sentTime + 140);
    c = l.InFlight();
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[1]->sentTime, l.now) << "the newer one went again";
    EXPECT_EQ(c[1]->roundTripTimeout, 140u);
    EXPECT_EQ(l.toB->nextTimeout, l.EarliestDue());
    EXPECT_EQ(c[0]->sentTime, sentAt) << "the backed-off one waits for its own time";
    EXPECT_FALSE(l.disconnected);
    nPeerTimeoutMs = PEER_TIMEOUT_DEFAULT_MS;
}

// Nothing is lost, but answers come late: b is busy and takes in what
// arrived only every so often, or a is and reads the answers late.  a sends
// 8 packets every 16 ms for 9 s; nothing is sent twice, and all arrive.
// (ENet alone, on the 120 ms row, sends about half of them twice.)
TEST(RetryCap, ALoadedButLosslessLinkGetsNoCopies)
{
    struct Case { int aEvery, bEvery; };   // ms between services of a and of b
    for (Case c : {Case{4, 48}, Case{4, 120}, Case{48, 4}, Case{36, 16}, Case{64, 64}}) {
        SCOPED_TRACE("a every " + std::to_string(c.aEvery) + " ms, b every " + std::to_string(c.bEvery) + " ms");
        Link l;
        ASSERT_TRUE(l.Connect());
        ApplyPeerTimeout(l.toB);
        int sent = 0, copies = 0;
        for (int ms = 0; ms < 12000; ms += 4) {
            l.now += 4;
            bool warm = ms < 3000;   // the round trip settles at the load
            if (ms % 16 == 0)
                for (int k = 0; k < (warm ? 1 : 8); k++, sent++) l.Send();
            enet_uint32 before = l.toB->packetsLost;   // ENet counts every command it sends again
            if (ms % c.aEvery == 0) l.ServiceA();
            if (!warm) copies += (int)(l.toB->packetsLost >= before ? l.toB->packetsLost - before : l.toB->packetsLost);
            if (ms % c.bEvery == 0) l.ServiceB();
        }
        for (int ms = 0; ms < 1000; ms += 4) {
            l.now += 4;
            l.ServiceA();
            l.ServiceB();
        }
        EXPECT_EQ(l.delivered, sent);
        EXPECT_EQ(copies, 0);
    }
}

// The datagram walks size each command themselves: the same sizes as ENet's
// own table for every first byte of a known command, flags included (ENet's
// table has no entry past the known numbers; the walks stop before those).
TEST(DatagramCommand, SizesAreENetsOwn)
{
    for (int b = 0; b < 256; b++) {
        if ((b & ENET_PROTOCOL_COMMAND_MASK) >= ENET_PROTOCOL_COMMAND_COUNT) {
            EXPECT_EQ(DatagramCommandSize((enet_uint8)b), 0u) << b;
            continue;
        }
        EXPECT_EQ(DatagramCommandSize((enet_uint8)b), enet_protocol_command_size((enet_uint8)b)) << b;
    }
}
