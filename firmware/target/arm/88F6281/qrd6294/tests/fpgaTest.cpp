// The FPGA service: its tables (aspect ratio, downmix), its settings as they
// land in the hardware model's registers, and its decoders fed with register
// images the way the probing thread feeds them.
#include "codecControl/codecState.h"
#include "codecControl/platformCodec.h"
#include "deviceManager/deviceManager.h"
#include "firmwareTestRoot.h"
#include "fpgaInput.h"
#include "hwModelHarness.h"
#include "parameters/parameterValidation.h"
#include "parameters/presets.h"
#include "parameters/presetsSeams.h"
#include "target/arm/88F6281/qrd6294/fpgaInternal.h"
#include "target/arm/88F6281/qrd6294/platformGs2960.h"
#include "target/arm/88F6281/qrd6294/platformRegisterAccess.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Words = std::vector<uint16_t>;

TEST(FpgaTables, aspectRatioIndexFollowsTheAfdTable)
{
    struct Case {
        unsigned kind; // 0 AFD, 1 VLI, 2 WSS
        uint8_t value, isHd, is625, index;
    };
    const Case cases[] = {
        {0, 5, 1, 0, 24},     // (5 OR 0x44) AND 0xFC = 0x44: position 24
        {0, 0, 0, 0, 0},      // no AFD
        {0, 0x20, 0, 0, 4},   // AFD byte 32 at position 4 on SD
        {0, 0x20, 1, 0, 0},   // ... but positions below 16 mean nothing on HD
        {0, 0x6C, 1, 0, 29},  // 108
        {0, 0x01, 0, 0, 0},   // 0 after the mask: not in the table's valid entries
        {1, 2, 0, 0, 8},      // VLI below 4: (2 AND 0xBC) OR 0x40 = 64
        {1, 5, 1, 0, 24},     // (5 AND 0xB8) OR 0x44 = 68
        {1, 0x50, 0, 0, 10},  // 80
        {1, 0x78, 0, 0, 15},  // 120 at 15 on SD ...
        {1, 0x78, 1, 0, 0},   // ... nothing on HD
        {1, 0x7F, 1, 0, 31},  // 0x7C = 124, in the HD half
        {2, 4, 0, 1, 2},      // WSS 4 on 625 lines: AFD byte 16, position 2
        {2, 4, 1, 0, 0},      // the same WSS on an HD input: 0
        {2, 0x14, 0, 1, 2},   // only bits 0-3 count
        {2, 3, 0, 1, 0},      // WSS code without an AFD byte
    };
    for (const Case& c : cases)
        EXPECT_EQ(fpgaAspectRatioIndex(c.kind, c.value, c.isHd, c.is625), c.index)
            << "kind " << c.kind << " value " << int(c.value) << " hd " << int(c.isHd);
}

// Parameter bytes 44-62 of the factory block, with changes.
std::vector<uint8_t> downmixParameters(std::initializer_list<std::pair<unsigned, uint8_t>> changes)
{
    std::vector<uint8_t> p(factoryParameterBlock.begin() + 44, factoryParameterBlock.begin() + 63);
    for (const auto& [offset, value] : changes)
        p[offset - 44] = value;
    return p;
}

