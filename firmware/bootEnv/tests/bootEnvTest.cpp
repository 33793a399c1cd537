/*
 * Checks the environment functions against the real fw_setenv and fw_printenv tools, each test on
 * a freshly made block. Values written by one side are read back by the other, so a mistake that a
 * setter and its getter share would still show. The failure tests fill the caller's buffer with a
 * known value first and check that it survives, and compare the block or its listing to show that
 * a refused write changed nothing. Both sides must find the same configuration file: the tools get
 * its path with -c, the functions derive it from the card root.
 */
#include "bootEnv/bootEnv.h"

#include "common/tests/firmwareTestRoot.h"
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// A card root holding /etc/fw_env.config and a 16 KiB environment block made
// by the real fw_setenv tool.
class BootEnv : public ::testing::Test {
protected:
    std::unique_ptr<FirmwareTestRoot> testRoot;
    std::string root;
    std::string config;
    std::string block;

    // The order matters: the tool needs the configuration, and the configuration names a block
    // file that must already have its full size.
    void SetUp() override
    {
        testRoot = std::make_unique<FirmwareTestRoot>();
        root = testRoot->path();
        config = root + "/etc/fw_env.config";
        block = root + "/var/lib/bootenv.bin";
        std::filesystem::create_directories(root + "/etc");
        std::filesystem::create_directories(root + "/var/lib");
        // The fields are the block's file, its offset and its size: 0x4000 is 16384 bytes, the
        // size the file is given next.
        writeText(config, block + " 0x0 0x4000\n");
        ASSERT_EQ(truncate(block, 0x4000), 0);
        writeText(root + "/defaults", "ipaddr=192.168.10.62\nethaddr=00:1c:4a:62:94:01\nhostname=qrd6294\n");
        // The new file holds no valid environment yet, so -f names the defaults to start from, and
        // -s applies the same file as a script to have them stored. An empty result means that the
        // tool succeeded and printed nothing.
        ASSERT_EQ(tool("fw_setenv -f " + root + "/defaults -s " + root + "/defaults"), "");
    }

    void TearDown() override { testRoot.reset(); }

    static void writeText(const std::string& path, const std::string& text)
    {
        // The temporary stream is closed at the end of the statement, so the text is in the file
        // before a tool or function reads it.
        std::ofstream(path) << text;
    }

    static int truncate(const std::string& path, long size)
    {
        // Append mode creates a missing file without emptying an existing one; the system call
        // needs the file to exist.
        std::ofstream(path, std::ios::binary | std::ios::app).close();
        // The "::" is needed: without it the call would find this member function.
        return ::truncate(path.c_str(), size);
    }

    std::string fileBytes(const std::string& path) const
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Runs a tool of the root on our block; its standard output, or "FAILED".
    std::string tool(const std::string& arguments) const
    {
        size_t space = arguments.find(' ');
        // Splits off the program name so that the configuration can go first: "fw_printenv -n
        // ipaddr" runs as "fw_printenv -c <config> -n ipaddr". Without a space the whole text is
        // the program.
        std::string program = arguments.substr(0, space);
        std::string rest = space == std::string::npos ? "" : arguments.substr(space);
        std::string command = program + " -c " + config + rest + " 2>/dev/null";
        FILE* pipe = popen(command.c_str(), "r");
        if (pipe == nullptr)
            return "FAILED";
        std::string out;
        char chunk[256];
        size_t n;
        while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0)
            out.append(chunk, n);
        // A non-zero exit discards what was printed, so partial output cannot pass for a result.
        return pclose(pipe) == 0 ? out : "FAILED";
    }

    std::string printed(const std::string& name) const { return tool("fw_printenv -n " + name); }
};

