/* transfer.h -- whole files from the server to its clients. */
#ifndef VORLAN_SRC_TRANSFER_H
#define VORLAN_SRC_TRANSFER_H

#include "net/net.h"

/* The FIL handler, called by the dispatcher for type texts "FIL:%u:%s". */
void HandleFIL(VorlanMessage *m);

#endif
