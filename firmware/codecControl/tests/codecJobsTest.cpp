// The codec jobs' value rules and caches, with the builders called directly
// (this thread plays the job thread). Their pcodes go to the pcode link's
// send queue; no codec is connected.
#include "codecControl/codecJobs.h"
#include "codecControl/codecState.h"
#include "common/serviceTable.h"
#include "firmwareTestRoot.h"
#include "fpgaInput.h"
#include "parameters/presets.h"
#include "parameters/presetsSeams.h"
#include "pcodeServer/pcodeServer.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

// A FORMAT code of each video class: HD with the second flag, HD, SD.
const uint8_t CLASS_FORMAT[3] = {1, 6, 0};

class CodecJobs : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(m_root.path() + "/usr/local/zq4/presets");
        ASSERT_EQ(presetsInit(), 0);
        srvcInit(&firmwareServices[SRVC_PCODE_SERVER]);
        platformCodecInit(nullptr);
        fpgaInputReset();
    }
    void TearDown() override
    {
        pcodeServerFlush(link());
        presetsTeardown();
    }
    static service_t* link() { return &firmwareServices[SRVC_PCODE_SERVER]; }

    FirmwareTestRoot m_root;
};

TEST_F(CodecJobs, profileCodesFollowTheVideoClassIndexesAndStreamFlags)
{
    struct Case {
        uint8_t hd, flagB;
        uint8_t mainIndex, proxyIndex, streamFlags;
        int main, proxy;  // expected codes, -1: the job fails
    };
    const Case cases[] = {
        {1, 1, 0, 5, 0x00, 2, 6},       // class 0, both on: main 0 with proxy 6 becomes 2
        {1, 1, 0, 4, 0x00, 0, 4},       // proxy code 4: main stays
        {1, 1, 1, 1, 0x00, 1, 1},       // main 5 becomes 1
        {1, 1, 2, 5, 0x00, 2, 6},       // main 1 with proxy 6 becomes 2
        {1, 1, 2, 1, 0x00, 1, 1},
        {1, 1, 0, 5, 0x04, 0, 4},       // proxy off: no class 0 rule
        {1, 1, 3, 5, 0x02, 4, 6},       // main off whatever its index
        {1, 0, 1, 3, 0x00, 5, 3},       // class 1: no class 0 rule
        {0, 1, 3, 2, 0x00, 2, 2},       // class 2
        {0, 0, 0x15, 0x10, 0x00, 6, 0}, // upper bits are not part of the index
        {0, 0, 6, 0, 0x00, -1, 0},      // index 6 has no code
        {0, 0, 0, 6, 0x00, -1, -1},
    };
    for (const Case& c : cases) {
        unsigned videoClass = (c.hd == 1 && c.flagB == 1) ? 0 : (c.hd == 1 ? 1 : 2);
        fpgaInputVideo(CLASS_FORMAT[videoClass]);
        ASSERT_GE(parameterBlockSetByte(66 + 2 * videoClass, c.mainIndex), 0);
        ASSERT_GE(parameterBlockSetByte(67 + 2 * videoClass, c.proxyIndex), 0);
        ASSERT_GE(parameterBlockSetByte(87, c.streamFlags), 0);
        uint8_t code = 0;
        int rc = codecProfileCode(CODEC_RELAY_MAIN, &code);
        EXPECT_EQ(rc == 0 ? code : -1, c.main) << int(c.mainIndex) << "/" << int(c.proxyIndex);
        rc = codecProfileCode(CODEC_RELAY_PROXY, &code);
        EXPECT_EQ(rc == 0 ? code : -1, c.proxy) << int(c.mainIndex) << "/" << int(c.proxyIndex);
    }
}

