/* Placeholders until this subsystem is built: every export answers 0. */
#include "shared/shared.h"

extern "C" VORLAN_API var Vorlan_TrackVar(STRING *name)
{ (void)name; return 0; }
extern "C" VORLAN_API var Vorlan_TrackString(STRING *name)
{ (void)name; return 0; }
extern "C" VORLAN_API var Vorlan_SendVar(var receiver, STRING *name)
{ (void)receiver; (void)name; return 0; }
extern "C" VORLAN_API var Vorlan_SendString(var receiver, STRING *name)
{ (void)receiver; (void)name; return 0; }
extern "C" VORLAN_API var Vorlan_SendArray(var receiver, STRING *name, var start, var end)
{ (void)receiver; (void)name; (void)start; (void)end; return 0; }
void TrackVars(void) {}
void TrackStrings(void) {}
void HandleSTR(VorlanMessage *m) { (void)m; }
void HandleVAR(VorlanMessage *m) { (void)m; }
void HandleEUA(VorlanMessage *m) { (void)m; }
