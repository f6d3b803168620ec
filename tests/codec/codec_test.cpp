// The wire codec on its own: texts that round-trip byte for byte in any
// locale, integers within bounds, colon fields, and hostile images.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <tpl.h>

#include "codec/codec.h"

// The codec's one link to the rest of the plug-in: its trace lines.
static std::vector<std::string> gTraces;
void bugprintf(int, const char *format, ...)
{
    char line[256];
    va_list ap;
    va_start(ap, format);
    vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    gTraces.push_back(line);
}

namespace {

const char *const kCommaLocale = "de_DE.UTF-8";

// Runs body in the C locale and, when it is installed, in a comma locale.
template <typename Body>
void InEveryLocale(Body body)
{
    for (const char *name : {"C", kCommaLocale}) {
        if (!std::setlocale(LC_ALL, name)) continue;
        if (std::string(name) != "C") {
            char probe[16];
            std::snprintf(probe, sizeof probe, "%.1f", 1.5);
            ASSERT_STREQ(probe, "1,5") << "the comma locale really writes a comma";
        }
        body(name);
    }
    std::setlocale(LC_ALL, "C");
}

// Reads text by layout (one letter per field: u integer, s text, 1 and 3 a
// real with that many decimals, R the rest) and writes it again.
std::string Rewrite(const std::string &text, const std::string &layout)
{
    CodecFields f;
    CodecFieldsBegin(&f, text.c_str());
    std::string out;
    char piece[1100];
    for (char kind : layout) {
        if (!out.empty()) out += ':';
        long long v = 0;
        switch (kind) {
        case 'u':
            EXPECT_TRUE(CodecFieldInt(&f, 0, UINT32_MAX, &v, "field"));
            CodecPrint(piece, sizeof piece, "%u", (unsigned)v);
            break;
        case 's': CodecField(&f, piece, sizeof piece); break;
        case '1': CodecPrint(piece, sizeof piece, "%.1f", CodecFieldReal(&f)); break;
        case '3': CodecPrint(piece, sizeof piece, "%.3f", CodecFieldReal(&f)); break;
        case 'R': CodecPrint(piece, sizeof piece, "%s", CodecFieldRest(&f)); break;
        }
        out += piece;
    }
    return out;
}

}  // namespace

TEST(Codec, MessageTextsRoundTripByteForByteInEveryLocale)
{
    const struct { const char *text, *layout; } rows[] = {
        {"hp:5.000", "s3"},                                       // VAR
        {"speed:-1.500", "s3"},
        {"v:0.001", "s3"},
        {"v:100000.000", "s3"},
        {"4:a.mdl:10.0:20.5:-3.0:f", "us111R"},                   // ECR from its creator
        {"7004:a.mdl:10.000:20.250:-3.750:fn:with:colons", "us333R"},   // ECR relayed
        {"7004:b.mdl", "uR"},                                     // EMO
        {"fx:3:1.000:2.000:3.000:-0.500:0.250:0.125", "su333333"}, // EFF
        {"7004:65535", "uu"},                                     // ESY
        {"7004:1:100", "uuu"},                                    // SSY
        {"12:hello: world", "uR"},                                // USR
        {"4294967295:x", "uR"},                                   // USR type -1 as sent
        {"FIL:9:sub/ok.bin", "suR"},                              // FIL type text
        {"ID:5:key", "suR"},                                      // SET ID
    };
    InEveryLocale([&](const char *locale) {
        for (const auto &row : rows) EXPECT_EQ(Rewrite(row.text, row.layout), row.text) << locale;
        char out[32];
        EXPECT_EQ(CodecPrint(out, sizeof out, "%.3f", 1.5), 5);
        EXPECT_STREQ(out, "1.500") << locale;
        EXPECT_EQ(CodecReal("2,5"), 2.0) << locale << ": a comma ends the number on the wire";
        EXPECT_EQ(CodecReal("-0.125e1"), -1.25) << locale;
    });
}

TEST(Codec, PrintCutsToItsBufferAndSaysHowMuchItWrote)
{
    char out[6];
    EXPECT_EQ(CodecPrint(out, sizeof out, "%s:%.3f", "hp", 12.5), 5);
    EXPECT_STREQ(out, "hp:12");
    EXPECT_EQ(CodecPrint(out, sizeof out, "%s", ""), 0);
}

