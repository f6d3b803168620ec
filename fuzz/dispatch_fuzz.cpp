// Hostile packets straight into the dispatcher, at both hosts and in both
// roles: every message type's handler and every tpl image format it reads.
//
// Input: byte 0 chooses the role and the origin, byte 1 the tag and whether
// the rest is sent as the raw packet or wrapped into a proper envelope (so
// the handlers, not only the envelope reader, see the hostile data), bytes
// 2..5 the addressing word.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "dispatch/dispatch.h"
#include "vengine.h"

namespace {

const char *const kTags[] = {
    "USR", "GET", "SET", "STR", "VAR", "SYNC", "UPD", "ECR", "ERM", "EUT", "EUS",
    "EUA", "EMO", "EFF", "SYNCENT", "OWN", "ESY", "SSY", "FIL:1:fuzz.bin", "GLO", "PLV", "DIS",
};
constexpr int kTagCount = sizeof kTags / sizeof kTags[0];

vengine::Engine *Setup() {
    // Files that a FIL message writes land in a scratch folder.
    char dir[] = "/tmp/vorlan-fuzz-XXXXXX";
    if (mkdtemp(dir) && chdir(dir) != 0) abort();
    auto *eng = new vengine::Engine("fuzz");
    eng->SetWorkFolder(dir);
    eng->SetSaveFolder(dir);
    A6_DLLAPI(eng->Block());
    eng->DefineVar("hp", _VAR(5));
    eng->DefineArray("arr", 8);
    eng->DefineString("name", "x");
    return eng;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static vengine::Engine *eng = Setup();
    static STRING *sData = eng->NewString("");
    if (size < 6) return 0;
    isServer = data[0] & 1;
    isServerOnly = isServer;
    VorlanId = (data[0] >> 2) & 63;
    int origin = (data[0] & 2) ? ORIGIN_CLIENT_HOST : ORIGIN_SERVER_HOST;
    int word;
    memcpy(&word, data + 2, sizeof word);

    std::string bytes;
    if (data[1] & 0x80) {
        bytes.assign((const char *)data + 6, size - 6);
    } else {
        size_t imageSize = 0;
        void *image = PackEnvelope(word, kTags[(data[1] & 0x7f) % kTagCount], data + 6, (int)(size - 6), &imageSize);
        if (!image) return 0;
        bytes.assign((const char *)image, imageSize);
        free(image);
    }
    ENetEvent event;
    memset(&event, 0, sizeof event);
    event.type = ENET_EVENT_TYPE_RECEIVE;
    event.packet = enet_packet_create(bytes.data(), bytes.size(), 0);
    ClientParsePacket(sData, &event, origin);
    enet_packet_destroy(event.packet);
    eng->EndFrame();
    return 0;
}
