// Every frame parameter on a factory parameter block, byte for byte as the
// controller reads it, with the card's settings of a known environment and
// no FPGA, SDI, Ethernet, alarms or SFP module reporting anything.
#include "common/tests/firmwareTestRoot.h"
#include "common/tests/fpgaInput.h"
#include "frameLink/frameParameters.h"
#include "parameters/parameterValidation.h"
#include "parameters/presets.h"
#include "parameters/presetsSeams.h"
#include "target/arm/88F6281/qrd6294/platform.h"
#include "target/arm/88F6281/qrd6294/platformEth.h"
#include "target/arm/88F6281/qrd6294/platformLed.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The parentheses matter: Bytes(n, 0) is n zero bytes, while Bytes{n, 0} would be a list of two
// bytes. The expected values below use the brace form on purpose, so Bytes{4} is one byte of value
// 4.
Bytes zeros(size_t n)
{
    return Bytes(n, 0);
}

// Joins the parts in the order given, so that an expected value can be written as its leading
// bytes followed by a run of zeros, as for 4632 and 4860.
Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Gives each test the same card: a temporary root, freshly initialised presets and fixed platform
// settings. The settings, the FPGA input and the LED colour are global and outlive a test, so
// SetUp writes them all again instead of relying on the order of the tests.
class FrameParameters : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(root.path() + "/usr/local/zq4/presets");
        // A fatal failure in SetUp makes googletest skip the test body, so no value is compared on
        // presets that failed to initialise.
        ASSERT_EQ(presetsInit(), 0);
        // Clears what SetUp does not fill in below; those fields are then zero whichever test ran
        // before.
        memset(&platformSettings, 0, sizeof platformSettings);
        const uint8_t ip[4] = {192, 168, 10, 62}, mask[4] = {255, 255, 255, 0}, gateway[4] = {192, 168, 10, 1};
        const uint8_t mac[6] = {0x02, 0x00, 0x00, 0x62, 0x94, 0x01};
        memcpy(platformSettings.ipAddress, ip, 4);
        memcpy(platformSettings.netmask, mask, 4);
        memcpy(platformSettings.gateway, gateway, 4);
        memcpy(platformSettings.macAddress, mac, 6);
        platformSettings.ethcfg = 3;
        strcpy(platformSettings.hostname, "qrd6294ab"); // nine characters: the value keeps eight
        const uint8_t hq[4] = {239, 10, 10, 1}, lq[4] = {239, 10, 10, 2};
        memcpy(platformSettings.streamHqIp, hq, 4);
        memcpy(platformSettings.streamLqIp, lq, 4);
        // Ports are stored high byte first: 0x13 * 256 + 0x8C = 4864 + 140 = 5004. Parameter 4913
        // gives the bytes back in this order.
        platformSettings.streamHqPort[0] = 0x13; // 5004
        platformSettings.streamHqPort[1] = 0x8C;
        platformSettings.streamLqPort[0] = 0x13; // 5006
        platformSettings.streamLqPort[1] = 0x8E;
        platformSettings.updateMode = 2;
        platformSettings.updateNoReboot = 1;
        fpgaInputReset();
        setLedColour(0);
    }
    void TearDown() override { presetsTeardown(); }

    // Asks for one parameter and returns exactly the bytes it wrote. A negative length becomes DE
    // AD, which no expected value here equals, so a refused parameter fails the comparison with a
    // visible mark instead of looking like an empty value.
    Bytes value(uint16_t id, const void* argument = nullptr)
    {
        uint8_t out[FRAME_PARAMETER_VALUE_MAX];
        int length = frameParameterValue(id, argument, out);
        return length < 0 ? Bytes{0xDE, 0xAD} : Bytes(out, out + length);
    }

    // A member of the fixture, so it exists before SetUp runs and is removed after TearDown has
    // released the presets.
    FirmwareTestRoot root;
};

