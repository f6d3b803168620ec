/* ControlMessages.cpp -- the control messages and the user message exports.
 *
 *   USR  "%u:%s"               user type, text (colons allowed in the text)
 *   GET  "ID"                  answered with SET "ID:%u:" (no key)
 *   GET  "CLIENTSCONNECTED"    answered with SET "CLIENTSCONNECTED:%u"
 *   SET  "ID:%u:%s"            client id, verification key (may be missing)
 *   SET  "CLIENTSCONNECTED:%u" the server's count
 *   DIS  free text             the sender asks to be cut off
 *   CAP  "%u"                  the state forms the sender reads (FORM_*): a
 *                              client sends it once it has its id, the server
 *                              answers with its own (and, to a client that
 *                              keeps rejoin tokens, its RJT); nodes without
 *                              it drop it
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

/* The user message whose event function runs now; NULL outside it.  A
   Vorlan_ServerSend of the very same text from there passes the received
   bytes on. */
static VorlanMessage *pUserMessage = NULL;

enum { UINT_DIGITS = 10 };   /* decimal digits of the largest unsigned 32-bit number */
enum { USR_FAST_DIGITS = UINT_DIGITS - 1 };   /* digits of a USR type that cannot pass UINT32_MAX */

/* ================================================================
   USR and the user message exports
   ================================================================ */
void HandleUSR(VorlanMessage *m)
{
    int type = 0;
    const char *text = NULL;
    /* The form every sender writes, digits and a colon, is read at once: up
       to USR_FAST_DIGITS digits are below UINT32_MAX, and the field reader
       would give the same type and rest.  Any other form goes to it. */
    unsigned fast = 0;
    int digits = 0;
    while (digits < USR_FAST_DIGITS && m->data[digits] >= '0' && m->data[digits] <= '9')
        fast = fast * 10 + (unsigned)(m->data[digits++] - '0');
    if (digits > 0 && m->data[digits] == ':') {
        type = (int)fast;
        text = m->data + digits + 1;
    } else {
        CodecFields fr;
        CodecFieldsBegin(&fr, m->data);
        long long typeValue = 0;
        /* every type a sender can write ("%u" of an int); a larger number
           would alias a smaller event number */
        if (!CodecFieldInt(&fr, 0, UINT32_MAX, &typeValue, "USR type")) return;
        type = (int)(uint32_t)typeValue;
        text = CodecFieldRest(&fr);
    }
    /* The text goes to sData straight from the message's data, read in
       place; only a text longer than the script's limit is cut, in the
       scratch text. */
    /* The data ends with a NUL at m->length: a rest shorter than the limit
       needs no count of its characters to be known uncut. */
    size_t rest = (size_t)m->length - (size_t)(text - m->data);
    if (rest >= USR_TEXT_SIZE && strnlen(text, USR_TEXT_SIZE) >= USR_TEXT_SIZE) {
        CopyCut(cDispatchScratch, USR_TEXT_SIZE, text);
        text = cDispatchScratch;
    }
    if (EventRegistered(type)) {
        /* sData holds the text only for the call: with no function under
           the type nothing reads it, and a script finds sData empty. */
        SetData(m->sData, text);
        /* Traces are formatted only at their level: a user message costs
           no text work when nobody reads the trace. */
        if (verbose >= BUG_TRACE) {
            bugmessage(BUG_TRACE, "\nUSREVENT");
            bugprintf(BUG_TRACE, "xx:%u:%u", (unsigned)m->sender, (unsigned)m->receiver);
        }
        VorlanMessage *outer = pUserMessage;
        pUserMessage = m;
        RaiseEvent(type, _VAR(type), m->sData, m->vSender, m->vReceiver, 0);
        pUserMessage = outer;
        DataEmptyLater(m->sData);   /* the next message's text, or the clear before anything reads it */
        if (verbose >= BUG_TRACE)
            bugprintf(BUG_TRACE, "\nSRV:RCV:xx:%u:%u", (unsigned)m->sender, (unsigned)m->receiver);
        return;
    }
    if (verbose >= BUG_TRACE) bugprintf(BUG_TRACE, "\nSRV:RCV:%.*s", (int)strnlen(text, USR_TEXT_SIZE), text);
}

/* The decimal digits of u into digits (most significant first); their count. */
static int UnsignedDigits(unsigned u, char digits[UINT_DIGITS])
{
    char reversed[UINT_DIGITS];
    int d = 0;
    do {
        reversed[d++] = (char)('0' + u % 10);
        u /= 10;
    } while (u);
    for (int k = 0; k < d; k++) digits[k] = reversed[d - 1 - k];
    return d;
}

/* "%u:%s" with the user type and the text, cut to the buffer (size > 0);
   its length.  Written directly: a user message costs no formatting. */
static int FormatUserMessage(char *buffer, int size, var type, STRING *text)
{
    char digits[UINT_DIGITS];
    int d = UnsignedDigits((unsigned)_INT(type), digits);
    int n = 0;
    for (int k = 0; k < d && n < size - 1; k++) buffer[n++] = digits[k];
    if (n < size - 1) buffer[n++] = ':';
    const char *t = TextOf(text);
    size_t room = (size_t)(size - 1 - n);
    size_t length = strnlen(t, room);
    memcpy(buffer + n, t, length);
    n += (int)length;
    buffer[n] = '\0';
    return n;
}

