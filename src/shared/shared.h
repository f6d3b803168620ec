/* shared.h -- tracked variables, strings and array updates. */
#ifndef VORLAN_SRC_SHARED_H
#define VORLAN_SRC_SHARED_H

#include "net/net.h"

/* The trackers, called from the server poll when the schedule is due. */
void TrackVars(void);
void TrackStrings(void);

/* Message handlers, called by the dispatcher. */
void HandleSTR(VorlanMessage *m);
void HandleVAR(VorlanMessage *m);
void HandleEUA(VorlanMessage *m);

#endif
