/* ItemLists.h -- server globals, player values, INI files, login and verification. */
#ifndef VORLAN_SRC_ITEMLISTS_H
#define VORLAN_SRC_ITEMLISTS_H

#include "net/net.h"
#include "codec/codec.h"

enum {
    GLOBAL_TABLE_SIZE  = 1000, /* ServerGlobals[0..999]; [0] never used */
    GLOBAL_NAME_SIZE   = 32,   /* a name of up to 31 characters, NUL included */
    GLOBAL_VALUE_SIZE  = 128,  /* a value of up to 127 characters, NUL included */
    GLOBAL_RING_SIZE   = 30,   /* Vorlan_GetGlobal's result STRINGs */
    PLAYER_ROWS        = 128,  /* PlayerValues[0..127]: one row per player number */
    PLAYER_RECORDS     = 100,  /* records per row; [0] never used */
    PLAYER_NAME_SIZE   = 32,
    PLAYER_VALUE_SIZE  = 128,
    NAMES_WORK_SIZE    = 4096, /* a comma-separated names list, NUL included */
    REQUEST_TEXT_SIZE  = 4200, /* "GLV:%s" / "PLV:%u:%s" with a whole names list */
    ITEM_TRACE_SIZE    = 512,  /* trace lines of this subsystem */
    INI_PATH_SIZE      = 128,  /* folder + file name, NUL included */
    INI_KEY_LIST_SIZE  = 12800, /* key names of one section */
    INI_GLOBAL_READ_SIZE = GLOBAL_VALUE_SIZE, /* a global value read from a file: all a global holds */
    INI_PLAYER_READ_SIZE = 128  /* a player value read from a file, NUL included */
};

/* A named value; name empty = free record. */
typedef struct GlobalRecord {
    char name[GLOBAL_NAME_SIZE];
    char value[GLOBAL_VALUE_SIZE];
} GlobalRecord;

typedef struct PlayerValueRecord {
    char name[PLAYER_NAME_SIZE];
    char value[PLAYER_VALUE_SIZE];
} PlayerValueRecord;

/* Records 1..999 in use from 1 without gaps (none is ever freed); names unique, case ignored. */
extern GlobalRecord ServerGlobals[GLOBAL_TABLE_SIZE];
/* Per row, records 1..99 in use from 1 without gaps; names unique per row, case ignored. */
extern PlayerValueRecord PlayerValues[PLAYER_ROWS][PLAYER_RECORDS];

/* The login's value names. */
#define PLAYER_NAME_KEY     "VRNPlayername"
#define PLAYER_PASSWORD_KEY "VRNPassword"
#define PLAYER_VERIFIED_KEY "VRNVerified"

/* ---- ItemText.cpp ---- */

/* 1 when a equals b, ASCII case ignored. */
int SameName(const char *a, const char *b);
/* Copies a names list into dst; a list too long for it loses its cut last name. */
void CutNames(char *dst, int size, const char *names);
/* Next item of a comma-separated list in place (empty items skipped); NULL at the end. */
char *NextName(char **cursor);

/* ---- GlobalValues.cpp ---- */

/* Record index for storing name: its own record or the lowest free one; 0 when full. */
int GetFreeGlobal(const char *name);
/* Index 1..999 of the global called name (case ignored), 0 when none. */
int FindGlobal(const char *name);
/* Stores name = value (value cut to 127); 1 stored, 0 table full or a name
   that cannot be one (empty, longer than 31).  Writes no diagnostic. */
int SetGlobalText(const char *name, const char *value);

/* ---- PlayerValues.cpp ---- */

/* 1 when player is a row of PlayerValues. */
int PlayerInRange(int player);
/* First free record 1..99 of the row, 0 when full (or no such row). */
int GetFreePlayerValue(int player);
/* Record 1..99 holding name in the row (case ignored), 0 when none. */
int FindPlayerValue(int player, const char *name);
/* The row's value of name, or "" (never NULL; points into the table). */
const char *PlayerValueText(int player, const char *name);
/* Stores name = value in the row (value cut to 127); 1 stored, 0 row full or refused. */
int SetPlayerValueText(int player, const char *name, const char *value);
/* 1 when name is the password's value name, case ignored. */
int IsPasswordName(const char *name);
/* Sends the listed values of the row as PLV by enet_Send; 0 sent, 1 refused
   (a client naming another player, no such row, no image). */
int SendPlayerValuesText(int receiver, int player, const char *names);
/* Builds the PLV image of the listed names the row holds; withPassword 0
   treats "VRNPassword" as not present.  Returns a malloc'd image (caller
   frees) and its size, NULL when tpl fails. */
void *BuildPlayerImage(int player, const char *names, int withPassword, size_t *size);

/* ---- message handlers, called by the dispatcher (GET and SET by sub-message) ---- */
void HandleGetGLV(VorlanMessage *m);    /* GlobalValues.cpp */
void HandleGLO(VorlanMessage *m);
void HandleGetPLV(VorlanMessage *m);    /* PlayerValues.cpp */
void HandlePLV(VorlanMessage *m);
void HandleSetPLV(VorlanMessage *m);
void HandleGetMAQ(VorlanMessage *m);    /* Login.cpp */
void HandleSetLOGGED(VorlanMessage *m);

/* The key check of a SET ID message: rest is the data after the id's colon
   (NULL when the key field is missing). Writes the check's traces; 1 passes,
   0 fails.  The SET ID handler disconnects and clears VorlanId on 0. */
int VerifyKeyCheck(const char *rest);

#endif
