// fuzz_messages.h -- valid images of every message type, built with the
// plug-in's own packers where it has them, and the input readers and
// layouts that the targets and the corpus generator share.
#ifndef VORLAN_FUZZ_MESSAGES_H
#define VORLAN_FUZZ_MESSAGES_H

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include <tpl.h>

#include "entities/entities.h"
#include "dispatch/dispatch.h"

namespace fuzz {

// Reads an input front to back; past its end every read gives zeros, so
// any prefix of an input is an input too.
struct Reader {
    const uint8_t *p;
    size_t n;
    Reader(const uint8_t *data, size_t size) : p(data), n(size) {}
    bool Empty() const { return n == 0; }
    uint8_t U8() {
        if (!n) return 0;
        n--;
        return *p++;
    }
    uint16_t U16() { uint16_t a = U8(); return (uint16_t)(a | (U8() << 8)); }
    uint32_t U32() { uint32_t a = U16(); return a | ((uint32_t)U16() << 16); }
    std::string Text() {  // a length byte, then that many bytes
        size_t len = U8();
        if (len > n) len = n;
        std::string s((const char *)p, len);
        p += len;
        n -= len;
        return s;
    }
    std::string Rest() {
        std::string s((const char *)p, n);
        p += n;
        n = 0;
        return s;
    }
};

// The writer the generator uses for the same layouts.
struct Writer {
    std::string out;
    Writer &U8(unsigned v) { out += (char)(uint8_t)v; return *this; }
    Writer &U16(unsigned v) { U8(v & 0xff); return U8((v >> 8) & 0xff); }
    Writer &U32(uint32_t v) { U16(v & 0xffff); return U16(v >> 16); }
    Writer &Text(const std::string &s) {
        size_t len = s.size() > 255 ? 255 : s.size();
        U8((unsigned)len);
        out.append(s, 0, len);
        return *this;
    }
    Writer &Raw(const std::string &s) { out += s; return *this; }
};

// ---- every message type -----------------------------------------------------
// The dispatcher's tags, with the sub-messages of GET and SET; FIL carries
// its number and path in the type.  New tags go at the end, so that the
// committed inputs keep their meaning.
const char *const kTags[] = {
    "USR", "GET", "SET", "STR", "VAR", "SYNC", "UPD", "ECR", "ERM", "EUT", "EUS",
    "EUA", "EMO", "EFF", "SYNCENT", "ESY", "SSY", "FIL:1:fuzz.bin", "GLO", "PLV", "DIS",
    "OWN", "SYD", "CAP", "EUB", "EUD", "EUK", "EUP",
};
constexpr int kTagCount = sizeof kTags / sizeof kTags[0];

inline int TagIndex(const char *tag) {
    for (int i = 0; i < kTagCount; i++)
        if (strcmp(kTags[i], tag) == 0) return i;
    return 0;
}

inline std::string Image(void *image, size_t size) {
    std::string s;
    if (image) s.assign((const char *)image, size);
    free(image);
    return s;
}

// EUT through the plug-in's packer, from a scratch entity's words.
inline std::string EutImage(int id, int onDemand, uint32_t mask, const int32_t *words, int count) {
    ENTITY e;
    memset(&e, 0, sizeof e);
    for (int k = 0; k < count && k < ENTITY_WORDS; k++) e.word[k] = words[k];
    e.word[ENTITY_WORD_CLIENT_ID] = id;
    unsigned char out[TRACK_IMAGE_SIZE];
    int n = 0;
    if (!PrepareTrackEntity(&e, onDemand, mask, out, sizeof out, &n)) return "";
    return std::string((const char *)out, (size_t)n);
}

// EUS through the plug-in's packer (0-based skills).
inline std::string EusImage(int id, int onDemand, int first, int last, const int32_t *skills) {
    ENTITY e;
    memset(&e, 0, sizeof e);
    for (int k = 0; k < SKILL_COUNT; k++) e.word[ENTITY_WORD_SKILL1 + k] = skills ? skills[k] : k;
    e.word[ENTITY_WORD_CLIENT_ID] = id;
    unsigned char out[SKILL_IMAGE_SIZE];
    int n = 0;
    if (!PrepareTrackSkills(&e, onDemand, first, last, out, sizeof out, &n)) return "";
    return std::string((const char *)out, (size_t)n);
}

// ---- EUB: batches of entity state -------------------------------------------
// A batch is a run of items, each u8 kind, u16 length (little-endian), payload.
enum { EUB_ITEM_EUT = 1, EUB_ITEM_EUS = 2, EUB_ITEM_QUANTISED = 3 };

inline std::string EubItem(int kind, const std::string &payload) {
    std::string s;
    s += (char)(uint8_t)kind;
    s += (char)(uint8_t)(payload.size() & 0xff);
    s += (char)(uint8_t)((payload.size() >> 8) & 0xff);
    return s + payload;
}

// A quantised tracker item: i32 id, u16 mask, then each group of the mask
// in bit order, its words as the group's quantised form says (an angle as
// u16 steps of a turn, any other word as i32), all little-endian.  The
// words come from words[], indexed by entity word.
inline std::string QuantisedItem(int32_t id, uint32_t mask, const int32_t *words) {
    std::string s;
    auto put = [&s](uint32_t v, int bytes) {
        for (int k = 0; k < bytes; k++) s += (char)(uint8_t)(v >> (8 * k));
    };
    put((uint32_t)id, 4);
    put(mask & 0xffff, 2);
    for (int g = 0; g < TRACK_GROUP_COUNT; g++) {
        const TrackGroup *grp = &TrackGroups[g];
        if (!(mask & grp->mask)) continue;
        for (int k = 0; k < grp->count; k++) {
            int32_t w = words[TrackGroupWord(grp, k)];
            if (grp->quantised == QUANT_ANGLE) put((uint32_t)w & 0xffff, 2);
            else put((uint32_t)w, 4);
        }
    }
    return s;
}

// ---- EUD / EUK: delta state -------------------------------------------------
// Bits least significant first, as the delta form packs them.
struct BitWriter {
    std::string bytes;
    size_t at = 0;
    void Put(uint32_t v, int n) {
        for (int k = 0; k < n; k++, at++) {
            if (at / 8 >= bytes.size()) bytes.push_back(0);
            if (v >> k & 1u) bytes[at / 8] = (char)(bytes[at / 8] | (1 << (at % 8)));
        }
    }
    // A signed difference in its prefix class (0; 10+3; 110+9; 1110+16; 1111+32 bits).
    void PutDelta(int32_t d) {
        uint32_t z = ((uint32_t)d << 1) ^ (uint32_t)(d >> 31);
        if (z == 0) Put(0, 1);
        else if (z <= 8) { Put(1, 2); Put(z - 1, 3); }
        else if (z <= 520) { Put(3, 3); Put(z - 9, 9); }
        else if (z <= 66056) { Put(7, 4); Put(z - 521, 16); }
        else { Put(15, 4); Put(z, 32); }
    }
    // The same in EUP's fine code (0; 10+1; 110+3; 1110+9; 11110+16; 11111+32 bits).
    void PutFine(int32_t d) {
        uint32_t z = ((uint32_t)d << 1) ^ (uint32_t)(d >> 31);
        if (z == 0) Put(0, 1);
        else if (z <= 2) { Put(1, 2); Put(z - 1, 1); }
        else if (z <= 10) { Put(3, 3); Put(z - 3, 3); }
        else if (z <= 522) { Put(7, 4); Put(z - 11, 9); }
        else if (z <= 66058) { Put(15, 5); Put(z - 523, 16); }
        else { Put(31, 5); Put(z, 32); }
    }
};

struct DeltaItem {
    int32_t id;
    int base;         // 0 none, 1 the common baseline, 2 named, 3 just before the common one (baseSeq: k)
    uint16_t baseSeq;
    uint32_t mask;    // 14 bits are written
    int32_t seed;     // the item's deltas: seed * (k + 1) for its k-th word, some 0
};

// A delta packet of either form.  EUD: header (sequence, common baseline,
// angle form, stepped groups and their steps), then the items, each after
// a 1 bit, the server part absolute or as a gap to the one before as the
// sender writes it, a 0 bit at the end.  EUP (predicted): the header
// gains a tick and the item count (the items' own, or countDelta off it);
// the server part takes one bit for the next one, the baseline is base 4
// (the item before's, predicted) or a prediction bit from the seed and
// EUD's code, the deltas go in the fine code; no end bit.
inline std::string DeltaPacketOf(bool predicted, uint16_t seq, uint16_t tick, int hasCommon, uint16_t common,
                                 int angles, uint32_t stepped, uint32_t step, const std::vector<DeltaItem> &items,
                                 int countDelta) {
    static const int words[14] = {3, 3, 3, 1, 2, 1, 1, 1, 1, 1, 3, 1, 1, 9};
    BitWriter b;
    b.Put(seq, 16);
    if (predicted) b.Put(tick, 16);
    b.Put((uint32_t)hasCommon & 1u, 1);
    if (hasCommon) b.Put(common, 16);
    b.Put((uint32_t)angles & 1u, 1);
    b.Put(stepped & 0x3fff, 14);
    for (int g = 0; g < 14; g++)
        if (stepped >> g & 1u) b.Put(step, 32);
    if (predicted) b.Put((uint32_t)((int)items.size() + countDelta) & 255u, 8);
    int prev = -1;
    for (const DeltaItem &it : items) {
        int part = (int)((uint32_t)it.id / 1000u) & 1023, local = (int)((uint32_t)it.id % 1000u);
        if (!predicted) b.Put(1, 1);
        if (prev < 0) b.Put((uint32_t)part, 10);
        else if (predicted && part == prev + 1) b.Put(1, 1);
        else {
            if (predicted) b.Put(0, 1);
            if (part >= prev && part - prev < 8) { b.Put(0, 1); b.Put((uint32_t)(part - prev), 3); }
            else if (part - prev >= 8 && part - prev < 40) { b.Put(1, 2); b.Put((uint32_t)(part - prev - 8), 5); }
            else { b.Put(3, 2); b.Put((uint32_t)part, 10); }
        }
        prev = part;
        if (local == part) b.Put(0, 1);
        else { b.Put(1, 1); b.Put((uint32_t)local, 10); }
        if (predicted && it.base == 4) b.Put(1, 1);
        else {
            if (predicted) { b.Put(0, 1); b.Put((uint32_t)it.seed & 1u, 1); }
            if (it.base == 1) b.Put(1, 1);
            else if (it.base == 2) { b.Put(4, 3); b.Put(it.baseSeq, 16); }
            else if (it.base == 3) { b.Put(2, 2); b.Put(it.baseSeq & 15u, 4); }
            else b.Put(0, 3);
        }
        b.Put(1, 1);
        b.Put(it.mask & 0x3fff, 14);
        int k = 0;
        for (int g = 0; g < 14; g++)
            if (it.mask >> g & 1u)
                for (int w = 0; w < words[g]; w++, k++) {
                    int32_t d = (k & 3) == 3 ? 0 : it.seed * (k + 1);
                    if (predicted) b.PutFine(d / 16);
                    else b.PutDelta(d);
                }
    }
    if (!predicted) b.Put(0, 1);
    return b.bytes;
}

inline std::string DeltaPacket(uint16_t seq, int hasCommon, uint16_t common, int angles, uint32_t stepped,
                               uint32_t step, const std::vector<DeltaItem> &items) {
    return DeltaPacketOf(false, seq, 0, hasCommon, common, angles, stepped, step, items, 0);
}

inline std::string PredictedPacket(uint16_t seq, uint16_t tick, int hasCommon, uint16_t common, int angles,
                                   uint32_t stepped, uint32_t step, const std::vector<DeltaItem> &items,
                                   int countDelta = 0) {
    return DeltaPacketOf(true, seq, tick, hasCommon, common, angles, stepped, step, items, countDelta);
}

// An EUK acknowledgement: u16 newest sequence, u32 bits of the 32 before
// it, i32 refused ids; little-endian.
inline std::string DeltaAck(uint16_t seq, uint32_t bits, const std::vector<int32_t> &refused) {
    std::string s;
    auto put = [&s](uint32_t v, int n) {
        for (int k = 0; k < n; k++) s += (char)(uint8_t)(v >> (8 * k));
    };
    put(seq, 2);
    put(bits, 4);
    for (int32_t id : refused) put((uint32_t)id, 4);
    return s;
}

inline std::string SyncentImage(const std::vector<std::pair<int32_t, int32_t>> &pairs) {
    int32_t word = 0, id = 0;
    tpl_node *tn = tpl_map((char *)"A(i)A(i)", &word, &id);
    if (!tn) return "";
    for (auto &p : pairs) {
        word = p.first;
        id = p.second;
        tpl_pack(tn, 1);
        tpl_pack(tn, 2);
    }
    void *image = NULL;
    size_t size = 0;
    if (tpl_dump(tn, TPL_MEM, &image, &size) != 0) image = NULL;
    tpl_free(tn);
    return Image(image, size);
}

struct PlayerValue {
    int number;
    std::string name, value;
};

inline std::string PlvImage(const std::vector<PlayerValue> &values) {
    int number = 0;
    char *name = NULL, *value = NULL;
    tpl_node *tn = tpl_map((char *)"A(i)A(s)A(s)", &number, &name, &value);
    if (!tn) return "";
    for (auto &v : values) {
        number = v.number;
        name = (char *)v.name.c_str();
        value = (char *)v.value.c_str();
        tpl_pack(tn, 1);
        tpl_pack(tn, 2);
        tpl_pack(tn, 3);
    }
    void *image = NULL;
    size_t size = 0;
    if (tpl_dump(tn, TPL_MEM, &image, &size) != 0) image = NULL;
    tpl_free(tn);
    return Image(image, size);
}

inline std::string GloImage(const std::vector<std::pair<std::string, std::string>> &pairs) {
    char *name = NULL, *value = NULL;
    tpl_node *tn = tpl_map((char *)"A(s)A(s)", &name, &value);
    if (!tn) return "";
    for (auto &p : pairs) {
        name = (char *)p.first.c_str();
        value = (char *)p.second.c_str();
        tpl_pack(tn, 1);
        tpl_pack(tn, 2);
    }
    void *image = NULL;
    size_t size = 0;
    if (tpl_dump(tn, TPL_MEM, &image, &size) != 0) image = NULL;
    tpl_free(tn);
    return Image(image, size);
}

inline std::string EuaImage(const std::string &array, int onDemand, int start, int end,
                            const std::vector<int32_t> &words) {
    char *np = (char *)array.c_str();
    tpl_bin bin;
    bin.addr = (void *)words.data();
    bin.sz = (uint32_t)(words.size() * 4);
    tpl_node *tn = tpl_map((char *)"siiiB", &np, &onDemand, &start, &end, &bin);
    if (!tn) return "";
    tpl_pack(tn, 0);
    void *image = NULL;
    size_t size = 0;
    if (tpl_dump(tn, TPL_MEM, &image, &size) != 0) image = NULL;
    tpl_free(tn);
    return Image(image, size);
}

inline std::string Envelope(int word, const char *type, const std::string &data) {
    size_t size = 0;
    void *image = PackEnvelope(word, type, data.data(), (int)data.size(), &size);
    return Image(image, size);
}

// ---- corruption ---------------------------------------------------------------
// How a valid image is spoilt: nothing, one byte flipped, cut short, grown,
// a 32-bit field (a length or a count) overwritten, or the format text changed.
enum { SPOIL_NONE, SPOIL_FLIP, SPOIL_CUT, SPOIL_GROW, SPOIL_FIELD, SPOIL_FORMAT, SPOIL_KINDS };

inline std::string Spoil(std::string s, int kind, uint32_t where, uint32_t value) {
    if (s.empty()) return s;
    size_t at = where % s.size();
    switch (kind % SPOIL_KINDS) {
    case SPOIL_FLIP: s[at] = (char)(s[at] ^ (1u << (value % 8))); break;
    case SPOIL_CUT: s.resize(at); break;
    case SPOIL_GROW: s.append((size_t)(value % 64) + 1, (char)(value >> 8)); break;
    case SPOIL_FIELD:
        if (s.size() >= 4) {
            at = where % (s.size() - 3);
            memcpy(&s[at], &value, 4);
        }
        break;
    case SPOIL_FORMAT:
        if (s.size() > 8) s[8 + at % (s.size() - 8 > 8 ? 8 : s.size() - 8)] = (char)value;
        break;
    default: break;
    }
    return s;
}

// ---- the dispatch target's input layout ----------------------------------------
//   byte 0  bit 0 server role, bit 1 the client host delivers (always at a
//           client), bit 2 trace level, bits 3-4 delivering peer: client 1,
//           client 2, a peer no record holds, none; bit 5 no events
//           registered; bit 6 client 2 leaves afterwards (server role)
//   byte 1  own id (low six bits); bit 6: the rest is the raw packet;
//           bit 7: sent over the loopback link and taken by the poll
//   byte 2  tag (index into kTags)
//   3..6    addressing word (little-endian)
//   7..     the data blob
enum { DISPATCH_HEADER = 7 };
enum { FROM_CLIENT1 = 0, FROM_CLIENT2 = 1, FROM_UNRECORDED = 2, FROM_NONE = 3 };

inline std::string DispatchInput(bool server, bool clientHost, int from, int ownId, const char *tag,
                                 int word, const std::string &data, bool trace = false,
                                 bool wire = false) {
    Writer w;
    w.U8((server ? 1 : 0) | (clientHost ? 2 : 0) | (trace ? 4 : 0) | ((from & 3) << 3));
    w.U8(((unsigned)ownId & 63) | (wire ? 0x80 : 0));
    w.U8((unsigned)TagIndex(tag));
    w.U32((uint32_t)word);
    w.Raw(data);
    return w.out;
}

// ---- the stateful target's input layout -----------------------------------------
//   byte 0  bit 0 server role, bits 1-6 own id (client: 1 + value % 63),
//           bit 7 trace level
//   then steps, each an op byte and its arguments (see entity_state_fuzz.cpp)
enum {
    OP_MESSAGE, OP_CREATE, OP_CREATE_LOCAL, OP_REGISTER, OP_REMOVE, OP_MORPH, OP_TRACK,
    OP_MOVE, OP_TRACKER, OP_SEND, OP_SYNC, OP_EFFECT, OP_FORMS, OP_COUNT
};

}  // namespace fuzz

#endif