// Compares each parameter with its literal bytes, then checks that the table holds no id without
// an expectation here.
TEST_F(FrameParameters, everyParameterOfAFactoryBlockHasItsExactBytes)
{
    const Bytes factory(factoryParameterBlock.begin(), factoryParameterBlock.end());
    // The request argument of 4406. The value repeats it as its first byte, 0xFF, with the whole
    // factory block after it.
    const uint8_t live = 255;
    const uint8_t programme = 3;
    // The argument is a bare pointer to a local of the test, so those locals have to live as long
    // as the loop over the cases.
    struct Case {
        uint16_t id;
        const void* argument;
        Bytes expected;
    };
    const std::vector<Case> cases = {
        {7, nullptr, {0}},
        {9, nullptr, {0x03}}, // LED colour 0, rear 0 of class 3
        {69, nullptr, {1, 192, 168, 10, 62, 255, 255, 255, 0, 192, 168, 10, 1, 0x02, 0x00, 0x00, 0x62, 0x94, 0x01}},
        {4115, nullptr, {0, 0}},
        {4129, nullptr, {0x3F, 0x5A, 0x99, 0x99, 0x00, 0x00, 0x00, 0x02}},
        {4132, nullptr, {0, 0, 0, 0}},
        {4135, nullptr, {0, 0, 0, 0}},
        {4406, &live, concat({{0xFF}, factory})},
        {4174, nullptr, {3}},
        {4138, nullptr, {0}},
        {4147, nullptr, {0x00, 0x02}}, // GS2960 status bit 5 clear
        {4228, nullptr, zeros(18)},
        {4353, nullptr, {0}},
        {4391, nullptr, {0}},
        {4597, nullptr, {0, 0}},
        {4599, nullptr, {0x08, 0x88, 0x08, 0x89}},
        {4602, nullptr, {0}},
        {4417, nullptr, {'q', 'r', 'd', '6', '2', '9', '4', 'a', 0}},
        {4621, nullptr, {1, 0, 0xFF, 0}}, // electrical, not locked; no optical module
        {4623, nullptr, {0, 0}},
        {4626, nullptr, {0, 1}},
        {4629, nullptr, {0, 0}},
        {4632, nullptr, concat({{0x00, 0x00, 0x03}, zeros(18)})}, // rear unsupported, not a video SFP
        {4637, nullptr, {0}},
        {4639, nullptr, zeros(57)},
        {4641, nullptr, zeros(8)},
        {4644, nullptr, zeros(8)},
        {4647, nullptr, zeros(8)},
        {4653, nullptr, zeros(8)},
        {4230, nullptr, {0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x05, 0x03, 0x00, 0x03, 0x0E, 0x02, 0x00}},
        {4595, nullptr, {0, 0, 0}},
        {4852, nullptr, {0}},
        {4854, nullptr, {0x00, 0x00, 0x01}},
        {4857, nullptr, {0, 0}},
        {4860, &programme, concat({{3}, zeros(41)})},
        {4897, nullptr, {0x55, 0x55, 0x55, 0x00, 0x13, 0x12, 0x22, 0x00, 0x3C, 0x3C}},
        {4900, nullptr, {0, 0, 0, 0}},
        {4902, nullptr, {0x00, 0x01, 0x00, 0x00}},
        {4913, nullptr, {239, 10, 10, 1, 0x13, 0x8C, 239, 10, 10, 2, 0x13, 0x8E, 0x06}},
        {4437, nullptr, {2, 1}},
        {4440, nullptr, {0}},
        {4442, nullptr, {0}},
        {65411, nullptr, {0}},
        {65473, nullptr, zeros(8)}, // no FPGA answers
    };
    for (const Case& c : cases)
        EXPECT_EQ(value(c.id, c.argument), c.expected) << "parameter " << c.id;

    // The two that depend on their request, and the build date.
    const uint8_t fast[2] = {5, 9}, slow[2] = {3, 9};
    // The same parameter answers differently by the first byte of its two-byte request: 5 gives 4
    // and 3 gives 1. A single row per id in the table above could not show this.
    EXPECT_EQ(value(293, fast), Bytes{4});
    EXPECT_EQ(value(293, slow), Bytes{1});
    Bytes built = value(65409);
    // Twenty characters and the closing zero. This is an ASSERT because the loop below indexes the
    // first twenty bytes without a further check.
    ASSERT_EQ(built.size(), 21u);
    EXPECT_EQ(built.back(), 0);
    // "Jun 19 2017 12:06:58"
    const std::string form = "Aaa 0d dddd dd:dd:dd";
    // In the pattern A stands for a capital, a for a small letter, d for a digit and 0 for a digit
    // or a space, since the day is padded with a space below ten ("Jun  9"). Other characters must
    // match themselves.
    for (size_t i = 0; i < form.size(); ++i) {
        char c = static_cast<char>(built[i]);
        bool fits = form[i] == 'A' ? (c >= 'A' && c <= 'Z') : form[i] == 'a' ? (c >= 'a' && c <= 'z')
                  : form[i] == 'd' ? (c >= '0' && c <= '9') : form[i] == '0' ? (c == ' ' || (c >= '0' && c <= '9'))
                  : c == form[i];
        EXPECT_TRUE(fits) << "build date " << std::string(built.begin(), built.end() - 1) << " at " << i;
    }

    // A set drops duplicates, so an id entered twice in the table makes the count fall short of
    // FRAME_PARAMETER_COUNT.
    std::set<uint16_t> ids;
    for (const frameParameter_t& parameter : frameParameterTable)
        ids.insert(parameter.id);
    EXPECT_EQ(ids.size(), static_cast<size_t>(FRAME_PARAMETER_COUNT));
    // The 2 are ids 293 and 65409, which are checked outside the table of cases. A new parameter
    // fails here until it gets a case of its own.
    EXPECT_EQ(ids.size(), cases.size() + 2);
}

