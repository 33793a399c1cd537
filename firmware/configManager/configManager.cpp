/*
 * Keeps the start-up keys in a hash table over a fixed array and moves their values between that
 * table and an XML file. configManagerInit sets every key to 0 and has configReadXml overwrite the
 * ones the file names; the accessors then look keys up through configFind. Reading and saving
 * share configParse, which checks the document, and configWalk, which turns its elements into
 * keys. The accessors find nothing until configManagerInit has created the table.
 */
#include "configManager.h"

#include "qrdRoot.h"

#include <cerrno>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include <libxml/parser.h>
#include <libxml/tree.h>

#define CONFIG_SOURCE "configManager/configManager"

// Every key the firmware knows, all integers with default 0. Only the enable
// and postponeStartup keys of the services are read; the rest are accepted
// from the file for compatibility.
static const char* const configKeys[] = {
    "service.general.loadFpga",
    "service.general.postponeStartup",
    "service.debuger.port",
    "service.debuger.enable",
    "service.debuger.postponeStartup",
    "service.configManager.enable",
    "service.configManager.postponeStartup",
    "service.deviceManager.enable",
    "service.deviceManager.postponeStartup",
    "service.pcodeProcessor.enable",
    "service.pcodeProcessor.postponeStartup",
    "service.probing.enable",
    "service.probing.postponeStartup",
    "service.monHandler.enable",
    "service.monHandler.postponeStartup",
    "service.MonitoringWatchDogMG1.enable",
    "service.MonitoringWatchDogMG1.postponeStartup",
    "service.MonitoringWatchDogSM.enable",
    "service.MonitoringWatchDogSM.postponeStartup",
    "service.halvex.enable",
    "service.halvex.postponeStartup",
    "service.pcodeServer.enable",
    "service.pcodeServer.postponeStartup",
    "service.cat55xHandler.enable",
    "service.cat55xHandler.postponeStartup",
    "service.go29xxHandler.enable",
    "service.go29xxHandler.postponeStartup",
    "service.platformEth.enable",
    "service.platformEth.postponeStartup",
    "service.platformLed.enable",
    "service.platformLed.postponeStartup",
    "service.platformAlarms.enable",
    "service.platformAlarms.postponeStartup",
    "service.platformCodec.enable",
    "service.platformCodec.postponeStartup",
    "service.platformCodecMonitor.enable",
    "service.platformCodecMonitor.postponeStartup",
};
#define CONFIG_ENTRY_COUNT (sizeof configKeys / sizeof configKeys[0])

// The entries themselves; the hash table holds only pointers to them, so they are static and are
// never freed.
static configEntry_t configEntries[CONFIG_ENTRY_COUNT];
static GHashTable* configTable = nullptr;
static double configVersion = 0.0;

// The result points into configEntries, so a setter that writes through it changes the table in
// place. Before configManagerInit has run, every key counts as unknown.
static configEntry_t* configFind(const char* cfgKey)
{
    FIRMWARE_ASSERT(cfgKey != ((void*)0), CONFIG_SOURCE);
    if (configTable == nullptr)
        return nullptr;
    return static_cast<configEntry_t*>(g_hash_table_lookup(configTable, cfgKey));
}

int configGetIntValue(const char* cfgKey)
{
    configEntry_t* entry = configFind(cfgKey);
    // The value is a union, so the type is checked before its bytes are read as an integer.
    return entry != nullptr && entry->type == configTypeInt ? entry->value.intValue : 0;
}

void configSetIntValue(const char* cfgKey, int value)
{
    configEntry_t* entry = configFind(cfgKey);
    if (entry != nullptr)
        entry->value.intValue = value;
}

const char* configGetStringValue(const char* cfgKey)
{
    configEntry_t* entry = configFind(cfgKey);
    return entry != nullptr ? entry->value.text : nullptr;
}

void configSetStringValue(const char* cfgKey, const char* value)
{
    configEntry_t* entry = configFind(cfgKey);
    if (entry == nullptr || value == nullptr)
        return;
    // strncpy writes no terminator when the value has 100 or more characters. The array has one
    // byte more than CONFIG_VALUE_SIZE, so the zero set at index 100 still fits.
    strncpy(entry->value.text, value, CONFIG_VALUE_SIZE);
    entry->value.text[CONFIG_VALUE_SIZE] = '\0';
}

