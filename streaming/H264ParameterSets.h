#pragma once
// What the relays read of H.264 parameter sets (ITU-T H.264 7.3.2.1,
// 7.3.2.2 and Annex E): a sequence parameter set's reorder depth and frame
// timing from its VUI, whether a parameter set is whole, and the pair an
// SDP's sprop-parameter-sets carries (RFC 6184 8.1: base64 NAL units,
// comma-separated). Of the other NAL units: the recovery point an SEI
// announces (D.1.8, D.2.8) and the type of a slice (7.3.3).
//
// NAL units are given with their one-byte header and without start code,
// emulation prevention bytes in place. Nothing here reads past `size`.
// Plain functions over the caller's bytes; any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Veltora {
namespace H264 {

// NAL unit types (Table 7-1) the relays look at.
constexpr unsigned NAL_SLICE = 1;
constexpr unsigned NAL_IDR = 5;
constexpr unsigned NAL_SEI = 6;
constexpr unsigned NAL_SPS = 7;
constexpr unsigned NAL_PPS = 8;
constexpr unsigned NAL_AUD = 9;

inline unsigned nalType(uint8_t header) { return header & 0x1Fu; }
inline bool isVcl(unsigned type) { return type >= NAL_SLICE && type <= NAL_IDR; }

// A parameter set larger than this is refused: a real one, scaling lists
// and HRD included, stays far below.
constexpr size_t MAX_PARAMETER_SET_SIZE = 1024;

// What a sequence parameter set tells the relays.
struct SequenceFacts {
    unsigned spsId = 0;
    bool hasReorderDepth = false;  // VUI bitstream_restriction present
    unsigned maxNumReorderFrames = 0;
    bool hasTiming = false;        // VUI timing_info present
    uint32_t numUnitsInTick = 0;
    uint32_t timeScale = 0;
    unsigned maxDecFrameBuffering = 0; // with hasReorderDepth
    unsigned log2MaxFrameNum = 4;
    bool frameMbsOnly = true;        // no field pictures
    bool separateColourPlane = false;

    // 90 kHz ticks per frame from the timing (two fields a frame), 0 without.
    uint64_t frameTicks() const;
};

// Parses an SPS NAL unit; false when it is not one, is cut short, carries
// values out of their ranges or does not end where its stop bit is.
bool parseSequenceParameterSet(const uint8_t* nal, size_t size, SequenceFacts& facts);

// Whether a PPS NAL unit is whole: every field in range and the stop bit
// right after the last one.
bool isWholePictureParameterSet(const uint8_t* nal, size_t size);

// Whether a NAL unit is a parameter set the relays may keep and repeat: an
// SPS or PPS of at most MAX_PARAMETER_SET_SIZE bytes that parses whole.
bool isUsableParameterSet(const uint8_t* nal, size_t size);

// The picture parameter set's own id and the SPS it refers to; false when
// the NAL unit is no PPS or is cut before them.
bool pictureParameterSetIds(const uint8_t* nal, size_t size, unsigned& ppsId, unsigned& spsId);

// What an SEI NAL unit says of a recovery point (recovery_point, payload
// type 6): NONE when it carries none; FOUND with its recovery_frame_cnt;
// MALFORMED when a message runs past the NAL unit or the recovery point's
// fields do not fit its payload.
enum class RecoveryPoint { NONE, FOUND, MALFORMED };
RecoveryPoint findRecoveryPoint(const uint8_t* nal, size_t size, uint32_t& recoveryFrameCount);

// The slice_type of a slice NAL unit (types 1 and 5) taken mod 5: 0 P, 1 B,
// 2 I, 3 SP, 4 SI; false when it is no slice or is cut before it.
bool sliceType(const uint8_t* nal, size_t size, unsigned& type);
constexpr unsigned SLICE_B = 1;

// The start of a slice header (7.3.3) as far as it tells which picture the
// slice belongs to: its first macroblock, and whether that picture is a
// field (field_pic_flag), read with the facts of the stream's SPS. False
// when the NAL unit is no slice or is cut before them.
struct SliceStart {
    uint32_t firstMb = 0;
    bool field = false;
};
bool sliceStart(const uint8_t* nal, size_t size, const SequenceFacts& sequence, SliceStart& start);

// Whether a NAL unit is the first slice of a picture: a slice whose
// first_mb_in_slice is 0 (ue(v) "1", the first bit after the NAL header).
inline bool firstSliceOfPicture(const uint8_t* nal, size_t size)
{
    return size > 1 && isVcl(nalType(nal[0])) && (nal[1] & 0x80) != 0;
}

// Whether a NAL unit that comes after the last slice of a whole picture
// begins the next access unit, as the stream itself says (7.4.1.2.3): an
// SEI, a parameter set, an access unit delimiter, or the first slice of
// the next picture. Whether the picture before is whole (a frame, or both
// fields of one) is the caller's to know.
inline bool beginsAccessUnit(const uint8_t* nal, size_t size)
{
    if (size == 0)
        return false;
    const unsigned type = nalType(nal[0]);
    return (type >= NAL_SEI && type <= NAL_AUD) || firstSliceOfPicture(nal, size);
}

struct ParameterSets {
    std::vector<uint8_t> sps; // NAL unit without start code; empty: none
    std::vector<uint8_t> pps;
};

// The first SPS and the first PPS of a sprop-parameter-sets text. False
// with `problem` set ("malformed base64 ...", "truncated SPS ..." ...) when
// a record is not clean base64, not a usable parameter set, or when the
// text lacks an SPS or a PPS; `sets` is then left empty.
bool decodeSpropParameterSets(const std::string& text, ParameterSets& sets, std::string& problem);

} // namespace H264
} // namespace Veltora
