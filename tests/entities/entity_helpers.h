// Small helpers shared by the entity replication tests.
#ifndef VORLAN_TESTS_ENTITY_HELPERS_H
#define VORLAN_TESTS_ENTITY_HELPERS_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <tpl.h>

#include "harness.h"

namespace ent {

using harness::Game;
using harness::Node;
using harness::RawPeer;

inline int Id(const ENTITY *e) { return e->word[ENTITY_WORD_CLIENT_ID]; }

// The living entity of n whose client_id is exactly id.
inline ENTITY *WithId(Node &n, int id)
{
    for (ENTITY *e : n.eng.Entities())
        if (Id(e) == id) return e;
    return nullptr;
}

// The living entity of n whose id has server part s.
inline ENTITY *WithServerPart(Node &n, int s)
{
    for (ENTITY *e : n.eng.Entities())
        if (Id(e) > 0 && Id(e) / 1000 == s) return e;
    return nullptr;
}

// Living entities of n that carry a global id.
inline int Replicated(Node &n)
{
    int k = 0;
    for (ENTITY *e : n.eng.Entities())
        if (Id(e) != 0) k++;
    return k;
}

// Vorlan_ent_create through n's plug-in.
inline ENTITY *Create(Node &n, const std::string &file, double x, double y, double z,
                      const std::string &function = "")
{
    var pos[3] = {_VAR(x), _VAR(y), _VAR(z)};
    return n.api.Vorlan_ent_create(n.S(file), pos, n.S(function));
}

// An entity that n registers (made by the engine first, as a level loader would).
inline ENTITY *Register(Node &n, const std::string &file = "level.mdl")
{
    ENTITY *e = n.eng.CreateEntity(file, 0, 0, 0);
    n.api.Vorlan_RegisterEntity(e);
    return e;
}

// A script function f on every node that does nothing.
inline void DefineEverywhere(Game &g, const std::string &name)
{
    for (auto &n : g.nodes) n->eng.DefineFunction(name, [](intptr_t, intptr_t, intptr_t, intptr_t) { return (intptr_t)0; });
}

// The packed image of tn as bytes; frees tn.
inline std::string DumpImage(tpl_node *tn)
{
    void *img = nullptr;
    size_t sz = 0;
    tpl_dump(tn, TPL_MEM, &img, &sz);
    tpl_free(tn);
    std::string out((const char *)img, sz);
    free(img);
    return out;
}

// An attribute image "iiiA(f)A(i)" as the plug-in packs it.
inline std::string EutImage(int id, int onDemand, int mask, const std::vector<double> &reals,
                            const std::vector<int> &ints)
{
    int32_t i = id, od = onDemand, mk = mask, iv = 0;
    double fv = 0;
    tpl_node *tn = tpl_map((char *)"iiiA(f)A(i)", &i, &od, &mk, &fv, &iv);
    tpl_pack(tn, 0);
    for (double d : reals) { fv = d; tpl_pack(tn, 1); }
    for (int v : ints) { iv = v; tpl_pack(tn, 2); }
    return DumpImage(tn);
}

// A skill image "iiiiB" with the given raw words.
inline std::string EusImage(int id, int onDemand, int first, int last, const std::vector<int32_t> &words,
                            size_t blobBytes = (size_t)-1)
{
    int32_t i = id, od = onDemand, f = first, l = last;
    tpl_bin bin;
    bin.addr = (void *)words.data();
    bin.sz = (uint32_t)(blobBytes == (size_t)-1 ? words.size() * 4 : blobBytes);
    tpl_node *tn = tpl_map((char *)"iiiiB", &i, &od, &f, &l, &bin);
    tpl_pack(tn, 0);
    return DumpImage(tn);
}

// The header and arrays of an attribute image; false when it is not one.
struct Eut {
    int id = 0, onDemand = 0, mask = 0;
    std::vector<double> reals;
    std::vector<int> ints;
};
inline bool DecodeEut(const std::string &data, Eut *out)
{
    int32_t i = 0, od = 0, mk = 0, iv = 0;
    double fv = 0;
    tpl_node *tn = tpl_map((char *)"iiiA(f)A(i)", &i, &od, &mk, &fv, &iv);
    if (tpl_load(tn, TPL_MEM, (void *)data.data(), data.size()) != 0) { tpl_free(tn); return false; }
    tpl_unpack(tn, 0);
    out->id = i; out->onDemand = od; out->mask = mk;
    while (tpl_unpack(tn, 1) > 0) out->reals.push_back(fv);
    while (tpl_unpack(tn, 2) > 0) out->ints.push_back(iv);
    tpl_free(tn);
    return true;
}

// The header of a skill image; false when it is not one.
inline bool DecodeEus(const std::string &data, int *id, int *onDemand, int *first, int *last)
{
    int32_t i = 0, od = 0, f = 0, l = 0;
    tpl_bin bin = {nullptr, 0};
    tpl_node *tn = tpl_map((char *)"iiiiB", &i, &od, &f, &l, &bin);
    if (tpl_load(tn, TPL_MEM, (void *)data.data(), data.size()) != 0) { tpl_free(tn); return false; }
    tpl_unpack(tn, 0);
    tpl_free(tn);
    free(bin.addr);
    *id = i; *onDemand = od; *first = f; *last = l;
    return true;
}

}  // namespace ent

#endif
