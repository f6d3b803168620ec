/* ControlMessages.cpp -- the control messages and the user message exports.
 *
 *   USR  "%u:%s"               user type, text (colons allowed in the text)
 *   GET  "ID"                  answered with SET "ID:%u:" (no key)
 *   GET  "CLIENTSCONNECTED"    answered with SET "CLIENTSCONNECTED:%u"
 *   SET  "ID:%u:%s"            client id, verification key (may be missing)
 *   SET  "CLIENTSCONNECTED:%u" the server's count
 *   DIS  free text             the sender asks to be cut off
 *
 * Who takes each of them, and at which host, is in MessageTypes.
 */
#include "dispatch/dispatch.h"
#include "codec/codec.h"
#include "ItemLists/ItemLists.h"

#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static char cDispatchScratch[DISPATCH_SCRATCH_SIZE]; /* replies and traces, cut to fit */

/* ================================================================
   USR and the user message exports
   ================================================================ */
void HandleUSR(VorlanMessage *m)
{
    CodecFields fr;
    CodecFieldsBegin(&fr, m->data);
    long long typeValue = 0;
    /* every type a sender can write ("%u" of an int); a larger number would
       alias a smaller event number */
    if (!CodecFieldInt(&fr, 0, UINT32_MAX, &typeValue, "USR type")) return;
    int type = (int)(uint32_t)typeValue;
    CopyCut(cDispatchScratch, USR_TEXT_SIZE, CodecFieldRest(&fr));
    SetData(m->sData, cDispatchScratch);
    if (EventRegistered(type)) {
        bugmessage(BUG_TRACE, "\nUSREVENT");
        snprintf(cDispatchScratch, sizeof cDispatchScratch, "xx:%u:%u", (unsigned)m->sender,
                 (unsigned)m->receiver);
        bugmessage(BUG_TRACE, cDispatchScratch);
        RaiseEvent(type, _VAR(type), m->sData, m->vSender, m->vReceiver, 0);
        SetData(m->sData, "");
    }
    bugprintf(BUG_TRACE, "\nSRV:RCV:%s", cDispatchScratch);
}

/* Formats "%u:%s" with the user type and the text, cut to the buffer. */
static int FormatUserMessage(char *buffer, int size, var type, STRING *text)
{
    return CodecPrint(buffer, size, "%u:%s", (unsigned)_INT(type), TextOf(text));
}

extern "C" VORLAN_API var Vorlan_ClientSend(var receiver, var type, STRING *text)
{
    static char cClientSendText[USR_TEXT_SIZE];
    int n = FormatUserMessage(cClientSendText, sizeof cClientSendText, type, text);
    enet_ClientSend(_INT(receiver), "USR", cClientSendText, n);
    return 0;
}

extern "C" VORLAN_API var Vorlan_ServerSend(var receiver, var type, STRING *text)
{
    static char cServerSendText[USR_TEXT_SIZE];
    if (!isServer) return 0;
    int n = FormatUserMessage(cServerSendText, sizeof cServerSendText, type, text);
    int r = _INT(receiver);
    if (r != 0)
        enet_ServerSendId(0, r, "USR", cServerSendText, n);
    else
        enet_ServerSendAll(0, 0, "USR", cServerSendText, n);
    return 0;
}

/* ================================================================
   GET and SET control messages
   ================================================================ */
void HandleGetID(VorlanMessage *m)
{
    int n = CodecPrint(cDispatchScratch, sizeof cDispatchScratch, "%s:%u:", m->data,
                       (unsigned)ClientIdOfPeer(m->peer));
    bugprintf(BUG_TRACE, "\nGET:ID:%s", cDispatchScratch);
    enet_ServerSendPeer(m->peer, m->sender, "SET", cDispatchScratch, n);
}

void HandleGetCLIENTSCONNECTED(VorlanMessage *m)
{
    int n = CodecPrint(cDispatchScratch, sizeof cDispatchScratch, "%s:%u", m->data,
                       (unsigned)ClientsConnected);
    enet_ServerSendPeer(m->peer, m->sender, "SET", cDispatchScratch, n);
    bugprintf(BUG_TRACE, "\nGet:CLIENTSCONNECTED:%s", cDispatchScratch);
}

/* "ID:<id>:<key>": the id must be a number a server hands out (0..64); a
   SET ID without one is ignored and the client stays unidentified. */
void HandleSetID(VorlanMessage *m)
{
    CodecFields fr;
    CodecFieldsBegin(&fr, m->data);
    CodecField(&fr, NULL, 0);   /* the tag */
    if (!fr.separated || !CodecHasNumber(CodecFieldRest(&fr))) return;
    long long id = 0;
    if (!CodecFieldInt(&fr, 0, CLIENT_ID_OVERFLOW, &id, "SET ID id")) return;
    VorlanId = (int)id;
    const char *rest = fr.separated ? CodecFieldRest(&fr) : NULL;
    if (!VerifyKeyCheck(rest)) {
        /* The key is the server's: this node leaves that server, whatever
           else it hosts. */
        LeaveServer();
        VorlanId = 0;
    }
}

void HandleSetCLIENTSCONNECTED(VorlanMessage *m)
{
    if (isServer) return;   /* a server counts its own clients */
    CodecFields fr;
    CodecFieldsBegin(&fr, m->data);
    CodecField(&fr, NULL, 0);   /* the tag */
    long long count = 0;
    if (!CodecFieldInt(&fr, 0, INT_MAX, &count, "CLIENTSCONNECTED count")) return;
    ClientsConnected = (int)count;
}

/* ================================================================
   DIS: a peer asks to be cut off; the script may keep it
   ================================================================ */
void HandleDIS(VorlanMessage *m)
{
    SetData(m->sData, m->data);
    bugprintf(BUG_NEWS, "\nVorlan:SRV: Disconnecting %u client: %s", (unsigned)EVENT_DIS, m->data);
    if (EventRegistered(EVENT_DIS)) {
        bugmessage(BUG_TRACE, "\nDISEVENT");
        RaiseEvent(EVENT_DIS, _VAR(EVENT_DIS), m->sData, m->vSender, m->vReceiver, 1);
        SetData(m->sData, "");
        return;
    }
    if (EventRegistered(EVENT_SERVER)) {
        bugmessage(BUG_TRACE, "\nSERVEREVENT");
        RaiseEvent(EVENT_SERVER, _VAR(EVENT_DIS), m->sData, m->vSender, m->vReceiver, 1);
    }
    /* Cut off without a disconnect event: the record goes now, or the id
       and the count would stay taken. */
    ResetPeer(m->peer);
}