// A decimal integer with optional surrounding blanks. Anything else is
// logged and reads as the number strtol finds (0 for text like "yes").
static int configParseInt(const char* path, const char* key, const char* text)
{
    // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise be taken for an overflow of this value.
    errno = 0;
    char* end = nullptr;
    long value = strtol(text, &end, 10);
    // Noted before the loop moves `end`: for text of blanks only, strtol leaves `end` at the
    // start, and skipping the blanks would then hide that no digit was found.
    bool digits = end != text;
    while (*end != '\0' && isspace(static_cast<unsigned char>(*end)))
        end++;
    // For "12abc" strtol gives 12 and `end` stops at the "a", so the value is reported and still
    // used; " 1 " passes without a message.
    if (!digits || *end != '\0')
        printf("configManager: %s: %s: value \"%s\" is not a decimal number, taken as %ld\n", path, key, text,
               value);
    // Where long is 64 bits wide the comparisons catch values beyond int; where it is 32 bits only
    // ERANGE can. strtol returns its limit with the right sign on overflow, so the sign picks the
    // bound: "3000000000" becomes 2147483647.
    if (errno == ERANGE || value > INT_MAX || value < INT_MIN) {
        value = value < 0 ? INT_MIN : INT_MAX;
        printf("configManager: %s: %s: value \"%s\" out of range, taken as %ld\n", path, key, text, value);
    }
    return static_cast<int>(value);
}

// Parses the file; on failure logs what is wrong and returns nullptr.
static xmlDocPtr configParse(const char* path)
{
    struct stat st;
    // Checked ahead of the parser so that a missing file is reported with the system's own reason
    // from errno.
    if (stat(path, &st) != 0) {
        printf("configManager: cannot read %s (%s); every key keeps its default 0\n", path, strerror(errno));
        return nullptr;
    }
    xmlParserCtxtPtr parser = xmlNewParserCtxt();
    if (parser == nullptr) {
        printf("configManager: cannot read %s (no memory for the parser)\n", path);
        return nullptr;
    }
    // The parser may not fetch anything over the network, and its own error output is turned off
    // because the failure is logged below.
    xmlDocPtr doc = xmlCtxtReadFile(parser, path, nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (doc == nullptr) {
        // The error record belongs to the parser context, so its text is copied and printed before
        // the context is freed.
        const xmlError* error = xmlCtxtGetLastError(parser);
        std::string message = error != nullptr && error->message != nullptr ? error->message : "unknown error";
        // libxml2 ends its messages with a newline, which would break up the log line.
        while (!message.empty() && isspace(static_cast<unsigned char>(message.back())))
            message.pop_back();
        printf("configManager: %s is not well-formed XML (line %d: %s); every key keeps its default 0\n", path,
               error != nullptr ? error->line : 0, message.c_str());
        xmlFreeParserCtxt(parser);
        return nullptr;
    }
    // The document does not depend on the parser context. From here it is freed on a wrong root,
    // and otherwise handed to the caller, who must call xmlFreeDoc.
    xmlFreeParserCtxt(parser);
    xmlNodePtr root = xmlDocGetRootElement(doc);
    if (root == nullptr || xmlStrcmp(root->name, BAD_CAST "configuration") != 0) {
        printf("configManager: %s: root element is <%s>, expected <configuration>; every key keeps its default 0\n",
               path, root != nullptr ? reinterpret_cast<const char*>(root->name) : "");
        xmlFreeDoc(doc);
        return nullptr;
    }
    return doc;
}

static std::string nodeText(xmlNodePtr node)
{
    // libxml2 returns a newly allocated copy that the caller must free; it is put into a
    // std::string so that the callers need not do so.
    xmlChar* content = xmlNodeGetContent(node);
    std::string text = content != nullptr ? reinterpret_cast<const char*>(content) : "";
    xmlFree(content);
    return text;
}

// Calls visit(child, key, entry) for every item of every group that forms a
// key; logs items whose key the table does not hold.
template <typename Visit>
static void configWalk(const char* path, GHashTable* table, xmlNodePtr root, bool logUnknown, Visit visit)
{
    for (xmlNodePtr group = root->children; group != nullptr; group = group->next) {
        if (group->type != XML_ELEMENT_NODE || xmlStrcmp(group->name, BAD_CAST "version") == 0)
            continue;
        // Empty again for each group. An item placed before the group's <name> therefore forms a
        // key with an empty middle part, such as "service..enable", which the table does not hold.
        std::string serviceName;
        for (xmlNodePtr item = group->children; item != nullptr; item = item->next) {
            if (item->type != XML_ELEMENT_NODE)
                continue;
            if (xmlStrcmp(item->name, BAD_CAST "name") == 0) {
                serviceName = nodeText(item);
                continue;
            }
            char key[CONFIG_KEY_SIZE];
            // snprintf returns the length the whole key would need, so a result of CONFIG_KEY_SIZE
            // or more means the key was cut. The longest usable key has 103 characters.
            int length = snprintf(key, sizeof key, "%s.%s.%s", reinterpret_cast<const char*>(group->name),
                                  serviceName.c_str(), reinterpret_cast<const char*>(item->name));
            if (length < 0 || static_cast<size_t>(length) >= sizeof key) {
                if (logUnknown)
                    printf("configManager: %s: key of <%s> in group <%s> is too long, ignored\n", path,
                           reinterpret_cast<const char*>(item->name), reinterpret_cast<const char*>(group->name));
                continue;
            }
            configEntry_t* entry = static_cast<configEntry_t*>(g_hash_table_lookup(table, key));
            if (entry == nullptr) {
                if (logUnknown)
                    printf("configManager: %s: unknown key %s (line %ld), ignored\n", path, key,
                           xmlGetLineNo(item));
                continue;
            }
            // Items are visited in document order, so when a file gives the same key twice the
            // later value replaces the earlier one.
            visit(item, key, entry);
        }
    }
}

status configReadXml(const char* path, GHashTable* table)
{
    if (path == nullptr || table == nullptr)
        return invalidParam;
    xmlDocPtr doc = configParse(path);
    if (doc == nullptr)
        return invalidParam;
    xmlNodePtr root = xmlDocGetRootElement(doc);
    // Only direct children of the root are looked at, and if there are several <version> elements
    // the last one counts.
    for (xmlNodePtr node = root->children; node != nullptr; node = node->next)
        if (node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, BAD_CAST "version") == 0)
            configVersion = strtod(nodeText(node).c_str(), nullptr);
    // The text is stored according to the entry's type: integers go through configParseInt, other
    // types are copied and cut at 100 characters.
    configWalk(path, table, root, true, [path](xmlNodePtr item, const char* key, configEntry_t* entry) {
        std::string text = nodeText(item);
        if (entry->type == configTypeInt) {
            entry->value.intValue = configParseInt(path, key, text.c_str());
        } else {
            strncpy(entry->value.text, text.c_str(), CONFIG_VALUE_SIZE);
            entry->value.text[CONFIG_VALUE_SIZE] = '\0';
        }
    });
    xmlFreeDoc(doc);
    return OK;
}

