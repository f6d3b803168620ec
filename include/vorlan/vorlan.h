/* vorlan.h -- every export of the Vorlan plug-in, for hosts.
 *
 * Numbers cross the boundary as var (value x 1024) unless a comment says
 * otherwise; an export without a described result returns the var 0.
 * VORLAN_EXPORT_LIST names every export once, X(result, name, parameters),
 * so that hosts can bind them all by name (dlsym) with their exact types.
 */
#ifndef VORLAN_VORLAN_H
#define VORLAN_VORLAN_H

#include "engine.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VORLAN_EXPORT_LIST(X)                                                         \
    /* frame and diagnostics */                                                      \
    X(var, Vorlan_Debug, (var level))                                                \
    X(var, Vorlan_Compatibility, (var mode))                                         \
    X(var, Vorlan_Events, (var number, STRING *name))                                \
    X(var, Vorlan_Connection, (void))                                                \
    X(var, Vorlan_Version, (STRING *text))                                           \
    X(var, Vorlan_Timestamp, (void))                                                 \
    X(var, Vorlan_SetTrackIntervall, (var interval))                                 \
    X(var, Vorlan_GetTrackIntervall, (void))                                         \
    X(var, Vorlan_KeepAlive, (var value))                                            \
    X(var, WDLBeep, (STRING *text))                                                  \
    /* send mode */                                                                  \
    X(var, Vorlan_SetSendMode, (var mode))                                           \
    X(var, Vorlan_GetSendMode, (void))                                               \
    X(var, Vorlan_SetTimeout, (var seconds))                                         \
    X(var, Vorlan_SetStateMode, (var mode))                                          \
    X(var, Vorlan_SetPrecision, (var group, var step))                               \
    /* link simulator, for tests */                                                  \
    X(var, Vorlan_SimulateLink, (var peer, var loss, var delay, var jitter, var duplicate)) \
    X(var, Vorlan_SimulateLinkSeed, (var seed))                                      \
    X(var, Vorlan_SimulateLinkStats, (var which))                                    \
    /* server host */                                                                \
    X(var, Vorlan_ServerInit, (var port))                                            \
    X(var, Vorlan_ServerPoll, (void))                                                \
    X(var, Vorlan_ClientIP, (var id, STRING *text))                                  \
    X(var, Vorlan_SetPeersPerAddress, (var count))                                   \
    /* security: sessions, server identity, key pinning */                           \
    X(var, Vorlan_SetSecurity, (var level))                                          \
    X(var, Vorlan_SetIdentityFile, (STRING *path))                                   \
    X(var, Vorlan_SetServerIdentity, (STRING *seed))                                 \
    X(var, Vorlan_ServerKey, (STRING *text))                                         \
    X(var, Vorlan_PinServerKey, (STRING *key))                                       \
    /* client host, statistics, shutdown */                                          \
    X(var, Vorlan_ClientInit, (STRING *address, var port))                           \
    X(var, Vorlan_ClientPoll, (void))                                                \
    X(var, Vorlan_Flush, (void))                                                     \
    X(var, Vorlan_ClientId, (void))                                                  \
    X(var, Vorlan_ClientsConnected, (void))                                          \
    X(var, Vorlan_Stats, (var which))                                                \
    X(var, Vorlan_Ping, (void))                                                      \
    X(var, Vorlan_TrafficStats, (STRING *text))                                      \
    X(var, Vorlan_Disconnect, (var id))                                              \
    X(var, Vorlan_Exit, (void))                                                      \
    /* rejoin: a dropped client back in its slot */                                  \
    X(var, Vorlan_SetRejoin, (var seconds))                                          \
    X(var, Vorlan_Rejoined, (void))                                                  \
    X(var, Vorlan_GetRejoinToken, (STRING *text))                                    \
    X(var, Vorlan_SetRejoinToken, (STRING *text))                                    \
    /* user messages */                                                              \
    X(var, Vorlan_ClientSend, (var receiver, var type, STRING *text))                \
    X(var, Vorlan_ServerSend, (var receiver, var type, STRING *text))                \
    X(var, Vorlan_ClientSendMode, (var receiver, var type, STRING *text, var mode))  \
    X(var, Vorlan_ServerSendMode, (var receiver, var type, STRING *text, var mode))  \
    /* entity registry, handles, dump */                                             \
    X(var, Vorlan_RegisterEntity, (ENTITY *e))                                       \
    X(var, Vorlan_CreatorId, (ENTITY *e))                                            \
    X(var, Vorlan_SetCreatorId, (ENTITY *e, var client))                             \
    X(var, Vorlan_Handle, (ENTITY *e))                                               \
    X(ENTITY *, Vorlan_PtrForHandle, (var handle))                                   \
    X(var, Vorlan_Dump, (void))                                                      \
    /* entity creation, morph, removal, effects */                                   \
    X(ENTITY *, Vorlan_ent_create, (STRING *file, var *position, STRING *function))  \
    X(ENTITY *, Vorlan_ent_createlocal, (STRING *file, var *position, STRING *function)) \
    X(var, Vorlan_ent_remove, (ENTITY *e))                                           \
    X(var, Vorlan_SetCleanup, (var on))                                              \
    X(var, Vorlan_ent_morph, (ENTITY *e, STRING *file))                              \
    X(var, Vorlan_effect, (STRING *function, var count, var *position, var *velocity)) \
    /* authority over clients */                                                     \
    X(var, Vorlan_SetAuthority, (var flags))                                         \
    X(var, Vorlan_SetEntityOwner, (ENTITY *e, var client))                           \
    X(var, Vorlan_SetEntityLimit, (var count))                                       \
    X(var, Vorlan_AllowClientWrite, (STRING *name))                                  \
    X(var, Vorlan_AllowClientModel, (STRING *file))                                  \
    X(var, Vorlan_AllowClientFunction, (STRING *function))                           \
    /* tracking and explicit updates */                                              \
    X(var, Vorlan_TrackEntity, (ENTITY *e, var mask))                                \
    X(var, Vorlan_UntrackEntity, (ENTITY *e, var mask))                              \
    X(var, Vorlan_TrackSkills, (ENTITY *e, var first, var last))                     \
    X(var, Vorlan_SendEntity, (var receiver, ENTITY *e, var mask))                   \
    X(var, Vorlan_SendSkills, (var receiver, ENTITY *e, var first, var last))        \
    X(var, Vorlan_SetSmoothing, (var ms))                                            \
    /* per-client relevance */                                                       \
    X(var, Vorlan_SetRelevance, (var radius))                                        \
    X(var, Vorlan_SetEntityGroup, (ENTITY *e, var group))                            \
    X(var, Vorlan_SetClientGroups, (var client, var mask))                           \
    X(var, Vorlan_SetAvatar, (var client, ENTITY *e))                                \
    X(var, Vorlan_OnRelevance, (STRING *function))                                   \
    X(var, Vorlan_IsRelevant, (ENTITY *e))                                           \
    /* synchronisation requests */                                                   \
    X(var, Vorlan_Synchronize, (var n))                                              \
    X(var, Vorlan_SynchronizeEntity, (ENTITY *e, var mask))                          \
    X(var, Vorlan_SynchronizeSkills, (ENTITY *e, var first, var last))               \
    X(var, Vorlan_OnSynchronized, (STRING *function))                                \
    /* variables and strings */                                                      \
    X(var, Vorlan_TrackVar, (STRING *name))                                          \
    X(var, Vorlan_TrackString, (STRING *name))                                       \
    X(var, Vorlan_SendVar, (var receiver, STRING *name))                             \
    X(var, Vorlan_SendString, (var receiver, STRING *name))                          \
    /* arrays */                                                                     \
    X(var, Vorlan_SendArray, (var receiver, STRING *name, var start, var end))       \
    /* globals */                                                                    \
    X(var, Vorlan_SetGlobal, (STRING *name, STRING *value))                          \
    X(STRING *, Vorlan_GetGlobal, (STRING *name))                                    \
    X(var, Vorlan_SendGlobals, (var receiver, STRING *names))                        \
    X(var, Vorlan_SynchronizeGlobals, (STRING *names))                               \
    /* player values */                                                              \
    X(var, Vorlan_GetPlayerId, (STRING *name))                                       \
    X(var, Vorlan_GetPlayerValue, (var player, STRING *name, STRING *out))           \
    X(var, Vorlan_SetPlayerValue, (var player, STRING *name, STRING *value))         \
    X(var, Vorlan_SendPlayerValues, (var receiver, var player, STRING *names))       \
    X(var, Vorlan_SynchronizePlayerValues, (var player, STRING *names))              \
    /* INI files */                                                                  \
    X(var, Vorlan_ReadGlobals, (STRING *file))                                       \
    X(var, Vorlan_WriteGlobals, (STRING *file))                                      \
    X(var, Vorlan_ReadPlayer, (var player, STRING *file))                            \
    X(var, Vorlan_WritePlayer, (var player, STRING *file))                           \
    /* login, verification, key */                                                   \
    X(var, Vorlan_SetVerifyKey, (STRING *key))                                       \
    X(var, Vorlan_LoginPlayer, (STRING *name, STRING *password))                     \
    X(var, Vorlan_VerifyPlayer, (var player))                                        \
    /* file sending */                                                               \
    X(var, Vorlan_ServerSendFile, (var client, var number, STRING *file))            \
    /* HTTP and address lookup */                                                    \
    X(var, Vorlan_HTTPGet, (STRING *hostname, STRING *path, STRING *result))         \
    X(var, Vorlan_HTTPGetFile, (STRING *hostname, STRING *path, STRING *file))       \
    X(var, Vorlan_HTTPPost, (STRING *hostname, STRING *path, STRING *data, STRING *result)) \
    X(var, Vorlan_HTTPBusy, (void))                                                  \
    X(var, Vorlan_HTTPFailure, (void))                                               \
    X(var, Vorlan_MyIP, (STRING *ip1, STRING *ip2, STRING *ip3, STRING *ip4))        \
    /* encryption */                                                                 \
    X(var, Vorlan_SetCryptKey, (STRING *key))                                        \
    X(var, Vorlan_CryptString, (STRING *source, STRING *target))                     \
    X(var, Vorlan_CryptFile, (STRING *source, STRING *target))

