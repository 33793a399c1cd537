#pragma once
// The configManager service: a fixed table of start-up keys (which services
// run, and at which start stage), filled from
// /usr/local/zq4/firmware/configuration.xml by the service's init hook.
//
// The file: root element `configuration`, an optional `version` child, then
// groups. A group's element name is the first part of a key, its `name`
// child the second, and every other child the third, with the value as its
// text: <service><name>debuger</name><enable>1</enable></service> sets
// "service.debuger.enable" to 1.
//
// Threads: the table is filled by configManagerInit on the main thread before
// any service thread exists and only read afterwards, without a lock.

#include "common/service.h"

#include <glib.h>

#define CONFIG_FILE "/usr/local/zq4/firmware/configuration.xml"
#define CONFIG_VALUE_SIZE 100
// Room for a formed key, terminator included; longer keys are skipped.
#define CONFIG_KEY_SIZE 104

typedef enum configType {
    configTypeInt = 0,
    configTypeString = 1,
} configType;

typedef struct configEntry_t {
    const char* key;
    int type;  // configType
    union {
        int intValue;
        char text[CONFIG_VALUE_SIZE + 1];
    } value;
} configEntry_t;

// The integer value of a key of the table; 0 for any other key. A null key
// is a fatal assertion (as for the other accessors).
int configGetIntValue(const char* cfgKey);
// Sets the integer value of a key of the table; other keys are ignored.
void configSetIntValue(const char* cfgKey, int value);
// The text value of a key of the table (owned by the table), or nullptr.
const char* configGetStringValue(const char* cfgKey);
// Copies at most 100 characters into a key of the table; other keys are ignored.
void configSetStringValue(const char* cfgKey, const char* value);

// Reads `path` into the table: OK, or invalidParam when the file cannot be
// parsed or its root is not `configuration`. Every problem is logged with
// the file name.
status configReadXml(const char* path, GHashTable* table);
// Rewrites the values of the file's elements that form known keys and saves
// it: OK or invalidParam as above.
status configWriteXml(const char* path, GHashTable* table);
// configWriteXml on the configuration file.
status configSave(void);

// Service hooks: init builds the table (all keys 0) and reads the file;
// stop does nothing.
status configManagerInit(service_t* service);
status configManagerStop(service_t* service);
