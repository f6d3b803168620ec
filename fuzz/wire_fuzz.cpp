// The direct readers and writers of the hot images against libtpl, the
// reference: for the envelope "isB" and the tracker's "iiiA(f)A(i)" and
// "iiiiB" both must write the same bytes for every message, and take and
// refuse the same images, reading the same values from those they take.
//
// Input: byte 0 picks the format and what is done; then either the image
// itself, or the values of a message that both write, or such a message's
// image with a few of its bytes overwritten by the input (so that the
// readers see images next to valid ones, not only noise).
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "codec/codec.h"

namespace {

[[noreturn]] void Differ(const char *what) {
    fprintf(stderr, "wire_fuzz: %s\n", what);
    abort();
}

struct Input {
    const uint8_t *p;
    size_t n;
    uint32_t U32() {
        uint32_t v = 0;
        size_t k = n < 4 ? n : 4;
        memcpy(&v, p, k);
        p += k;
        n -= k;
        return v;
    }
    uint8_t Byte() { return U32() & 0xff; }
    std::string Bytes(size_t most) {
        size_t k = n < most ? n : most;
        std::string s(reinterpret_cast<const char *>(p), k);
        p += k;
        n -= k;
        return s;
    }
};

std::string Dump(tpl_node *tn) {
    void *img = nullptr;
    size_t sz = 0;
    if (tpl_dump(tn, TPL_MEM, &img, &sz) != 0) Differ("tpl_dump failed");
    tpl_free(tn);
    std::string out(static_cast<char *>(img), sz);
    free(img);
    return out;
}

// ---- the envelope ----
std::string TplEnvelope(int32_t word, const std::string &type, const std::string &data) {
    int w = word;
    char *t = const_cast<char *>(type.c_str());
    tpl_bin b;
    b.addr = const_cast<char *>(data.data());
    b.sz = (uint32_t)data.size();
    tpl_node *tn = tpl_map(const_cast<char *>("isB"), &w, &t, &b);
    tpl_pack(tn, 0);
    return Dump(tn);
}

void CompareEnvelope(const std::string &img) {
    // An envelope whose strings are not counted with their NUL (flag bit 1
    // clear) is one no tpl of today writes, and libtpl reads its string
    // past the image: the codec refuses it, tpl is not asked.
    if (img.size() > 3 && memcmp(img.data(), "tpl", 3) == 0 && !(img[3] & 2)) {
        CodecEnvelope env;
        if (CodecReadEnvelope(img.data(), img.size(), &env)) Differ("envelope of old strings taken");
        return;
    }
    int w = 0;
    char *t = nullptr;
    tpl_bin b = {nullptr, 0};
    tpl_node *tn = CodecLoadImage(tpl_map(const_cast<char *>("isB"), &w, &t, &b), "isB", img.data(), img.size(),
                                  nullptr);
    CodecEnvelope env;
    int mine = CodecReadEnvelope(img.data(), img.size(), &env);
    if (!!tn != !!mine) Differ(tn ? "envelope: tpl takes it, the codec refuses" : "envelope: the codec takes it, tpl refuses");
    if (tn) {
        tpl_free(tn);
        if (env.word != w) Differ("envelope word");
        if (!t != !env.type) Differ("envelope NULL type");
        if (t && (strlen(t) != strnlen(env.type, env.typeLength) || memcmp(t, env.type, strlen(t)) != 0))
            Differ("envelope type");
        if (b.sz != env.length || (b.sz && memcmp(b.addr, env.data, b.sz) != 0)) Differ("envelope blob");
    }
    free(t);
    free(b.addr);
}

// ---- the attribute update ----
std::string TplUpdate(int32_t id, int32_t od, int32_t mk, const std::vector<double> &r, const std::vector<int32_t> &i) {
    int32_t a = id, b = od, c = mk, iv = 0;
    double fv = 0;
    tpl_node *tn = tpl_map(const_cast<char *>("iiiA(f)A(i)"), &a, &b, &c, &fv, &iv);
    tpl_pack(tn, 0);
    for (double v : r) { fv = v; tpl_pack(tn, 1); }
    for (int32_t v : i) { iv = v; tpl_pack(tn, 2); }
    return Dump(tn);
}

void CompareUpdate(const std::string &img) {
    int32_t id = 0, od = 0, mk = 0, iv = 0;
    double fv = 0;
    int counts[2] = {0, 0};
    tpl_node *tn = CodecLoadImage(tpl_map(const_cast<char *>("iiiA(f)A(i)"), &id, &od, &mk, &fv, &iv), "iiiA(f)A(i)",
                                  img.data(), img.size(), counts);
    CodecUpdate u;
    int mine = CodecReadUpdate(img.data(), img.size(), &u);
    if (!!tn != !!mine) Differ(tn ? "update: tpl takes it, the codec refuses" : "update: the codec takes it, tpl refuses");
    if (!tn) return;
    if (u.id != id || u.onDemand != od || u.mask != mk) Differ("update head");
    if ((int)u.reals != counts[0] || (int)u.ints != counts[1]) Differ("update counts");
    for (uint32_t k = 0; k < u.reals; k++) {
        if (tpl_unpack(tn, 1) <= 0) Differ("update: tpl unpacks fewer reals");
        double mine = CodecUpdateReal(&u, k);
        if (memcmp(&mine, &fv, sizeof fv) != 0) Differ("update real");
    }
    for (uint32_t k = 0; k < u.ints; k++) {
        if (tpl_unpack(tn, 2) <= 0) Differ("update: tpl unpacks fewer integers");
        if (CodecUpdateInt(&u, k) != iv) Differ("update integer");
    }
    tpl_free(tn);
}

// ---- the skill update ----
std::string TplSkills(int32_t id, int32_t od, int32_t f, int32_t l, const std::string &words) {
    int32_t a = id, b = od, c = f, d = l;
    tpl_bin bin;
    bin.addr = const_cast<char *>(words.data());
    bin.sz = (uint32_t)words.size();
    tpl_node *tn = tpl_map(const_cast<char *>("iiiiB"), &a, &b, &c, &d, &bin);
    tpl_pack(tn, 0);
    return Dump(tn);
}

void CompareSkills(const std::string &img) {
    int32_t id = 0, od = 0, f = 0, l = 0;
    tpl_bin bin = {nullptr, 0};
    tpl_node *tn = CodecLoadImage(tpl_map(const_cast<char *>("iiiiB"), &id, &od, &f, &l, &bin), "iiiiB", img.data(),
                                  img.size(), nullptr);
    CodecSkills s;
    int mine = CodecReadSkills(img.data(), img.size(), &s);
    if (!!tn != !!mine) Differ(tn ? "skills: tpl takes it, the codec refuses" : "skills: the codec takes it, tpl refuses");
    if (tn) {
        tpl_free(tn);
        if (s.id != id || s.onDemand != od || s.first != f || s.last != l) Differ("skills head");
        if (s.length != bin.sz || (bin.sz && memcmp(s.words, bin.addr, bin.sz) != 0)) Differ("skills words");
    }
    free(bin.addr);
}

// The message of the input's values, written by both; their image.
std::string WriteBoth(int format, Input &in) {
    std::vector<unsigned char> out(4096);
    std::string ref;
    size_t n = 0;
    if (format == 0) {
        int32_t word = (int32_t)in.U32();
        std::string type = in.Bytes(in.Byte() % 24);
        type = type.substr(0, strnlen(type.c_str(), type.size()));   // a C text
        std::string data = in.Bytes(in.Byte() * 4u);
        ref = TplEnvelope(word, type, data);
        n = CodecWriteEnvelope(out.data(), out.size(), word, type.c_str(), data.data(), (uint32_t)data.size());
        if (CodecEnvelopeSize(type.c_str(), (uint32_t)data.size()) != ref.size()) Differ("envelope size");
    } else if (format == 1) {
        int32_t id = (int32_t)in.U32(), od = (int32_t)in.U32(), mk = (int32_t)in.U32();
        std::vector<double> r(in.Byte() % 32);
        for (double &v : r) {
            uint64_t bits = ((uint64_t)in.U32() << 32) | in.U32();
            memcpy(&v, &bits, 8);
        }
        std::vector<int32_t> i(in.Byte() % 16);
        for (int32_t &v : i) v = (int32_t)in.U32();
        ref = TplUpdate(id, od, mk, r, i);
        n = CodecWriteUpdate(out.data(), out.size(), id, od, mk, r.data(), (uint32_t)r.size(), i.data(),
                             (uint32_t)i.size());
    } else {
        int32_t id = (int32_t)in.U32(), od = (int32_t)in.U32(), f = (int32_t)in.U32(), l = (int32_t)in.U32();
        std::string words = in.Bytes(in.Byte() * 4u);
        ref = TplSkills(id, od, f, l, words);
        n = CodecWriteSkills(out.data(), out.size(), id, od, f, l, words.data(), (uint32_t)words.size());
    }
    if (n != ref.size() || memcmp(out.data(), ref.data(), n) != 0) Differ("written bytes differ from tpl's");
    // Too small a buffer is refused, never overrun.
    if (n > 0 && format == 0) {
        std::vector<unsigned char> tight(n - 1), blob(n);
        if (CodecWriteEnvelope(tight.data(), tight.size(), 0, "", blob.data(), (uint32_t)(n - CodecEnvelopeSize("", 0))) != 0)
            Differ("envelope written past its buffer");
    }
    return ref;
}

void Compare(int format, const std::string &img) {
    if (format == 0) CompareEnvelope(img);
    else if (format == 1) CompareUpdate(img);
    else CompareSkills(img);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    CodecQuietTpl();
    if (size < 1) return 0;
    int format = data[0] % 3;
    int mode = (data[0] / 3) % 3;
    Input in{data + 1, size - 1};
    if (mode == 0) {
        // The input as an image of each format.
        std::string img(reinterpret_cast<const char *>(data + 1), size - 1);
        for (int f = 0; f < 3; f++) Compare(f, img);
        return 0;
    }
    std::string img = WriteBoth(format, in);
    Compare(format, img);
    if (mode == 2) {
        // A few bytes of the valid image overwritten: position, then value.
        for (int k = 0; k < 4 && in.n >= 2; k++) {
            size_t at = in.Byte() % img.size();
            img[at] = (char)in.Byte();
        }
        if (in.n) img.resize(img.size() - (in.Byte() % 2));   // sometimes one byte short
        Compare(format, img);
    }
    return 0;
}