TEST(FpgaTables, downmixFromTheSettingsOrFromProgramOnesMetadata)
{
    dolbyProgramMetadata metadata = {};
    metadata.acmod = 7;
    metadata.dialnorm = 24;
    metadata.extended.bsi.xbsi1e = 1;
    metadata.extended.bsi.dmixmod = 2;
    metadata.extended.bsi.lorocmixlev = 4; // -> level index 3
    metadata.extended.bsi.lorosurmixlev = 6; // -> level index 1
    metadata.dynrng1 = 3;
    struct Case {
        const char* what;
        std::vector<uint8_t> p;
        const dolbyProgramMetadata* metadata;
        Words words; // mode, 6 sources, output, L0-L3, gain
        uint16_t configMode;
    };
    const Case cases[] = {
        {"no metadata, p52 = 1, p44 = 0, p53 = 5", downmixParameters({{52, 1}, {44, 0}, {53, 5}, {58, 0}, {60, 0}}),
         nullptr, {1, 0, 1, 2, 3, 4, 5, 12, 12718, 9003, 0, 9003, 16384}, 0x0101},
        {"factory block: mode 2, scaled, -7 dB, dynamics 1", downmixParameters({}), nullptr,
         {2, 0, 1, 2, 3, 4, 5, 12, 11612, 8220, 0, 8220, 7318}, 0x0102},
        {"not scaled (p44 bit 1)", downmixParameters({{44, 2}, {53, 6}}), nullptr,
         {2, 0, 1, 2, 3, 4, 5, 12, 19472, 0, 0, 0, 7318}, 0x0102},
        {"metadata: Lo/Ro, its mix levels, dialnorm 24, dynrng1 3", downmixParameters({}), &metadata,
         {2, 0, 1, 2, 3, 4, 5, 12, 11612, 8220, 0, 5819, 7318}, 0x0106},
        {"metadata refused by p51, p57 and p59", downmixParameters({{51, 1}, {57, 1}, {59, 1}, {52, 1}}), &metadata,
         {1, 0, 1, 2, 3, 4, 5, 12, 12718, 9003, 0, 9003, 7318}, 0x0102},
    };
    for (const Case& c : cases) {
        uint16_t words[13];
        uint16_t configMode = 0;
        fpgaDownmixWords(c.p.data(), c.metadata, words, &configMode);
        EXPECT_EQ(Words(words, words + 13), c.words) << c.what;
        EXPECT_EQ(configMode, c.configMode) << c.what;
    }
}

// The FPGA service on the hardware model, with presets and a started
// device layer; decoders are fed by the test on its own thread.
class FpgaOnModel : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(m_root.path() + "/usr/local/zq4/presets");
        ASSERT_EQ(presetsInit(), 0);
        m_model = std::make_unique<HwModelHarness>();
        deviceManagerInit(nullptr);
        platformCodecInit(nullptr);
        platformGs2960Init(&m_memory, "");
        fpgaInputReset();
        m_model->control("bus log clear");
        m_model->control("gpio log clear");
    }
    void TearDown() override
    {
        {
            std::lock_guard<std::mutex> lock(codecMutex);
            codecState.connected = false;
            codecState.serviceUp = false;
        }
        deviceManagerStop(nullptr);
        m_model.reset();
        presetsTeardown();
    }
    Words reg(const std::string& device, unsigned address, unsigned count)
    {
        std::istringstream in(m_model->control("reg get " + device + " " + std::to_string(address) + " " +
                                               std::to_string(count)));
        Words out;
        std::string word;
        while (in >> word)
            out.push_back(static_cast<uint16_t>(std::stoul(word, nullptr, 16)));
        return out;
    }
    // What the probing thread would do: read the probe's registers, decode.
    void probe(int index)
    {
        probe_t& p = probeTable[index];
        ASSERT_EQ(platformRegisterRead(p.device, p.registerID, static_cast<uint32_t>(p.count),
                                       reinterpret_cast<uint8_t*>(p.buffer)),
                  1)
            << p.name;
        p.decoder(&p);
    }

    FirmwareTestRoot m_root;
    int m_memory = 0;
    std::unique_ptr<HwModelHarness> m_model;
};

TEST_F(FpgaOnModel, settingsReachTheRegistersAndATestPatternKeepsItsAudio)
{
    const std::pair<unsigned, uint8_t> block[] = {{3, 0x5A}, {83, 0x03}, {84, 0x07}, {86, 0x04}, {63, 0x11},
                                                  {64, 0x02}, {65, 1}, {100, 0x01}, {101, 0x23}};
    for (const auto& [offset, value] : block)
        ASSERT_GE(parameterBlockSetByte(offset, value), 0);
    ASSERT_EQ(fpgaApplyParameters(), 0);
    EXPECT_EQ(reg("fpga", 0x1840, 1), Words{0});
    EXPECT_EQ(reg("fpga", 0x3000, 3), (Words{3, 7, 0})); // non-PCM bit set: no bypass
    EXPECT_EQ(reg("fpga", 0x0601, 2), (Words{1, 0x0211}));
    EXPECT_EQ(reg("fpga", 0x0021, 2), (Words{0x0123, 0x0889}));
    EXPECT_EQ(reg("fpga", 0x3017, 1), Words{0x5A});

    // Lip sync: its pattern and channels 28/29, also after the audio
    // selection that the full apply writes after the test pattern.
    fpgaSetTestPatternMode(FPGA_TEST_PATTERN_LIP_SYNC);
    ASSERT_EQ(fpgaApplyParameters(), 0);
    EXPECT_EQ(reg("fpga", 0x1840, 1), Words{0x0039});
    EXPECT_EQ(reg("fpga", 0x3000, 2), (Words{28, 29}));
    // An operator's audio change while the pattern runs leaves its channels.
    ASSERT_GE(parameterBlockSetByte(83, 9), 0);
    fpgaApplyAudioSelect();
    EXPECT_EQ(reg("fpga", 0x3000, 2), (Words{28, 29}));
    fpgaSetTestPatternMode(FPGA_TEST_PATTERN_BARS);
    fpgaApplyTestPattern();
    EXPECT_EQ(reg("fpga", 0x1840, 1), Words{0x0038});
    EXPECT_EQ(reg("fpga", 0x3000, 2), (Words{30, 31}));
    fpgaSetTestPatternMode(FPGA_TEST_PATTERN_OFF);
    fpgaApplyTestPattern();
    EXPECT_EQ(reg("fpga", 0x3000, 2), (Words{9, 7}));
}

