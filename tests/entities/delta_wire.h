// The delta state form as a peer sees it: EUD packets read and forged bit
// by bit, EUK acknowledgements, and the traffic profile's count of a tag.
#ifndef VORLAN_TESTS_DELTA_WIRE_H
#define VORLAN_TESTS_DELTA_WIRE_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "harness.h"

namespace delta {

struct Bits {
    std::string bytes;
    size_t at = 0;   // bits written or read
    bool ok = true;
    void Put(uint32_t v, int n)
    {
        for (int k = 0; k < n; k++, at++) {
            if (at / 8 >= bytes.size()) bytes.push_back(0);
            if (v >> k & 1u) bytes[at / 8] = (char)(bytes[at / 8] | (1 << (at % 8)));
        }
    }
    uint32_t Get(int n)
    {
        uint32_t v = 0;
        for (int k = 0; k < n; k++, at++) {
            if (at / 8 >= bytes.size()) { ok = false; return 0; }
            if ((unsigned char)bytes[at / 8] >> (at % 8) & 1u) v |= 1u << k;
        }
        return v;
    }
    // The prefix classes of a signed difference.
    void PutDelta(int32_t d)
    {
        uint32_t z = ((uint32_t)d << 1) ^ (uint32_t)(d >> 31);
        if (z == 0) Put(0, 1);
        else if (z <= 8) { Put(1, 2); Put(z - 1, 3); }
        else if (z <= 520) { Put(3, 3); Put(z - 9, 9); }
        else if (z <= 66056) { Put(7, 4); Put(z - 521, 16); }
        else { Put(15, 4); Put(z, 32); }
    }
    // The fine code of EUP.
    void PutFine(int32_t d)
    {
        uint32_t z = ((uint32_t)d << 1) ^ (uint32_t)(d >> 31);
        if (z == 0) Put(0, 1);
        else if (z <= 2) { Put(1, 2); Put(z - 1, 1); }
        else if (z <= 10) { Put(3, 3); Put(z - 3, 3); }
        else if (z <= 522) { Put(7, 4); Put(z - 11, 9); }
        else if (z <= 66058) { Put(15, 5); Put(z - 523, 16); }
        else { Put(31, 5); Put(z, 32); }
    }
    int32_t GetDelta()
    {
        int c = 0;
        while (c < 4 && Get(1)) c++;
        uint32_t z = c == 0 ? 0 : c == 1 ? Get(3) + 1 : c == 2 ? Get(9) + 9 : c == 3 ? Get(16) + 521 : Get(32);
        return (int32_t)((z >> 1) ^ (0u - (z & 1u)));
    }
};

// Word counts of the attribute groups, in mask bit order.
constexpr int kGroupWords[14] = {3, 3, 3, 1, 2, 1, 1, 1, 1, 1, 3, 1, 1, 9};

struct Item {
    int id = 0;
    int base = 0;        // 0 none, 1 the common baseline, 3 just before it, 2 named
    int baseSeq = 0;
    int mask = 0;
    std::vector<int32_t> deltas;   // per word of the mask's groups, in word order
};
struct Packet {
    int seq = 0;
    bool hasCommon = false;
    int common = 0;
    bool angles = false;
    int stepped = 0;
    std::vector<uint32_t> steps;
    std::vector<Item> items;
};

inline bool ReadPacket(const std::string &data, Packet *p)
{
    Bits b;
    b.bytes = data;
    p->seq = (int)b.Get(16);
    p->hasCommon = b.Get(1);
    if (p->hasCommon) p->common = (int)b.Get(16);
    p->angles = b.Get(1);
    p->stepped = (int)b.Get(14);
    for (int g = 0; g < 14; g++)
        if (p->stepped >> g & 1) p->steps.push_back(b.Get(32));
    int prev = -1, prevMask = 0;
    while (b.ok && b.Get(1)) {
        Item it;
        int part;
        if (prev < 0) part = (int)b.Get(10);
        else if (!b.Get(1)) part = prev + (int)b.Get(3);
        else if (!b.Get(1)) part = prev + 8 + (int)b.Get(5);
        else part = (int)b.Get(10);
        int local = b.Get(1) ? (int)b.Get(10) : part;
        it.id = part * 1000 + local;
        if (b.Get(1)) { it.base = 1; it.baseSeq = p->common; }
        else if (b.Get(1)) { it.base = 3; it.baseSeq = (p->common - 1 - (int)b.Get(4)) & 0xffff; }
        else if (b.Get(1)) { it.base = 2; it.baseSeq = (int)b.Get(16); }
        it.mask = b.Get(1) ? (int)b.Get(14) : prevMask;
        for (int g = 0; g < 14; g++)
            if (it.mask >> g & 1)
                for (int k = 0; k < kGroupWords[g]; k++) it.deltas.push_back(b.GetDelta());
        prev = part;
        prevMask = it.mask;
        p->items.push_back(it);
    }
    return b.ok && (b.at + 7) / 8 == data.size();
}

// An item forged by a test: against no baseline (base 0) or a named one.
struct Forged {
    int id;
    int baseSeq;   // -1: none
    int mask;
    std::vector<int32_t> deltas;
};
inline std::string ForgePacket(int seq, const std::vector<Forged> &items, int stepped = 0, uint32_t step = 0)
{
    Bits b;
    b.Put((uint32_t)seq, 16);
    b.Put(0, 1);   // no common baseline
    b.Put(0, 1);   // angles as words
    b.Put((uint32_t)stepped, 14);
    for (int g = 0; g < 14; g++)
        if (stepped >> g & 1) b.Put(step, 32);
    bool first = true;
    for (const Forged &f : items) {
        b.Put(1, 1);
        if (!first) b.Put(3, 2);   // the server part itself, not a gap
        first = false;
        b.Put((uint32_t)(f.id / 1000), 10);
        b.Put(1, 1);
        b.Put((uint32_t)(f.id % 1000), 10);
        if (f.baseSeq < 0) b.Put(0, 3);
        else { b.Put(4, 3); b.Put((uint32_t)f.baseSeq, 16); }
        b.Put(1, 1);
        b.Put((uint32_t)f.mask, 14);
        for (int32_t d : f.deltas) b.PutDelta(d);
    }
    b.Put(0, 1);
    return b.bytes;
}

// EUK: the newest sequence read whole, bits for the 32 before it, refused ids.
inline std::string Ack(int seq, const std::vector<int32_t> &refused = {}, uint32_t bits = 0)
{
    std::string a;
    a.push_back((char)(seq & 255));
    a.push_back((char)(seq >> 8));
    for (int k = 0; k < 4; k++) a.push_back((char)(bits >> (8 * k)));
    for (int32_t id : refused)
        for (int k = 0; k < 4; k++) a.push_back((char)((uint32_t)id >> (8 * k)));
    return a;
}

inline bool ReadAck(const std::string &data, int *seq, std::vector<int32_t> *refused, uint32_t *bits = nullptr)
{
    if (data.size() < 6 || (data.size() - 6) % 4) return false;
    *seq = (unsigned char)data[0] | (unsigned char)data[1] << 8;
    uint32_t b = 0;
    for (int k = 5; k >= 2; k--) b = b << 8 | (unsigned char)data[k];
    if (bits) *bits = b;
    for (size_t at = 6; at < data.size(); at += 4) {
        uint32_t v = 0;
        for (int k = 3; k >= 0; k--) v = v << 8 | (unsigned char)data[at + k];
        refused->push_back((int32_t)v);
    }
    return true;
}

// Messages of type a node received (or sent), from its traffic profile; -1 when none listed.
inline long long Received(harness::Node &n, const std::string &tag, bool sent = false, bool bytes = false)
{
    STRING *s = n.S("");
    n.api.Vorlan_TrafficStats(s);
    std::string text = s->chars ? s->chars : "";
    const std::string head = "\"" + tag + "\":{\"sent\":[";
    size_t at = text.find(head);
    long long sm = -1, sb = -1, rm = -1, rb = -1;
    if (at != std::string::npos)
        sscanf(text.c_str() + at + head.size(), "%lld,%lld],\"recv\":[%lld,%lld]", &sm, &sb, &rm, &rb);
    if (bytes) return sent ? sb : rb;
    return sent ? sm : rm;
}

// An EUP item forged by a test, about one entity.
struct ForgedPredicted {
    int id;
    int baseSeq;      // -1: none; -2: the item before's (the code of one bit)
    bool predicted;
    int mask;
    std::vector<int32_t> deltas;   // in the fine code
};
// An EUP packet of no common baseline, angles as words and no steps;
// count: the item count written, -1 for the items given.
inline std::string ForgePredictedPacket(int seq, int tick, const std::vector<ForgedPredicted> &items, int count = -1)
{
    Bits b;
    b.Put((uint32_t)seq, 16);
    b.Put((uint32_t)tick, 16);
    b.Put(0, 1);    // no common baseline
    b.Put(0, 1);    // angles as words
    b.Put(0, 14);   // no steps
    b.Put((uint32_t)(count < 0 ? (int)items.size() : count), 8);
    bool first = true;
    for (const ForgedPredicted &f : items) {
        if (!first) b.Put(6, 3);   // not the next part (0), then the part itself (11)
        first = false;
        b.Put((uint32_t)(f.id / 1000), 10);
        b.Put(1, 1);
        b.Put((uint32_t)(f.id % 1000), 10);
        if (f.baseSeq == -2) {
            b.Put(1, 1);
        } else {
            b.Put(0, 1);
            b.Put(f.predicted ? 1 : 0, 1);
            if (f.baseSeq < 0) b.Put(0, 3);
            else { b.Put(4, 3); b.Put((uint32_t)f.baseSeq, 16); }
        }
        b.Put(1, 1);
        b.Put((uint32_t)f.mask, 14);
        for (int32_t d : f.deltas) b.PutFine(d);
    }
    return b.bytes;
}

}  // namespace delta

#endif
