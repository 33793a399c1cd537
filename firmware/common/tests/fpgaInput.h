#pragma once
// The FPGA service's view of the input, set the way the probing thread sets
// it: by handing register images to its decoders. For tests of the modules
// that read that view (codec jobs, frame parameters).

#include "probing/probing.h"
#include "target/arm/88F6281/qrd6294/platformFpga.h"

#include <cstring>

// Clears the FPGA service's state (no input, no audio, test pattern off).
inline void fpgaInputReset()
{
    static int memory = 0;
    platformFpgaInit(&memory, "");
}

// A locked input of FORMAT `format` with all four audio groups (or `video`
// as the whole status word when given), the GS2986 locked.
inline void fpgaInputVideo(uint8_t format, int video = -1)
{
    uint16_t status[FPGA_STATUS_WORDS] = {};
    status[FPGA_STATUS_VIDEO] = video >= 0 ? static_cast<uint16_t>(video)
                                           : static_cast<uint16_t>(FPGA_VIDEO_LOCKED | FPGA_VIDEO_GROUPS_MASK | format);
    status[FPGA_STATUS_SELECTOR] = 1;
    probe_t probe;
    memset(&probe, 0, sizeof probe);
    probe.buffer = status;
    probe.count = FPGA_STATUS_WORDS;
    fpgaVideoStatusProbe(&probe);
}

// The audio data-type words of channels 0-31 (the input must be locked).
inline void fpgaInputAudio(const uint16_t words[FPGA_AUDIO_CHANNELS])
{
    uint16_t copy[FPGA_AUDIO_CHANNELS];
    memcpy(copy, words, sizeof copy);
    probe_t probe;
    memset(&probe, 0, sizeof probe);
    probe.buffer = copy;
    probe.count = FPGA_AUDIO_CHANNELS;
    fpgaAudioTypeProbe(&probe);
}
