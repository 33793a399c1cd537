// Logging over log4cxx: categories, levels, lazily built messages, and the
// configuration file the host passes in.
#include "CircularBuffer.h"
#include "DataQueues/RTPDataQueue.h"
#include "Framers/TSMultiplexorTSTDLowJitter.h"
#include "Framers/TSPacketDelayFramer.h"
#include "Logger.h"
#include "Logger4CXX.h"
#include "LoggerCategories.h"
#include "createObject.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace Veltora;

namespace {

// Checks logging through Logger4CXX: which categories exist, how levels are set, read back and
// inherited, when a message is built, and what reaches a log file. Levels belong to a category
// name and are shared by the whole process, so a level set in one test is still there in the next;
// tests that need a certain level set it themselves. The helpers here enumerate the known
// categories to tell whether one exists. The fixture further down gives the configuration test a
// temporary directory for its properties file and its log.
std::vector<std::string> loggerNames()
{
    std::vector<std::string> names;
    Logger4CXX::enumLoggers(names);
    return names;
}

bool listed(const std::string& category)
{
    const auto names = loggerNames();
    return std::find(names.begin(), names.end(), category) != names.end();
}

TEST(Logging, everyCategoryOfTheLibraryExistsFromLoad)
{
    // The set drops repeats, so 40 is the number of different names; a category entered twice in
    // the list would not raise it.
    const std::set<std::string> distinct(LOGGER_CATEGORIES.begin(), LOGGER_CATEGORIES.end());
    EXPECT_EQ(40u, distinct.size());
    for (const char* category : LOGGER_CATEGORIES) {
        // A search with rfind from position 0 can only match at the very start, so a result of 0
        // means that the name has the prefix.
        EXPECT_EQ(0u, std::string(category).rfind("Veltora.", 0)) << category;
        EXPECT_TRUE(listed(category)) << category;
    }
}

// The loggers that are class members under another name than `logger`
// each answer for their own category.
TEST(Logging, secondLoggersOfAClassAreItsMembersOnTheirCategories)
{
    const struct {
        // The reference binds to the static member itself, so the null check below looks at the
        // class's own pointer and not at a copy.
        const std::shared_ptr<Logger>& member;
        const char* category;
    } cases[] = {
        {TSMultiplexorTSTDLowJitter::loggerDelivery, "Veltora.Framers.TSMultiplexor.Delivery"},
        {TSPacketDelayFramer::loggerCircular, "Veltora.Framers.TSPacketDelayFramer.Circular"},
        {RTPDataQueue::loggerStats, "Veltora.RTPDataQueue.Stats"},
    };
    for (const auto& c : cases) {
        ASSERT_NE(nullptr, c.member) << c.category;
        // The level is set by category name and read through the member, so the checks hold only
        // if the member logs to that very category. Going from DEBUG to ERROR shows that it
        // follows a change made after it was created.
        Logger4CXX::setLogLevel(c.category, Logger::DEBUG);
        EXPECT_TRUE(c.member->isDebugEnabled()) << c.category;
        Logger4CXX::setLogLevel(c.category, Logger::ERROR);
        EXPECT_FALSE(c.member->isDebugEnabled()) << c.category;
        EXPECT_TRUE(c.member->isErrorEnabled()) << c.category;
    }
}

// googletest runs suites whose name ends in DeathTest before the others, when fewer threads are
// likely to exist at the fork.
TEST(LoggingDeathTest, anEmptyLoggerStopsTheProgram)
{
    std::shared_ptr<Logger> none;
    // Whatever the level: the message is never built.
    EXPECT_DEATH(VELTORA_LOG_DEBUG(none, "never " << 1), "assertion \"veltoraLogger_ != nullptr\" failed");
    // An object that needs a logger stops at creation when given none, not at its first log call.
    EXPECT_DEATH(createObject<CircularBuffer>(none, "ring", 4096, 1024), "assertion \"m_logger != nullptr\" failed");
}

TEST(Logging, levelTexts)
{
    struct Case {
        Logger::LogLevel level;
        // The numbers do not follow severity: WARN is 4, above FATAL at 3. Levels must therefore
        // not be compared by value to find the more severe one.
        int value;
        const char* text;
    };
    const std::vector<Case> cases = {
        {Logger::DEBUG, 0, "DEBUG"}, {Logger::INFO, 1, "INFO"}, {Logger::ERROR, 2, "ERROR"},
        {Logger::FATAL, 3, "FATAL"}, {Logger::WARN, 4, "WARN"}, {Logger::OFF, 5, "OFF"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.value, static_cast<int>(c.level));
        EXPECT_STREQ(c.text, Logger::logLevelToString(c.level));
        EXPECT_EQ(c.level, Logger::stringToLogLevel(c.text));
        EXPECT_TRUE(Logger::isValidLogLevel(c.text));
    }
    for (const char* other : {"debug", "Warn", "", " INFO", "TRACE"}) {
        // Matching is exact, with no case folding or trimming. Unknown text reads as OFF, just
        // like the valid text "OFF", so isValidLogLevel is needed to tell the two apart.
        EXPECT_EQ(Logger::OFF, Logger::stringToLogLevel(other)) << other;
        EXPECT_FALSE(Logger::isValidLogLevel(other)) << other;
    }
    EXPECT_EQ(Logger::OFF, Logger::stringToLogLevel(nullptr));
    // The values 6 and -1 lie just outside the range 0 to 5; they give an empty text rather than a
    // null pointer.
    EXPECT_STREQ("", Logger::logLevelToString(static_cast<Logger::LogLevel>(6)));
    EXPECT_STREQ("", Logger::logLevelToString(static_cast<Logger::LogLevel>(-1)));
}

TEST(Logging, levelsSetAndReadBack)
{
    const char* category = "Veltora.Test.Levels";
    // A category that does not exist reads as OFF, the same answer as for one that was switched
    // off.
    EXPECT_EQ(Logger::OFF, Logger4CXX::getLogLevel(category));
    EXPECT_FALSE(listed(category)) << "asking for a level makes no category";

    for (auto level : {Logger::DEBUG, Logger::INFO, Logger::ERROR, Logger::FATAL, Logger::WARN, Logger::OFF}) {
        Logger4CXX::setLogLevel(category, level);
        EXPECT_EQ(level, Logger4CXX::getLogLevel(category)) << Logger::logLevelToString(level);
    }
    EXPECT_TRUE(listed(category));

    // A child without a level of its own reads its parent's.
    Logger4CXX::setLogLevel(category, Logger::WARN);
    EXPECT_FALSE(listed("Veltora.Test.Levels.Child"));
    auto child = Logger4CXX::create("Veltora.Test.Levels.Child");
    EXPECT_TRUE(listed("Veltora.Test.Levels.Child")) << "made by name";
    EXPECT_EQ(Logger::WARN, Logger4CXX::getLogLevel("Veltora.Test.Levels.Child"));
    // The child logger must act on the inherited WARN and not merely report it: WARN passes, INFO
    // does not.
    EXPECT_TRUE(child->isWarnEnabled());
    EXPECT_FALSE(child->isInfoEnabled());

    // enumLoggers appends.
    std::vector<std::string> names;
    Logger4CXX::enumLoggers(names);
    Logger4CXX::enumLoggers(names);
    // Both calls filled the same vector without clearing it, so the category is there once per
    // call, twice in all.
    EXPECT_EQ(2, std::count(names.begin(), names.end(), category));
}

TEST(Logging, messageAtADisabledLevelIsNotBuilt)
{
    auto logger = Logger4CXX::create("Veltora.Test.Lazy");
    Logger4CXX::setLogLevel("Veltora.Test.Lazy", Logger::ERROR);
    int built = 0;
    // The increment is part of the message expression, so built counts the messages really put
    // together. At ERROR the DEBUG, INFO and WARN calls leave it at 0, then ERROR and FATAL bring
    // it to 2. Arguments with side effects must not be relied on in log calls.
    VELTORA_LOG_DEBUG(logger, "built " << ++built);
    VELTORA_LOG_INFO(logger, "built " << ++built);
    VELTORA_LOG_WARN(logger, "built " << ++built);
    EXPECT_EQ(0, built);
    VELTORA_LOG_ERROR(logger, "built " << ++built);
    VELTORA_LOG_FATAL(logger, "built " << ++built);
    EXPECT_EQ(2, built);

    Logger4CXX::setLogLevel("Veltora.Test.Lazy", Logger::OFF);
    // OFF holds back even FATAL, so the count stays at 2.
    VELTORA_LOG_FATAL(logger, "built " << ++built);
    EXPECT_EQ(2, built);
}

class ConfigFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the generated name over the X characters, so the pattern must be a
        // writable array and not a pointer to a literal.
        char pattern[] = "/tmp/qrd-logging-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        dir = pattern;
    }
    void TearDown() override { std::system(("rm -rf " + dir).c_str()); }

    std::string read(const std::string& path)
    {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::string dir;
};

