/* PluginState.cpp -- process-wide state, diagnostics, time, tracker
 * schedule, the event table with its call-back rule, and the small exports. */
#include "core/core.h"
#include "platform/Platform.h"

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* ================================================================
   State (defaults at library load)
   ================================================================ */
int isServer = 0;
int isClient = 0;
int isServerOnly = 0;
int isServerClient = 0;
int running = 0;

int VorlanId = 0;
int ClientsConnected = 0;
int PlayerLogged = 0;
int verbose = 0;
int nCompatibility = 0;
int reliable = 1;

char cbugmessage[CBUGMESSAGE_SIZE];
void *Events[EVENT_COUNT];
void *pEngineScript = NULL;

double TrackIntervall = 0.0;
double TrackTimestamp = 0.1;
float fKeepAlive = 0.0f;

char cVerifyKey[VERIFY_KEY_SIZE];

static const char VORLAN_VERSION_TEXT[] = "0.7.6";

/* ================================================================
   Diagnostics
   ================================================================ */
void bugmessage(int level, const char *text)
{
    if (level <= verbose && text) diag(text);
}

void bugprintf(int level, const char *format, ...)
{
    if (level > verbose) return;
    va_list args;
    va_start(args, format);
    vsnprintf(cbugmessage, sizeof cbugmessage, format, args);
    va_end(args);
    diag(cbugmessage);
}

int CopyCut(char *dst, int size, const char *text)
{
    if (size <= 0) return 0;
    int n = 0;
    if (text)
        while (n < size - 1 && text[n]) { dst[n] = text[n]; n++; }
    dst[n] = '\0';
    return n;
}

/* ================================================================
   Time: the platform's monotonic clock counted from the library's load; Vorlan_Timestamp
   wraps through the var range every 2^22 s (48.5 days).
   ================================================================ */
static double MonotonicSeconds(void) { return PlatformSeconds(); }

/* Tests start the clock elsewhere than 0 (near the timestamp's wrap, say)
   through VORLAN_TEST_CLOCK_START, in seconds, read once at load. */
static double ClockStart(void)
{
    const char *text = getenv("VORLAN_TEST_CLOCK_START");
    double start = text ? strtod(text, NULL) : 0.0;
    return start > 0 ? start : 0.0;
}

static const double tLoad = MonotonicSeconds() - ClockStart(); /* the library's load time, less the start */

double timestamp(void) { return MonotonicSeconds() - tLoad; }

/* The var of t seconds (t >= 0) taken modulo 2^22 s into the var range:
   it runs from 2^31 - 1 on to -2^31, so a script's var difference of two
   readings less than 2^21 s apart is right across the wrap too. */
static var WrappedSeconds(double t)
{
    uint64_t ticks = (uint64_t)(t * 1024.0);
    return (var)(int32_t)(uint32_t)ticks;
}

/* ================================================================
   Tracker schedule
   ================================================================ */
int TrackerDue(void)
{
    double clock = TrackIntervall < 0 ? timestamp() : EngineTrackerClock();
    if (clock < TrackTimestamp) return 0;
    TrackTimestamp = TrackIntervall < 0 ? clock - TrackIntervall : clock + TrackIntervall;
    return 1;
}

/* ================================================================
   Events and the call-back rule
   ================================================================ */
void RaiseEventWords(int k, intptr_t a, intptr_t b, intptr_t c, intptr_t d)
{
    if (!EventRegistered(k)) return;
    CallScriptFunction(Events[k], a, b, c, d);
}

STRING *sDataOwedEmpty = NULL;

void DataSettle(void)
{
    STRING *s = sDataOwedEmpty;
    sDataOwedEmpty = NULL;
    if (s) str_cpy(s, "");
}

void DataEmptyLater(STRING *s)
{
    if (sDataOwedEmpty != s) DataSettle();
    sDataOwedEmpty = s;
}

int nScriptDepth = 0;
unsigned nScriptRuns = 0;

void CallScriptFunction(void *f, intptr_t a, intptr_t b, intptr_t c, intptr_t d)
{
    if (!f) return;
    if (sDataOwedEmpty) DataSettle();   /* the script may read a data text it was handed before */
    nScriptDepth++;
    if (nCompatibility == 0) {
        pEngineScript = f;
        ((engine_script_fn)pEngineScript)(a, b, c, d);
    } else {
        engine_callscript(f, a, b, c, d);
    }
    nScriptDepth--;
    nScriptRuns++;
}

void RaiseEvent(int k, var type, STRING *text, var sender, var receiver, int compatZeroType)
{
    intptr_t first = (nCompatibility != 0 && compatZeroType) ? 0 : (intptr_t)type;
    RaiseEventWords(k, first, (intptr_t)text, (intptr_t)sender, (intptr_t)receiver);
}

/* ================================================================
   Exports
   ================================================================ */
extern "C" VORLAN_API var Vorlan_Debug(var level)
{
    verbose = _INT(level);
    return 0;
}

extern "C" VORLAN_API var Vorlan_Compatibility(var mode)
{
    nCompatibility = _INT(mode);
    return 0;
}

extern "C" VORLAN_API var Vorlan_Events(var number, STRING *name)
{
    const char *text = TextOf(name);
    bugmessage(BUG_TRACE, "\nevent registered");
    bugmessage(BUG_TRACE, text);
    int k = _INT(number);
    if (k < 0 || k >= EVENT_COUNT) return 0;
    Events[k] = engine_getscript(text);
    return 0;
}

extern "C" VORLAN_API var Vorlan_Connection(void)
{
    return _VAR(2 * isClient + isServer);
}

extern "C" VORLAN_API var Vorlan_Version(STRING *text)
{
    if (text) str_cpy(text, VORLAN_VERSION_TEXT);
    return _VAR((int)strlen(VORLAN_VERSION_TEXT));
}

extern "C" VORLAN_API var Vorlan_Timestamp(void)
{
    return WrappedSeconds(timestamp());
}

extern "C" VORLAN_API var Vorlan_SetTrackIntervall(var interval)
{
    TrackIntervall = _FLOAT(interval);
    return 0;
}

extern "C" VORLAN_API var Vorlan_GetTrackIntervall(void)
{
    return _VAR(TrackIntervall);
}

extern "C" VORLAN_API var Vorlan_KeepAlive(var value)
{
    fKeepAlive = (float)_FLOAT(value);
    return 0;
}

/* A test entry: calls the script's "beeptwice" directly with (0, text, 0, 5). */
extern "C" VORLAN_API var WDLBeep(STRING *text)
{
    void *f = engine_getscript("beeptwice");
    if (!f) return 0;
    return (var)((engine_script_fn)f)(0, (intptr_t)(text ? text->chars : NULL), 0, (intptr_t)_VAR(5));
}