TEST(Codec, IntegersAreReadAsAtoiWithinTheirBounds)
{
    const struct { const char *text; long long min, max; int ok; long long value; } rows[] = {
        {"5", 0, 10, 1, 5},
        {"12abc", 0, 100, 1, 12},           // the rest of the field is ignored, as atoi does
        {" +7", 0, 10, 1, 7},
        {"", 0, 10, 1, 0},                  // no digits read as 0
        {"x", 0, 10, 1, 0},
        {nullptr, 0, 10, 1, 0},
        {"4294967295", 0, UINT32_MAX, 1, 4294967295LL},
        {"4294967296", 0, UINT32_MAX, 0, 0},
        {"-1", 0, 10, 0, 0},
        {"11", 0, 10, 0, 0},
        {"65", 0, 64, 0, 0},
        {"18446744073709551617", 0, INT32_MAX, 0, 0},   // beyond long long as well
        {"-99999999999999999999", -10, 10, 0, 0},
    };
    for (const auto &row : rows) {
        gTraces.clear();
        long long v = -77;
        EXPECT_EQ(CodecInt(row.text, row.min, row.max, &v, "the number"), row.ok) << (row.text ? row.text : "NULL");
        EXPECT_EQ(v, row.value) << (row.text ? row.text : "NULL");
        EXPECT_EQ(gTraces.size(), row.ok ? 0u : 1u) << "a number out of range leaves a trace";
        if (!row.ok && !gTraces.empty()) {
            EXPECT_NE(gTraces[0].find("the number out of range"), std::string::npos);
        }
    }
    // Read without strtoll, so its reading is checked against strtoll's
    // over the whole range of long long.
    const char *const texts[] = {"0", "-0", "+0", "\t\n\v\f\r 42:x", "- 5", "+-5", "--5", "-", "+", "007",
                                 "9223372036854775807", "9223372036854775808", "-9223372036854775808",
                                 "-9223372036854775809", "99999999999999999999999", "12:34", "\xa0" "5", "5\xa0"};
    for (const char *text : texts) {
        errno = 0;
        long long expected = strtoll(text, nullptr, 10);
        int expectedOk = errno != ERANGE;
        long long v = -77;
        EXPECT_EQ(CodecInt(text, LLONG_MIN, LLONG_MAX, &v, "n"), expectedOk) << text;
        EXPECT_EQ(v, expectedOk ? expected : 0) << text;
    }
    EXPECT_TRUE(CodecHasNumber("-3"));
    EXPECT_FALSE(CodecHasNumber("x3"));
    EXPECT_FALSE(CodecHasNumber(""));
}

TEST(Codec, FieldsSplitAtRunsOfColonsAndTheRestKeepsItsColons)
{
    CodecFields f;
    char field[4];
    CodecFieldsBegin(&f, "::ab::cdefg:x::y");
    ASSERT_TRUE(CodecField(&f, field, sizeof field));
    EXPECT_STREQ(field, "ab");
    EXPECT_TRUE(f.separated);
    EXPECT_STREQ(CodecFieldRest(&f), ":cdefg:x::y") << "after one separator";
    ASSERT_TRUE(CodecField(&f, field, sizeof field));
    EXPECT_STREQ(field, "cde") << "cut to its buffer";
    EXPECT_STREQ(CodecFieldRest(&f), "x::y");
    long long v = 1;
    EXPECT_TRUE(CodecFieldInt(&f, 0, 10, &v, "x"));
    EXPECT_EQ(v, 0);
    EXPECT_STREQ(CodecFieldRest(&f), ":y");
    ASSERT_TRUE(CodecField(&f, field, sizeof field));
    EXPECT_STREQ(field, "y");
    EXPECT_FALSE(f.separated) << "the text ended";
    EXPECT_FALSE(CodecField(&f, field, sizeof field));
    EXPECT_STREQ(field, "");
    EXPECT_EQ(CodecFieldReal(&f), 0.0);
    EXPECT_TRUE(CodecFieldInt(&f, 0, 10, &v, "missing"));
    EXPECT_EQ(v, 0) << "a missing field reads as 0";

    CodecFieldsBegin(&f, nullptr);
    EXPECT_FALSE(CodecField(&f, field, sizeof field));
    EXPECT_STREQ(CodecFieldRest(&f), "");
}

