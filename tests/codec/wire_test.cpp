// The direct envelope and tracker images beside libtpl, the reference: the
// same bytes written, the same images taken, the same values read back.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <tpl.h>

#include "codec/codec.h"

// The codec's one link to the rest of the plug-in: its trace lines.
void bugprintf(int, const char *, ...) {}

namespace {

// Takes over the node: it is freed here, so a caller must have packed everything before and must
// not use it afterwards. The string is built from the explicit size because an image holds NUL
// bytes.
std::string Dump(tpl_node *tn)
{
    void *img = nullptr;
    size_t sz = 0;
    EXPECT_EQ(tpl_dump(tn, TPL_MEM, &img, &sz), 0);
    tpl_free(tn);
    std::string out(static_cast<char *>(img), sz);
    free(img);
    return out;
}

// The reference image for an envelope. tpl_map only keeps the addresses of word, t and b; tpl_pack
// reads through them, so all three must be filled in before the pack.
std::string TplEnvelope(int word, const char *type, const std::string &data)
{
    char *t = const_cast<char *>(type);
    tpl_bin b;
    b.addr = const_cast<char *>(data.data());
    b.sz = (uint32_t)data.size();
    tpl_node *tn = tpl_map(const_cast<char *>("isB"), &word, &t, &b);
    tpl_pack(tn, 0);
    return Dump(tn);
}

// The reference image for an update. Index 0 packs the three leading ints; indexes 1 and 2 name
// the two arrays in format order. Each such pack appends one element from the mapped variable, so
// fv or iv is set just before it, and an empty vector leaves a count of 0.
std::string TplUpdate(int32_t id, int32_t od, int32_t mk, std::vector<double> reals, std::vector<int32_t> ints)
{
    int32_t a = id, b = od, c = mk, iv = 0;
    double fv = 0;
    tpl_node *tn = tpl_map(const_cast<char *>("iiiA(f)A(i)"), &a, &b, &c, &fv, &iv);
    tpl_pack(tn, 0);
    for (double v : reals) { fv = v; tpl_pack(tn, 1); }
    for (int32_t v : ints) { iv = v; tpl_pack(tn, 2); }
    return Dump(tn);
}

std::string TplSkills(int32_t id, int32_t od, int32_t f, int32_t l, const std::string &words)
{
    tpl_bin bin;
    bin.addr = const_cast<char *>(words.data());
    bin.sz = (uint32_t)words.size();
    tpl_node *tn = tpl_map(const_cast<char *>("iiiiB"), &id, &od, &f, &l, &bin);
    tpl_pack(tn, 0);
    return Dump(tn);
}

}  // namespace

TEST(Wire, EnvelopesAreTplsBytesBothWays)
{
    // Edge values: an empty type with empty data, a negative word, the largest pair of six-bit
    // halves (63 * 64 + 63 = 4095), and data with NULs inside or at the end, given with explicit
    // lengths so that they survive.
    struct Case { int word; const char *type; std::string data; } cases[] = {
        {65, "USR", "5:hello"}, {0, "", ""}, {63 * 64 + 63, "FIL:3:a/b.txt", std::string("x\0y", 3)},
        {-1, "SET", std::string("ID:1:\0", 6)}, {4096, "EUT", std::string(300, 'e')},
    };
    for (const Case &c : cases) {
        std::string ref = TplEnvelope(c.word, c.type, c.data);
        // Room for the largest case: 8 header, 4 format, 4 word, 4 + 4 for "EUT" with its NUL, 4 +
        // 300 for the data, 328 bytes in all.
        unsigned char out[512];
        size_t n = CodecWriteEnvelope(out, sizeof out, c.word, c.type, c.data.data(), (uint32_t)c.data.size());
        ASSERT_EQ(std::string((char *)out, n), ref) << c.type;
        EXPECT_EQ(CodecEnvelopeSize(c.type, (uint32_t)c.data.size()), ref.size());
        // With one byte too little room the writer must return 0 rather than a cut image. The
        // buffer may be overwritten here, since its content was compared above.
        EXPECT_EQ(CodecWriteEnvelope(out, n - 1, c.word, c.type, c.data.data(), (uint32_t)c.data.size()), 0u);
        CodecEnvelope env;
        // The reader gets tpl's image, not the codec's own output, so a mistake shared by writer
        // and reader cannot cancel itself out.
        ASSERT_TRUE(CodecReadEnvelope(ref.data(), ref.size(), &env));
        EXPECT_EQ(env.word, c.word);
        EXPECT_EQ(std::string(env.type, env.typeLength), c.type);
        EXPECT_EQ(std::string((const char *)env.data, env.length), c.data);
        int32_t word;
        // The word must also sit at its published offset, for code that reaches it without reading
        // the whole envelope. memcpy makes no demand on alignment.
        memcpy(&word, ref.data() + CODEC_ENVELOPE_WORD_OFFSET, 4);
        EXPECT_EQ(word, c.word);
    }
}