/* On Windows the plug-in is vorlan.dll: the entry and every export leave it
   under their plain names, with the C calling convention. */
#if defined(_WIN32)
#  if defined(VORLAN_BUILDING_DLL)
#    define VORLAN_API __declspec(dllexport)
#  else
#    define VORLAN_API __declspec(dllimport)
#  endif
#else
#  define VORLAN_API __attribute__((visibility("default")))
#endif

/* The entry: keeps block, binds the engine functions, returns 630. */
VORLAN_API int VORLAN_CDECL A6_DLLAPI(intptr_t *block);

#define VORLAN_DECLARE_EXPORT(result, name, params) VORLAN_API result VORLAN_CDECL name params;
VORLAN_EXPORT_LIST(VORLAN_DECLARE_EXPORT)
#undef VORLAN_DECLARE_EXPORT

/* Function-pointer types of the exports, for hosts that bind by name:
   Vorlan_ServerInit_fn and so on. */
#define VORLAN_DECLARE_EXPORT_TYPE(result, name, params) typedef result (VORLAN_CDECL *name##_fn) params;
VORLAN_EXPORT_LIST(VORLAN_DECLARE_EXPORT_TYPE)
#undef VORLAN_DECLARE_EXPORT_TYPE

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VORLAN_VORLAN_H */
