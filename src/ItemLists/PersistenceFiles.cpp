/* PersistenceFiles.cpp -- globals and player rows saved to and loaded from INI files.
 *
 *   [General]          the globals: one key=value line per global
 *   [<player name>]    a player row: one line per value, the login's
 *                      VRNPlayername, VRNPassword and VRNVerified among them
 *
 * The path is the save folder (word 619), or the work folder (618) when that
 * is empty, followed directly by the script's file name.
 */
#include "ItemLists/ItemLists.h"
#include "platform/Ini.h"

#include <stdio.h>
#include <string.h>

static const char GLOBALS_SECTION[] = "General";

/* Builds the file's path into path; 1 done, 0 when it does not fit (diagnostic). */
static int BuildIniPath(const char *caller, STRING *file, char *path)
{
    const char *folder = EngineSaveFolder();
    if (!folder[0]) folder = EngineWorkFolder();
    int n = snprintf(path, INI_PATH_SIZE, "%s%s", folder, TextOf(file));
    if (n < 0 || n >= INI_PATH_SIZE) {
        bugprintf(BUG_NEWS, "\n%s: the path does not fit %d characters, nothing done", caller,
                  INI_PATH_SIZE - 1);
        return 0;
    }
    return 1;
}

/* Hands one key read from a file, with its value, to the table it belongs to. */
typedef void (*StoreReadValue)(int player, const char *key, const char *value);

/* Reads every key of section, in file order, with its value cut to
   valueSize - 1 characters, into store.  1 done (a missing file or section
   reads as empty), 0 when the file cannot be read (diagnostic). */
static int ReadSection(const char *caller, const char *path, const char *section,
                       size_t valueSize, StoreReadValue store, int player)
{
    IniFile ini;
    if (!IniLoad(path, &ini)) {
        bugprintf(BUG_NEWS, "\n%s: cannot read %s", caller, path);
        return 0;
    }
    static char cKeys[INI_KEY_LIST_SIZE];
    char value[INI_PLAYER_READ_SIZE];
    if (valueSize > sizeof value) valueSize = sizeof value;
    IniKeyList(&ini, section, cKeys, sizeof cKeys);
    for (const char *key = cKeys; *key; key += strlen(key) + 1) {
        IniValue(&ini, section, key, "", value, valueSize);
        store(player, key, value);
    }
    IniFree(&ini);
    return 1;
}

/* Writes the pairs into section; 0 written, 1 refused or failed (diagnostic). */
static int WriteIni(const char *caller, const char *path, const char *section,
                    const char *const *keys, const char *const *values, int count)
{
    int result = IniWriteKeys(path, section, keys, values, count);
    if (result == INI_WRITTEN) return 0;
    if (result != INI_BAD_TEXT) {
        bugprintf(BUG_NEWS, "\n%s: %s could not be written%s", caller, path,
                  result == INI_TOO_LARGE ? " (file too large)" : "");
        return 1;
    }
    if (!IniTextFits(section, INI_TEXT_SECTION)) {
        bugprintf(BUG_NEWS, "\n%s: the section name %s cannot be written, nothing written",
                  caller, section);
        return 1;
    }
    for (int k = 0; k < count; k++)
        if (!IniTextFits(keys[k], INI_TEXT_KEY) || !IniTextFits(values[k], INI_TEXT_VALUE)) {
            /* the key is named, never the value: it may be a password */
            bugprintf(BUG_NEWS, "\n%s: the value %s cannot be written, nothing written",
                      caller, keys[k]);
            break;
        }
    return 1;
}

static void StoreGlobal(int player, const char *key, const char *value)
{
    (void)player;
    bugprintf(BUG_TRACE, "\nReadGlobals:%s:%s", key, value);
    SetGlobalText(key, value);   /* a full table drops the value */
}

static void StorePlayerValue(int player, const char *key, const char *value)
{
    bugprintf(BUG_TRACE, "\nReadGlobals:%u:%s:%s", (unsigned)player, key,
              IsPasswordName(key) ? "" : value);
    SetPlayerValueText(player, key, value);   /* a full row drops the value */
}

extern "C" VORLAN_API var Vorlan_ReadGlobals(STRING *file)
{
    char path[INI_PATH_SIZE];
    if (!BuildIniPath("ReadGlobals", file, path)) return _VAR(1);
    bugprintf(BUG_INIT, "\nReadGlobal from file %s", path);
    int read = ReadSection("ReadGlobals", path, GLOBALS_SECTION, INI_GLOBAL_READ_SIZE,
                           StoreGlobal, 0);
    return read ? 0 : _VAR(1);
}

extern "C" VORLAN_API var Vorlan_WriteGlobals(STRING *file)
{
    char path[INI_PATH_SIZE];
    if (!BuildIniPath("WriteGlobals", file, path)) return _VAR(1);
    if (!isServer) return _VAR(1);
    static const char *keys[GLOBAL_TABLE_SIZE];
    static const char *values[GLOBAL_TABLE_SIZE];
    int count = 0;
    for (int i = 1; i < GLOBAL_TABLE_SIZE; i++) {
        if (!ServerGlobals[i].name[0]) continue;
        keys[count] = ServerGlobals[i].name;
        values[count] = ServerGlobals[i].value;
        count++;
    }
    return _VAR(WriteIni("WriteGlobals", path, GLOBALS_SECTION, keys, values, count));
}

extern "C" VORLAN_API var Vorlan_ReadPlayer(var player, STRING *file)
{
    int p = _INT(player);
    char path[INI_PATH_SIZE];
    if (!BuildIniPath("ReadPlayer", file, path)) return _VAR(1);
    if (!isServer && p != VorlanId) return _VAR(1);
    if (!PlayerInRange(p)) return _VAR(1);
    char section[PLAYER_VALUE_SIZE];
    CopyCut(section, sizeof section, PlayerValueText(p, PLAYER_NAME_KEY));
    if (!section[0]) return 0;   /* no name, no section: nothing to read */
    int read = ReadSection("ReadPlayer", path, section, INI_PLAYER_READ_SIZE,
                           StorePlayerValue, p);
    return read ? 0 : _VAR(1);
}

extern "C" VORLAN_API var Vorlan_WritePlayer(var player, STRING *file)
{
    int p = _INT(player);
    char path[INI_PATH_SIZE];
    if (!BuildIniPath("WritePlayer", file, path)) return _VAR(1);
    if (!isServer && p != VorlanId) return _VAR(1);
    if (!PlayerInRange(p)) return _VAR(1);
    const char *section = PlayerValueText(p, PLAYER_NAME_KEY);
    if (!section[0]) return _VAR(1);
    const char *keys[PLAYER_RECORDS];
    const char *values[PLAYER_RECORDS];
    int count = 0;
    for (int i = 1; i < PLAYER_RECORDS; i++) {
        if (!PlayerValues[p][i].name[0]) continue;
        keys[count] = PlayerValues[p][i].name;
        values[count] = PlayerValues[p][i].value;
        count++;
    }
    return _VAR(WriteIni("WritePlayer", path, section, keys, values, count));
}
