// RC4 over texts and files, through the exports of one node.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using Bytes = std::string;

// A reference RC4 keystream, written from the published algorithm, to
// derive expected texts independently of the plug-in.
Bytes Keystream(const Bytes &key, size_t n)
{
    unsigned char S[256];
    for (int k = 0; k < 256; k++) S[k] = (unsigned char)k;
    for (int k = 0, j = 0; k < 256; k++) {
        // The key repeats over the 256 steps: with "Key", step 3 uses 'K' again. It must not be
        // empty, because its length is the divisor.
        j = (j + S[k] + (unsigned char)key[k % key.size()]) & 255;
        std::swap(S[k], S[j]);
    }
    Bytes out;
    // The length of the output ends the loop, so n = 0 gives an empty keystream.
    for (int a = 0, b = 0; out.size() < n;) {
        a = (a + 1) & 255;
        b = (b + S[a]) & 255;
        std::swap(S[a], S[b]);
        out.push_back((char)S[(S[a] + S[b]) & 255]);
    }
    return out;
}

Bytes FromHex(const std::string &hex)
{
    Bytes out;
    // Takes two digits per byte, so "BBF3" gives 0xBB and 0xF3; an odd last digit is dropped.
    for (size_t k = 0; k + 1 < hex.size(); k += 2) out.push_back((char)std::stoi(hex.substr(k, 2), nullptr, 16));
    return out;
}

Bytes ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    // Unformatted reading keeps white space and zero bytes. A missing file also gives an empty
    // result, so tests that care about presence ask Exists.
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string &path, const Bytes &bytes)
{
    // The explicit length lets zero bytes through. The temporary stream closes at the end of the
    // statement, so the file is complete before the plug-in opens it.
    std::ofstream(path, std::ios::binary).write(bytes.data(), (std::streamsize)bytes.size());
}

bool Exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

class Rc4Test : public ::testing::Test {
protected:
    harness::Node node{"rc4"};
    STRING *S(const Bytes &text, int capacity = 0) { return node.S(text, capacity); }
    std::string Path(const std::string &name) const { return node.Dir() + "/" + name; }
    // A failed ASSERT leaves just this helper, not the test that called it; the test goes on with
    // whatever key is set.
    void SetKey(const Bytes &key) { ASSERT_EQ(_VAR(1), node.api.Vorlan_SetCryptKey(S(key))); }
    // The text CryptString leaves in a fresh target.
    Bytes Crypt(const Bytes &source)
    {
        // RC4 keeps the length, so the source size plus one for the NUL is exactly enough.
        STRING *target = S("", (int)source.size() + 1);
        EXPECT_EQ(_VAR(1), node.api.Vorlan_CryptString(S(source), target));
        // The result is read as a C string and ends at its first zero byte. Expected texts must
        // therefore be free of zero bytes, or be cut the same way.
        return target->chars;
    }
};

TEST_F(Rc4Test, TextsMatchPublishedCiphertexts)
{
    const struct { Bytes key, plain, cipherHex; } rows[] = {
        {"Key", "Plaintext", "BBF316E8D940AF0AD3"},
        {"Wiki", "pedia", "1021BF0420"},
        {"Secret", "Attack at dawn", "459448701A190F4FA514250A38D4"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.key);
        SetKey(row.key);
        // None of these ciphertexts holds a zero byte, so the comparison covers their full length.
        EXPECT_EQ(FromHex(row.cipherHex), Crypt(row.plain));
    }
}

// Transforming zero bytes shows the keystream itself: the first 32 bytes
// for the keys of RFC 6229.
TEST_F(Rc4Test, FileOfZerosGivesTheKeystreamOfRfc6229)
{
    const struct { Bytes key; std::string streamHex; } rows[] = {
        {FromHex("0102030405"), "b2396305f03dc027ccc3524a0a1118a86982944f18fc82d589c403a47a0d0919"},
        {FromHex("01020304050607"), "293f02d47f37c9b633f2af5285feb46be620f1390d19bd84e2e0fd752031afc1"},
        {FromHex("0102030405060708"), "97ab8a1bf0afb96132f2f67258da15a88263efdb45c4a18684ef87e6b19e5b09"},
        {FromHex("0102030405060708090a0b0c0d0e0f10"),
         "9ac7cc9a609d1ef7b2932899cde41b975248c4959014126a6e8a84f11d1a9e1c"},
    };
    // A file is needed here because a text cannot carry zero bytes.
    WriteFile(Path("zeros"), Bytes(32, '\0'));
    for (const auto &row : rows) {
        SetKey(row.key);
        ASSERT_EQ(_VAR(1), node.api.Vorlan_CryptFile(S(Path("zeros")), S(Path("stream"))));
        EXPECT_EQ(FromHex(row.streamHex), ReadFile(Path("stream")));
    }
}

