/* Placeholders until this subsystem is built: every export answers 0. */
#include "transfer/transfer.h"

extern "C" VORLAN_API var Vorlan_ServerSendFile(var client, var number, STRING *file)
{ (void)client; (void)number; (void)file; return 0; }
void HandleFIL(VorlanMessage *m) { (void)m; }
