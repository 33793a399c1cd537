// The FPGA's audio downmix: mode, sources, four mix levels and an output
// gain from the card's settings (parameter bytes 44-62), or from program 1's
// Dolby metadata when the operator lets the metadata decide. Gains are Q14
// (16384 = unity); x.y below means (x * y) >> 14.
#include "fpgaInternal.h"
#include "parameters/presets.h"

#include <cstring>

#define DOWNMIX_WORDS 13u
#define DOWNMIX_PARAMETERS 19u // bytes 44-62
#define DOWNMIX_UNITY 16384u
#define DOWNMIX_GROUP_1 0x0100u // CONFIG_MODE GROUP 1 (bits 8-9)

namespace {

const uint16_t MODE_GAIN[4] = {16384, 12718, 11612, 0};
const uint16_t MIX_LEVEL[13] = {0, 8211, 9759, 11599, 13785, 16384, 19472, 23143, 27506, 32690, 38853, 46176, 51811};
// A 3-bit Dolby mix-level code -> MIX_LEVEL index.
const uint8_t MIX_CODE_TO_LEVEL[8] = {7, 6, 5, 4, 3, 2, 1, 0};
// 0 dB to -31 dB in 1 dB steps.
const uint16_t DB_GAIN[32] = {16384, 14602, 13014, 11599, 10338, 9213, 8211, 7318, 6523, 5813, 5181,
                              4618,  4115,  3668,  3269,  2914,  2597, 2314, 2063, 1838, 1638, 1460,
                              1301,  1160,  1034,  921,   821,   732,  652,  581,  518,  462};

uint16_t scale(uint32_t gain, uint32_t level)
{
    return static_cast<uint16_t>((gain * level) >> 14);
}

// A MIX_LEVEL entry; codes past the table take its last entry.
uint16_t mixLevel(unsigned code)
{
    return MIX_LEVEL[code < sizeof MIX_LEVEL / sizeof MIX_LEVEL[0] ? code : 12];
}

} // namespace

void fpgaDownmixWords(const uint8_t p[DOWNMIX_PARAMETERS], const dolbyProgramMetadata* metadata,
                      uint16_t words[DOWNMIX_WORDS], uint16_t* configMode)
{
    // p[n] is parameter byte 44 + n.
    const uint8_t p44 = p[0], p51 = p[7], p52 = p[8], p53 = p[9], p54 = p[10], p55 = p[11], p56 = p[12];
    const uint8_t p57 = p[13], p58 = p[14], p59 = p[15], p60 = p[16], p62 = p[18];
    const bool valid = metadata != nullptr;
    const bool metadataPath = valid && !(p51 & 1) && metadata->extended.bsi.xbsi1e;

    unsigned mode = (p52 & 1) ? 1 : 2;
    if (metadataPath && (metadata->extended.bsi.dmixmod == 1 || metadata->extended.bsi.dmixmod == 2))
        mode = metadata->extended.bsi.dmixmod;
    bool scaled = valid ? ((!(p44 & 1) && metadata->acmod > 2) || (p44 & 3) == 1) : !(p44 & 2);
    uint32_t g = MODE_GAIN[mode];

    uint16_t level[4] = {0, 0, 0, 0};
    if (metadataPath) {
        level[0] = static_cast<uint16_t>(scaled ? g : DOWNMIX_UNITY);
        if (scaled) {
            const dolbyExtendedBsi& bsi = metadata->extended.bsi;
            unsigned centre = mode == 2 ? bsi.lorocmixlev : bsi.ltrtcmixlev;
            unsigned surround = mode == 2 ? bsi.lorosurmixlev : bsi.ltrtsurmixlev;
            level[1] = scale(g, mixLevel(MIX_CODE_TO_LEVEL[centre & 7]));
            level[3] = scale(g, mixLevel(MIX_CODE_TO_LEVEL[surround & 7]));
        }
    } else {
        level[0] = scaled ? scale(g, mixLevel(p53 & 7)) : mixLevel(p53 & 7);
        if (scaled) {
            level[1] = scale(g, mixLevel(p54 & 7));
            level[2] = scale(g, mixLevel(p55 & 15));
            level[3] = scale(g, mixLevel(p56 & 7));
        }
    }

    uint16_t gain = DB_GAIN[p58 & 31];
    if (valid && !(p57 & 1) && metadata->dialnorm >= 1 && metadata->dialnorm <= 31)
        gain = DB_GAIN[31 - metadata->dialnorm];

    unsigned dynamics = p60 & 7;
    if (valid && !(p59 & 1) && metadata->dynrnge == 0 && metadata->dynrng1 < 6)
        dynamics = metadata->dynrng1;
    *configMode = static_cast<uint16_t>((dynamics == 0 ? 1u : 0u) | dynamics << 1 | DOWNMIX_GROUP_1);

    words[0] = static_cast<uint16_t>(mode);
    for (unsigned i = 0; i < 6; i++)
        words[1 + i] = p[1 + i] & 0x1F; // left, right, centre, LFE, surround left, surround right
    words[7] = p62 & 0x0F;
    memcpy(&words[8], level, sizeof level);
    words[12] = gain;
}

void fpgaApplyDownmix()
{
    uint8_t p[DOWNMIX_PARAMETERS];
    if (parameterBlockGetRange(44, p, sizeof p) != 0)
        return;
    dolbyProgramMetadata program;
    bool valid;
    {
        std::lock_guard<std::mutex> guard(fpgaData.lock);
        valid = fpgaData.dolbyValid != 0;
        program = fpgaData.programs[0];
    }
    uint16_t words[DOWNMIX_WORDS];
    uint16_t configMode = 0;
    fpgaDownmixWords(p, valid ? &program : nullptr, words, &configMode);
    fpgaWriteWords(FPGA_AUD_DOWNMIX, DOWNMIX_WORDS, words);
    fpgaWriteWords(FPGA_AUD_DYN_CONFIG_MODE_26, 1, &configMode);
    fpgaWriteWords(FPGA_AUD_DYN_CONFIG_MODE_26 + 1, 1, &configMode);
}
