/* Smoothing.cpp -- smooth remote motion: the positions and angles that
 * tracker updates bring for entities this node does not own are buffered
 * and shown nSmoothingMs behind their arrival, interpolated between the two
 * updates around that moment, at every poll.
 *
 * A sample is stamped with its arrival on this node's monotonic clock
 * (timestamp()); the wire carries no time.  Showing the path N ms late
 * turns the uneven arrival of updates (jitter, a lost update) into even
 * motion: the position between two updates is interpolated, and a lost one
 * is bridged by the next.  When the buffer runs dry the newest sample is
 * held, never extrapolated.  Which words are smoothed, and how, is the
 * `smooth` column of TrackGroups (groups 1 and 2: words 4..9).
 *
 * Explicit updates (send calls, request and join answers) are applied at
 * once and empty the buffer.  A track belongs to one record and one id:
 * it is cleared with its record, and a poll that finds another id in the
 * record, or an entity this node owns, clears it without writing.  The
 * poll reaches entities only through the engine's entity list, so a
 * removed entity is never touched.
 */
#include "entities/entities.h"

#include <math.h>
#include <string.h>

int nSmoothingMs = 0;
SmoothTrack SmoothTracks[ENTITY_TABLE_SIZE];
static int nSmoothTracks = 0; /* tracks with count > 0: the poll does nothing while 0 */

void SmoothClear(int z)
{
    if (z <= 0 || z >= ENTITY_TABLE_SIZE || (SmoothTracks[z].count == 0 && SmoothTracks[z].id == 0)) return;
    if (SmoothTracks[z].count > 0) nSmoothTracks--;
    memset(&SmoothTracks[z], 0, sizeof SmoothTracks[z]);
}

/* 1 when this node owns the entity of r: what it created (its own client
   id), and on a server also what the server created (creator 0). */
static int OwnedHere(const EntityRecord *r)
{
    return r->creatorId == VorlanId || (isServer && r->creatorId == 0);
}

int SmoothingTakes(const EntityRecord *r, int onDemand)
{
    return nSmoothingMs > 0 && onDemand == 0 && !OwnedHere(r);
}

/* The k-th sample from the oldest (0 .. count-1). */
static SmoothSample *Sample(SmoothTrack *s, int k)
{
    return &s->samples[(s->first + k) % SMOOTH_SAMPLES];
}

void SmoothPush(int z, const ENTITY *e, uint32_t groups, const double *values)
{
    if (z <= 0 || z >= ENTITY_TABLE_SIZE) return;
    SmoothTrack *s = &SmoothTracks[z];
    int id = e->word[ENTITY_WORD_CLIENT_ID];
    if (s->count > 0 && s->id != id) SmoothClear(z);
    double now = timestamp(), shown = now - nSmoothingMs / 1000.0;
    SmoothSample fresh;
    fresh.t = now;
    /* A group the update does not carry keeps the newest value, or the
       entity's own before any sample. */
    for (int k = 0; k < SMOOTH_WORDS; k++) fresh.v[k] = values[k];
    for (int g = 0; g < TRACK_GROUP_COUNT; g++) {
        const TrackGroup *grp = &TrackGroups[g];
        if (!grp->smooth || (groups & grp->mask)) continue;
        for (int k = 0; k < grp->count; k++) {
            int w = grp->word + k - SMOOTH_FIRST_WORD;
            fresh.v[w] = s->count > 0 ? Sample(s, s->count - 1)->v[w] : _FLOAT(e->word[grp->word + k]);
        }
    }
    if (s->count == 0) {
        /* The first sample starts from where the entity is shown now, so
           it moves there over the buffer time instead of jumping. */
        SmoothSample *start = &s->samples[0];
        start->t = shown;
        for (int k = 0; k < SMOOTH_WORDS; k++) start->v[k] = _FLOAT(e->word[SMOOTH_FIRST_WORD + k]);
        s->first = 0;
        s->count = 1;
        s->id = id;
        nSmoothTracks++;
    } else if (Sample(s, s->count - 1)->t < shown) {
        /* The buffer had run dry (the entity stood still): the motion
           starts from the held sample now, not from when it arrived. */
        Sample(s, s->count - 1)->t = shown;
    }
    if (fresh.t <= Sample(s, s->count - 1)->t) fresh.t = Sample(s, s->count - 1)->t + 1e-6;
    if (s->count == SMOOTH_SAMPLES) { /* full: the oldest goes */
        s->first = (s->first + 1) % SMOOTH_SAMPLES;
        s->count--;
    }
    *Sample(s, s->count) = fresh;
    s->count++;
    s->groups |= groups;
    s->settled = 0;
}