TEST_F(Rc4Test, TextRoundTripRepeatsAndInPlace)
{
    SetKey("abcdefg");
    const Bytes plain = "The quick brown fox";
    const Bytes expected = [&] {
        Bytes ks = Keystream("abcdefg", plain.size()), out;
        for (size_t k = 0; k < plain.size(); k++) out.push_back((char)(plain[k] ^ ks[k]));
        return out;
    }();
    // With a zero byte in it, Crypt would return a shorter text and the comparisons below would
    // fail for the wrong reason.
    ASSERT_EQ(Bytes::npos, expected.find('\0')) << "pick a text whose transform has no zero byte";

    EXPECT_EQ(expected, Crypt(plain));
    EXPECT_EQ(expected, Crypt(plain)) << "every call starts the keystream afresh";
    // XOR with the same keystream twice gives the plain text back, which works because both calls
    // start from the beginning of the stream.
    EXPECT_EQ(plain, Crypt(Crypt(plain)));

    // Source and target may be the same STRING; its capacity already fits, as the length does not
    // change.
    STRING *inPlace = S(plain);
    EXPECT_EQ(_VAR(1), node.api.Vorlan_CryptString(inPlace, inPlace));
    EXPECT_EQ(expected, Bytes(inPlace->chars));

    EXPECT_EQ("", Crypt(""));
}

// A byte that comes out as zero ends the text there; transforming back
// restores only what stands before it.
TEST_F(Rc4Test, ZeroByteEndsTheText)
{
    SetKey("Key");
    Bytes ks = Keystream("Key", 3);
    // The third character equals the third keystream byte, so their XOR is zero and the text ends
    // after two characters. 'c' and 'd' are there to be lost.
    Bytes plain = {'a', 'b', ks[2], 'c', 'd'};
    Bytes cut = Crypt(plain);
    EXPECT_EQ((Bytes{(char)('a' ^ ks[0]), (char)('b' ^ ks[1])}), cut);
    EXPECT_EQ("ab", Crypt(cut));
}

TEST_F(Rc4Test, TargetCapacityIsNeverExceeded)
{
    SetKey("Key");
    STRING *small = S("xyz", 5);   // room for 4 characters
    // Nine characters and the NUL need 10 places, but there are 5. The call refuses outright
    // instead of cutting the text.
    EXPECT_EQ(0, node.api.Vorlan_CryptString(S("Plaintext"), small));
    EXPECT_STREQ("xyz", small->chars) << "a refused transform leaves the target as it was";

    STRING *exact = S("", 10);     // "Plaintext" and its NUL
    EXPECT_EQ(_VAR(1), node.api.Vorlan_CryptString(S("Plaintext"), exact));
    EXPECT_EQ(FromHex("BBF316E8D940AF0AD3"), Bytes(exact->chars));
}

TEST_F(Rc4Test, FileRoundTripKeepsEveryByte)
{
    SetKey("abcdefg");
    Bytes all;
    // Gives 768 bytes with each byte value at three positions, zero included, so a file treated as
    // text would come back short.
    for (int round = 0; round < 3; round++)
        for (int b = 0; b < 256; b++) all.push_back((char)b);
    WriteFile(Path("plain"), all);
    ASSERT_EQ(_VAR(1), node.api.Vorlan_CryptFile(S(Path("plain")), S(Path("cipher"))));
    Bytes cipher = ReadFile(Path("cipher"));
    ASSERT_EQ(all.size(), cipher.size());
    EXPECT_NE(all, cipher);
    ASSERT_EQ(_VAR(1), node.api.Vorlan_CryptFile(S(Path("cipher")), S(Path("back"))));
    EXPECT_EQ(all, ReadFile(Path("back")));

    WriteFile(Path("empty"), "");
    // The old content must go even though an empty source has nothing to write over it.
    WriteFile(Path("stale"), "old content");
    ASSERT_EQ(_VAR(1), node.api.Vorlan_CryptFile(S(Path("empty")), S(Path("stale"))));
    EXPECT_EQ("", ReadFile(Path("stale"))) << "the target is truncated";
}

