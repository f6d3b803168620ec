/* engine.h -- the boundary between the Vorlan plug-in and its host engine.
 *
 * The plug-in and every host (the engine stand-in, the test harness, the
 * headless host, a later engine port) include this one header.  The layouts
 * are exact: hosts written apart from the plug-in must interoperate with it.
 */
#ifndef VORLAN_ENGINE_H
#define VORLAN_ENGINE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The calling convention of every function that crosses the boundary, in
   both directions: the C one (cdecl on 32-bit Windows, whatever a host's
   compiler takes by default). */
#if defined(_WIN32) && !defined(_WIN64)
#  define VORLAN_CDECL __cdecl
#else
#  define VORLAN_CDECL
#endif

/* The engine's number: signed 32-bit fixed point with 10 fraction bits. */
typedef int32_t var;

/* The engine's string object.  chars is the fourth word. */
typedef struct STRING {
    intptr_t link[3];   /* host-private */
    char    *chars;     /* NUL-terminated text, _CHR(s) */
    intptr_t capacity;  /* bytes writable at chars, NUL included; 0 = unknown */
} STRING;

#define _CHR(s) ((s)->chars)

enum {
    ENTITY_WORDS          = 160, /* words of an engine entity record */
    ENTITY_WORD_ENGINE    = 0,   /* positive, unique among the node's living entities */
    ENTITY_WORD_X         = 4,   /* position x, y, z in words 4..6 */
    ENTITY_WORD_CLIENT_ID = 36,  /* the global entity id */
    ENTITY_WORD_SKILL1    = 37,  /* skills 1..100 in words 37..136 */
    ENTITY_SKILLS         = 100
};

/* An engine entity: words 0..136 are the plug-in's view, 137..159 host-private. */
typedef struct ENTITY {
    int32_t word[ENTITY_WORDS];
} ENTITY;

/* The words of the engine variable block that the plug-in reads. */
enum {
    ENGINE_BLOCK_TRACKER_CLOCK = 24,  /* var*: the host's game time in seconds */
    ENGINE_BLOCK_WORK_FOLDER   = 618, /* STRING*: the game's work folder */
    ENGINE_BLOCK_SAVE_FOLDER   = 619, /* STRING*: the save folder */
    ENGINE_BLOCK_LOOKUP        = 652, /* engine_lookup_fn: engine function by name */
    ENGINE_BLOCK_WORDS         = 653  /* the block has at least this many words */
};

/* A6_DLLAPI's result: the interface version. */
#define ENGINE_INTERFACE_VERSION 630

/* Kinds answered by engine_getobjinfo. */
enum {
    ENGINE_OBJ_NONE   = 0,
    ENGINE_OBJ_VAR    = 1,
    ENGINE_OBJ_ARRAY  = 2,
    ENGINE_OBJ_STRING = 3
};

/* A script function handle points to a function of this type. */
typedef intptr_t (VORLAN_CDECL *engine_script_fn)(intptr_t a, intptr_t b, intptr_t c, intptr_t d);

/* Word 652 of the block: the engine function of that name, or NULL. */
typedef void *(VORLAN_CDECL *engine_lookup_fn)(const char *name);

/* The engine functions, by the names the plug-in looks them up with. */
typedef void     (VORLAN_CDECL *engine_diag_fn)(const char *text);
typedef void     (VORLAN_CDECL *engine_error_fn)(const char *text);
typedef STRING  *(VORLAN_CDECL *engine_str_create_fn)(const char *text);
typedef void     (VORLAN_CDECL *engine_str_remove_fn)(STRING *s);
typedef STRING  *(VORLAN_CDECL *engine_str_cpy_fn)(STRING *s, const char *text);
typedef int      (VORLAN_CDECL *engine_str_len_fn)(const char *text);
typedef var      (VORLAN_CDECL *engine_str_to_num_fn)(const char *text);
typedef STRING  *(VORLAN_CDECL *engine__str_fn)(const char *text);
typedef void    *(VORLAN_CDECL *engine_getobj_fn)(const char *name);
typedef int      (VORLAN_CDECL *engine_getobjinfo_fn)(const char *name, int *length);
typedef void    *(VORLAN_CDECL *engine_getscript_fn)(const char *name);
typedef intptr_t (VORLAN_CDECL *engine_callscript_fn)(void *f, intptr_t a, intptr_t b, intptr_t c, intptr_t d);
typedef ENTITY  *(VORLAN_CDECL *engine_ent_create_fn)(const char *file, var *pos, void *function);
typedef ENTITY  *(VORLAN_CDECL *engine_ent_createlocal_fn)(const char *file, var *pos, void *function);
typedef void     (VORLAN_CDECL *engine_ent_remove_fn)(ENTITY *e);
typedef void     (VORLAN_CDECL *engine_ent_morph_fn)(ENTITY *e, const char *file);
typedef void     (VORLAN_CDECL *engine_effect_fn)(void *function, var count, var *pos, var *vel);
typedef ENTITY  *(VORLAN_CDECL *engine_ent_next_fn)(ENTITY *e);

