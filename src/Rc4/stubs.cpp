/* Placeholders until this subsystem is built: every export answers 0. */
#include "core/core.h"

extern "C" VORLAN_API var Vorlan_SetCryptKey(STRING *key)
{ (void)key; return 0; }
extern "C" VORLAN_API var Vorlan_CryptString(STRING *source, STRING *target)
{ (void)source; (void)target; return 0; }
extern "C" VORLAN_API var Vorlan_CryptFile(STRING *source, STRING *target)
{ (void)source; (void)target; return 0; }