/* a + f * (b - a); for angles along the shorter way round. */
static double Between(double a, double b, double f, int angle)
{
    if (!angle) return a + f * (b - a);
    double d = fmod(b - a, 360.0);
    if (d > 180.0) d -= 360.0;
    if (d < -180.0) d += 360.0;
    double v = a + f * d;
    if (a >= 0 && a < 360 && b >= 0 && b < 360) v = fmod(v + 360.0, 360.0);
    return v;
}

/* Writes the track's shown values into e's smoothed groups. */
static void ShowTrack(SmoothTrack *s, ENTITY *e, double shown)
{
    /* Samples before the pair around `shown` are no longer needed. */
    while (s->count > 1 && Sample(s, 1)->t <= shown) {
        s->first = (s->first + 1) % SMOOTH_SAMPLES;
        s->count--;
    }
    const SmoothSample *a = Sample(s, 0);
    const SmoothSample *b = s->count > 1 ? Sample(s, 1) : a;
    double f = 0;
    if (b != a && shown > a->t) f = (shown - a->t) / (b->t - a->t);
    if (f > 1) f = 1;
    for (int g = 0; g < TRACK_GROUP_COUNT; g++) {
        const TrackGroup *grp = &TrackGroups[g];
        if (!grp->smooth || !(s->groups & grp->mask)) continue;
        for (int k = 0; k < grp->count; k++) {
            int w = grp->word + k - SMOOTH_FIRST_WORD;
            e->word[grp->word + k] = _VAR(Between(a->v[w], b->v[w], f, grp->smooth == SMOOTH_ANGLE));
        }
    }
    /* Holding the last sample: written once, then left alone until the next. */
    if (s->count == 1 && shown >= a->t) s->settled = 1;
}

void ApplySmoothing(void)
{
    if (nSmoothTracks <= 0) return;
    double shown = timestamp() - nSmoothingMs / 1000.0;
    for (ENTITY *e = ent_next(NULL); e; e = ent_next(e)) {
        int id = e->word[ENTITY_WORD_CLIENT_ID];
        if (id <= 0 || IdServerPart(id) == 0) continue;
        int z = RecordOfId(id);
        if (!z || SmoothTracks[z].count == 0 || SmoothTracks[z].settled) continue;
        if (SmoothTracks[z].id != id || OwnedHere(&Entities[z])) {
            SmoothClear(z);
            continue;
        }
        ShowTrack(&SmoothTracks[z], e, shown);
    }
}

extern "C" VORLAN_API var Vorlan_SetSmoothing(var ms)
{
    int previous = nSmoothingMs;
    double v = _FLOAT(ms);
    if (!(v >= 0 && v <= SMOOTH_MAX_MS)) {
        bugprintf(BUG_NEWS, "\nVorlan: SetSmoothing: %.1f ms is outside 0..%d ms; kept %d ms", v, SMOOTH_MAX_MS,
                  previous);
        return _VAR(previous);
    }
    nSmoothingMs = (int)v;
    if (nSmoothingMs == 0)
        for (int z = 1; z < ENTITY_TABLE_SIZE; z++) SmoothClear(z);
    return _VAR(previous);
}