TEST_F(BootEnv, everyKeyRoundTripsThroughTheRealLibraryAndTools)
{
    // Typed keys: our setter, then the tool and our getter read it back.
    const uint8_t address[4] = {10, 1, 2, 254};
    for (const char* name : {"ipaddr", "netmask", "gatewayip", "streamhqip", "streamlqip"}) {
        ASSERT_EQ(envSetIpv4(name, address), 0) << name;
        // The tool ends the value with a line feed, which the expected text has to include.
        EXPECT_EQ(printed(name), "10.1.2.254\n") << name;
        uint8_t back[4] = {};
        EXPECT_EQ(envGetIpv4(name, back), 0);
        EXPECT_EQ(0, memcmp(back, address, 4)) << name;
    }
    // 0x138C is 19 * 256 + 140 = 5004, high byte first. The two bytes differ, so a swapped order
    // would fail.
    const uint8_t port[2] = {0x13, 0x8C};
    for (const char* name : {"streamhqport", "streamlqport"}) {
        ASSERT_EQ(envSetPort(name, port), 0) << name;
        EXPECT_EQ(printed(name), "5004\n") << name;
        uint8_t back[2] = {};
        EXPECT_EQ(envGetPort(name, back), 0);
        EXPECT_EQ(back[0], 0x13);
        EXPECT_EQ(back[1], 0x8C);
    }
    // The MAC address keeps the separator style it had.
    const uint8_t mac[6] = {0xA0, 0x0B, 0xC2, 0x03, 0xDE, 0xF4};
    ASSERT_EQ(envSetMac("ethaddr", mac), 0);
    EXPECT_EQ(printed("ethaddr"), "a0:0b:c2:03:de:f4\n");
    // One-digit fields are accepted when the old value is read, yet the new value is written with
    // two digits each.
    ASSERT_EQ(envSet("ethaddr", "0.1.2.3.4.5"), 0);
    ASSERT_EQ(envSetMac("ethaddr", mac), 0);
    EXPECT_EQ(printed("ethaddr"), "a0.0b.c2.03.de.f4\n");
    uint8_t macBack[6] = {};
    EXPECT_EQ(envGetMac("ethaddr", macBack), 0);
    EXPECT_EQ(0, memcmp(macBack, mac, 6));

    // Plain text keys.
    const std::pair<const char*, const char*> texts[] = {
        {"hostname", "card12"}, {"ethcfg", "3"}, {"updmode", "2"}, {"updnoreboot", "1"},
        {"dhcp", "0"},          {"bootmode", "0A"}, {"serial#", "4000000000_17"},
    };
    for (const auto& [name, value] : texts) {
        ASSERT_EQ(envSet(name, value), 0) << name;
        EXPECT_EQ(printed(name), std::string(value) + "\n") << name;
        char back[32] = {};
        EXPECT_EQ(envGet(name, back, sizeof back), 0);
        EXPECT_STREQ(back, value);
    }

    // The whole block is still accepted by the tool (CRC valid), with every key.
    std::string all = tool("fw_printenv");
    ASSERT_NE(all, "FAILED");
    for (const char* line : {"ipaddr=10.1.2.254\n", "streamlqport=5004\n", "ethaddr=a0.0b.c2.03.de.f4\n",
                             "serial#=4000000000_17\n", "bootmode=0A\n"})
        EXPECT_NE(all.find(line), std::string::npos) << line;
}

TEST_F(BootEnv, valuesInAnotherFormAreIgnoredAndLeaveTheCallersValue)
{
    // The cases fail at different points: a missing field, a value over 255, text after the last
    // field, a leading space, an empty field, and four digits in one field.
    const char* badAddresses[] = {"10.0.0", "300.1.1.1", "1.2.3.4x", "", " 1.2.3.4", "1..2.3", "0001.2.3.4"};
    for (const char* text : badAddresses) {
        // The setter stores any text, whatever the variable's usual form; only the typed getters
        // judge it.
        ASSERT_EQ(envSet("ipaddr", text), 0) << text;
        uint8_t out[4] = {9, 9, 9, 9};
        EXPECT_NE(envGetIpv4("ipaddr", out), 0) << text;
        EXPECT_EQ(out[0], 9) << text;
    }
    // "70000" has five digits but exceeds 65535, "123456" leaves a sixth digit unread, and "-1"
    // has no digit at its start.
    for (const char* text : {"70000", "50a", "", "-1", "123456"}) {
        ASSERT_EQ(envSet("streamhqport", text), 0) << text;
        uint8_t out[2] = {9, 9};
        EXPECT_NE(envGetPort("streamhqport", out), 0) << text;
        EXPECT_EQ(out[0], 9) << text;
    }
    const uint8_t mac[6] = {1, 2, 3, 4, 5, 6};
    // "001:1:2:3:4:5" fails because a third digit stands where the separator belongs, and the
    // mixed "00:11.22:33:44:55" because one separator must serve throughout.
    for (const char* text : {"00:11:22:33:44", "00-11-22-33-44-55", "00:11.22:33:44:55", "001:1:2:3:4:5",
                             "00:11:22:33:44:55:66", "zz:11:22:33:44:55"}) {
        ASSERT_EQ(envSet("ethaddr", text), 0) << text;
        uint8_t out[6] = {9, 9, 9, 9, 9, 9};
        EXPECT_NE(envGetMac("ethaddr", out), 0) << text;
        EXPECT_EQ(out[0], 9) << text;
        // With no recognised separator to carry over, the setter refuses and the old text has to
        // stay.
        EXPECT_EQ(envSetMac("ethaddr", mac), -1) << "unknown form: " << text;
        EXPECT_EQ(printed("ethaddr"), std::string(text) + "\n");
    }
    EXPECT_EQ(envSetMac("nosuchmac", mac), -1);
    EXPECT_EQ(tool("fw_printenv").find("nosuchmac"), std::string::npos) << "nothing written";

    // Absent variables leave the caller's value too.
    uint8_t out[4] = {7, 7, 7, 7};
    // The defaults define neither stream variable, and each test starts with its own block.
    EXPECT_NE(envGetIpv4("streamlqip", out), 0);
    EXPECT_NE(envGetPort("streamlqport", out), 0);
    // Three letters and the terminator fill the buffer exactly.
    char text[4] = "abc";
    EXPECT_EQ(envGet("nothere", text, sizeof text), -1);
    EXPECT_STREQ(text, "abc");
    EXPECT_EQ(out[0], 7);

    // An overlong value is cut to the caller's room.
    ASSERT_EQ(envSet("hostname", std::string(300, 'h').c_str()), 0);
    char host[10];
    EXPECT_EQ(envGet("hostname", host, sizeof host), 0);
    // Ten bytes of room give nine letters and the terminator.
    EXPECT_EQ(std::string(host), std::string(9, 'h'));

    // Names that would change the meaning of the block are refused.
    EXPECT_EQ(envSet("a=b", "c"), -1);
    EXPECT_EQ(envSet("", "c"), -1);
}