// The reader takes the images of its own byte order at fixed offsets: next
// to valid envelopes (every byte overwritten in turn, cut, lengthened) it
// must take exactly what tpl takes and read the same fields.
TEST(Wire, EnvelopesNextToValidOnesAreTakenAsTplTakesThem)
{
    std::vector<std::string> images = {TplEnvelope(65, "USR", "5:hello"), TplEnvelope(0, "", ""),
                                       TplEnvelope(4096, "EUT", std::string(40, 'e')),
                                       TplEnvelope(7, "FIL:3:a.txt", std::string("x\0y", 3))};
    // Gives one image to both readers: they must agree first on taking it, and then on each field.
    auto compare = [](const std::string &img) {
        CodecEnvelope env;
        int mine = CodecReadEnvelope(img.data(), img.size(), &env);
        // Has to come before the tpl load below. The size is tested first because the cut images
        // go down to an empty one.
        if (img.size() > 3 && memcmp(img.data(), "tpl", 3) == 0 && !(img[3] & 2)) {
            EXPECT_FALSE(mine);   // strings of the older kind: libtpl would read past the image
            return;
        }
        int w = 0;
        // Null from the start, so that the frees at the end also hold when the load is refused and
        // nothing was unpacked.
        char *t = nullptr;
        tpl_bin b = {nullptr, 0};
        tpl_node *tn = CodecLoadImage(tpl_map(const_cast<char *>("isB"), &w, &t, &b), "isB", img.data(), img.size(),
                                      nullptr);
        EXPECT_EQ(tn != nullptr, mine != 0);
        if (tn && mine) {
            EXPECT_EQ(env.word, w);
            // A tpl string can be null, which is not the same as empty; both readers must make the
            // same distinction.
            EXPECT_EQ(t == nullptr, env.type == nullptr);
            if (t && env.type) {
                // An overwritten byte can put a NUL inside the type. With "USR" turned into
                // "U\0R", std::string(t) ends after "U", so the codec's counted type is cut at its
                // first NUL before comparing.
                EXPECT_EQ(std::string(t), std::string(env.type, strnlen(env.type, env.typeLength)));
            }
            EXPECT_EQ(std::string((const char *)b.addr, b.sz), std::string((const char *)env.data, env.length));
        }
        if (tn) tpl_free(tn);
        // tpl allocates the unpacked string and blob for the caller; tpl_free releases the node
        // but not these.
        free(t);
        free(b.addr);
    };
    // Small lengths and flag values, then the edges of a signed byte: in the top byte of a length,
    // 0x80 sets the sign bit.
    const unsigned char values[] = {0, 1, 2, 3, 4, 0x7f, 0x80, 0xff};
    for (const std::string &img : images) {
        compare(img);
        for (size_t i = 0; i < img.size(); i++) {
            for (unsigned char v : values) {
                std::string x = img;
                x[i] = (char)v;
                compare(x);
                // Replaces v at the same position, so still only one byte differs from the valid
                // image. One above the original is the near miss: a length that is too long by
                // one.
                x[i] = (char)(img[i] + 1);
                compare(x);
            }
            // Over the loop this gives every proper prefix, from the empty image to one that lacks
            // its last byte.
            compare(img.substr(0, i));
        }
        compare(img + "z");
    }
}

