#pragma once
// Slice NAL units as tests need them: the slice header (7.3.3) as far as a
// receiver reads it to tell pictures apart, for the facts of an SPS.

#include "H264ParameterSets.h"

#include <cstdint>
#include <vector>

namespace Veltora {

// A slice NAL unit with header byte `nalHeader`: first_mb_in_slice,
// slice_type 7 (I), pic_parameter_set_id 0, frame_num, and where the SPS
// allows fields, field_pic_flag and bottom_field_flag (`field`: -1 a frame,
// 0 the top field, 1 the bottom one); then the stop bit, padded to a byte.
// The caller appends whatever slice data it wants after it.
inline std::vector<uint8_t> sliceHeaderNal(uint8_t nalHeader, unsigned firstMb, unsigned frameNum,
                                           const H264::SequenceFacts& sequence, int field)
{
    std::vector<bool> bits;
    auto put = [&bits](uint32_t value, unsigned count) {
        for (unsigned i = count; i-- > 0;)
            bits.push_back((value >> i) & 1);
    };
    auto ue = [&put](uint32_t value) {
        unsigned length = 0;
        while ((value + 1) >> (length + 1))
            ++length;
        put(0, length);
        put(value + 1, length + 1);
    };
    ue(firstMb);
    ue(7);
    ue(0);
    put(frameNum, sequence.log2MaxFrameNum);
    if (!sequence.frameMbsOnly) {
        put(field >= 0, 1);
        if (field >= 0)
            put(unsigned(field), 1);
    }
    bits.push_back(true);
    while (bits.size() % 8 != 0)
        bits.push_back(false);
    std::vector<uint8_t> nal = {nalHeader};
    for (size_t i = 0; i < bits.size(); i += 8) {
        uint8_t byte = 0;
        for (size_t b = 0; b < 8; ++b)
            byte = uint8_t(byte << 1 | bits[i + b]);
        nal.push_back(byte);
    }
    return nal;
}

} // namespace Veltora
