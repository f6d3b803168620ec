/* shared.h -- tracked variables, strings and array updates. */
#ifndef VORLAN_SRC_SHARED_H
#define VORLAN_SRC_SHARED_H

#include "net/net.h"
#include "codec/codec.h"

enum {
    SHARED_TABLE_SIZE  = 1001, /* records 1..999 in use; 0 and 1000 never */
    SHARED_FIRST       = 1,
    SHARED_LAST        = 999,
    SHARED_NAME_SIZE   = 64,   /* a name is its first 63 characters, NUL included */
    SHARED_TEXT_SIZE   = 1024, /* a shared string is its first 1023 characters */
    SENDVAR_TEXT_SIZE  = 128,  /* Vorlan_SendVar's "%s:%.3f" */
    TRACKVAR_TEXT_SIZE = 1024, /* TrackVars' "%s:%.3f" */
    STR_TEXT_SIZE      = 1136, /* "%s:%s": name, colon, 1023 characters, NUL */
    VAR_RELAY_SIZE     = 1024, /* the server's forwarded VAR text */
    STR_RELAY_SIZE     = STR_TEXT_SIZE, /* a forwarded STR keeps a whole string */
    ARRAY_IMAGE_SIZE   = 1024, /* the EUA image, tpl header included */
    ARRAY_WORD_BYTES   = 4     /* one raw var word on the wire */
};

/* One tracked variable. */
typedef struct VarRecord {
    char name[SHARED_NAME_SIZE]; /* script name; "" = free record */
    int32_t lastValue;           /* raw var word last sent or received */
    PeerSet pending;             /* peers that were behind, owed its newest value */
    StateRefresh refresh;        /* unreliable mode: when it is sent again */
} VarRecord;

/* One tracked string. */
typedef struct StringRecord {
    char name[SHARED_NAME_SIZE];     /* script name; "" = free record */
    char lastText[SHARED_TEXT_SIZE]; /* text last sent or received */
    PeerSet pending;                 /* peers that were behind, owed its newest text */
    StateRefresh refresh;            /* unreliable mode: when it is sent again */
} StringRecord;

/* Records in use are 1..n without gaps; names are never removed. */
extern VarRecord VorlanVars[SHARED_TABLE_SIZE];
extern StringRecord VorlanStrings[SHARED_TABLE_SIZE];

/* The trackers, called from the server poll when the schedule is due. */
void TrackVars(void);
void TrackStrings(void);

/* Whether the server takes an array update of the array name from m;
   NULL: every one.  The layer above sets it (authority mode). */
extern int (*ArrayUpdateAdmitted)(const VorlanMessage *m, const char *name);

/* Message handlers, called by the dispatcher. */
void HandleSTR(VorlanMessage *m);
void HandleVAR(VorlanMessage *m);
void HandleEUA(VorlanMessage *m);

/* ---- SharedObjects.cpp ---- */

/* Copies the share name of s (its first 63 characters) into name. Returns
   1 for a usable name; 0 for a missing or empty one or one with a colon,
   which could not be split off again at the receiver. */
int ShareName(const STRING *s, char name[SHARED_NAME_SIZE]);

/* The script object name when it is of kind (ENGINE_OBJ_*), else NULL.
   *length gets its element count (0 when refused). Writes no diagnostic. */
void *SharedObject(const char *name, int kind, int *length);

/* 1 when a receiver id can be put in an addressing word (0..63). */
int ReceiverValid(int receiver);

/* 1 when m's data is exactly "name:rest" as a relay would write it again
   from the name and rest that CodecNamed split off: the name uncut, no NUL
   inside, and rest shorter than restLimit characters; the relay may then
   send m's own bytes. */
int RelaysWhole(const VorlanMessage *m, const char *name, const char *rest, int restLimit);

/* ---- ArrayUpdate.cpp ---- */

/* Builds the "siiiB" image of elements start..end of the script array name
   into buffer (ARRAY_IMAGE_SIZE bytes) and its size into *length.
   Returns 1; 0 with a diagnostic when the array is unknown, the range leaves
   it or the image does not fit. */
int PrepareTrackArrays(STRING *name, int onDemand, int start, int end,
                       char *buffer, int *length);

#endif