TEST(Codec, NamedTextsSplitAtTheirFirstColon)
{
    const struct { const char *text; int ok; const char *name, *rest; } rows[] = {
        {"hp:5.000", 1, "hp", "5.000"},
        {"chat:a: b", 1, "chat", "a: b"},
        {"chat::x", 1, "chat", ":x"},
        {"hp:", 1, "hp", ""},
        {"hp", 0, "", nullptr},
        {":5", 0, "", nullptr},
        {"", 0, "", nullptr},
        {"abcdefgh:1", 1, "abcd", "1"},     // the name is cut to its buffer
    };
    for (const auto &row : rows) {
        char name[5];
        const char *rest = "unset";
        EXPECT_EQ(CodecNamed(row.text, name, sizeof name, &rest), row.ok) << row.text;
        EXPECT_STREQ(name, row.name) << row.text;
        if (row.rest) {
            EXPECT_STREQ(rest, row.rest) << row.text;
        } else {
            EXPECT_EQ(rest, nullptr) << row.text;
        }
    }
}

namespace {

// An "iiiA(f)A(i)" update image with reals and ints.
std::string UpdateImage(const std::vector<double> &reals, const std::vector<int32_t> &ints)
{
    int32_t id = 7004, od = 1, mk = 1, iv = 0;
    double fv = 0;
    tpl_node *tn = tpl_map((char *)"iiiA(f)A(i)", &id, &od, &mk, &fv, &iv);
    tpl_pack(tn, 0);
    for (double r : reals) { fv = r; tpl_pack(tn, 1); }
    for (int32_t i : ints) { iv = i; tpl_pack(tn, 2); }
    void *image = nullptr;
    size_t size = 0;
    tpl_dump(tn, TPL_MEM, &image, &size);
    tpl_free(tn);
    std::string out((const char *)image, size);
    free(image);
    return out;
}

struct Loaded {
    tpl_node *tn = nullptr;
    int counts[2] = {-1, -1};
    int32_t id = 0, od = 0, mk = 0, iv = 0;
    double fv = 0;
    explicit Loaded(const std::string &image, const char *format = "iiiA(f)A(i)")
    {
        tn = CodecLoadImage(tpl_map((char *)"iiiA(f)A(i)", &id, &od, &mk, &fv, &iv), format,
                            image.data(), image.size(), counts);
    }
    ~Loaded() { if (tn) tpl_free(tn); }
};

}  // namespace

TEST(Codec, ImagesLoadOnlyWhenEveryCountFitsTheImage)
{
    const std::string good = UpdateImage({10.5, 20.25, -3.75}, {42});
    {
        Loaded l(good);
        ASSERT_NE(l.tn, nullptr);
        EXPECT_EQ(l.id, 7004) << "the root is unpacked";
        EXPECT_EQ(l.counts[0], 3);
        EXPECT_EQ(l.counts[1], 1);
        ASSERT_GT(tpl_unpack(l.tn, 1), 0);
        EXPECT_EQ(l.fv, 10.5);
    }
    EXPECT_NE(Loaded(UpdateImage({}, {})).tn, nullptr) << "empty arrays are fine";

    // The last array count, 0, set to 2^31: tpl_load takes it, tpl_Alen
    // answers a negative count, and an unpack would read past the image.
    std::string hugeCount = UpdateImage({}, {});
    const uint32_t huge = 0x80000000u;
    std::memcpy(&hugeCount[hugeCount.size() - 4], &huge, 4);

    std::string otherFormat = good;
    otherFormat[8 + 3] = 'B';                   // "iiiB(f)..." in the header

    const struct { std::string image; const char *what; } hostile[] = {
        {hugeCount, "an array count of 2^31"},
        {good.substr(0, good.size() - 1), "cut by one byte"},
        {good.substr(0, 10), "cut inside the format"},
        {otherFormat, "another format in the header"},
        {std::string("tpl"), "a header alone"},
        {std::string(), "no bytes"},
        {std::string(64, 'x'), "no image"},
    };
    for (const auto &row : hostile) EXPECT_EQ(Loaded(row.image).tn, nullptr) << row.what;
    EXPECT_EQ(Loaded(good, "iiiA(f)A(f)").tn, nullptr) << "an image of another format than expected";
    EXPECT_EQ(Loaded(good, "iiiA(S(fi))").tn, nullptr) << "a format the codec does not take";
}

