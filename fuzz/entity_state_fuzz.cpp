// Sequences of entity work at one node: valid and spoilt images of every
// message type mixed with the script's own calls (create, register, remove,
// morph, track, move, the trackers of entities, vars and strings, explicit
// sends, the join answer, the state mode and the forms the peers announced,
// with the batch flush and the delta form's packets and acknowledgements),
// in the server role or the client role.  The entity table's invariants
// (fuzz::CheckEntityTable) are checked after every step.
//
// Input: byte 0 the role and own id, then steps (fuzz_messages.h).  Every
// input starts from an empty table and the same three entities.
#include "fuzz_common.h"
#include "fuzz_messages.h"

#include <stdio.h>

#include <vector>

namespace {

constexpr int kMaxSteps = 48;  // steps taken from one input

const char *const kFiles[] = {"ship.mdl", "crate.mdl", "", "a:b.mdl",
                              "a-very-long-model-file-name-that-does-not-fit-into-one-record.mdl"};
const char *const kFunctions[] = {"fn", "spark", "", "nosuch", "x:y"};

template <size_t N> const char *Pick(const char *const (&list)[N], unsigned k) { return list[k % N]; }

// Ids of the occupied records, in table order.
std::vector<int> Ids() {
    std::vector<int> ids;
    for (int z = ENTITY_FIRST_RECORD; z <= ENTITY_LAST_RECORD; z++)
        if (Entities[z].id) ids.push_back(Entities[z].id);
    return ids;
}

// An id the message names: an existing one, its local or server part alone,
// or any number.
int ChooseId(fuzz::Reader &in) {
    uint8_t how = in.U8();
    std::vector<int> ids = Ids();
    if (how < 192 && !ids.empty()) {
        int id = ids[how % ids.size()];
        switch (how >> 6) {
        case 1: return IdLocalPart(id);
        case 2: return IdServerPart(id) * ENTITY_ID_PART;
        default: return id;
        }
    }
    return (int)in.U32() % 1000000;
}

ENTITY *ChooseEntity(fuzz::Reader &in) {
    std::vector<ENTITY *> all = fuzz::W().eng->Entities();
    uint8_t k = in.U8();
    if (all.empty() || k == 255) return nullptr;
    return all[k % all.size()];
}

// Who sends: at the server a recorded client (as itself, as 0 before it
// knows its id, or forging the other's id) or a peer without a record; at a
// client the server or another client through it.
struct Sender {
    int sender;
    ENetPeer *peer;
    int origin;
};

// Set once the server took a message from its own client host, whose
// sender it believes as said (so creators are no longer checked).
bool gServerHeardClientHost = false;

Sender ChooseSender(fuzz::Reader &in) {
    uint8_t k = in.U8();
    if (!isServer) {
        int s = (k & 3) == 0 ? 0 : (k & 3) == 1 ? 2 : (k & 3) == 2 ? VorlanId : (k >> 2) % 64;
        return {s, (k & 0x80) ? nullptr : serverpeer, ORIGIN_CLIENT_HOST};
    }
    switch (k % 6) {
    case 0: return {1, Clients[1], ORIGIN_SERVER_HOST};
    case 1: return {2, Clients[2], ORIGIN_SERVER_HOST};
    case 2: return {0, Clients[1], ORIGIN_SERVER_HOST};
    case 3: return {2, Clients[1], ORIGIN_SERVER_HOST};   // forged
    case 4: return {1, fuzz::UnrecordedPeer(), ORIGIN_SERVER_HOST};
    default:  // the server's own client host
        gServerHeardClientHost = true;
        return {0, serverpeer, ORIGIN_CLIENT_HOST};
    }
}

// An EUB batch of 1..4 items about id and the table's other entities, each
// item's kind from 3 bits of a: the three kinds valid, and the ways an item
// can be wrong (a quantised item cut short or with a mask past group 13, an
// unknown kind, an empty item, one longer than any image, a cut last item).
std::string BatchPayload(int id, uint32_t a, uint32_t b, const std::string &t) {
    std::vector<int> ids = Ids();
    int32_t words[ENTITY_WORDS];
    for (int k = 0; k < ENTITY_WORDS; k++) words[k] = (int32_t)(b * (uint32_t)(k + 3));
    std::string batch;
    int count = 1 + (int)(a % 4);
    for (int k = 0; k < count; k++) {
        int itemId = k == 0 || ids.empty() ? id : ids[(size_t)(k + (b & 7)) % ids.size()];
        uint32_t mask = ((b >> k) | (a >> 16)) & 0x3fff;
        switch ((a >> (2 + 3 * k)) & 7) {
        case 0: batch += fuzz::EubItem(fuzz::EUB_ITEM_EUT, fuzz::EutImage(itemId, 0, mask, words, ENTITY_WORDS)); break;
        case 1: {
            int first = (int)(b % SKILL_COUNT), last = first + (int)((b >> 8) % (SKILL_COUNT - first));
            batch += fuzz::EubItem(fuzz::EUB_ITEM_EUS, fuzz::EusImage(itemId, 0, first, last, nullptr));
            break;
        }
        case 2: batch += fuzz::EubItem(fuzz::EUB_ITEM_QUANTISED, fuzz::QuantisedItem(itemId, mask, words)); break;
        case 3: {
            std::string q = fuzz::QuantisedItem(itemId, (b & 1) ? mask | 0xc000 : mask, words);
            if (!(b & 1) && q.size() > 6) q.resize(q.size() - 1 - (b >> 1) % (q.size() - 6));
            batch += fuzz::EubItem(fuzz::EUB_ITEM_QUANTISED, q);
            break;
        }
        case 4: batch += fuzz::EubItem((int)(4 + b % 252), t); break;
        case 5: batch += fuzz::EubItem((int)(1 + k % 3), ""); break;
        case 6: batch += fuzz::EubItem(fuzz::EUB_ITEM_EUT, std::string(TRACK_IMAGE_SIZE + 1 + b % 64, (char)b)); break;
        default: {  // the last item claims more bytes than follow
            std::string item = fuzz::EubItem(fuzz::EUB_ITEM_EUT, fuzz::EutImage(itemId, 0, mask, words, ENTITY_WORDS));
            batch += item.substr(0, item.size() / 2 + 1);
            return batch;
        }
        }
    }
    return batch;
}

// A delta packet of 1..8 items about id and the table's other entities:
// whole or against a baseline (common or named, held or not), masks and
// deltas from a and b, angles in steps or not, a stepped group or a step no
// sender writes.  EUP (predicted) adds baselines shared with the item
// before, predictions, ticks near and far, and now and then a count that
// is not the items'.
std::string DeltaPayloadOf(bool predicted, int id, uint32_t a, uint32_t b) {
    std::vector<int> ids = Ids();
    std::vector<fuzz::DeltaItem> items;
    int count = 1 + (int)(a % 8);
    for (int k = 0; k < count; k++) {
        int itemId = k == 0 || ids.empty() ? id : ids[(size_t)(k + (b & 7)) % ids.size()];
        fuzz::DeltaItem it;
        it.id = itemId;
        it.base = (int)((a >> (3 + 2 * k)) & 3) + (predicted && ((b >> (20 + k)) & 1) ? 1 : 0);
        it.baseSeq = (uint16_t)((b >> 16) - (uint32_t)(k & 1));
        it.mask = ((b >> k) | (a >> 18)) & 0x3fff;
        it.seed = (int32_t)(b >> (k * 2)) % 70000 - 35000;
        items.push_back(it);
    }
    uint32_t stepped = (a & 0x100000) ? 1u | ((b & 1) ? 4u : 0u) : 0;
    uint32_t step = (a & 0x200000) ? (b >> 8) % 4096 : 256;   // 0 and 1 are no step
    if (!predicted)
        return fuzz::DeltaPacket((uint16_t)(b >> 16), (int)(a >> 22) & 1, (uint16_t)((b >> 16) - 1),
                                 (int)(a >> 23) & 1, stepped | ((a & 0x400000) && (b & 2) ? 2u : 0u), step, items);
    uint16_t tick = (uint16_t)((a & 0x800000) ? b : (b >> 16) + (a >> 28));
    int countDelta = (a & 0x3000000) == 0x3000000 ? (int)(b % 3) - 1 : 0;
    return fuzz::PredictedPacket((uint16_t)(b >> 16), tick, (int)(a >> 22) & 1, (uint16_t)((b >> 16) - 1),
                                 (int)(a >> 23) & 1, stepped, step, items, countDelta);
}

// A valid data blob of message tag, with its fields from the input.
std::string Payload(int tag, fuzz::Reader &in) {
    char text[512];
    int id = ChooseId(in);
    uint32_t a = in.U32(), b = in.U32();
    std::string t = in.Text();
    const std::string name = tag == fuzz::TagIndex("STR") ? "name" : ((a & 1) ? "hp" : "score");
    switch (tag) {
    case 0: snprintf(text, sizeof text, "%u:%s", a % 110, t.c_str()); return text;  // USR
    case 1: {  // GET
        switch (a % 5) {
        case 0: return "ID";
        case 1: return "CLIENTSCONNECTED";
        case 2: snprintf(text, sizeof text, "PLV:%u:%s", (a >> 8) % 130, t.c_str()); return text;
        case 3: return "GLV:" + t;
        default: return "MAQ:" + t;
        }
    }
    case 2: {  // SET
        unsigned n = (a >> 8) % 70;
        switch (a % 4) {
        case 0: snprintf(text, sizeof text, "ID:%u:%s", n, t.c_str()); return std::string(text) + '\0';
        case 1: snprintf(text, sizeof text, "CLIENTSCONNECTED:%u", n); return text;
        case 2: snprintf(text, sizeof text, "LOGGED:%u", n); return text;
        default: snprintf(text, sizeof text, "PLV:%u", n); return text;
        }
    }
    case 3: return name + ":" + t;                                         // STR
    case 4: snprintf(text, sizeof text, "%s:%.3f", name.c_str(), (int32_t)b / 1000.0); return text;
    case 5: snprintf(text, sizeof text, "%u:0", a % 100); return text;     // SYNC
    case 6: return "";                                                     // UPD
    case 7: {                                                              // ECR
        var pos[3] = {(var)a, (var)b, (var)(a ^ b)};
        int n = EcrText(text, sizeof text, id, Pick(kFiles, a >> 4), pos, Pick(kFunctions, b >> 4),
                        (a & 2) ? 3 : 1);
        return std::string(text, (size_t)n);
    }
    case 8: snprintf(text, sizeof text, "%u", (unsigned)id); return text;  // ERM
    case 9: {                                                              // EUT
        int32_t words[ENTITY_WORDS];
        for (int k = 0; k < ENTITY_WORDS; k++) words[k] = (int32_t)(b * (uint32_t)(k + 1));
        return fuzz::EutImage(id, a & 1, (a >> 1) & 0xffff, words, ENTITY_WORDS);
    }
    case 10: {                                                             // EUS
        int first = (int)((a >> 1) % SKILL_COUNT);
        int last = first + (int)((a >> 8) % (SKILL_COUNT - first));
        return fuzz::EusImage(id, a & 1, first, last, nullptr);
    }
    case 11: {                                                             // EUA
        int start = (int)(a % 20), end = start + (int)(b % 8);
        std::vector<int32_t> words((size_t)(end - start + 1), (int32_t)b);
        return fuzz::EuaImage((b & 0x100) ? "nosuch" : "arr", 1, start, end, words);
    }
    case 12: snprintf(text, sizeof text, "%u:%s", (unsigned)id, Pick(kFiles, a)); return text;  // EMO
    case 13:                                                               // EFF
        snprintf(text, sizeof text, "%s:%u:%.3f:%.3f:%.3f:%.3f:%.3f:%.3f", Pick(kFunctions, a),
                 a % 50, 1.0, 2.0, 3.0, 0.5, 0.5, (int32_t)b / 100.0);
        return text;
    case 14: {                                                             // SYNCENT
        std::vector<std::pair<int32_t, int32_t>> pairs;
        std::vector<int> ids = Ids();
        int count = (int)(a % 6);
        for (int k = 0; k < count; k++) {
            int32_t pid = ids.empty() || (b >> k & 1) ? (int32_t)((b >> 3) + k) % 1000000
                                                      : ids[(size_t)k % ids.size()];
            pairs.push_back({(int32_t)(a >> 8) + k, pid});
        }
        return fuzz::SyncentImage(pairs);
    }
    case 15: snprintf(text, sizeof text, "%u:%u", (unsigned)id, a & 0xffff); return text;  // ESY
    case 16: snprintf(text, sizeof text, "%u:%u:%u", (unsigned)id, a % 110, b % 110); return text;  // SSY
    case 17: return t;                                                     // FIL
    case 18: return fuzz::GloImage({{t, "v"}, {"level", t}});              // GLO
    case 19:                                                               // PLV
        return fuzz::PlvImage({{(int)(a % 130), (b & 1) ? "VRNPassword" : t, t},
                               {(int)(a % 130), "VRNPlayername", "anna"}});
    case 23: {                                                             // CAP
        switch ((a >> 2) % 4) {
        case 0: snprintf(text, sizeof text, "%u", a & 3); return text;
        case 1: snprintf(text, sizeof text, "%u", b); return text;
        case 2: return "-1";
        default: return t;
        }
    }
    case 24: return BatchPayload(id, a, b, t);                             // EUB
    case 25: return DeltaPayloadOf(false, id, a, b);                                // EUD
    case 26: {                                                             // EUK
        std::vector<int32_t> refused;
        for (int k = 0; k < (int)(a >> 28); k++) refused.push_back(k == 0 ? id : (int32_t)(b + (uint32_t)k));
        return fuzz::DeltaAck((uint16_t)a, b, refused);
    }
    case 27: return DeltaPayloadOf(true, id, a, b);                            // EUP
    default: return t;                                                     // DIS, OWN, SYD
    }
}

void StepMessage(fuzz::Reader &in) {
    int tag = in.U8() % fuzz::kTagCount;
    Sender s = ChooseSender(in);
    uint8_t spoil = in.U8();
    uint32_t where = in.U32(), value = in.U32();
    int receiver = (spoil & 0x80) ? (int)(value % RECEIVER_LIMIT) : (isServer ? 0 : VorlanId);
    std::string blob = Payload(tag, in);
    bool envelopeToo = spoil & 0x40;
    if (!envelopeToo) blob = fuzz::Spoil(blob, spoil, where, value);
    std::string bytes = fuzz::Envelope(s.sender * RECEIVER_LIMIT + receiver, fuzz::kTags[tag], blob);
    if (envelopeToo) bytes = fuzz::Spoil(bytes, spoil, where, value);
    if (!bytes.empty()) fuzz::Deliver(bytes.data(), bytes.size(), s.peer, s.origin);
}

void Step(fuzz::Reader &in) {
    vengine::Engine *eng = fuzz::W().eng;
    int op = in.U8() % fuzz::OP_COUNT;
    switch (op) {
    case fuzz::OP_MESSAGE: StepMessage(in); break;
    case fuzz::OP_CREATE:
    case fuzz::OP_CREATE_LOCAL: {
        bool local = op == fuzz::OP_CREATE_LOCAL;
        uint8_t k = in.U8();
        var pos[3] = {(var)in.U16(), (var)in.U16(), 0};
        STRING *file = eng->TempString(Pick(kFiles, k));
        STRING *function = eng->TempString(Pick(kFunctions, k >> 4));
        if (local) Vorlan_ent_createlocal(file, pos, function);
        else Vorlan_ent_create(file, pos, function);
        break;
    }
    case fuzz::OP_REGISTER: {
        ENTITY *e = eng->CreateEntity("prop.mdl", 0, 0, 0);
        Vorlan_RegisterEntity(in.U8() & 1 ? e : ChooseEntity(in));
        break;
    }
    case fuzz::OP_REMOVE: Vorlan_ent_remove(ChooseEntity(in)); break;
    case fuzz::OP_MORPH: {
        ENTITY *e = ChooseEntity(in);
        Vorlan_ent_morph(e, eng->TempString(Pick(kFiles, in.U8())));
        break;
    }
    case fuzz::OP_TRACK: {
        ENTITY *e = ChooseEntity(in);
        uint16_t mask = in.U16();
        uint8_t first = in.U8(), last = in.U8();
        if (mask & 0x8000) Vorlan_UntrackEntity(e, _VAR(mask & 0x3fff));
        else Vorlan_TrackEntity(e, _VAR(mask));
        Vorlan_TrackSkills(e, _VAR(first % 102), _VAR(last % 102));
        break;
    }
    case fuzz::OP_MOVE: {
        ENTITY *e = ChooseEntity(in);
        uint8_t word = in.U8();
        uint32_t value = in.U32();
        // Anything but the id and the engine's own word, which a script never writes.
        int w = 1 + word % (ENTITY_WORDS - 1);
        if (e && w != ENTITY_WORD_CLIENT_ID) e->word[w] = (int32_t)value;
        break;
    }
    case fuzz::OP_TRACKER: {
        // The shared objects change as a script changes them, then every tracker runs.
        uint8_t k = in.U8();
        uint32_t value = in.U32();
        if (k & 1) *eng->Var("hp") = (var)value;
        if (k & 2) str_cpy(eng->String("name"), in.Text().c_str());
        if (k & 4) eng->Var("arr")[value % 16] = (var)value;
        TrackEntities();
        TrackVars();
        TrackStrings();
        FlushEntityBatches();
        if (k & 8) Vorlan_SendVar(_VAR(k >> 6), eng->TempString((k & 16) ? "hp" : "nosuch"));
        if (k & 16) Vorlan_SendString(_VAR(k >> 6), eng->TempString("name"));
        if (k & 32) Vorlan_SendArray(_VAR(k >> 6), eng->TempString("arr"), _VAR((int)(value % 20)),
                                     _VAR((int)(value >> 8) % 20));
        break;
    }
    case fuzz::OP_SEND: {
        ENTITY *e = ChooseEntity(in);
        uint8_t k = in.U8();
        if (k & 1) Vorlan_SendEntity(_VAR(k >> 1 & 3), e, _VAR(in.U16()));
        else Vorlan_SendSkills(_VAR(k >> 1 & 3), e, _VAR(in.U8() % 102), _VAR(in.U8() % 102));
        break;
    }
    case fuzz::OP_SYNC: {
        uint8_t k = in.U8();
        if (isServer) ServerSendSync((k & 1) ? Clients[1] : Clients[2], (k & 1) ? 1 : 2);
        else if (k & 1) Vorlan_SynchronizeEntity(ChooseEntity(in), _VAR(in.U16()));
        else Vorlan_SynchronizeSkills(ChooseEntity(in), _VAR(in.U8() % 102), _VAR(in.U8() % 102));
        break;
    }
    case fuzz::OP_FORMS: {
        // The state mode, and the forms the peers announced (as CAP would
        // set them); then the batch flush that ends a poll.
        // Bit 7: delta state as well (the mode and both peers' forms), at a
        // precision step of a quarter on the positions; a delta peer that
        // reads quantised items reads predicted deltas too.
        uint8_t k = in.U8();
        int delta = k & 0x80;
        Vorlan_SetStateMode(_VAR((k & 3) | (delta ? STATE_DELTA : 0)));
        Vorlan_SetPrecision(_VAR(1), delta && (k & 2) ? _VAR(0.25) : 0);
        unsigned d = delta ? FORM_DELTA : 0;
        auto forms = [d](unsigned pair) { return pair | d | (d && (pair & FORM_QUANTISED) ? FORM_PREDICTED : 0); };
        if (isServer) {
            SetPeerForms(Clients[1], forms((k >> 2) & 3));
            SetPeerForms(Clients[2], forms((k >> 4) & 3));
        } else {
            SetPeerForms(serverpeer, forms((k >> 2) & 3));
        }
        if (k & 0x40) FlushEntityBatches();
        break;
    }
    case fuzz::OP_EFFECT: {
        var pos[3] = {0, 0, 0}, vel[3] = {_VAR(1), 0, 0};
        Vorlan_effect(eng->TempString(Pick(kFunctions, in.U8())), _VAR(in.U8() % 20), pos, vel);
        break;
    }
    }
}

// Every input starts with today's state mode and no peer announcing a
// form, and nothing owed from the last input.
void ResetStateForms() {
    int role = isServer;
    Vorlan_SetStateMode(0);
    ResetDeltaState();
    isServer = 1;
    for (size_t i = 0; i < serverhost->peerCount; i++) SetPeerForms(&serverhost->peers[i], 0);
    FlushEntityBatches();
    isServer = 0;
    SetPeerForms(serverpeer, 0);
    FlushEntityBatches();
    isServer = role;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Setup();
    if (size < 2) return 0;
    fuzz::EnsureLinks();
    fuzz::Reader in(data, size);
    uint8_t role = in.U8();
    isServer = role & 1;
    isServerOnly = isServer;
    VorlanId = isServer ? 0 : 1 + ((role >> 1) & 63) % 63;
    verbose = (role & 0x80) ? BUG_TRACE : BUG_NEWS;
    fuzz::ResetEntities();
    ResetStateForms();
    fuzz::Populate();
    gServerHeardClientHost = false;
    fuzz::CheckEntityTable();
    for (int step = 0; step < kMaxSteps && !in.Empty(); step++) {
        Step(in);
        fuzz::CheckEntityTable(!gServerHeardClientHost);
        fuzz::Drain();
    }
    fuzz::EndInput();
    return 0;
}