TEST_F(BootEnv, blockWithBadCrcReadsAsAbsentAndRefusesWrites)
{
    {
        std::fstream f(block, std::ios::in | std::ios::out | std::ios::binary);
        // The CRC takes the first four bytes, so offset 10 is the seventh byte of the data it
        // covers: the stored CRC stays and no longer matches.
        f.seekp(10);
        f.put('X'); // inside "ethaddr=..."
    }
    // Taken after the damage, so the later comparison shows only what the refused writes did.
    std::string before = fileBytes(block);
    ASSERT_EQ(printed("ipaddr"), "FAILED") << "the tool sees the bad CRC too";

    uint8_t address[4] = {1, 1, 1, 1};
    char text[8] = "keep";
    EXPECT_NE(envGetIpv4("ipaddr", address), 0);
    EXPECT_EQ(address[0], 1);
    EXPECT_EQ(envGet("hostname", text, sizeof text), -1);
    EXPECT_STREQ(text, "keep");
    const uint8_t mac[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(envSet("ipaddr", "10.0.0.1"), -1);
    EXPECT_EQ(envSetIpv4("ipaddr", address), -1);
    EXPECT_EQ(envSetMac("ethaddr", mac), -1);
    EXPECT_EQ(fileBytes(block), before) << "a refused write leaves the block as it was";

    // Without a configuration file nothing is read or written either.
    unlink(config.c_str());
    // The load now fails one step earlier, at the configuration instead of the block.
    EXPECT_EQ(envSet("ipaddr", "10.0.0.1"), -1);
    EXPECT_EQ(envGet("hostname", text, sizeof text), -1);
}

TEST_F(BootEnv, scriptModeRunsTheRealToolWithoutAShell)
{
    // A shell reading this line would run the touch command and create the file "owned"; the tool
    // has to store it as plain text.
    writeText(root + "/etc/factoryreset",
              "# network defaults\nipaddr=192.168.0.10\nhostname=$(touch " + root + "/owned)\n");
    EXPECT_EQ(envSetFromScript("/etc/factoryreset"), 0);
    uint8_t address[4] = {};
    EXPECT_EQ(envGetIpv4("ipaddr", address), 0);
    // The default address ends in 62, so 10 shows that the script was applied.
    EXPECT_EQ(address[3], 10);
    char host[64] = {};
    EXPECT_EQ(envGet("hostname", host, sizeof host), 0);
    EXPECT_EQ(std::string(host), "$(touch " + root + "/owned)") << "stored as text";
    struct stat st;
    EXPECT_NE(stat((root + "/owned").c_str(), &st), 0) << "nothing was run";
    EXPECT_NE(tool("fw_printenv"), "FAILED");

    // Refused before any child is started, since the file cannot be read.
    EXPECT_EQ(envSetFromScript("/etc/nosuchscript"), -1);
}

TEST_F(BootEnv, dumpWritesWholeLinesThatFit)
{
    const char* names[] = {"ipaddr", "nothere", "hostname"};
    char buffer[64];
    size_t n = envDumpList(names, 3, buffer, sizeof buffer);
    // The absent name in the middle gives an empty value and does not end the dump.
    EXPECT_EQ(std::string(buffer, n), "ipaddr=192.168.10.62\nnothere=\nhostname=qrd6294\n");
    // 30 bytes: the first two lines (30 bytes exactly) fit, the third does not.
    n = envDumpList(names, 3, buffer, 30);
    EXPECT_EQ(std::string(buffer, n), "ipaddr=192.168.10.62\nnothere=\n");
    // After the first line's 21 bytes 8 remain, one too few for the 9 of "nothere=" and its line
    // feed.
    n = envDumpList(names, 3, buffer, 29);
    EXPECT_EQ(std::string(buffer, n), "ipaddr=192.168.10.62\n");
    EXPECT_EQ(envDump(buffer, sizeof buffer), 0u) << "the card's dump list is empty";
}

} // namespace