TEST(Wire, TrackerImagesAreTplsBytesBothWays)
{
    // Values that a lossy path would change: -0.0 equals 0.0 under == but differs in its bytes,
    // and 1e300 does not fit a float.
    std::vector<double> reals = {1.5, -0.0, 1e300};
    std::vector<int32_t> ints = {7, INT32_MIN};
    std::string ref = TplUpdate(1001, 0, 65535, reals, ints);
    unsigned char out[256];
    size_t n = CodecWriteUpdate(out, sizeof out, 1001, 0, 65535, reals.data(), 3, ints.data(), 2);
    EXPECT_EQ(std::string((char *)out, n), ref);
    CodecUpdate u;
    ASSERT_TRUE(CodecReadUpdate(ref.data(), ref.size(), &u));
    EXPECT_EQ(u.id, 1001);
    EXPECT_EQ(u.mask, 65535);
    ASSERT_EQ(u.reals, 3u);
    ASSERT_EQ(u.ints, 2u);
    EXPECT_EQ(CodecUpdateReal(&u, 2), 1e300);
    EXPECT_EQ(CodecUpdateInt(&u, 1), INT32_MIN);
    // No elements at all: null pointers with counts of 0 must still give tpl's image. The call is
    // an argument of the string's constructor, so out is rewritten before it is copied.
    EXPECT_EQ(TplUpdate(5, 1, 0, {}, {}), std::string((char *)out, CodecWriteUpdate(out, sizeof out, 5, 1, 0, nullptr, 0, nullptr, 0)));

    std::string words("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
    std::string skills = TplSkills(2002, 1, 3, 4, words);
    n = CodecWriteSkills(out, sizeof out, 2002, 1, 3, 4, words.data(), 8);
    EXPECT_EQ(std::string((char *)out, n), skills);
    CodecSkills s;
    ASSERT_TRUE(CodecReadSkills(skills.data(), skills.size(), &s));
    EXPECT_EQ(s.first, 3);
    EXPECT_EQ(std::string((const char *)s.words, s.length), words);
}

// What tpl refuses is refused: a changed stored size, a byte more or less,
// another format, unknown flags; and what tpl would read past the image:
// an array count of 2^31, an envelope of strings without their NUL.
TEST(Wire, ImagesTplRefusesAreRefused)
{
    std::string env = TplEnvelope(65, "USR", "5:x");
    std::string upd = TplUpdate(1001, 0, 1, {1, 2, 3}, {});
    // Both helpers take the image by value and report only whether it was read, so each check
    // below can damage its own copy.
    auto envelope = [](std::string img) { CodecEnvelope e; return CodecReadEnvelope(img.data(), img.size(), &e); };
    auto update = [](std::string img) { CodecUpdate u; return CodecReadUpdate(img.data(), img.size(), &u); };
    // The undamaged image has to pass, or the refusals below would prove nothing.
    EXPECT_TRUE(envelope(env));
    // Byte 4 begins the stored size, after "tpl" and the flags byte. The image keeps its length,
    // so only the stored number is wrong.
    std::string x = env; x[4]++;
    EXPECT_FALSE(envelope(x));
    EXPECT_FALSE(envelope(env + "z"));
    EXPECT_FALSE(envelope(env.substr(0, env.size() - 1)));
    x = env; x[3] = 0;
    EXPECT_FALSE(envelope(x));
    // 6 is 2 + 4: the bit for strings counted with their NUL stays set, so the refusal comes from
    // the extra bit alone.
    x = env; x[3] = 6;
    EXPECT_FALSE(envelope(x));
    // A well-formed image of another format, so it is the format string that must be checked.
    EXPECT_FALSE(envelope(upd));
    EXPECT_TRUE(update(upd));
    // Offset 35 is 8 header, 12 for "iiiA(f)A(i)" with its NUL, 12 for three ints, then the top
    // byte of the little-endian count at 32 to 35.
    x = upd; x[35] = (char)0x80;   // the count of the reals: 2^31 + 3
    EXPECT_FALSE(update(x));
    CodecSkills s;
    EXPECT_FALSE(CodecReadSkills(upd.data(), upd.size(), &s));
}

// The same rule for every image with strings that the codec loads through
// tpl (EUA's "siiiB", say): strings not counted with their NUL are refused.
TEST(Wire, ImagesWithStringsOfTheOlderKindAreRefused)
{
    char *name = const_cast<char *>("arr");
    int32_t od = 1, start = 0, end = 0, word = 7;
    tpl_bin b;
    b.addr = &word;
    b.sz = 4;
    // The lambda runs at once and packs while the mapped variables are alive; Dump then frees the
    // node it returns.
    std::string img = Dump([&] {
        tpl_node *tn = tpl_map(const_cast<char *>("siiiB"), &name, &od, &start, &end, &b);
        tpl_pack(tn, 0);
        return tn;
    }());
    auto loads = [&](const std::string &x) {
        char *n = nullptr;
        tpl_bin bin = {nullptr, 0};
        int32_t o = 0, s0 = 0, e0 = 0;
        tpl_node *tn = CodecLoadImage(tpl_map(const_cast<char *>("siiiB"), &n, &o, &s0, &e0, &bin),
                                      "siiiB", x.data(), x.size(), nullptr);
        bool ok = tn != nullptr;
        if (tn) tpl_free(tn);
        free(n);
        free(bin.addr);
        return ok;
    };
    // Shows that the loader takes this format as it stands, so the refusal below can only come
    // from the changed flag.
    ASSERT_TRUE(loads(img));
    std::string old = img;
    // Clears just the bit that says strings are counted with their NUL; the lengths and the stored
    // size remain as they were.
    old[3] = (char)(old[3] & ~2);
    EXPECT_FALSE(loads(old));
}
