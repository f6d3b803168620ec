/* ItemLists.h -- server globals, player values, INI files, login and verification. */
#ifndef VORLAN_SRC_ITEMLISTS_H
#define VORLAN_SRC_ITEMLISTS_H

#include "net/net.h"

/* Message handlers, called by the dispatcher (GET and SET by sub-message). */
void HandleGetPLV(VorlanMessage *m);
void HandleGetGLV(VorlanMessage *m);
void HandleGetMAQ(VorlanMessage *m);
void HandleSetLOGGED(VorlanMessage *m);
void HandleSetPLV(VorlanMessage *m);
void HandleGLO(VorlanMessage *m);
void HandlePLV(VorlanMessage *m);

/* The key check of a SET ID message: rest is the data after the id's colon
   (NULL when the key field is missing). Writes the check's traces; 1 passes,
   0 fails.  The SET ID handler disconnects and clears VorlanId on 0. */
int VerifyKeyCheck(const char *rest);

#endif
