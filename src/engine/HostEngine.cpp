/* HostEngine.cpp -- the entry A6_DLLAPI and the engine function binding. */
#include "engine/engine.h"

#include <stddef.h>

/* ---- fallbacks: what a function the host lacks does ---- */
static void FallbackDiag(const char *) {}
static void FallbackError(const char *) {}
static STRING *FallbackStrCreate(const char *) { return NULL; }
static void FallbackStrRemove(STRING *) {}
// Hands back the destination with its old text, so a caller that goes on with the result still
// holds its own string.
static STRING *FallbackStrCpy(STRING *s, const char *) { return s; }
// The one fallback that does the real work: it counts the bytes before the terminator, so "abc"
// gives 3, and NULL or "" gives 0.
static int FallbackStrLen(const char *text)
{
    int n = 0;
    while (text && text[n]) n++;
    return n;
}
static var FallbackStrToNum(const char *) { return 0; }
static STRING *FallbackTempStr(const char *) { return NULL; }
static void *FallbackGetObj(const char *) { return NULL; }
static int FallbackGetObjInfo(const char *, int *length)
{
    // The length is cleared along with the ENGINE_OBJ_NONE answer, so a caller that reads it
    // anyway sees 0 and not an unset value; a NULL length is accepted.
    if (length) *length = 0;
    return ENGINE_OBJ_NONE;
}
static void *FallbackGetScript(const char *) { return NULL; }
static intptr_t FallbackCallScript(void *, intptr_t, intptr_t, intptr_t, intptr_t) { return 0; }
static ENTITY *FallbackEntCreate(const char *, var *, void *) { return NULL; }
static void FallbackEntRemove(ENTITY *) {}
static void FallbackEntMorph(ENTITY *, const char *) {}
static void FallbackEffect(void *, var, var *, var *) {}
static ENTITY *FallbackEntNext(ENTITY *) { return NULL; }

// Static initialisation sets these pointers, so a call made before A6_DLLAPI runs already lands in
// a fallback.
engine_diag_fn diag = FallbackDiag;
engine_error_fn error = FallbackError;
engine_str_create_fn str_create = FallbackStrCreate;
engine_str_remove_fn str_remove = FallbackStrRemove;
engine_str_cpy_fn str_cpy = FallbackStrCpy;
engine_str_len_fn str_len = FallbackStrLen;
engine_str_to_num_fn str_to_num = FallbackStrToNum;
engine__str_fn _str = FallbackTempStr;
engine_getobj_fn engine_getobj = FallbackGetObj;
engine_getobjinfo_fn engine_getobjinfo = FallbackGetObjInfo;
engine_getscript_fn engine_getscript = FallbackGetScript;
engine_callscript_fn engine_callscript = FallbackCallScript;
engine_ent_create_fn ent_create = FallbackEntCreate;
engine_ent_createlocal_fn ent_createlocal = FallbackEntCreate;
engine_ent_remove_fn ent_remove = FallbackEntRemove;
engine_ent_morph_fn ent_morph = FallbackEntMorph;
engine_effect_fn effect = FallbackEffect;
engine_ent_next_fn ent_next = FallbackEntNext;

intptr_t *pEngineBlock = NULL;

/* Keeps the block for the life of the process and binds every engine
   function it names; a name the host does not answer keeps its fallback. */
extern "C" VORLAN_API int A6_DLLAPI(intptr_t *block)
{
    // Stored even when NULL: the clock and folder readers then give 0.0 and "", while functions
    // bound by an earlier call stay bound.
    pEngineBlock = block;
    engine_lookup_fn lookup = block ? (engine_lookup_fn)block[ENGINE_BLOCK_LOOKUP] : NULL;
    if (lookup) {
#define ENGINE_BIND(name, type)                          \
        if (void *f = lookup(#name)) name = (type)f;
        // Expands to one lookup per list entry, by the pointer's own spelling: str_len asks for
        // "str_len". Renaming a pointer therefore changes what the host is asked for.
        ENGINE_FUNCTION_LIST(ENGINE_BIND)
#undef ENGINE_BIND
    }
    // The same answer with a NULL block or no function found, so it does not tell whether anything
    // was bound.
    return ENGINE_INTERFACE_VERSION;
}

double EngineTrackerClock(void)
{
    if (!pEngineBlock) return 0.0;
    // The word holds the address of the host's var, not its value, so each call reads the current
    // time.
    var *clock = (var *)pEngineBlock[ENGINE_BLOCK_TRACKER_CLOCK];
    return clock ? _FLOAT(*clock) : 0.0;
}

const char *TextOf(const STRING *s)
{
    // The result points into the STRING itself and is not a copy, so it must not be used after
    // that text is changed or freed.
    return (s && s->chars) ? s->chars : "";
}

static const char *BlockText(int word)
{
    // Unlike the clock word, this word is the STRING pointer itself, read anew on each call.
    return pEngineBlock ? TextOf((const STRING *)pEngineBlock[word]) : "";
}

const char *EngineWorkFolder(void) { return BlockText(ENGINE_BLOCK_WORK_FOLDER); }
const char *EngineSaveFolder(void) { return BlockText(ENGINE_BLOCK_SAVE_FOLDER); }
