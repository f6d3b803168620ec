/* entities.h -- entity registry, lifecycle messages, tracking, join synchronisation. */
#ifndef VORLAN_SRC_ENTITIES_H
#define VORLAN_SRC_ENTITIES_H

#include "net/net.h"

/* Called when a host starts (server and client init). */
int InitEntities(void);
void RenumberEntities(void); /* the start-up renumbering of provisional ids */

/* The tracker, called from the polls when the schedule is due. */
void TrackEntities(void);

/* Message handlers, called by the dispatcher. */
void HandleECR(VorlanMessage *m);
void HandleERM(VorlanMessage *m);
void HandleEMO(VorlanMessage *m);
void HandleEFF(VorlanMessage *m);
void HandleEUT(VorlanMessage *m);
void HandleEUS(VorlanMessage *m);
void HandleSYNC(VorlanMessage *m);
void HandleUPD(VorlanMessage *m);
void HandleSYNCENT(VorlanMessage *m);
void HandleESY(VorlanMessage *m);
void HandleSSY(VorlanMessage *m);

#endif
