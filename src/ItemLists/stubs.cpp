/* Placeholders until this subsystem is built: every export answers 0. */
#include "ItemLists/ItemLists.h"

extern "C" VORLAN_API var Vorlan_SetGlobal(STRING *name, STRING *value)
{ (void)name; (void)value; return 0; }
extern "C" VORLAN_API STRING * Vorlan_GetGlobal(STRING *name)
{ (void)name; return NULL; }
extern "C" VORLAN_API var Vorlan_SendGlobals(var receiver, STRING *names)
{ (void)receiver; (void)names; return 0; }
extern "C" VORLAN_API var Vorlan_SynchronizeGlobals(STRING *names)
{ (void)names; return 0; }
extern "C" VORLAN_API var Vorlan_GetPlayerId(STRING *name)
{ (void)name; return 0; }
extern "C" VORLAN_API var Vorlan_GetPlayerValue(var player, STRING *name, STRING *out)
{ (void)player; (void)name; (void)out; return 0; }
extern "C" VORLAN_API var Vorlan_SetPlayerValue(var player, STRING *name, STRING *value)
{ (void)player; (void)name; (void)value; return 0; }
extern "C" VORLAN_API var Vorlan_SendPlayerValues(var receiver, var player, STRING *names)
{ (void)receiver; (void)player; (void)names; return 0; }
extern "C" VORLAN_API var Vorlan_SynchronizePlayerValues(var player, STRING *names)
{ (void)player; (void)names; return 0; }
extern "C" VORLAN_API var Vorlan_ReadGlobals(STRING *file)
{ (void)file; return 0; }
extern "C" VORLAN_API var Vorlan_WriteGlobals(STRING *file)
{ (void)file; return 0; }
extern "C" VORLAN_API var Vorlan_ReadPlayer(var player, STRING *file)
{ (void)player; (void)file; return 0; }
extern "C" VORLAN_API var Vorlan_WritePlayer(var player, STRING *file)
{ (void)player; (void)file; return 0; }
extern "C" VORLAN_API var Vorlan_SetVerifyKey(STRING *key)
{ (void)key; return 0; }
extern "C" VORLAN_API var Vorlan_LoginPlayer(STRING *name, STRING *password)
{ (void)name; (void)password; return 0; }
extern "C" VORLAN_API var Vorlan_VerifyPlayer(var player)
{ (void)player; return 0; }
void HandleGetPLV(VorlanMessage *m) { (void)m; }
void HandleGetGLV(VorlanMessage *m) { (void)m; }
void HandleGetMAQ(VorlanMessage *m) { (void)m; }
void HandleSetLOGGED(VorlanMessage *m) { (void)m; }
void HandleSetPLV(VorlanMessage *m) { (void)m; }
void HandleGLO(VorlanMessage *m) { (void)m; }
void HandlePLV(VorlanMessage *m) { (void)m; }
int VerifyKeyCheck(const char *rest) { (void)rest; return 1; }
