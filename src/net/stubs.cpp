/* Placeholders until the network core is built. */
#include "net/net.h"

extern "C" VORLAN_API var Vorlan_SetSendMode(var mode)
{ (void)mode; return 0; }
extern "C" VORLAN_API var Vorlan_GetSendMode(void)
{  return 0; }
extern "C" VORLAN_API var Vorlan_ServerInit(var port)
{ (void)port; return 0; }
extern "C" VORLAN_API var Vorlan_ServerPoll(void)
{  return 0; }
extern "C" VORLAN_API var Vorlan_ClientIP(var id, STRING *text)
{ (void)id; (void)text; return 0; }
extern "C" VORLAN_API var Vorlan_ClientInit(STRING *address, var port)
{ (void)address; (void)port; return 0; }
extern "C" VORLAN_API var Vorlan_ClientPoll(void)
{  return 0; }
extern "C" VORLAN_API var Vorlan_ClientId(void)
{  return 0; }
extern "C" VORLAN_API var Vorlan_ClientsConnected(void)
{  return 0; }
extern "C" VORLAN_API var Vorlan_Stats(var which)
{ (void)which; return 0; }
extern "C" VORLAN_API var Vorlan_Ping(void)
{  return 0; }
extern "C" VORLAN_API var Vorlan_Disconnect(var id)
{ (void)id; return 0; }
extern "C" VORLAN_API var Vorlan_Exit(void)
{  return 0; }
extern "C" VORLAN_API var Vorlan_ClientSend(var receiver, var type, STRING *text)
{ (void)receiver; (void)type; (void)text; return 0; }
extern "C" VORLAN_API var Vorlan_ServerSend(var receiver, var type, STRING *text)
{ (void)receiver; (void)type; (void)text; return 0; }
ENetHost *host; ENetAddress address; ENetPeer *Clients[CLIENT_TABLE_SIZE]; int NextClientId; ENetPeer *peer;
ENetHost *clienthost; ENetPeer *serverpeer;
uint32_t sendBytesClient, recvBytesClient, sendPerSecClient, recvPerSecClient, sendAllClient, recvAllClient;
double tClientLast, tClientNow, fClientIntervall;
int enet_ClientSend(int, const char *, const void *, int) { return 0; }
int enet_ServerSendPeer(ENetPeer *, int, const char *, const void *, int) { return 0; }
int enet_ServerSendAll(int, int, const char *, const void *, int) { return 0; }
int enet_ServerSendId(int, int, const char *, const void *, int) { return 1; }
int enet_Send(int, int, const char *, const void *, int length) { return length == 0; }
size_t MaxPacketSize(ENetHost *) { return 0; }
void ClientParsePacket(STRING *, ENetEvent *, int) {}
void SetData(STRING *, const char *) {}
int ClientIdOfPeer(ENetPeer *) { return 0; }
int NetInitialize(void) { return 0; }
void *PackEnvelope(int, const char *, const void *, int, size_t *) { return 0; }
int ReadEnvelope(const void *, size_t, int *, int *, char **, char **, int *) { return 0; }