/* Every engine function name, with its type: X(name, type). */
#define ENGINE_FUNCTION_LIST(X)                     \
    X(diag,              engine_diag_fn)            \
    X(error,             engine_error_fn)           \
    X(str_create,        engine_str_create_fn)      \
    X(str_remove,        engine_str_remove_fn)      \
    X(str_cpy,           engine_str_cpy_fn)         \
    X(str_len,           engine_str_len_fn)         \
    X(str_to_num,        engine_str_to_num_fn)      \
    X(_str,              engine__str_fn)            \
    X(engine_getobj,     engine_getobj_fn)          \
    X(engine_getobjinfo, engine_getobjinfo_fn)      \
    X(engine_getscript,  engine_getscript_fn)       \
    X(engine_callscript, engine_callscript_fn)      \
    X(ent_create,        engine_ent_create_fn)      \
    X(ent_createlocal,   engine_ent_createlocal_fn) \
    X(ent_remove,        engine_ent_remove_fn)      \
    X(ent_morph,         engine_ent_morph_fn)       \
    X(effect,            engine_effect_fn)          \
    X(ent_next,          engine_ent_next_fn)

/* The plug-in's entry: keeps block, binds every engine function, returns 630. */
typedef int (VORLAN_CDECL *engine_entry_fn)(intptr_t *block);

/* The layouts hosts and the plug-in share, on every platform: a word is a
   pointer (32 bits on 32-bit Windows, so a word and a var have one size
   there), STRING is five words with the text in the fourth, ENTITY is 160
   32-bit words, and the variable block's words hold pointers (word 652 a
   function pointer). */
#ifdef __cplusplus
#  define VORLAN_LAYOUT_ASSERT(condition, why) static_assert(condition, why)
#else
#  define VORLAN_LAYOUT_ASSERT(condition, why) _Static_assert(condition, why)
#endif
VORLAN_LAYOUT_ASSERT(sizeof(var) == 4, "a var is 32 bits");
VORLAN_LAYOUT_ASSERT(sizeof(intptr_t) == sizeof(void *), "a word holds a pointer");
VORLAN_LAYOUT_ASSERT(sizeof(STRING) == 5 * sizeof(intptr_t), "STRING is five words");
VORLAN_LAYOUT_ASSERT(offsetof(STRING, chars) == 3 * sizeof(intptr_t), "STRING's text is its fourth word");
VORLAN_LAYOUT_ASSERT(offsetof(STRING, capacity) == 4 * sizeof(intptr_t), "STRING's capacity is its fifth word");
VORLAN_LAYOUT_ASSERT(sizeof(ENTITY) == ENTITY_WORDS * 4, "ENTITY is 160 32-bit words");
VORLAN_LAYOUT_ASSERT(ENTITY_WORD_SKILL1 + ENTITY_SKILLS <= ENTITY_WORDS, "the skills lie inside ENTITY");
VORLAN_LAYOUT_ASSERT(ENGINE_BLOCK_LOOKUP < ENGINE_BLOCK_WORDS, "the block's words lie inside it");
VORLAN_LAYOUT_ASSERT(sizeof(engine_lookup_fn) == sizeof(intptr_t), "word 652 holds a function pointer");
VORLAN_LAYOUT_ASSERT(sizeof(engine_script_fn) == sizeof(void *), "a script handle is a function pointer");
#if defined(_WIN32) && !defined(_WIN64)
VORLAN_LAYOUT_ASSERT(sizeof(intptr_t) == sizeof(var), "on 32-bit Windows a word is a var's size");
#endif
#undef VORLAN_LAYOUT_ASSERT

#ifdef __cplusplus
} /* extern "C" */

/* var conversions (both sides use them). */
static inline int _INT(var v) { return v >> 10; }           /* shift with sign */
static inline var _VAR(int n) { return (var)((uint32_t)n << 10); }
static inline var _VAR(double d)
{
    double scaled = d * 1024.0;
    if (!(scaled >= -2147483648.0 && scaled < 2147483648.0))  /* also NaN */
        return INT32_MIN;
    return (var)scaled;                                     /* truncates toward zero */
}
static inline double _FLOAT(var v) { return v / 1024.0; }
#endif

#endif /* VORLAN_ENGINE_H */
