// INI files as a player or an editor may leave them, read and rewritten:
// the reader (IniLoad, IniKeyList, IniValue), the writer (IniWriteKeys), and
// the persistence exports over them (Vorlan_ReadGlobals / WriteGlobals,
// Vorlan_ReadPlayer / WritePlayer).
//
// After every write that reports success the file is read again: each key
// of the batch reads back the last value given for it (blanks around it
// trimmed, as the reader defines), and every other section keeps its keys.
//
// Input: byte 0 flags (bit 0 no file at all, bit 1 also the exports),
// a section name (length byte + bytes), a pair count byte, that many key and
// value texts, then the file's bytes.
#include "fuzz_common.h"
#include "fuzz_messages.h"

#include <stdio.h>

#include <string>
#include <vector>

#include "ItemLists/ItemLists.h"
#include "platform/Ini.h"

namespace {

constexpr int kMaxPairs = 8;  // keys written by one input

std::string Trimmed(const std::string &s) {
    size_t b = 0, e = s.size();
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (b < e && blank(s[b])) b++;
    while (e > b && blank(s[e - 1])) e--;
    return s.substr(b, e - b);
}

bool SameNameAscii(const std::string &a, const std::string &b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = (char)(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = (char)(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Texts as C strings: what a script can hand over ends at its first NUL.
std::string CText(const std::string &s) { return std::string(s.c_str()); }

std::vector<std::string> Keys(const IniFile *f, const std::string &section) {
    static char list[INI_KEY_LIST_SIZE];
    IniKeyList(f, section.c_str(), list, sizeof list);
    std::vector<std::string> keys;
    for (const char *k = list; *k; k += strlen(k) + 1) keys.push_back(k);
    return keys;
}

// Section names of the file, in order, as a caller can name them (to a NUL).
std::vector<std::string> Sections(const IniFile *f) {
    std::vector<std::string> names;
    for (int i = 0; i < f->count; i++)
        if (f->lines[i].kind == INI_LINE_SECTION)
            names.push_back(CText(std::string(f->text + f->lines[i].nameStart, f->lines[i].nameLength)));
    return names;
}

void Fail(const char *what, const std::string &detail) {
    fprintf(stderr, "ini: %s: [%s]\n", what, detail.c_str());
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::World &w = fuzz::Setup();
    fuzz::Reader in(data, size);
    uint8_t flags = in.U8();
    std::string section = CText(in.Text());
    int count = in.U8() % (kMaxPairs + 1);
    std::vector<std::string> keys, values;
    for (int k = 0; k < count; k++) {
        keys.push_back(CText(in.Text()));
        values.push_back(CText(in.Text()));
    }
    std::string file = in.Rest();

    const std::string name = "fuzz.ini";
    const std::string path = w.dir + name;
    remove(path.c_str());
    if (!(flags & 1)) {
        FILE *f = fopen(path.c_str(), "wb");
        if (!f) abort();
        fwrite(file.data(), 1, file.size(), f);
        fclose(f);
    }

    // The reader over every section it finds.
    IniFile before;
    int loaded = IniLoad(path.c_str(), &before);
    std::vector<std::string> sections = Sections(&before);
    std::vector<std::vector<std::string>> keysBefore;
    char value[1024];
    for (const std::string &s : sections) {
        keysBefore.push_back(Keys(&before, s));
        for (const std::string &k : keysBefore.back())
            IniValue(&before, s.c_str(), k.c_str(), "-", value, sizeof value);
    }
    IniValue(&before, section.c_str(), keys.empty() ? "k" : keys[0].c_str(), "-", value, sizeof value);

    // The persistence exports, reading the input's file.
    memset(ServerGlobals, 0, sizeof ServerGlobals);
    memset(PlayerValues, 0, sizeof PlayerValues);
    isServer = 1;
    VorlanId = 0;
    verbose = (flags & 4) ? BUG_TRACE : BUG_NEWS;
    STRING *sName = w.eng->TempString(name);
    if (flags & 2) {
        Vorlan_ReadGlobals(sName);
        SetPlayerValueText(3, PLAYER_NAME_KEY, section.c_str());
        Vorlan_ReadPlayer(_VAR(3), sName);
    }

    // One batch into the section, then the read-back.
    std::vector<const char *> k, v;
    for (int i = 0; i < count; i++) {
        k.push_back(keys[i].c_str());
        v.push_back(values[i].c_str());
    }
    int result = IniWriteKeys(path.c_str(), section.c_str(), k.data(), v.data(), count);
    if (result == INI_WRITTEN) {
        if (!loaded) Fail("a file that could not be read was rewritten", section);
        IniFile after;
        if (!IniLoad(path.c_str(), &after)) Fail("a written file does not read", section);
        for (int i = 0; i < count; i++) {
            bool last = true;
            for (int j = i + 1; j < count; j++)
                if (SameNameAscii(keys[i], keys[j])) last = false;
            if (!last) continue;
            IniValue(&after, section.c_str(), keys[i].c_str(), "\x01missing", value, sizeof value);
            if (Trimmed(values[i]) != value) Fail("a written key does not read back", keys[i]);
        }
        for (size_t s = 0; s < sections.size(); s++) {
            if (SameNameAscii(sections[s], section)) continue;
            bool first = true;  // only the first section of a name is ever read
            for (size_t t = 0; t < s; t++)
                if (SameNameAscii(sections[t], sections[s])) first = false;
            if (first && Keys(&after, sections[s]) != keysBefore[s])
                Fail("another section's keys changed", sections[s]);
        }
        IniFree(&after);
    }
    IniFree(&before);

    // The exports writing the tables they just read, and what the batch named.
    if (flags & 2) {
        for (int i = 0; i < count; i++) {
            SetGlobalText(keys[i].c_str(), values[i].c_str());
            SetPlayerValueText(3, keys[i].c_str(), values[i].c_str());
        }
        Vorlan_WriteGlobals(sName);
        Vorlan_WritePlayer(_VAR(3), sName);
        Vorlan_ReadGlobals(sName);
    }
    fuzz::EndInput();
    return 0;
}
