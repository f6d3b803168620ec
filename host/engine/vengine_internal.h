/* vengine_internal.h -- what the Engine shares with its slot and pool tables. */
#ifndef VORLAN_HOST_VENGINE_INTERNAL_H
#define VORLAN_HOST_VENGINE_INTERNAL_H

#include "vengine.h"

namespace vengine {

constexpr int kBlockWords = 1024;   // words of an engine's variable block (>= ENGINE_BLOCK_WORDS)

// ---- engine slots (EngineSlots.cpp) ----
int ClaimSlot(Engine *e);                          // a free slot now bound to e; -1 when all are taken
void ReleaseSlot(int slot, Engine *e);             // the slot's functions then find no engine
engine_lookup_fn SlotLookup(int slot);             // the C lookup function of word 652
void *SlotFunction(int slot, const char *name);    // the slot's engine function of that name, or NULL

// ---- script function pool (ScriptPool.cpp), process-wide, engine thread ----
int ClaimScriptFunction(Engine *owner, ScriptFunction body);  // pool index, -1 when full
void ReleaseScriptFunction(int index);             // the handle then answers 0 and counts nothing
void SetScriptFunctionBody(int index, ScriptFunction body);
void *ScriptFunctionHandle(int index);             // the index's distinct C function
int ScriptFunctionCalls(int index);                // calls of the handle since it was claimed

}  // namespace vengine

#endif