TEST_F(Rc4Test, FileRefusalsWriteNothing)
{
    SetKey("abcdefg");
    WriteFile(Path("f"), "content");
    ASSERT_EQ(0, link(Path("f").c_str(), Path("alias").c_str()));
    // One file under three names: the same path, another spelling of it, and a hard link.
    // Comparing the path texts would catch just the first.
    const std::string sameFile[] = {Path("f"), node.Dir() + "/./f", Path("alias")};
    for (const auto &target : sameFile) {
        SCOPED_TRACE(target);
        EXPECT_EQ(0, node.api.Vorlan_CryptFile(S(Path("f")), S(target)));
        EXPECT_EQ("content", ReadFile(Path("f")));
    }

    EXPECT_EQ(0, node.api.Vorlan_CryptFile(S(Path("missing")), S(Path("out"))));
    // A source that cannot be opened must not leave an empty target behind.
    EXPECT_FALSE(Exists(Path("out")));
    EXPECT_EQ(0, node.api.Vorlan_CryptFile(S(Path("f")), S(Path("no/such/dir/out"))));
}

// A source that cannot be read through, or a target that cannot be written
// whole, is reported and leaves the old target as it was, with no temporary.
TEST_F(Rc4Test, FileFailuresAreReportedAndNeverCutTheTarget)
{
    SetKey("abcdefg");
    WriteFile(Path("big"), Bytes(8192, 'b'));
    ASSERT_EQ(0, mkdir(Path("folder").c_str(), 0700));   // opens, but every read fails
    WriteFile(Path("precious"), "the old target");

    EXPECT_EQ(0, node.api.Vorlan_CryptFile(S(Path("folder")), S(Path("precious"))));
    EXPECT_EQ("the old target", ReadFile(Path("precious")));

    struct rlimit before;
    ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &before));
    // By default SIGXFSZ ends the process. Ignored, it lets the write fail with an error that the
    // plug-in can report.
    void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = before;
    // Lowers the soft limit alone, so the old value can be restored without privileges. The 8192
    // bytes of "big" cannot fit into 1024.
    small.rlim_cur = 1024;
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
    // The result is kept and checked after the limit and the handler are restored, since both
    // apply to the whole test process.
    var result = node.api.Vorlan_CryptFile(S(Path("big")), S(Path("precious")));
    setrlimit(RLIMIT_FSIZE, &before);
    signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(0, result);
    EXPECT_EQ("the old target", ReadFile(Path("precious")));

    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(node.Dir()))
        names.push_back(e.path().filename().string());
    // The directory iterator gives no fixed order. A temporary file left behind would show up as a
    // fourth name.
    std::sort(names.begin(), names.end());
    EXPECT_EQ((std::vector<std::string>{"big", "folder", "precious"}), names);

    // A target replaced whole keeps the permissions it had.
    ASSERT_EQ(0, chmod(Path("precious").c_str(), 0600));
    ASSERT_EQ(_VAR(1), node.api.Vorlan_CryptFile(S(Path("big")), S(Path("precious"))));
    struct stat st;
    ASSERT_EQ(0, stat(Path("precious").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    // The same transform now succeeds with the limit lifted, and the full size shows that the
    // target was written whole.
    EXPECT_EQ(8192u, (size_t)st.st_size);
}

TEST_F(Rc4Test, WithoutKeyNothingIsDone)
{
    WriteFile(Path("f"), "content");
    // There is room enough for the text, so the refusal below can come just from the missing key.
    // The test relies on a fresh node having none.
    STRING *target = S("before", 32);
    EXPECT_EQ(0, node.api.Vorlan_CryptString(S("text"), target));
    EXPECT_EQ(0, node.api.Vorlan_CryptFile(S(Path("f")), S(Path("out"))));
    EXPECT_STREQ("before", target->chars);
    EXPECT_FALSE(Exists(Path("out")));

    // Turned up before the key is set, so that the traces of SetCryptKey are part of the log
    // searched at the end.
    node.api.Vorlan_Debug(_VAR(99));
    SetKey("hunter2");
    EXPECT_EQ(_VAR(1), node.api.Vorlan_CryptString(S("text"), target));
    SetKey("");   // clears the key again
    EXPECT_EQ(0, node.api.Vorlan_CryptString(S("text"), target));
    for (const auto &line : node.eng.Log()) EXPECT_EQ(std::string::npos, line.find("hunter2")) << line;
}

}  // namespace
