/* core.h -- process-wide state, diagnostics, time, tracker schedule, events.
 *
 * Everything here is a plain global that lives for the whole process and is
 * touched only from the engine's thread, except where a comment says so.
 */
#ifndef VORLAN_SRC_CORE_H
#define VORLAN_SRC_CORE_H

#include "engine/engine.h"

enum {
    CBUGMESSAGE_SIZE = 256, /* cbugmessage, NUL included */
    EVENT_COUNT      = 104, /* Events[0..103] */
    VERIFY_KEY_SIZE  = 64   /* cVerifyKey, NUL included */
};

/* Event numbers raised by the system; every number 0..103 also takes user messages. */
enum {
    EVENT_SERVER   = 1, /* SERVEREVENT: connection change nobody else took, DIS */
    EVENT_CLIENT   = 2, /* CLIENTEVENT: the client's connection made or ended */
    EVENT_CONNECT  = 4, /* server: a client connected */
    EVENT_DIS      = 5, /* DISEVENT: a client disconnected, a DIS message */
    EVENT_FILE     = 6, /* FILEEVENT: a file was received */
    EVENT_PASSWORD = 7, /* a player's password value arrived */
    EVENT_VARIABLE = 8, /* a shared variable arrived */
    EVENT_REJOIN   = 9  /* server, rejoin on: a dropped client came back into its slot */
};

/* Diagnostic levels. */
enum {
    BUG_NEWS  = 0,  /* start-up and connection news, shown by default */
    BUG_INIT  = 1,  /* initialisation details, verification outcomes */
    BUG_TRACE = 99  /* every message, event and send */
};

/* ---- role flags (see Vorlan_Connection); the hosts in net/ set them ---- */
extern int isServer;       /* a server host runs; never cleared */
extern int isClient;       /* the client host connected; cleared only by Vorlan_Disconnect */
extern int isServerOnly;   /* a server without a connected local client */
extern int isServerClient; /* the server also connected to itself; never cleared */
extern int running;        /* a host has been created; never cleared */

extern int VorlanId;         /* own client id: 0 on the server until the local client is identified (net/, dispatch/ SET ID) */
extern int ClientsConnected; /* server: connects - disconnects; client: last count reported (net/, dispatch/) */
extern int PlayerLogged;     /* login state reported by the server (ItemLists/Login.cpp) */
extern int verbose;          /* diagnostic level: lines of level <= verbose are written */
extern int nCompatibility;   /* 0: call script functions directly; else through engine_callscript */
extern int reliable;         /* send mode: ENet reliable flag when not 0; client channel = low byte */

extern char cbugmessage[CBUGMESSAGE_SIZE]; /* scratch text for formatted diagnostic lines */
extern void *Events[EVENT_COUNT];          /* script function per event number; NULL = none */
extern void *pEngineScript;                /* the function of the latest direct call-back */

extern double TrackIntervall; /* < 0: seconds of timestamp(); >= 0: seconds of the tracker clock */
extern double TrackTimestamp; /* clock value at which the trackers are next due */
extern float fKeepAlive;      /* stored by Vorlan_KeepAlive; read by nothing */

extern char cVerifyKey[VERIFY_KEY_SIZE]; /* verification key (set by ItemLists/Login.cpp, sent by net/ServerHost.cpp); never shown in a diagnostic line */

/* Writes text through the engine's diag when level <= verbose. */
void bugmessage(int level, const char *text);

/* Formats into cbugmessage (cut to fit) and writes it, only when level <= verbose,
   so a trace costs nothing when it is not shown.  Engine thread only. */
/* bugprintf formats with the C library's C99 printf: on Windows that is
   mingw's own (gnu_printf), not the system's. */
#ifdef __MINGW32__
#define BUG_PRINTF_FORMAT gnu_printf
#else
#define BUG_PRINTF_FORMAT printf
#endif
void bugprintf(int level, const char *format, ...) __attribute__((format(BUG_PRINTF_FORMAT, 2, 3)));

/* Seconds on the monotonic clock, counted from the library's load. */
double timestamp(void);

/* Consults the tracker schedule: 1 when the trackers are due now (and moves
   TrackTimestamp one interval on), else 0. */
int TrackerDue(void);

/* 1 when a function is registered under event k (0..103).  Inline: every
   user message asks it. */
static inline int EventRegistered(int k)
{
    return k >= 0 && k < EVENT_COUNT && Events[k] != NULL;
}

/* Raises event k by the call-back rule with (type, text, sender, receiver).
   compatZeroType: pass 0 instead of type in compatibility mode (the server's
   connection events and the DIS calls).  Nothing happens without a function. */
void RaiseEvent(int k, var type, STRING *text, var sender, var receiver, int compatZeroType);

/* The call-back rule with four words as they are (for events whose first
   arguments are addresses: the variable event, the password event). */
void RaiseEventWords(int k, intptr_t a, intptr_t b, intptr_t c, intptr_t d);

/* Calls script function f (NULL: nothing) by the call-back rule with four words. */
void CallScriptFunction(void *f, intptr_t a, intptr_t b, intptr_t c, intptr_t d);

/* A data text (the polls' sData) that reads "" from now on.  The copy is
   made before anything can read it: before any script runs, before a
   handler other than the user message's, and at the end of each poll
   (DataSettle); a new text put there first (DataWritten) makes it
   unneeded.  A stream of user messages so costs one copy each, and a
   script still finds sData empty whenever it looks. */
void DataEmptyLater(STRING *s);
/* The data text that still owes its clear; NULL = none.  Not an owner: the
   polls' data texts live for the process. */
extern STRING *sDataOwedEmpty;
/* Makes the text DataEmptyLater named empty now, if it still owes that. */
void DataSettle(void);
/* s is written now: a clear it owes is done by that. */
static inline void DataWritten(const STRING *s)
{
    if (s == sDataOwedEmpty) sDataOwedEmpty = NULL;
}

/* Script call-backs running now (nested), and call-backs ended so far: the
   script may remove engine entities while one runs, so what the plug-in
   knew of the engine's entity list before it is stale after it. */
extern int nScriptDepth;
extern unsigned nScriptRuns;

/* Copies at most size-1 characters of text into dst and terminates it;
   returns the length written. */
int CopyCut(char *dst, int size, const char *text);

#endif