// Bit packing of the delta forms: values of any width round-trip at any bit
// offset; a signed difference takes the class of its size in either code
// (1, 5, 12, 20 or 36 bits; 1, 3, 6, 13, 21 or 37) and comes back whole at
// every class edge; a writer out of room
// and a reader past the end fail and touch nothing outside their buffer.
TEST(Bits, ValuesAndDifferencesRoundTripAndNeverLeaveTheBuffer)
{
    unsigned char buf[64];
    BitWriter w;
    BitWriterBegin(&w, buf, sizeof buf);
    const struct { uint32_t v; int bits; } values[] = {{1, 1}, {5, 3}, {0x1ff, 9}, {0xabcd, 16}, {0, 7},
                                                       {0xdeadbeef, 32}, {0x7f, 7}, {0xffffffff, 32}};
    for (auto &x : values) BitPut(&w, x.v, x.bits);
    ASSERT_TRUE(w.ok);
    EXPECT_EQ(BitWriterBytes(&w), (1u + 3 + 9 + 16 + 7 + 32 + 7 + 32 + 7) / 8);
    BitReader r;
    BitReaderBegin(&r, buf, BitWriterBytes(&w));
    for (auto &x : values) EXPECT_EQ(BitGet(&r, x.bits), x.v) << x.bits;
    EXPECT_TRUE(r.ok);

    // Per code: a difference and the bits it takes, at each class edge.
    const struct { int code; int32_t d; size_t bits; } deltas[] = {
        {BIT_CODE_WIDE, 0, 1},       {BIT_CODE_WIDE, -1, 5},     {BIT_CODE_WIDE, 1, 5},
        {BIT_CODE_WIDE, 4, 5},       {BIT_CODE_WIDE, -4, 5},     {BIT_CODE_WIDE, -5, 12},
        {BIT_CODE_WIDE, 5, 12},      {BIT_CODE_WIDE, 260, 12},   {BIT_CODE_WIDE, -260, 12},
        {BIT_CODE_WIDE, 261, 20},    {BIT_CODE_WIDE, -261, 20},  {BIT_CODE_WIDE, 33028, 20},
        {BIT_CODE_WIDE, -33028, 20}, {BIT_CODE_WIDE, 33029, 36}, {BIT_CODE_WIDE, -33029, 36},
        {BIT_CODE_WIDE, INT32_MAX, 36}, {BIT_CODE_WIDE, INT32_MIN, 36},
        {BIT_CODE_FINE, 0, 1},       {BIT_CODE_FINE, -1, 3},     {BIT_CODE_FINE, 1, 3},
        {BIT_CODE_FINE, -2, 6},      {BIT_CODE_FINE, 5, 6},      {BIT_CODE_FINE, 6, 13},
        {BIT_CODE_FINE, -6, 13},     {BIT_CODE_FINE, 261, 13},   {BIT_CODE_FINE, -262, 21},
        {BIT_CODE_FINE, 33029, 21},  {BIT_CODE_FINE, -33030, 37}, {BIT_CODE_FINE, INT32_MAX, 37},
        {BIT_CODE_FINE, INT32_MIN, 37},
    };
    for (auto &x : deltas) {
        BitWriterBegin(&w, buf, sizeof buf);
        BitPut(&w, 1, 3);   // off the byte grid
        BitPutDeltaIn(&w, x.d, x.code);
        EXPECT_EQ(w.bits - 3, x.bits) << x.code << ": " << x.d;
        EXPECT_EQ((size_t)BitDeltaCost(x.d, x.code), x.bits) << x.code << ": " << x.d;
        BitReaderBegin(&r, buf, BitWriterBytes(&w));
        BitGet(&r, 3);
        EXPECT_EQ(BitGetDeltaIn(&r, x.code), x.d);
        EXPECT_TRUE(r.ok);
    }

    unsigned char small[3] = {0, 0, 0};
    unsigned char guard[8];
    memset(guard, 0x5a, sizeof guard);
    BitWriterBegin(&w, small, 2);
    BitPut(&w, 0xfff, 12);
    BitPut(&w, 0x3f, 6);   // 18 bits into 16: refused
    EXPECT_FALSE(w.ok);
    BitPut(&w, 1, 1);      // and nothing after it
    EXPECT_EQ(small[2], 0);
    EXPECT_EQ(w.bits, 12u);
    BitReaderBegin(&r, small, 2);
    EXPECT_EQ(BitGet(&r, 12), 0xfffu);
    EXPECT_EQ(BitGet(&r, 5), 0u);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(BitGet(&r, 1), 0u) << "a failed reader stays failed";
    small[0] = small[1] = 0xff;
    BitReaderBegin(&r, small, 2);
    BitGet(&r, 14);
    EXPECT_EQ(BitGetDelta(&r), 0);   // a class prefix cut at the end
    EXPECT_FALSE(r.ok);
    BitReaderBegin(&r, guard, 0);
    EXPECT_EQ(BitGet(&r, 1), 0u);
    EXPECT_FALSE(r.ok);
}