TEST_F(ConfigFile, isHonoured)
{
    const std::string out = dir + "/streaming.log";
    const std::string config = dir + "/log4cxx.properties";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before configure reads it.
    std::ofstream(config) << "log4j.rootLogger=OFF\n"
                             "log4j.logger.Veltora.Test.File=WARN, out\n"
                             "log4j.logger.Veltora.Test.Everything=ALL, out\n"
                             "log4j.logger.Veltora.Test.Trace=TRACE\n"
                             "log4j.appender.out=org.apache.log4j.FileAppender\n"
                             "log4j.appender.out.File="
                          << out
                          << "\n"
                             "log4j.appender.out.layout=org.apache.log4j.PatternLayout\n"
                             "log4j.appender.out.layout.ConversionPattern=%p|%c|%F|%L|%m%n\n";

    // Made before the configuration, as the library's static loggers are.
    auto file = Logger4CXX::create("Veltora.Test.File");
    Logger4CXX::configure(config.c_str());
    auto everything = Logger4CXX::create("Veltora.Test.Everything");

    EXPECT_EQ(Logger::WARN, Logger4CXX::getLogLevel("Veltora.Test.File"));
    EXPECT_EQ(Logger::OFF, Logger4CXX::getLogLevel("Veltora.Test.Trace")) << "TRACE is none of the six";
    EXPECT_FALSE(file->isInfoEnabled());

    VELTORA_LOG_INFO(file, "quiet");
    // A direct call goes past the macro and its level check, so here the logger itself has to drop
    // the INFO message.
    file->log(Logger::INFO, "quiet too", __FILE__, "", __LINE__);
    VELTORA_LOG_WARN(file, "relay " << 3 << " is late");
    // This must stay directly below the WARN call: __LINE__ minus 1 is the line that the macro
    // recorded, and the expected log text is built from it.
    const int warnLine = __LINE__ - 1;
    VELTORA_LOG_ERROR(file, "relay " << 3 << " failed");
    // OFF is no level for a message, so nothing is written even by a category that accepts ALL.
    everything->log(Logger::OFF, "never", __FILE__, "", __LINE__);
    VELTORA_LOG_DEBUG(everything, "everything");

    const std::string text = read(out);
    EXPECT_EQ(std::string::npos, text.find("quiet")) << text;
    EXPECT_EQ(std::string::npos, text.find("never")) << text;
    const std::string fileName = __FILE__;
    EXPECT_NE(std::string::npos,
              text.find("WARN|Veltora.Test.File|" + fileName + "|" + std::to_string(warnLine) + "|relay 3 is late\n"))
        << text;
    EXPECT_NE(std::string::npos, text.find("ERROR|Veltora.Test.File|" + fileName)) << text;
    EXPECT_NE(std::string::npos, text.find("DEBUG|Veltora.Test.Everything|")) << text;
    // The three lines are the WARN and the ERROR from file and the DEBUG from everything; a
    // suppressed message that slipped through would raise the count.
    EXPECT_EQ(3, std::count(text.begin(), text.end(), '\n')) << text;
}

} // namespace