extern "C" VORLAN_API var Vorlan_ClientSend(var receiver, var type, STRING *text)
{
    static char cClientSendText[USR_TEXT_SIZE];
    int n = FormatUserMessage(cClientSendText, sizeof cClientSendText, type, text);
    enet_ClientSend(_INT(receiver), "USR", cClientSendText, n);
    return 0;
}

/* 1 when "%u:%s" of (type, text) is exactly m's data, uncut: what the
   script sends is the message it got.  No formatting: a relay costs none. */
static int IsUserMessage(const VorlanMessage *m, var type, STRING *text)
{
    char digits[UINT_DIGITS];
    int d = UnsignedDigits((unsigned)_INT(type), digits);
    const char *t = TextOf(text);
    size_t textLength = strlen(t);
    if ((size_t)m->length != (size_t)d + 1 + textLength || (size_t)m->length >= USR_TEXT_SIZE) return 0;
    if (memcmp(m->data, digits, (size_t)d) != 0) return 0;
    return m->data[d] == ':' && memcmp(m->data + d + 1, t, textLength) == 0;
}

extern "C" VORLAN_API var Vorlan_ServerSend(var receiver, var type, STRING *text)
{
    static char cServerSendText[USR_TEXT_SIZE];
    if (!isServer) return 0;
    int r = _INT(receiver);
    VorlanMessage *m = pUserMessage;
    if (m && IsUserMessage(m, type, text)) {
        /* The script passes the message it got on: its own bytes go. */
        if (r != 0)
            enet_RelayId(m, "USR", 0, r);
        else
            enet_RelayAll(m, "USR", 0, 0);
        return 0;
    }
    int n = FormatUserMessage(cServerSendText, sizeof cServerSendText, type, text);
    if (r != 0)
        enet_ServerSendId(0, r, "USR", cServerSendText, n);
    else
        enet_ServerSendAll(0, 0, "USR", cServerSendText, n);
    return 0;
}

/* The ENet flags of a per-call send mode: 1 reliable, 0 unreliable; any
   other mode is refused (-1) with a diagnostic naming the export. */
static long long ChosenSendFlags(var mode, const char *exportName)
{
    int n = _INT(mode);
    if (n == 1) return ENET_PACKET_FLAG_RELIABLE;
    if (n == 0) return 0;
    bugprintf(BUG_NEWS, "\nVorlan: %s: send mode %d is neither 0 (unreliable) nor 1 (reliable); not sent",
              exportName, n);
    return -1;
}

extern "C" VORLAN_API var Vorlan_ClientSendMode(var receiver, var type, STRING *text, var mode)
{
    static char cClientSendModeText[USR_TEXT_SIZE];
    long long flags = ChosenSendFlags(mode, "Vorlan_ClientSendMode");
    if (flags < 0 || !serverpeer) return 0;
    int n = FormatUserMessage(cClientSendModeText, sizeof cClientSendModeText, type, text);
    return enet_ClientSendChosen(_INT(receiver), "USR", cClientSendModeText, n, (enet_uint32)flags) == 0 ? _VAR(1)
                                                                                                         : 0;
}

extern "C" VORLAN_API var Vorlan_ServerSendMode(var receiver, var type, STRING *text, var mode)
{
    static char cServerSendModeText[USR_TEXT_SIZE];
    if (!isServer) return 0;
    long long flags = ChosenSendFlags(mode, "Vorlan_ServerSendMode");
    if (flags < 0) return 0;
    int n = FormatUserMessage(cServerSendModeText, sizeof cServerSendModeText, type, text);
    return enet_ServerSendChosen(0, _INT(receiver), "USR", cServerSendModeText, n, (enet_uint32)flags) == 0
               ? _VAR(1)
               : 0;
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
    RejoinBeforeSetId();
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
        return;
    }
    /* What this node reads beyond today's messages; a server that does not
       know CAP drops it and goes on sending today's messages. */
    ForgetPeerForms(serverpeer);
    int n = CodecPrint(cDispatchScratch, sizeof cDispatchScratch, "%u", FormsToAnnounce(serverpeer));
    enet_ClientSend(0, "CAP", cDispatchScratch, n);
}

/* "%u": the forms the sender reads.  The server notes them for the peer and
   answers with its own; a client notes the server's. */
void HandleCAP(VorlanMessage *m)
{
    long long forms = 0;
    if (!CodecInt(m->data, 0, UINT32_MAX, &forms, "CAP forms")) return;
    unsigned known = (unsigned)forms & FORMS_KNOWN;
    if (m->origin == ORIGIN_SERVER_HOST) {
        if (!isServer || !m->peer) return;
        SetPeerForms(m->peer, known);
        int n = CodecPrint(cDispatchScratch, sizeof cDispatchScratch, "%u", FormsToAnnounce(m->peer));
        enet_ServerSendPeer(m->peer, m->sender, "CAP", cDispatchScratch, n);
        if (known & FORM_REJOIN) RejoinIssueToken(m->peer);
    } else if (!isServer) {
        /* A client-server sends its state from its server side only. */
        SetPeerForms(serverpeer, known);
    }
}

void HandleSetCLIENTSCONNECTED(VorlanMessage *m)
{
    if (isServer) return;   /* a server counts its own clients */
    long long count = 0;
    if (!CodecTagInt(m->data, 0, INT_MAX, &count, "CLIENTSCONNECTED count")) return;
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
