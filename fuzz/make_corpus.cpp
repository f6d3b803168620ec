// Writes the seed corpora: fuzz/corpus/<target>/<name>, one valid input
// per message type and role for the dispatcher, step sequences for the
// entity target, INI files and HTTP responses.  Run once (make fuzz-corpus)
// and commit what it writes; the fuzzers grow it from there.
//
//   make_corpus OUT_DIR
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "fuzz_messages.h"

using fuzz::Writer;

namespace {

// Root of the output tree. main sets it before the first corpus function runs, and Put prefixes it
// to each path.
std::string gOut;

// Writes one input as gOut/target/name. A name used twice within a target keeps the later bytes
// only, so callers build names from role, case and number. Files of an earlier run whose names are
// no longer produced stay in place.
void Put(const std::string &target, const std::string &name, const std::string &bytes) {
    std::string dir = gOut + "/" + target;
    // Both mkdir results are ignored, as the folders usually exist after the first call. mkdir
    // makes one level at a time, so gOut goes first and its own parent must already exist; a
    // folder that could not be made shows up as the fopen failure below, which ends the program
    // with status 1.
    mkdir(gOut.c_str(), 0755);
    mkdir(dir.c_str(), 0755);
    std::string path = dir + "/" + name;
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) { perror(path.c_str()); exit(1); }
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

// Packs the addressing word: the sender in the multiples of RECEIVER_LIMIT, the receiver in the
// remainder. The receiver must stay from 0 to RECEIVER_LIMIT - 1, or it would carry into the
// sender. Word(2, 0) is 2 * RECEIVER_LIMIT, sender 2 to receiver 0.
int Word(int sender, int receiver) { return sender * RECEIVER_LIMIT + receiver; }

// One valid blob per message type (the data of the envelope).
struct Seed {
    // Ends the file name after a prefix such as "srv-", so it must be unique among the seeds.
    const char *name;
    // Must match a kTags entry exactly, as TagIndex gives 0, the index of USR, for a text it does
    // not find.
    const char *tag;
    std::string data;
};

// Builds the list anew on each call. The order matters: DispatchCorpus takes entry 20 by position,
// so new seeds belong after it. Some entries bend the rules on purpose: eub-mixed ends with an
// item of unknown kind 9 and an empty EUT item, and eup-count has a header that counts 2 items
// with only 1 behind it.
std::vector<Seed> Seeds() {
    int32_t words[ENTITY_WORDS];
    // A different value in each word, so that a word packed from the wrong index shows: word 3
    // holds 3072. The image builders put the entity's id over the client id word afterwards.
    for (int k = 0; k < ENTITY_WORDS; k++) words[k] = k * 1024;
    // Four words, 16 bytes of binary in the eua seed, which sends them with the indices 2 and 5.
    std::vector<int32_t> arr = {1024, 2048, 3072, 4096};
    // The delta seeds give a seed number, not the words. In eud-whole, 1024 with mask 1 | 2 covers
    // two groups of three words and yields the differences 1024, 2048, 3072, 0, 5120, 6144, as
    // every fourth is 0; eup-whole carries the same divided by 16. The id 2002 splits into server
    // part 2 and local part 2, which are equal, so the local part costs a single 0 bit.
    return {
        {"usr", "USR", "3:hello there"},
        {"usr-event", "USR", "42:a:b:c"},
        {"get-id", "GET", "ID"},
        {"get-count", "GET", "CLIENTSCONNECTED"},
        {"get-plv", "GET", "PLV:1:VRNPlayername,score"},
        {"get-glv", "GET", "GLV:level,motd"},
        {"get-maq", "GET", "MAQ:key"},
        {"set-id", "SET", std::string("ID:5:key", 8) + '\0'},
        {"set-count", "SET", "CLIENTSCONNECTED:3"},
        {"set-logged", "SET", "LOGGED:1"},
        {"set-plv", "SET", "PLV:1"},
        {"str", "STR", "name:a shared text"},
        {"var", "VAR", "hp:12.500"},
        {"var-unknown", "VAR", "nosuch:1.000"},
        {"sync", "SYNC", "0:0"},
        {"upd", "UPD", ""},
        {"ecr-provisional", "ECR", "7:ship.mdl:1.0:2.0:3.0:fn"},
        {"ecr-global", "ECR", "4005:ship.mdl:1.000:2.000:3.000:spark"},
        {"ecr-echo", "ECR", "3003:ship.mdl:1.0:2.0:3.0:fn"},
        {"erm", "ERM", "2002"},
        {"eut-all", "EUT", fuzz::EutImage(2002, 1, TRACK_MASK_ALL, words, ENTITY_WORDS)},
        {"eut-tracker", "EUT", fuzz::EutImage(1001, 0, 1 | 8 | 1024, words, ENTITY_WORDS)},
        {"eus", "EUS", fuzz::EusImage(2002, 1, 0, SKILL_COUNT - 1, nullptr)},
        {"eus-part", "EUS", fuzz::EusImage(1001, 0, 5, 9, nullptr)},
        {"eua", "EUA", fuzz::EuaImage("arr", 1, 2, 5, arr)},
        {"emo", "EMO", "2002:crate.mdl"},
        {"eff", "EFF", "spark:5:1.000:2.000:3.000:0.100:0.200:0.300"},
        {"syncent", "SYNCENT", fuzz::SyncentImage({{5, 1001}, {6, 4004}})},
        {"syncent-empty", "SYNCENT", fuzz::SyncentImage({})},
        {"esy", "ESY", "2002:65535"},
        {"ssy", "SSY", "2002:1:100"},
        {"fil", "FIL:1:fuzz.bin", "file bytes\n"},
        {"glo", "GLO", fuzz::GloImage({{"level", "3"}, {"motd", "welcome"}})},
        {"plv", "PLV", fuzz::PlvImage({{1, "VRNPlayername", "anna"}, {1, "score", "12"}})},
        {"plv-password", "PLV", fuzz::PlvImage({{2, "VRNPassword", "secret"}})},
        {"dis", "DIS", "bye"},
        {"cap", "CAP", "3"},
        {"cap-batch", "CAP", "1"},
        {"cap-none", "CAP", "0"},
        {"eub-eut", "EUB", fuzz::EubItem(fuzz::EUB_ITEM_EUT, fuzz::EutImage(2002, 0, 1 | 2 | 1024, words, ENTITY_WORDS))},
        {"eub-eus", "EUB", fuzz::EubItem(fuzz::EUB_ITEM_EUS, fuzz::EusImage(2002, 0, 0, 9, nullptr))},
        {"eub-quantised", "EUB", fuzz::EubItem(fuzz::EUB_ITEM_QUANTISED, fuzz::QuantisedItem(2002, 1 | 2, words))},
        {"eub-quantised-all", "EUB", fuzz::EubItem(fuzz::EUB_ITEM_QUANTISED, fuzz::QuantisedItem(1001, 0x3fff, words))},
        {"eub-mixed", "EUB",
         fuzz::EubItem(fuzz::EUB_ITEM_EUT, fuzz::EutImage(1001, 0, TRACK_MASK_ALL, words, ENTITY_WORDS)) +
             fuzz::EubItem(fuzz::EUB_ITEM_QUANTISED, fuzz::QuantisedItem(2002, 1 | 2 | 8, words)) +
             fuzz::EubItem(fuzz::EUB_ITEM_EUS, fuzz::EusImage(3003, 0, 5, 9, nullptr)) +
             fuzz::EubItem(9, "unknown kind") + fuzz::EubItem(fuzz::EUB_ITEM_EUT, "")},
        {"eud-whole", "EUD", fuzz::DeltaPacket(3, 0, 0, 0, 0, 0, {{2002, 0, 0, 1 | 2, 1024}})},
        {"eud-baselines", "EUD",
         fuzz::DeltaPacket(9, 1, 8, 1, 1, 256,
                           {{1001, 1, 8, 1 | 2, 3}, {2002, 2, 7, 3, -40000}, {3003, 0, 0, 0x3fff, 70000}})},
        {"eup-whole", "EUP", fuzz::PredictedPacket(3, 40, 0, 0, 0, 0, 0, {{2002, 0, 0, 1 | 2, 1024}})},
        {"eup-baselines", "EUP",
         fuzz::PredictedPacket(9, 41, 1, 8, 1, 1, 256,
                               {{1001, 1, 8, 1 | 2, 3}, {2002, 4, 0, 3, -40000}, {3003, 2, 7, 0x3fff, 70001},
                                {4004, 0, 0, 1, 2}})},
        {"eup-count", "EUP", fuzz::PredictedPacket(4, 42, 0, 0, 0, 0, 0, {{2002, 0, 0, 1, 1024}}, 1)},
        {"euk", "EUK", fuzz::DeltaAck(9, 0x80000001u, {})},
        {"euk-refused", "EUK", fuzz::DeltaAck(12, 0, {2002, 1001})},
    };
}

void DispatchCorpus() {
    for (const Seed &s : Seeds()) {
        // At the server from client 1; at client 5 from the server; at the
        // server from a peer that claims client 2's id.
        Put("dispatch", std::string("srv-") + s.name,
            fuzz::DispatchInput(true, false, fuzz::FROM_CLIENT1, 0, s.tag, Word(1, 0), s.data));
        // The last argument turns on the trace level, so the client inputs also run the trace
        // output. The own id 5 equals the receiver in the addressing word.
        Put("dispatch", std::string("cli-") + s.name,
            fuzz::DispatchInput(false, true, fuzz::FROM_CLIENT1, 5, s.tag, Word(0, 5), s.data, true));
    }
    // The same through the polls, over the loopback links (a few types).
    for (const Seed &s : Seeds()) {
        // strcmp gives nonzero for different texts, so the condition holds, and the seed is
        // skipped, only when the tag is none of the four.
        if (strcmp(s.tag, "EUT") && strcmp(s.tag, "ECR") && strcmp(s.tag, "USR") && strcmp(s.tag, "PLV"))
            continue;
        // The final true sets bit 7 of byte 1, which sends the message over the link: byte 1 is
        // 0x80 here and 0x81 for the client input below, whose own id is 1. Byte 0 is 9, the
        // server bit plus peer client 2 in bits 3-4.
        Put("dispatch", std::string("wire-srv-") + s.name,
            fuzz::DispatchInput(true, false, fuzz::FROM_CLIENT2, 0, s.tag, Word(2, 0), s.data, false, true));
        Put("dispatch", std::string("wire-cli-") + s.name,
            fuzz::DispatchInput(false, true, fuzz::FROM_CLIENT1, 1, s.tag, Word(0, 1), s.data, false, true));
    }
    // Entry 20 is eut-all, a full image of entity 2002. The delivering peer is client 1 while the
    // addressing word names client 2 as the sender, so the two disagree.
    Put("dispatch", "srv-forged-eut",
        fuzz::DispatchInput(true, false, fuzz::FROM_CLIENT1, 0, "EUT", Word(2, 0), Seeds()[20].data));
    // The word claims client 1, but the packet comes from a peer that no record holds, so the
    // sender cannot be matched to a connection.
    Put("dispatch", "srv-unrecorded-ecr",
        fuzz::DispatchInput(true, false, fuzz::FROM_UNRECORDED, 0, "ECR", Word(1, 0), "7:a.mdl:0:0:0:fn"));
    std::string dis = fuzz::DispatchInput(true, false, fuzz::FROM_CLIENT1, 0, "DIS", Word(1, 0), "bye");
    // DispatchInput has no parameters for these two bits, so they are set in the finished input:
    // 0x20 for no events registered, 0x40 for client 2 leaving afterwards. Byte 0 goes from 0x01
    // to 0x61.
    dis[0] = (char)(dis[0] | 0x20 | 0x40);
    Put("dispatch", "srv-dis-noevents-leave", dis);
    Put("dispatch", "srv-nopeer-sync",
        fuzz::DispatchInput(true, false, fuzz::FROM_NONE, 0, "SYNC", Word(0, 0), "0:0"));
}

// Step sequences: the role byte, then ops (entity_state_fuzz.cpp reads them).
Writer Message(Writer w, int tag, int sender, int spoil, uint32_t where, uint32_t value, int idHow,
               uint32_t a, uint32_t b, const std::string &text) {
    // Appends one OP_MESSAGE step: 21 bytes, then the text with its length byte, so "txt" makes 25
    // in all. The writer comes in by value and goes back as a copy, so a caller must assign the
    // result, as in w = Message(w, ...), or the step is lost.
    w.U8(fuzz::OP_MESSAGE).U8((unsigned)tag).U8((unsigned)sender).U8((unsigned)spoil).U32(where).U32(value);
    w.U8((unsigned)idHow);
    // From 192 up the step has four more bytes, a copy of a ahead of the usual a and b. The reader
    // must branch at the same limit, or it would take the rest of the sequence out of step. The
    // sequences below pass 0, 1 or 2 and stay on the short form.
    if (idHow >= 192) w.U32(a);
    return w.U32(a).U32(b).Text(text);
}

// Writes the same set of sequences for both roles, told apart by the "cli" and "srv" prefix. Each
// sequence starts from a fresh Writer whose first byte is the role byte.
void EntityCorpus() {
    for (int role = 0; role < 2; role++) {
        const char *r = role ? "srv" : "cli";
        // Every message type once, valid, about the first entity.
        for (int tag = 0; tag < fuzz::kTagCount; tag++) {
            Writer w;
            // The server byte is just bit 0. For a client, bits 1-6 hold 4, which the target turns
            // into own id 1 + 4 % 63 = 5.
            w.U8(role ? 1 : (4 << 1));
            // Adding the tag to the low half of a gives each message type a different number to
            // work from: tag 5 gets 0x00030006.
            w = Message(w, tag, 0, 0, 0, 0, 1, 0x00030001u + (unsigned)tag, 7, "txt");
            // The input ends at the op byte; a Reader gives zeros past its end, so the step's
            // arguments read as zeros.
            w.U8(fuzz::OP_TRACKER);
            Put("entity_state", std::string(r) + "-msg-" + std::to_string(tag), w.out);
        }
        // Spoilt images of the tpl messages.
        const int tplTags[] = {9, 10, 11, 14, 18, 19, fuzz::TagIndex("EUB"), fuzz::TagIndex("EUD"),
                               fuzz::TagIndex("EUK"), fuzz::TagIndex("EUP")};
        // The plain numbers are positions in kTags: 9 EUT, 10 EUS, 11 EUA, 14 SYNCENT, 18 GLO, 19
        // PLV. They stay right only while new tags go at the end. With five ways to spoil, this
        // makes 50 files per role.
        for (int tag : tplTags)
            for (int spoil = 1; spoil < fuzz::SPOIL_KINDS; spoil++) {
                Writer w;
                w.U8(role ? 1 : (4 << 1));
                // What fuzz::Spoil makes of 13 and 0x7fffffff for an image of 17 bytes or more:
                // flip turns the top bit of byte 13, cut leaves 13 bytes, grow adds 64 bytes of
                // 0xff, field writes the largest positive 32-bit number into the image, and format
                // sets byte 13, within the 8 bytes after the first 8, to 0xff.
                w = Message(w, tag, 1, spoil, 13, 0x7fffffffu, 2, 0xffff0001u, 3, "x");
                Put("entity_state", std::string(r) + "-spoil-" + std::to_string(tag) + "-" +
                                        std::to_string(spoil), w.out);
            }
        // Batches: one item of each kind and each fault (BatchPayload), then
        // four items of mixed kinds.
        const int eub = fuzz::TagIndex("EUB");
        for (unsigned kind = 0; kind < 8; kind++) {
            Writer w;
            w.U8(role ? 1 : (4 << 1));
            // The kind sits in bits 2-4 of a, and bits 0-1 stay 0 for a single item. The sender is
            // the other side: client 1 at the server, the server (0) at a client.
            w = Message(w, eub, role ? 1 : 0, 0, 0, 0, 2, kind << 2, 0x00050003u, "xyz");
            w.U8(fuzz::OP_TRACKER);
            Put("entity_state", std::string(r) + "-eub-" + std::to_string(kind), w.out);
        }
        {
            Writer w;
            w.U8(role ? 1 : (4 << 1));
            // Bits 0-1 hold the item count less one, then each item has three bits for its kind: 3
            // means four items, of the kinds 2, 0, 1 and 2. The whole is 0x110b.
            w = Message(w, eub, 1, 0, 0, 0, 0, 3u | (2u << 2) | (0u << 5) | (1u << 8) | (2u << 11), 0x0107u, "");
            Put("entity_state", std::string(r) + "-eub-mixed", w.out);
        }
        // Peers that take batches, quantised or not, then the tracker and
        // the relays fill them.
        for (unsigned forms = 1; forms <= 3; forms += 2) {
            Writer w;
            w.U8(role ? 1 : (4 << 1));
            // The same forms value goes into bits 2-3 and bits 4-5: the byte is 0x54 for forms 1
            // and 0x7e for forms 3. This step comes before the tracker's, so that the first flush
            // already finds the peers' forms set.
            w.U8(fuzz::OP_FORMS).U8(0x40 | (forms << 2) | (forms << 4) | (forms == 3 ? 2 : 0));
            w.U8(fuzz::OP_TRACK).U8(2).U16(0x3fff).U8(1).U8(20);
            w.U8(fuzz::OP_MOVE).U8(2).U8(1).U32(0x12345);
            w.U8(fuzz::OP_MOVE).U8(2).U8(4).U32(0x2d000);
            w.U8(fuzz::OP_TRACKER).U8(0).U32(0);
            w = Message(w, fuzz::TagIndex("EUT"), 1, 0, 0, 0, 1, 0x00070001u, 9, "");
            w = Message(w, eub, 1, 0, 0, 0, 0, 1u | (2u << 2) | (0u << 5), 0x0203u, "");
            w.U8(fuzz::OP_FORMS).U8(0x40 | (forms << 2) | (forms << 4) | (forms == 3 ? 2 : 0));
            w = Message(w, fuzz::TagIndex("CAP"), 1, 0, 0, 0, 0, forms, 0, "");
            w.U8(fuzz::OP_TRACKER).U8(0).U32(0);
            Put("entity_state", std::string(r) + "-batch-forms-" + std::to_string(forms), w.out);
        }
        // Delta state: a delta peer, the tracker's packets to it, packets
        // from it (whole, against what it sent, against a baseline never
        // sent), its acknowledgements and refusals; then the flush again.
        {
            const int eud = fuzz::TagIndex("EUD"), euk = fuzz::TagIndex("EUK");
            for (unsigned kind = 0; kind < 4; kind++) {
                Writer w;
                w.U8(role ? 1 : (4 << 1));
                // kind & 2 sets bit 1 for kinds 2 and 3 only, so the byte is 0xd4 for kinds 0 and
                // 1 and 0xd6 for the others. The four runs thus cover both settings.
                w.U8(fuzz::OP_FORMS).U8(0x80 | 0x40 | (kind & 2) | (1u << 2) | (1u << 4));
                w.U8(fuzz::OP_TRACK).U8(2).U16(1 | 2 | 8).U8(1).U8(1);
                w.U8(fuzz::OP_MOVE).U8(2).U8(4).U32(0x2d000 + kind);
                w.U8(fuzz::OP_TRACKER).U8(0).U32(0);
                w = Message(w, euk, role ? 1 : 0, 0, 0, 0, 2, kind << 28, 0x1u, "");
                // kind goes into three fields at once, at bits 0, 3 and 20: kind 3 gives 0x30001b.
                // The packet after it is the same in all four runs, with a = 0x400009.
                w = Message(w, eud, role ? 1 : 0, 0, 0, 0, 2, kind | (kind << 3) | (kind << 20), 0x00050003u, "");
                w = Message(w, eud, role ? 1 : 0, 0, 0, 0, 2, 1u | (1u << 3) | (1u << 22), 0x00060003u, "");
                w.U8(fuzz::OP_MOVE).U8(2).U8(5).U32(0x400);
                w.U8(fuzz::OP_TRACKER).U8(0).U32(0);
                w.U8(fuzz::OP_TRACKER).U8(0).U32(0);
                Put("entity_state", std::string(r) + "-delta-" + std::to_string(kind), w.out);
            }
            // The same with peers that read predicted deltas: moves and
            // acknowledgements over several passes, so that baselines with
            // priors are predicted from, and EUP packets from the peer.
            const int eup = fuzz::TagIndex("EUP");
            for (unsigned kind = 0; kind < 4; kind++) {
                Writer w;
                w.U8(role ? 1 : (4 << 1));
                w.U8(fuzz::OP_FORMS).U8(0x80 | 0x40 | (kind & 2) | (3u << 2) | (3u << 4));
                w.U8(fuzz::OP_TRACK).U8(2).U16(1 | 2 | 8).U8(1).U8(1);
                // The order within a pass matters: move, let the tracker send, then acknowledge,
                // so that a later pass has acknowledged state to build on. The values rise evenly,
                // for kind 0 as 0x2d000, 0x2d400, 0x2d800, 0x2dc00, which gives a prediction from
                // two earlier states a steady course to follow.
                for (unsigned pass = 0; pass < 4; pass++) {
                    w.U8(fuzz::OP_MOVE).U8(2).U8(4).U32(0x2d000 + kind + pass * 0x400);
                    w.U8(fuzz::OP_MOVE).U8(2).U8(7).U32(0x100 * pass);
                    w.U8(fuzz::OP_TRACKER).U8(0).U32(0);
                    w = Message(w, euk, role ? 1 : 0, 0, 0, 0, 2, pass, 0xffffffffu, "");
                }
                w = Message(w, eup, role ? 1 : 0, 0, 0, 0, 2, kind | (kind << 3) | (kind << 20), 0x00050003u, "");
                w = Message(w, eup, role ? 1 : 0, 0, 0, 0, 2, 1u | (1u << 3) | (1u << 22), 0x00e60003u, "");
                w.U8(fuzz::OP_TRACKER).U8(0).U32(0);
                Put("entity_state", std::string(r) + "-predicted-" + std::to_string(kind), w.out);
            }
        }
        // Script work: create, register, track, move, the tracker, send, sync, remove.
        Writer w;
        w.U8(role ? 1 : (4 << 1));
        // Later steps work on what earlier ones made: creation comes before registering, tracking
        // and moving, and the removal stands just before the last tracker step, so that the
        // tracker also runs after an entity has gone.
        w.U8(fuzz::OP_CREATE).U8(0x10).U16(100).U16(200);
        w.U8(fuzz::OP_REGISTER).U8(1);
        w.U8(fuzz::OP_TRACK).U8(0).U16(0x3fff).U8(1).U8(20);
        w.U8(fuzz::OP_MOVE).U8(0).U8(5).U32(12345);
        w.U8(fuzz::OP_TRACKER).U8(0x3f).U32(0x0503).Text("a new shared text");
        w.U8(fuzz::OP_SEND).U8(1).U8(3).U16(0xffff);
        w.U8(fuzz::OP_SEND).U8(2).U8(2).U8(1).U8(100);
        w.U8(fuzz::OP_SYNC).U8(1).U8(0).U16(65535);
        w.U8(fuzz::OP_MORPH).U8(1).U8(1);
        w.U8(fuzz::OP_EFFECT).U8(1).U8(3);
        w.U8(fuzz::OP_CREATE_LOCAL).U8(0).U16(1).U16(2);
        w.U8(fuzz::OP_REMOVE).U8(0);
        w.U8(fuzz::OP_TRACKER);
        Put("entity_state", std::string(r) + "-script", w.out);
    }
}

Writer IniInput(int flags, const std::string &section, const std::vector<std::string> &kv,
                const std::string &file) {
    // kv alternates key and value and must have an even size: the count is size / 2, yet every
    // text is written, so an odd one would be read as the start of the file. The target takes the
    // count modulo 9, so 8 pairs are the limit; 9 would read as none.
    Writer w;
    w.U8((unsigned)flags).Text(section).U8((unsigned)(kv.size() / 2));
    for (const std::string &s : kv) w.Text(s);
    return w.Raw(file);
}

void IniCorpus() {
    // Flag 2 also runs the persistence exports. Both keys are in the file already, so the
    // read-back must give the new values 3 and hello.
    Put("ini", "globals", IniInput(2, "General", {"level", "3", "motd", "hello"},
                                   "[General]\nlevel=2\nmotd = old text \n").out);
    // Mixes line endings, a comment and a blank line, and ends without a newline. The keys of
    // [General] and [bob] must come through the write to [anna] unchanged.
    Put("ini", "player", IniInput(2, "anna", {"VRNPassword", "pw", "score", "12"},
                                  "; saved\n[General]\nlevel=1\n\n[anna]\nVRNPlayername=anna\n"
                                  "VRNPassword=old\r\n[bob]\nx=1").out);
    // Bit 0 keeps the target from creating the file, so the reader and the writer meet a path that
    // does not exist.
    Put("ini", "missing", IniInput(1 | 2, "General", {"a", "1"}, "").out);
    // k and K are one key to the target, which ignores ASCII case, so only the later value,
    // "last", is checked. [S p] and [S P] are one section in the same way.
    Put("ini", "odd", IniInput(0, "S p", {"k", " v ", "K", "last"},
                               "top=1\n[S p]\n  k =x\n[unclosed\n=novalue\nkeyonly\n[S P]\nk=2").out);
    // Texts with INI syntax in them: brackets in the section name, = and a leading ; in keys, a
    // line break in a value. The target checks the read-back only if the write reports success, so
    // a refusal passes too.
    Put("ini", "bad", IniInput(0, "[x]", {"a=b", "v", ";c", "v", "k", "v\nw"}, "[x]\n").out);
}

void HttpCorpus() {
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello";
    // The flag byte is built with the count-and-character constructor because a "\0" literal would
    // convert to an empty string and leave the response's H to be read as the flags.
    Put("http_response", "get", std::string(1, '\0') + ok);
    Put("http_response", "post", std::string(1, '\2') + ok);
    Put("http_response", "download", std::string(1, '\1') + "HTTP/1.0 200 OK\r\n\r\nbin\0ary\r\n\r\ndata");
    // There is no blank line after the headers, so the target expects the invalid-response text as
    // the result.
    Put("http_response", "no-header-end", std::string(1, '\0') + "HTTP/1.1 200 OK\r\nX: y\r\n");
    Put("http_response", "empty-body", std::string(1, '\1') + "HTTP/1.1 204 No Content\r\n\r\n");
    // The target expects the bytes after the first blank line as they are, chunk sizes included:
    // the result has to be the text from "5" to the closing line ends, not a bare "hello".
    Put("http_response", "chunked", std::string(1, '\0') +
                                        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
}

// Datagram attacks at the server host (enet_datagram_fuzz.cpp reads them):
// op 0 fragments, 1 connect flood, 2 raw bytes, 3 a truncated command,
// 4 a reliable packet, 5 frames.
Writer Fragments(unsigned kind, unsigned count, unsigned seq, uint32_t fragmentCount, uint32_t totalLength,
                 unsigned chunk, unsigned noise = 0) {
    // Appends one 18-byte op 0 step. count is how many fragments are sent, stored less one, so it
    // runs from 1 to 256; fragmentCount and totalLength are only what the headers claim, which
    // lets a seed contradict itself.
    Writer w;
    return w.U8(0).U8(kind).U8(count - 1).U16(seq).U32(fragmentCount).U32(totalLength).U16(chunk).U16(noise).U8(0x41);
}

void DatagramCorpus() {
    const std::string t = "enet_datagram";
    // The claims agree: 3 fragments of 100 bytes make 300. The two bytes added are an op 5 step,
    // which runs frames after them.
    Put(t, "fragments-whole", Fragments(0, 3, 1, 3, 300, 100).U8(5).U8(3).out);
    Put(t, "fragments-overlapping", Fragments(4, 4, 1, 4, 400, 100).out);
    Put(t, "fragments-zero-length", Fragments(8, 5, 1, 5, 500, 100).out);
    // Claims 1048576 fragments for a message of a single byte.
    Put(t, "fragments-count-over-length", Fragments(2, 48, 1, 1u << 20, 1, 1).out);
    // The starts 1, 49 and 97 lie 48 apart, the number of fragments in each run. The fourth run
    // goes back to 1 with bit 0 of its kind set.
    Put(t, "fragments-count-over-length-many",
        Fragments(2, 48, 1, 1u << 20, 1, 1).Raw(Fragments(2, 48, 49, 1u << 20, 1, 1).out)
            .Raw(Fragments(2, 48, 97, 1u << 20, 1, 1).out).Raw(Fragments(3, 48, 1, 1u << 20, 1, 1).out).out);
    // Sends 40 of 64 fragments, 40000 of 65536 bytes, so the message stays incomplete.
    Put(t, "fragments-unfinished-large", Fragments(2, 40, 1, 64, 64 * 1024, 1000).out);
    Put(t, "fragments-too-large", Fragments(0, 2, 1, 2, 1u << 24, 1000).out);
    Put(t, "fragments-unreliable", Fragments(1 | 2, 20, 1, 1000, 2000, 2).out);
    Put(t, "fragments-unreliable-one", Fragments(1, 3, 1, 3, 30, 10).out);
    Put(t, "fragments-bad-channel", Fragments(0x20, 3, 1, 3, 300, 100).out);
    Put(t, "fragments-bad-session", Fragments(0x40, 3, 1, 3, 300, 100, 1).out);
    Put(t, "fragments-bad-peer", Fragments(0x80, 3, 1, 3, 300, 100, 0xfff).out);
    Put(t, "fragments-far-sequence", Fragments(2, 10, 40000, 4, 400, 100).out);
    // A named Writer keeps all that was put into it, so each input below gets its own; sharing one
    // would put the earlier input's bytes in front.
    Writer flood;
    Put(t, "connect-flood", flood.U8(1).U8(95).U8(0).U32(0).U32(0).U32(0).U8(1).U8(95).U8(0).U32(0).U32(0).U32(0).out);
    Writer same;
    Put(t, "connect-flood-same-id", same.U8(1).U8(40).U8(1).U32(0).U32(0).U32(0).out);
    Writer odd;
    Put(t, "connect-odd-fields", odd.U8(1).U8(8).U8(2 | 4 | 8).U32(0).U32(0xffffffffu).U32(0).out);
    Writer raw;
    // Four op 2 steps. The 16-bit number in each counts the raw bytes behind it: 0, 1, 3 and 0.
    Put(t, "raw-truncated-headers", raw.U8(2).U8(0).U16(0).U8(2).U8(1).U16(1).U8(0x80).U8(2).U8(2).U16(3)
                                        .U8(0x80).U8(0).U8(0).U8(2).U8(12).U16(0).out);
    // Commands 1 to 12 are ENet's protocol commands apart from the empty command 0; 0x80 is its
    // flag that asks for an acknowledgement.
    for (unsigned command = 1; command <= 12; command++) {
        Writer w;
        w.U8(3).U8(command | 0x80).U16(11).U16(1);
        // Filler that differs from byte to byte; U8 keeps the low eight bits, so k = 37 gives 259,
        // stored as 3.
        for (int k = 0; k < 48; k++) w.U8((unsigned)k * 7);
        Put(t, "truncated-" + std::to_string(command), w.out);
    }
    Writer rel;
    // Text holds at most 255 bytes, so an envelope put in this way has to stay within that or it
    // would be cut.
    Put(t, "reliable-envelope",
        rel.U8(4).U8(0).U16(0).U16(0).Text(fuzz::Envelope(Word(3, 0), "USR", "3:hello")).U8(5).U8(2).out);
    Writer lie;
    // The step states a length of 60000 beside a text of 5 bytes.
    Put(t, "reliable-length-lies", lie.U8(4).U8(4).U16(60000).U16(0).Text("short").out);
    Writer forged;
    Put(t, "reliable-forged-peer", forged.U8(4).U8(8 | 16).U16(1).U16(0).Text("x").U8(4).U8(8).U16(1).U16(1).Text("y").out);
    // Runs several ops in one input, so that the connect flood and the second group of fragments
    // meet whatever the unfinished first group left at the host.
    Put(t, "mixed", Fragments(2, 20, 1, 1u << 20, 1, 1).U8(1).U8(30).U8(0).U32(0).U32(0).U32(0)
                        .Raw(Fragments(4 | 8, 6, 30, 6, 600, 100).out).U8(5).U8(7).out);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: make_corpus OUT_DIR\n");
        return 2;
    }
    // Has to come before the corpus functions, which all write below it. They share nothing else,
    // so their order is free.
    gOut = argv[1];
    DispatchCorpus();
    EntityCorpus();
    IniCorpus();
    HttpCorpus();
    DatagramCorpus();
    return 0;
}