TEST_F(CodecJobs, audioFormatFromTheSelectedChannelsDataType)
{
    struct Case {
        uint16_t left, right;
        int value;
    };
    const Case cases[] = {
        {0x1001, 0, 3}, {0x0101, 0, 3}, {0x1C04, 0, 2}, {0x0502, 0, 1},
        {0, 0x1C02, 2},  // left has no type: the right channel's word decides
        {0, 0x1C01, 0},  // ... unless its bits 1-2 are clear
        {0, 0, 0},
    };
    ASSERT_GE(parameterBlockSetByte(83, 0xE3), 0);  // channel 3 (bits 0-4)
    ASSERT_GE(parameterBlockSetByte(84, 7), 0);
    fpgaInputVideo(1);
    for (const Case& c : cases) {
        uint16_t words[FPGA_AUDIO_CHANNELS] = {};
        words[3] = c.left;
        words[7] = c.right;
        fpgaInputAudio(words);
        uint8_t value = 99;
        ASSERT_EQ(codecAudioFormat(&value), 0);
        EXPECT_EQ(value, c.value) << std::hex << c.left << " " << c.right;
    }
}

TEST_F(CodecJobs, videoFormatIsSentOnceUnlessForced)
{
    uint32_t flags = 0;
    codecJobResult_t result = {0, 0};
    fpgaInputVideo(12);
    ASSERT_EQ(codecBuildVideoFormat(0, &result, &flags), 0);
    EXPECT_EQ(result.sent, 1);
    EXPECT_EQ(result.waitSeconds, 7);
    EXPECT_EQ(codecCaches[CODEC_CACHE_VIDEO_FORMAT].load(), 1);

    result = {0, 0};
    ASSERT_EQ(codecBuildVideoFormat(0, &result, &flags), 0);
    EXPECT_EQ(result.sent, 0);
    ASSERT_EQ(codecBuildVideoFormat(1, &result, &flags), 0);
    EXPECT_EQ(result.sent, 1);

    fpgaInputVideo(24);
    result = {0, 0};
    ASSERT_EQ(codecBuildVideoFormat(0, &result, &flags), 0);
    EXPECT_EQ(result.sent, 1);
    EXPECT_EQ(codecCaches[CODEC_CACHE_VIDEO_FORMAT].load(), 17);
}

TEST_F(CodecJobs, applySendsOnlyWhenASettingIsPending)
{
    uint32_t flags = CODEC_FLAG_RESTART_MAIN;
    codecJobResult_t result = {0, 0};
    ASSERT_EQ(codecBuildApply(0, &result, &flags), 0);
    EXPECT_EQ(result.sent, 0);
    EXPECT_EQ(flags, CODEC_FLAG_RESTART_MAIN);

    flags = CODEC_FLAG_RESTART_MAIN | CODEC_FLAG_MAIN_PROFILE | CODEC_FLAG_ENCODER;
    ASSERT_EQ(codecBuildApply(0, &result, &flags), 0);
    EXPECT_EQ(result.sent, 1);
    EXPECT_EQ(result.waitSeconds, 7);
    EXPECT_EQ(flags, CODEC_FLAG_RESTART_MAIN);
}

TEST_F(CodecJobs, aFailedSendIsRetriedWithTheSameValue)
{
    const uint8_t filler[4] = {10, 3, 0, 0};
    for (int i = 0; i < PCODE_SERVER_QUEUE_SLOTS; i++)
        ASSERT_EQ(pcodeServerSend(link(), filler, sizeof filler), 0);

    uint32_t flags = 0;
    codecJobResult_t result = {0, 0};
    EXPECT_EQ(codecBuildFrameRate(0, &result, &flags), 1);  // the link's queue is full
    EXPECT_EQ(codecCaches[CODEC_CACHE_FRAME_RATE].load(), CODEC_CACHE_NONE);

    pcodeServerFlush(link());
    ASSERT_EQ(codecBuildFrameRate(0, &result, &flags), 0);
    EXPECT_EQ(result.sent, 1);
    EXPECT_EQ(codecCaches[CODEC_CACHE_FRAME_RATE].load(), 60);  // the factory frame rate
    result = {0, 0};
    ASSERT_EQ(codecBuildFrameRate(0, &result, &flags), 0);
    EXPECT_EQ(result.sent, 0);
}

} // namespace
