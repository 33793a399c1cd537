// Reading configuration.xml into the key table.
#include "configManager/configManager.h"
#include "firmwareTestRoot.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A key and the integer it must read as once the file has been loaded.
struct Expected {
    const char* key;
    int value;
};

// One input file with the key values and log texts it must lead to.
struct ConfigCase {
    const char* name;
    const char* file;  // nullptr: no file at all
    std::vector<Expected> values;
    std::vector<const char*> logged;  // texts the log must hold
};

// Runs the service's init on `file` and returns what it printed. The test root is gone when this
// returns, but the key table is static, so the caller can still read the values.
std::string readConfig(const char* file)
{
    FirmwareTestRoot root(file != nullptr ? file : "");
    // A null `file` first gets an empty configuration, which is then deleted, so that init meets a
    // path where nothing exists.
    if (file == nullptr)
        std::remove((root.path() + CONFIG_FILE).c_str());
    service_t service{"configManager", "", configManagerInit, nullptr, nullptr, configManagerStop, 20, nullptr};
    testing::internal::CaptureStdout();
    srvcInit(&service);
    return testing::internal::GetCapturedStdout();
}

// Init sets all keys back to 0 before it reads a file, so no case depends on the one before it. In
// the halvex case the second group turns enable from 1 to 0. In the probing case with enable
// first, that item forms "service..enable" and is dropped, while postponeStartup, which follows
// the name, is stored as 3. "12abc" shows that a value can be reported and still count, here as
// 12.
const ConfigCase cases[] = {
    {"groups flatten to keys",
     "<configuration><version>1.2</version>"
     "<service><name>debuger</name><enable>1</enable><postponeStartup>7</postponeStartup><port>8989</port></service>"
     "<!-- a comment --><service><name>pcodeServer</name><enable> 1 </enable></service></configuration>",
     {{"service.debuger.enable", 1}, {"service.debuger.postponeStartup", 7}, {"service.debuger.port", 8989},
      {"service.pcodeServer.enable", 1}},
     {}},
    {"the later group wins",
     "<configuration><service><name>halvex</name><enable>1</enable></service>"
     "<service><name>halvex</name><enable>0</enable><postponeStartup>-1</postponeStartup></service></configuration>",
     {{"service.halvex.enable", 0}, {"service.halvex.postponeStartup", -1}},
     {}},
    {"an item before the group's name forms no key",
     "<configuration><service><enable>1</enable><name>probing</name><postponeStartup>3</postponeStartup>"
     "</service></configuration>",
     {{"service.probing.enable", 0}, {"service.probing.postponeStartup", 3}},
     {"unknown key service..enable"}},
    {"non-numeric values read as 0 and are reported",
     "<configuration><service><name>probing</name><enable>yes</enable><postponeStartup>12abc</postponeStartup>"
     "</service></configuration>",
     {{"service.probing.enable", 0}, {"service.probing.postponeStartup", 12}},
     {"service.probing.enable: value \"yes\" is not a decimal number, taken as 0",
      "service.probing.postponeStartup: value \"12abc\" is not a decimal number"}},
    {"unknown services and items are reported and ignored",
     "<configuration><service><name>probing</name><bogus>1</bogus><enable>1</enable></service>"
     "<other><name>probing</name><enable>1</enable></other></configuration>",
     {{"service.probing.enable", 1}},
     {"unknown key service.probing.bogus", "unknown key other.probing.enable"}},
    {"a wrong root leaves every key 0",
     "<config><service><name>probing</name><enable>1</enable></service></config>",
     {{"service.probing.enable", 0}},
     {"root element is <config>, expected <configuration>"}},
    {"malformed XML leaves every key 0",
     "<configuration><service><name>probing</name><enable>1</enable></service>",
     {{"service.probing.enable", 0}},
     {"configuration.xml is not well-formed XML (line 1:"}},
    {"a missing file leaves every key 0", nullptr, {{"service.probing.enable", 0}},
     {"cannot read", "configuration.xml (No such file or directory)"}},
};

TEST(ConfigManager, readsTheConfigurationFile)
{
    for (const ConfigCase& c : cases) {
        std::string log = readConfig(c.file);
        for (const Expected& e : c.values)
            EXPECT_EQ(configGetIntValue(e.key), e.value) << c.name << ": " << e.key;
        // The texts are matched as parts of the log, so other messages may stand around them; an
        // empty list checks nothing about the log.
        for (const char* text : c.logged)
            EXPECT_NE(log.find(text), std::string::npos) << c.name << ": log lacks \"" << text << "\"\n" << log;
    }
}

TEST(ConfigManager, onlyKeysOfTheTableHoldValues)
{
    // A valid root without groups: the table exists and every key is 0, so the values below come
    // only from the setters.
    readConfig("<configuration/>");
    EXPECT_EQ(configGetIntValue("service.nothing.enable"), 0);
    // The set must neither add the key nor fail; the integer then still reads as 0 and the text as
    // a null pointer.
    configSetIntValue("service.nothing.enable", 5);
    EXPECT_EQ(configGetIntValue("service.nothing.enable"), 0);
    EXPECT_EQ(configGetStringValue("service.nothing.enable"), nullptr);
    // A known key takes any integer. The table does not limit enable keys to 0 and 1.
    configSetIntValue("service.probing.enable", 5);
    EXPECT_EQ(configGetIntValue("service.probing.enable"), 5);
}

// Covers the way back from the table to the file, including an element whose key the table does
// not hold.
TEST(ConfigManager, saveRewritesTheValuesOfKnownElements)
{
    FirmwareTestRoot root("<configuration><version>1</version><service><name>probing</name><enable>0</enable>"
                          "<other>x</other></service></configuration>");
    service_t service{"configManager", "", configManagerInit, nullptr, nullptr, configManagerStop, 20, nullptr};
    srvcInit(&service);
    // Changes only the table; the file still says 0 until configSave writes it.
    configSetIntValue("service.probing.enable", 1);
    ASSERT_EQ(configSave(), OK);
    std::stringstream saved;
    saved << std::ifstream(root.path() + CONFIG_FILE).rdbuf();
    EXPECT_NE(saved.str().find("<enable>1</enable>"), std::string::npos) << saved.str();
    // The key "service.probing.other" is unknown, so the save must leave this element and its text
    // as they were.
    EXPECT_NE(saved.str().find("<other>x</other>"), std::string::npos) << saved.str();
}

TEST(ConfigManagerDeathTest, aNullKeyIsFatal)
{
    // The call runs in a child process, so its abort does not end the test run. The expected text
    // is a regular expression, hence the escaped brackets and stars. The key is checked before the
    // table, so this needs no init first.
    EXPECT_DEATH(configGetIntValue(nullptr), "configManager/configManager: assertion \"cfgKey != \\(\\(void\\*\\)0\\)\"");
}

}  // namespace