TEST_F(FpgaOnModel, videoStatusDrivesProbesLatchAndCodecJobs)
{
    {
        std::lock_guard<std::mutex> lock(codecMutex);
        codecState.connected = true;
        codecState.serviceUp = true;
    }
    m_model->control("video unlock");
    probe(PROBE_FPGA_IN_VID_STATUS);
    EXPECT_EQ(fpgaVideoLocked(), 0);
    EXPECT_EQ(alarmLatchTake() & (FPGA_LATCH_NOT_LOCKED | 0x3C00u), FPGA_LATCH_NOT_LOCKED | 0x3C00u);
    EXPECT_EQ(*probeTable[PROBE_FPGA_AR_STATUS].enable, 0);

    // Lock on 1080i50 (17, HD with the second flag) with groups 1 and 3.
    m_model->control("video lock 17");
    m_model->control("audio groups 5");
    probe(PROBE_FPGA_IN_VID_STATUS);
    EXPECT_EQ(fpgaVideoLocked(), 1);
    EXPECT_EQ(fpgaVideoFormat(), 17);
    EXPECT_EQ(fpgaFormatIsHd(), 1);
    EXPECT_EQ(fpgaFormatFlagB(), 1);
    EXPECT_EQ(fpgaFormatIs625(), 0);
    EXPECT_EQ(fpgaAudioGroups(), 5);
    EXPECT_EQ(alarmLatchTake(), FPGA_LATCH_NO_GROUP_1 << 1 | FPGA_LATCH_NO_GROUP_1 << 3);
    for (int index : {PROBE_FPGA_AR_STATUS, PROBE_FPGA_TC_STATUS, PROBE_FPGA_CC_STATUS, PROBE_FPGA_CC_DATA_CNT,
                      PROBE_FPGA_IN_AUD_STATUS})
        EXPECT_EQ(*probeTable[index].enable, 1) << probeTable[index].name;
    // The codec jobs follow 30 video probes after the change, once.
    for (int i = 0; i < 28; i++)
        probe(PROBE_FPGA_IN_VID_STATUS);
    EXPECT_EQ(codecJobQueued("VidFmt"), 0);
    probe(PROBE_FPGA_IN_VID_STATUS);
    EXPECT_EQ(codecJobQueued("VidFmt"), 1);
    for (const char* job : {"HqProf", "LqProf", "Apply"})
        EXPECT_EQ(codecJobQueued(job), 1) << job;
    unsigned queued = codecQueuedCount();
    for (int i = 0; i < 40; i++)
        probe(PROBE_FPGA_IN_VID_STATUS);
    EXPECT_EQ(codecQueuedCount(), queued);

    // The electrical input loses its carrier: latched while FIBER_SEL is 0.
    m_model->control("video carrier off");
    probe(PROBE_FPGA_IN_VID_STATUS);
    EXPECT_EQ(alarmLatchTake() & (FPGA_LATCH_NO_CARRIER | FPGA_LATCH_NOT_LOCKED),
              FPGA_LATCH_NO_CARRIER | FPGA_LATCH_NOT_LOCKED);
}