// Changes one source at a time and reads the parameters that depend on it. The steps build on each
// other: byte 41 of the parameter block is set to 1 and then back to 0 before the locked input is
// tried.
TEST_F(FrameParameters, valuesFollowWhatTheServicesReport)
{
    struct Link {
        uint8_t link;
        uint16_t speed;
        uint8_t duplex;
        uint8_t expected;
    };
    // In the last row the link is down while speed and duplex still say 100 and 1; the expected 0
    // shows that the link flag decides first.
    for (const Link& c : {Link{1, 10, 0, 4}, Link{1, 10, 1, 3}, Link{1, 100, 1, 1}, Link{1, 100, 0, 2},
                          Link{0, 100, 1, 0}}) {
        ethLinkStatus_t status = {};
        status.link = c.link;
        status.speed = c.speed;
        status.duplex = c.duplex;
        EXPECT_EQ(value(4138, &status), Bytes{c.expected}) << c.speed << " Mb/s duplex " << int(c.duplex);
    }

    // Optical input selected without a module: 0, 0, 0xFF, 0.
    ASSERT_EQ(parameterBlockSetByte(41, 1), 1);
    // The extra parentheses keep the commas inside the braces from being taken as separators of
    // macro arguments.
    EXPECT_EQ(value(4621), (Bytes{0, 0, 0xFF, 0}));

    // A locked electrical input at rate 2: 3, detail 6.
    ASSERT_EQ(parameterBlockSetByte(41, 0), 1);
    fpgaInputVideo(0, 0x0200 | 0x80 | 0x05); // locked, rate 2, standard 5
    EXPECT_EQ(value(4621), (Bytes{3, 6, 0xFF, 0}));
    // The first byte is the low byte of the word set above, 0x80 | 0x05 = 0x85. The second is 0x02
    // without any video too, as the factory case shows, so it does not come from the rate bits.
    EXPECT_EQ(value(4147), (Bytes{0x85, 0x02}));

    // Caption status L = 0x33, H = 0x0A: byte 0 = H bit 3; byte 1 from H bit 1, L bits 4, 0, 5, 1.
    uint16_t captions = 0x0A33;
    probe_t probe = {};
    probe.buffer = &captions;
    fpgaTeletextStatusProbe(&probe);
    // The six source bits are all 1 in 0x0A33: one gives byte 0, the other five give the five set
    // bits of 0x3D.
    EXPECT_EQ(value(4597), (Bytes{0x01, 0x3D}));

    // LED colour 2 with rear 0 (class 3).
    setLedColour(2);
    // Colour 0 gave 0x03 in the factory case; colour 2 changes bit 4 alone and leaves the class in
    // the low bits.
    EXPECT_EQ(value(9), Bytes{0x13});

    // A programme out of range gives its number and zeros.
    const uint8_t nine = 9;
    // The length stays 42 bytes, the same as for the valid programme 3.
    EXPECT_EQ(value(4860, &nine), concat({{9}, zeros(41)}));
}

TEST_F(FrameParameters, anIdOutsideTheTableGivesNothing)
{
    uint8_t out[FRAME_PARAMETER_VALUE_MAX];
    // 4116 lies next to the known 4115, so an id has to match exactly; falling between known ids
    // is not enough.
    EXPECT_EQ(frameParameterValue(4116, nullptr, out), -1);
    EXPECT_EQ(publishParameter(4116, 24, nullptr), -1);
    // Known, but the link is closed: refused, nothing queued.
    EXPECT_EQ(publishParameter(4129, 24, nullptr), -1);
}

} // namespace
