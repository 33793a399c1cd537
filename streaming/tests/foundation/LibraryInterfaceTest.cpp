// What the library shows the program that loads it.
#include "StreamingGlobals.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

namespace {

// Checks what the streaming library exposes to its host: the symbols in its dynamic table, the
// initial values of its globals and the path of the crash flag file. The first test reads the
// library file through nm, while the other two use the globals and functions within the running
// process.
TEST(LibraryInterface, exportsItsDataAndImportsThePacketSize)
{
    FILE* nm = popen("nm -D " QRD_STREAMING_LIBRARY " 2>&1", "r");
    ASSERT_NE(nullptr, nm);
    std::map<std::string, char> symbols;
    char line[1024];
    while (fgets(line, sizeof line, nm)) {
        std::istringstream fields(line);
        std::string first, second, third;
        // A defined symbol prints as address, type and name, an undefined one as type and name
        // only. The line "U MAX_UDP_PACKET_SIZE" therefore leaves third empty, with the type in
        // first and the name in second.
        fields >> first >> second >> third;
        if (third.empty()) // undefined: "U name"
            symbols[second] = first[0];
        else
            symbols[third] = second[0];
    }
    // Error output is merged into the pipe and parsed like symbols, so the exit status is what
    // shows that nm succeeded.
    ASSERT_EQ(0, pclose(nm));

    struct Case {
        const char* name;
        // Each letter is an alternative: D is initialised data, B zero-initialised data and U
        // undefined, so "BD" accepts either data section.
        std::string types; // accepted nm types
    };
    for (const Case& c : {Case{"programName", "D"}, Case{"crashFlagFile", "D"},
                          Case{"GLOBAL_ERROR_LAST_RTP_RELAY_ID", "D"}, Case{"GlobalThreadTracker", "BD"},
                          Case{"MAX_UDP_PACKET_SIZE", "U"}}) {
        ASSERT_EQ(1u, symbols.count(c.name)) << c.name;
        EXPECT_NE(std::string::npos, c.types.find(symbols[c.name])) << c.name << " is " << symbols[c.name];
    }
}

TEST(LibraryInterface, initialValues)
{
    EXPECT_STREQ("flowhost", programName);
    EXPECT_STREQ("/tmp/crashflag.txt", crashFlagFile);
    EXPECT_EQ(-1, GLOBAL_ERROR_LAST_RTP_RELAY_ID);
    EXPECT_EQ(0xFFFFFFFFu, static_cast<uint32_t>(GLOBAL_ERROR_LAST_RTP_RELAY_ID));
    ASSERT_NE(nullptr, GlobalThreadTracker);
    std::vector<Veltora::THREAD_INFO> threads;
    GlobalThreadTracker->getThreads(threads);
    EXPECT_TRUE(threads.empty()) << "no worker runs before one is made";
}

TEST(LibraryInterface, crashFlagIsOpenedUnderTheCardRoot)
{
    ASSERT_EQ(0, unsetenv("QRD_ROOT"));
    EXPECT_EQ("/tmp/crashflag.txt", crashFlagPath());
    ASSERT_EQ(0, setenv("QRD_ROOT", "/var/lib/card-7", 1));
    EXPECT_EQ("/var/lib/card-7/tmp/crashflag.txt", crashFlagPath());
    // The environment belongs to the whole process, so the variable is removed again to keep the
    // card root from reaching later tests.
    ASSERT_EQ(0, unsetenv("QRD_ROOT"));
}

} // namespace