TEST_F(FpgaOnModel, aNewGs2986LockResetsAndSetsUpTheGs2960)
{
    m_model->control("video unlock");
    probe(PROBE_FPGA_IN_VID_STATUS);
    m_model->control("gpio log clear");
    m_model->control("bus log clear");
    m_model->control("video lock 4");
    probe(PROBE_FPGA_IN_VID_STATUS);
    std::vector<std::string> resets;
    for (const std::string& entry : m_model->lines("gpio log 48"))
        resets.push_back(entry.substr(entry.find(' ') + 1));
    EXPECT_EQ(resets, (std::vector<std::string>{"gpio48 0", "gpio48 1"}));
    std::string log = m_model->control("bus log");
    EXPECT_NE(log.find("gs2960 w:1000 w:5a1f141f"), std::string::npos) << log;
    EXPECT_NE(log.find("fpga w:80003012 w:0150"), std::string::npos) << log;
    // The video-input status output follows the GS2986: written on changes only.
    std::vector<std::string> status;
    for (const std::string& entry : m_model->lines("gpio log 43"))
        status.push_back(entry.substr(entry.find(' ') + 1));
    EXPECT_EQ(status, std::vector<std::string>{"gpio43 0"});
}

TEST_F(FpgaOnModel, gs2960StatusGivesLevelRateAndCondition)
{
    struct Case {
        const char* control;
        uint8_t statusByte, level;
        Words rateRegister; // FPGA 0x3018
    };
    const Case cases[] = {
        {"video level b", 0x80, 1, {0}},  // 0x22 = 0x8000, standard 4: level B (0x3018 not written yet)
        {"video rate 1001", 0xA0, 1, {0}}, // bit 13 set: the FPGA gets 0
        {"video level a", 0x20, 0, {0}},
        {"video lock 60", 0x20, 0, {0}},
        {"video level b", 0xA0, 0, {0}},   // standard 60 is never level B
        {"video lock 29", 0xA0, 0, {0}},
        {"video lock 5", 0xA0, 1, {0}},
        {"video rate 1000", 0x80, 1, {1}},
    };
    for (const Case& c : cases) {
        m_model->control(c.control);
        probe(PROBE_GS2960_STATUS);
        EXPECT_EQ(gs2960StatusByte(), c.statusByte) << c.control;
        EXPECT_EQ(gs2960Level3g(), c.level) << c.control;
        EXPECT_EQ(reg("fpga", 0x3018, 1), c.rateRegister) << c.control;
    }
}

