/* Placeholders until this subsystem is built: every export answers 0. */
#include "entities/entities.h"

extern "C" VORLAN_API var Vorlan_RegisterEntity(ENTITY *e)
{ (void)e; return 0; }
extern "C" VORLAN_API var Vorlan_CreatorId(ENTITY *e)
{ (void)e; return 0; }
extern "C" VORLAN_API var Vorlan_SetCreatorId(ENTITY *e, var client)
{ (void)e; (void)client; return 0; }
extern "C" VORLAN_API var Vorlan_Handle(ENTITY *e)
{ (void)e; return 0; }
extern "C" VORLAN_API ENTITY * Vorlan_PtrForHandle(var handle)
{ (void)handle; return NULL; }
extern "C" VORLAN_API var Vorlan_Dump(void)
{  return 0; }
extern "C" VORLAN_API ENTITY * Vorlan_ent_create(STRING *file, var *position, STRING *function)
{ (void)file; (void)position; (void)function; return NULL; }
extern "C" VORLAN_API ENTITY * Vorlan_ent_createlocal(STRING *file, var *position, STRING *function)
{ (void)file; (void)position; (void)function; return NULL; }
extern "C" VORLAN_API var Vorlan_ent_remove(ENTITY *e)
{ (void)e; return 0; }
extern "C" VORLAN_API var Vorlan_ent_morph(ENTITY *e, STRING *file)
{ (void)e; (void)file; return 0; }
extern "C" VORLAN_API var Vorlan_effect(STRING *function, var count, var *position, var *velocity)
{ (void)function; (void)count; (void)position; (void)velocity; return 0; }
extern "C" VORLAN_API var Vorlan_TrackEntity(ENTITY *e, var mask)
{ (void)e; (void)mask; return 0; }
extern "C" VORLAN_API var Vorlan_UntrackEntity(ENTITY *e, var mask)
{ (void)e; (void)mask; return 0; }
extern "C" VORLAN_API var Vorlan_TrackSkills(ENTITY *e, var first, var last)
{ (void)e; (void)first; (void)last; return 0; }
extern "C" VORLAN_API var Vorlan_SendEntity(var receiver, ENTITY *e, var mask)
{ (void)receiver; (void)e; (void)mask; return 0; }
extern "C" VORLAN_API var Vorlan_SendSkills(var receiver, ENTITY *e, var first, var last)
{ (void)receiver; (void)e; (void)first; (void)last; return 0; }
extern "C" VORLAN_API var Vorlan_Synchronize(var n)
{ (void)n; return 0; }
extern "C" VORLAN_API var Vorlan_SynchronizeEntity(ENTITY *e, var mask)
{ (void)e; (void)mask; return 0; }
extern "C" VORLAN_API var Vorlan_SynchronizeSkills(ENTITY *e, var first, var last)
{ (void)e; (void)first; (void)last; return 0; }
int InitEntities(void) { return 0; }
void RenumberEntities(void) {}
void TrackEntities(void) {}
void HandleECR(VorlanMessage *m) { (void)m; }
void HandleERM(VorlanMessage *m) { (void)m; }
void HandleEMO(VorlanMessage *m) { (void)m; }
void HandleEFF(VorlanMessage *m) { (void)m; }
void HandleEUT(VorlanMessage *m) { (void)m; }
void HandleEUS(VorlanMessage *m) { (void)m; }
void HandleSYNC(VorlanMessage *m) { (void)m; }
void HandleUPD(VorlanMessage *m) { (void)m; }
void HandleSYNCENT(VorlanMessage *m) { (void)m; }
void HandleESY(VorlanMessage *m) { (void)m; }
void HandleSSY(VorlanMessage *m) { (void)m; }
