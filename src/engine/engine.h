/* engine.h -- the plug-in's binding to its host engine.
 *
 * A6_DLLAPI keeps the host's variable block and looks every engine function
 * up by name through word 652.  A function the host lacks stays bound to a
 * fallback that does nothing and answers NULL or 0, so no call site can jump
 * through a NULL pointer, and an unknown script object is refused, not used.
 */
#ifndef VORLAN_SRC_ENGINE_H
#define VORLAN_SRC_ENGINE_H

#include "vorlan/engine.h"
#include "vorlan/vorlan.h"

/* The engine functions, bound for the life of the process. */
#define ENGINE_DECLARE_POINTER(name, type) extern type name;
ENGINE_FUNCTION_LIST(ENGINE_DECLARE_POINTER)
#undef ENGINE_DECLARE_POINTER

extern intptr_t *pEngineBlock; /* the host's variable block; NULL before A6_DLLAPI */

/* The text of an engine STRING; "" for NULL or a STRING without text. */
const char *TextOf(const STRING *s);

/* The tracker clock (word 24) as seconds; 0.0 when the host gives none. */
double EngineTrackerClock(void);

/* The folder texts of words 618 (work) and 619 (save); "" when absent. */
const char *EngineWorkFolder(void);
const char *EngineSaveFolder(void);

#endif