TEST_F(FpgaOnModel, ancillaryAudioAndMetadataProbesFollowTheirRegisters)
{
    m_model->control("video lock 16"); // SD 625: WSS counts
    probe(PROBE_FPGA_IN_VID_STATUS);
    alarmLatchTake();
    m_model->control("ar vli none");
    m_model->control("ar afd 5");
    m_model->control("ar wss 4");
    probe(PROBE_FPGA_AR_STATUS);
    uint8_t indices[3], presence = 0;
    fpgaGetAspectRatio(indices, &presence);
    EXPECT_EQ(presence, 5);
    EXPECT_EQ(indices[0], 24); // AFD 5: (5 OR 0x44) AND 0xFC = 68
    EXPECT_EQ(indices[2], 2);
    EXPECT_EQ(alarmLatchTake() & 0x38u, FPGA_LATCH_NO_VLI);

    m_model->control("timecode ltc");
    m_model->control("teletext 0x0A00");
    probe(PROBE_FPGA_TC_STATUS);
    probe(PROBE_FPGA_CC_STATUS);
    EXPECT_EQ(fpgaTimeCodePresence(), 2);
    EXPECT_EQ(fpgaTeletextStatus(), 0x0A00);
    EXPECT_EQ(alarmLatchTake() & (FPGA_LATCH_NO_TIME_CODE | FPGA_LATCH_TELETEXT_A | FPGA_LATCH_TELETEXT_B), 0u);

    m_model->control("audio type 3 0x1001");
    probe(PROBE_FPGA_IN_AUD_STATUS);
    EXPECT_EQ(fpgaAudioDataType(3), 0x1001);
    EXPECT_EQ(fpgaAudioTypeByte(3), 0x81); // CHST, DATA_TYPE 16

    // Dolby metadata: valid from the video's ancillary data (source 0).
    m_model->control("dolby example 24");
    m_model->control("dolby valid vid");
    probe(PROBE_FPGA_MD_STATUS);
    EXPECT_EQ(fpgaDolbyMetadataValid(), 1);
    EXPECT_EQ(*probeTable[PROBE_FPGA_DOLBY_MD].enable, 1);
    probe(PROBE_FPGA_DOLBY_MD);
    uint8_t config[2];
    fpgaGetProgramConfig(config);
    EXPECT_EQ(config[0], 11);
    uint8_t program[FPGA_DOLBY_PROGRAM_SIZE];
    fpgaGetProgram(0, program);
    EXPECT_EQ(program[2], 7);  // acmod
    EXPECT_EQ(program[7], 24); // dialnorm
    // Program 1 now decides the downmix: dialnorm 24 gives -7 dB.
    EXPECT_EQ(reg("fpga", 0x281C, 1), Words{7318});

    // Unlocked: the dependent probes switch themselves off and report nothing.
    m_model->control("video unlock");
    probe(PROBE_FPGA_IN_VID_STATUS);
    probe(PROBE_FPGA_AR_STATUS);
    probe(PROBE_FPGA_IN_AUD_STATUS);
    fpgaGetAspectRatio(indices, &presence);
    EXPECT_EQ(presence, 0);
    EXPECT_EQ(fpgaAudioDataType(3), 0);
    EXPECT_EQ(*probeTable[PROBE_FPGA_AR_STATUS].enable, 0);
    EXPECT_EQ(*probeTable[PROBE_FPGA_IN_AUD_STATUS].enable, 0);

    // The metadata status word is stored whole, and only when one of its
    // valid bits (2 VID_MD_VALID, 3 DEC_MD_VALID) changes.
    struct StatusCase {
        const char* word;
        uint16_t stored;
    };
    for (const StatusCase& c : {StatusCase{"0x0000", 0x0000}, StatusCase{"0x0005", 0x0005},
                                StatusCase{"0x0007", 0x0005}, StatusCase{"0x00F5", 0x0005},
                                StatusCase{"0x000D", 0x000D}, StatusCase{"0x0009", 0x0009}}) {
        m_model->control(std::string("reg set fpga 0x0600 ") + c.word);
        probe(PROBE_FPGA_MD_STATUS);
        EXPECT_EQ(fpgaMetadataStatus(), c.stored) << "status word " << c.word;
    }
}

// Registers full of ones: every decoder copes, nothing reaches the parameter
// block, and the values stay within their ranges.
TEST_F(FpgaOnModel, garbageInTheRegistersIsDecodedSafely)
{
    uint8_t before[PARAMETER_BLOCK_SIZE];
    ASSERT_EQ(parameterBlockGetRange(0, before, sizeof before), 0);
    for (int index = 0; index < PROBE_COUNT; index++) {
        const probe_t& p = probeTable[index];
        std::string words;
        for (int i = 0; i < p.count; i++)
            words += " 0xffff";
        m_model->control("reg set " + std::string(p.device == DEVICE_INDEX_FPGA ? "fpga" : "gs2960") + " " +
                         std::to_string(p.registerID & 0xFFFFFF) + words);
    }
    // FIBER_SEL (0x3013) makes the model show the optical input: ones again.
    m_model->control("reg set fpga 0x3010 0xffff 0xffff 0xffff");
    for (int round = 0; round < 2; round++)
        for (int index = 0; index < PROBE_COUNT; index++)
            probe(index);
    EXPECT_EQ(fpgaVideoFormat(), 63);
    EXPECT_EQ(fpgaFormatIsHd() | fpgaFormatFlagB() | fpgaFormatIs625(), 0);
    uint8_t indices[3], presence = 0;
    fpgaGetAspectRatio(indices, &presence);
    for (uint8_t index : indices)
        EXPECT_LT(index, 32);
    uint16_t captions[FPGA_CAPTION_WORDS];
    EXPECT_EQ(fpgaGetCaptions(captions), FPGA_CAPTION_WORDS) << "a count of 0xFFFF reads 64 words";
    uint8_t config[2];
    fpgaGetProgramConfig(config);
    EXPECT_EQ(config[0], 0) << "no valid metadata frame in the ones";
    uint8_t after[PARAMETER_BLOCK_SIZE];
    ASSERT_EQ(parameterBlockGetRange(0, after, sizeof after), 0);
    EXPECT_EQ(std::vector<uint8_t>(before, before + sizeof before), std::vector<uint8_t>(after, after + sizeof after));
}

} // namespace
