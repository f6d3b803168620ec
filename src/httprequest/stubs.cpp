/* Placeholders until this subsystem is built: every export answers 0. */
#include "core/core.h"

extern "C" VORLAN_API var Vorlan_HTTPGet(STRING *hostname, STRING *path, STRING *result)
{ (void)hostname; (void)path; (void)result; return 0; }
extern "C" VORLAN_API var Vorlan_HTTPGetFile(STRING *hostname, STRING *path, STRING *file)
{ (void)hostname; (void)path; (void)file; return 0; }
extern "C" VORLAN_API var Vorlan_HTTPPost(STRING *hostname, STRING *path, STRING *data, STRING *result)
{ (void)hostname; (void)path; (void)data; (void)result; return 0; }
extern "C" VORLAN_API var Vorlan_HTTPBusy(void)
{  return 0; }
extern "C" VORLAN_API var Vorlan_MyIP(STRING *ip1, STRING *ip2, STRING *ip3, STRING *ip4)
{ (void)ip1; (void)ip2; (void)ip3; (void)ip4; return 0; }