// The file is parsed again and only the text of elements with known keys is replaced, so unknown
// elements and comments are kept. A key that has no element in the file is not added to it.
status configWriteXml(const char* path, GHashTable* table)
{
    if (path == nullptr || table == nullptr)
        return invalidParam;
    xmlDocPtr doc = configParse(path);
    if (doc == nullptr)
        return invalidParam;
    // Unknown items are not logged here, since configReadXml already reports them when the file is
    // read.
    configWalk(path, table, xmlDocGetRootElement(doc), false,
               [](xmlNodePtr item, const char*, configEntry_t* entry) {
                   // Enough for the longest int, "-2147483648", which takes 11 characters and a
                   // terminator.
                   char number[16];
                   const char* text = entry->value.text;
                   if (entry->type == configTypeInt) {
                       snprintf(number, sizeof number, "%d", entry->value.intValue);
                       text = number;
                   }
                   // The old content is removed first and the new text then added.
                   // xmlNodeAddContent takes it as raw text, whereas xmlNodeSetContent would read
                   // a "&" in it as the start of an entity.
                   xmlNodeSetContent(item, nullptr);
                   xmlNodeAddContent(item, BAD_CAST text);
               });
    // xmlSaveFile returns the number of bytes written, or -1 on failure.
    int saved = xmlSaveFile(path, doc);
    xmlFreeDoc(doc);
    if (saved < 0) {
        printf("configManager: cannot save %s\n", path);
        return invalidParam;
    }
    return OK;
}

// Before configManagerInit has run the table is null, and configWriteXml answers invalidParam.
status configSave(void)
{
    return configWriteXml(qrdPath(CONFIG_FILE).c_str(), configTable);
}

status configManagerInit(service_t* service)
{
    (void)service;
    // Created once and kept; a second init reuses the table and only resets its entries.
    if (configTable == nullptr)
        configTable = g_hash_table_new(g_str_hash, g_str_equal);
    for (size_t i = 0; i < CONFIG_ENTRY_COUNT; i++) {
        memset(&configEntries[i], 0, sizeof configEntries[i]);
        configEntries[i].key = configKeys[i];
        configEntries[i].type = configTypeInt;
        // GLib stores the two pointers without copying, which works because the key strings and
        // the entries both have static lifetime.
        g_hash_table_insert(configTable, const_cast<char*>(configKeys[i]), &configEntries[i]);
    }
    std::string path = qrdPath(CONFIG_FILE);
    // A file that cannot be read is not an error for the service: configParse has logged the
    // reason, the keys stay 0 and init still returns OK.
    if (configReadXml(path.c_str(), configTable) == OK)
        printf("configManager: read %s\n", path.c_str());
    return OK;
}

status configManagerStop(service_t* service)
{
    (void)service;
    return OK;
}
