/*
 * Parses H.264 NAL units bit by bit, to tell whole parameter sets from damaged ones and to extract
 * timing, reorder depth, ids, recovery points and the start of slice headers. payloadOf() removes
 * the header and the emulation prevention bytes, and BitReader reads the result and remembers a
 * failure, so a parser can walk through a long syntax and ask once at the end.
 * decodeSpropParameterSets() builds on this: it decodes a comma-separated list and admits a record
 * only if the matching parser accepts it. Sequence facts from an SPS are in turn needed to read
 * slice headers with sliceStart().
 */
#include "H264ParameterSets.h"

#include <Base64.hh>

#include <algorithm>
#include <memory>
#include <sstream>

namespace Veltora {
namespace H264 {

namespace {

// The RBSP of a NAL unit (emulation prevention bytes 00 00 03 taken out),
// read bit by bit. A read past the end sets `failed` and yields 0.
// The bytes of a NAL unit after its header, emulation prevention bytes
// taken out.
std::vector<uint8_t> payloadOf(const uint8_t* nal, size_t size)
{
    std::vector<uint8_t> bytes;
    bytes.reserve(size);
    unsigned zeros = 0;
    for (size_t i = 1; i < size; ++i) { // after the NAL header
        // The count restarts after a removed byte, so 00 00 03 00 00 03 01 becomes 00 00 00 00 01.
        if (zeros >= 2 && nal[i] == 0x03) {
            zeros = 0;
            continue;
        }
        zeros = nal[i] == 0 ? zeros + 1 : 0;
        bytes.push_back(nal[i]);
    }
    return bytes;
}

// Reads its own copy of the bytes, most significant bit first. A failure is never cleared, and
// values read after one mean nothing, so check failed() or endsAtStopBit() before using results.
class BitReader {
public:
    BitReader(const uint8_t* nal, size_t size) : BitReader(payloadOf(nal, size), true) {}

    // Over bytes already taken out of a NAL unit; with `stopBit` the last
    // bit set ends them (an RBSP), else every bit may be read.
    BitReader(std::vector<uint8_t> bytes, bool stopBit) : m_bytes(std::move(bytes))
    {
        // Stays at the end of the data when every byte is zero; endsAtStopBit() then reports
        // false, since no stop bit exists.
        m_stopBit = m_bytes.size() * 8;
        if (!stopBit)
            return;
        // The stop bit is the last bit set.
        for (size_t i = m_bytes.size(); i-- > 0;) {
            if (m_bytes[i] != 0) {
                unsigned bit = 0;
                // Looks for the lowest bit set in the last non-zero byte. For 0xA0 that is bit 5,
                // so the stop bit is at position 2 of the byte and two data bits come before it.
                while (((m_bytes[i] >> bit) & 1) == 0)
                    ++bit;
                m_stopBit = i * 8 + (7 - bit);
                break;
            }
        }
    }

    // Holds at most 32 bits; a count of 0 reads nothing and yields 0.
    uint32_t bits(unsigned count)
    {
        uint32_t value = 0;
        for (unsigned i = 0; i < count; ++i) {
            if (m_position >= m_stopBit) {
                m_failed = true;
                return 0;
            }
            value = (value << 1) | ((m_bytes[m_position / 8] >> (7 - m_position % 8)) & 1);
            ++m_position;
        }
        return value;
    }
    bool flag() { return bits(1) != 0; }

    // ue(v); values past 32 bits fail.
    uint32_t ue()
    {
        // The loop also consumes the 1 bit that ends the zeros. For 00101 it counts two, the next
        // two bits give 1, and the result is 3 + 1 = 4. With 31 zeros the largest value is 2^32 -
        // 2, which still fits.
        unsigned leadingZeros = 0;
        while (!m_failed && bits(1) == 0) {
            if (++leadingZeros > 31) {
                m_failed = true;
                return 0;
            }
        }
        if (m_failed)
            return 0;
        return static_cast<uint32_t>((1ULL << leadingZeros) - 1 + bits(leadingZeros));
    }
    int32_t se()
    {
        const uint32_t code = ue();
        // Odd codes are positive and even ones negative or zero: 1, 2, 3, 4 become 1, -1, 2, -2.
        return code & 1 ? static_cast<int32_t>((code + 1) / 2) : -static_cast<int32_t>(code / 2);
    }
    // ue(v) that must not exceed `max`.
    uint32_t ueAtMost(uint32_t max)
    {
        const uint32_t value = ue();
        // The oversized value is still returned, which is why skipHrdParameters() also tests
        // failed() in its loop.
        if (value > max)
            m_failed = true;
        return value;
    }

    // More syntax before the stop bit (more_rbsp_data()).
    bool moreData() const { return m_position < m_stopBit; }
    // Parsed whole: nothing failed and the next bit is the stop bit.
    bool endsAtStopBit() const { return !m_failed && m_position == m_stopBit && m_stopBit < m_bytes.size() * 8; }
    bool failed() const { return m_failed; }
    void fail() { m_failed = true; }

private:
    std::vector<uint8_t> m_bytes;
    // In bits from the start of m_bytes. bits() does not advance it past m_stopBit.
    size_t m_position = 0;
    size_t m_stopBit = 0;
    bool m_failed = false;
};

// The list has no coded length, so its deltas must be followed to find its end. Once nextScale
// becomes 0 the remaining entries repeat the last scale and take no bits: a first delta of -8
// gives 8 - 8 = 0 and ends the list after one code.
void skipScalingList(BitReader& reader, unsigned size)
{
    int lastScale = 8;
    int nextScale = 8;
    for (unsigned j = 0; j < size && !reader.failed(); ++j) {
        if (nextScale != 0) {
            const int32_t delta = reader.se();
            if (delta < -128 || delta > 127)
                reader.fail();
            nextScale = (lastScale + delta + 256) % 256;
        }
        lastScale = nextScale == 0 ? lastScale : nextScale;
    }
}

void skipScalingLists(BitReader& reader, unsigned count)
{
    // A cleared flag means the list is absent and no bits follow for it. The first six lists are
    // 4x4, the others 8x8.
    for (unsigned i = 0; i < count && !reader.failed(); ++i)
        if (reader.flag())
            skipScalingList(reader, i < 6 ? 16 : 64);
}

void skipHrdParameters(BitReader& reader)
{
    // Coded as count minus one, so 1 to 32 entries follow. Their values are dropped, but their
    // variable lengths have to be read to reach the fields behind them.
    const uint32_t cpbCount = reader.ueAtMost(31) + 1;
    reader.bits(4); // bit_rate_scale
    reader.bits(4); // cpb_size_scale
    for (uint32_t i = 0; i < cpbCount && !reader.failed(); ++i) {
        reader.ue(); // bit_rate_value_minus1
        reader.ue(); // cpb_size_value_minus1
        reader.flag();
    }
    reader.bits(20); // four delay and offset lengths of 5 bits
}

// For these profiles the SPS has chroma format, bit depths and scaling lists right after its id.
// With a profile missing here, those bits would be taken for the frame number length and what
// follows it.
bool profileHasChromaFormat(unsigned profile)
{
    switch (profile) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86:
    case 118: case 128: case 138: case 139: case 134: case 135:
        return true;
    default:
        return false;
    }
}

// Keeps the timing and the reorder depths and reads the rest just to stay in step. It reports no
// failure itself: the caller's check for the stop bit covers these fields too.
void parseVui(BitReader& reader, SequenceFacts& facts)
{
    // The idc is present only when the flag is set, so the short-circuit is part of the parsing.
    // The value 255 is followed by an explicit width and height of 16 bits each.
    if (reader.flag() && reader.bits(8) == 255) // aspect_ratio_idc: Extended_SAR
        reader.bits(32);
    if (reader.flag()) // overscan_info_present
        reader.flag();
    if (reader.flag()) { // video_signal_type_present
        reader.bits(4);
        if (reader.flag())
            reader.bits(24); // colour description
    }
    if (reader.flag()) { // chroma_loc_info_present
        reader.ue();
        reader.ue();
    }
    if (reader.flag()) { // timing_info_present
        facts.numUnitsInTick = reader.bits(32);
        facts.timeScale = reader.bits(32);
        reader.flag(); // fixed_frame_rate
        // Zero in either field counts as no timing, which also protects the division by timeScale
        // in frameTicks().
        facts.hasTiming = facts.numUnitsInTick != 0 && facts.timeScale != 0;
    }
    const bool nalHrd = reader.flag();
    if (nalHrd)
        skipHrdParameters(reader);
    const bool vclHrd = reader.flag();
    if (vclHrd)
        skipHrdParameters(reader);
    // Sent once, even when both HRD blocks are present.
    if (nalHrd || vclHrd)
        reader.flag(); // low_delay_hrd
    reader.flag();     // pic_struct_present
    if (reader.flag()) { // bitstream_restriction
        // Motion vector and size limits, read to reach the two depths behind them.
        reader.flag();
        reader.ue();
        reader.ue();
        reader.ue();
        reader.ue();
        facts.maxNumReorderFrames = reader.ueAtMost(16);
        facts.maxDecFrameBuffering = reader.ueAtMost(16);
        facts.hasReorderDepth = true;
    }
}

// Clean base64 (RFC 4648 alphabet, padding only at the end), as a sprop
// record must be; live555 decodes what passes.
bool isCleanBase64(const std::string& record)
{
    // A remainder of one character carries 6 bits, too few for a byte, so no valid encoding has
    // that length.
    if (record.empty() || record.size() % 4 == 1)
        return false;
    size_t padding = 0;
    for (char c : record) {
        const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                              c == '/';
        if (c == '=')
            ++padding;
        else if (!alphabet || padding != 0)
            return false;
    }
    // Padding may be left out, but if present it must complete a group of four: "QUI=" and "QUI"
    // pass, "QU=" does not.
    return padding <= 2 && (padding == 0 || record.size() % 4 == 0);
}

} // namespace

uint64_t SequenceFacts::frameTicks() const
{
    if (!hasTiming)
        return 0;
    // The time scale counts fields, hence the factor 2: 1001 units at 60000 give 3003 ticks, 1
    // unit at 50 gives 3600. Fractions are dropped.
    return 90000ULL * 2 * numUnitsInTick / timeScale;
}

bool parseSequenceParameterSet(const uint8_t* nal, size_t size, SequenceFacts& facts)
{
    if (nal == nullptr || size < 4 || nalType(nal[0]) != NAL_SPS || (nal[0] & 0x80) != 0)
        return false;
    // Filled locally and copied out after the last check, so a rejected SPS leaves the caller's
    // facts unchanged.
    SequenceFacts parsed;
    BitReader reader(nal, size);
    const unsigned profile = reader.bits(8);
    reader.bits(16); // constraint flags, level_idc
    parsed.spsId = reader.ueAtMost(31);
    if (profileHasChromaFormat(profile)) {
        const uint32_t chromaFormat = reader.ueAtMost(3);
        // Kept because it adds two bits to each slice header, which sliceStart() must step over.
        if (chromaFormat == 3)
            parsed.separateColourPlane = reader.flag();
        reader.ueAtMost(6); // bit depths
        reader.ueAtMost(6);
        reader.flag(); // qpprime_y_zero_transform_bypass
        // 4:4:4 has six 8x8 lists where the other formats have two, hence 12 instead of 8.
        if (reader.flag())
            skipScalingLists(reader, chromaFormat != 3 ? 8 : 12);
    }
    // Coded less 4, giving 4 to 16: the width in bits of frame_num in slice headers.
    parsed.log2MaxFrameNum = reader.ueAtMost(12) + 4;
    // Type 2 has no fields of its own, so it needs no branch.
    const uint32_t pocType = reader.ueAtMost(2);
    if (pocType == 0) {
        reader.ueAtMost(12);
    } else if (pocType == 1) {
        reader.flag();
        reader.se();
        reader.se();
        const uint32_t cycle = reader.ueAtMost(255);
        for (uint32_t i = 0; i < cycle && !reader.failed(); ++i)
            reader.se();
    }
    reader.ue(); // max_num_ref_frames
    reader.flag();
    reader.ue(); // picture size in macroblocks
    reader.ue();
    // When false, slice headers carry a field flag, which sliceStart() then reads.
    parsed.frameMbsOnly = reader.flag();
    if (!parsed.frameMbsOnly)
        reader.flag(); // mb_adaptive_frame_field
    reader.flag(); // direct_8x8_inference
    if (reader.flag()) { // frame_cropping
        for (int i = 0; i < 4; ++i)
            reader.ue();
    }
    if (reader.flag())
        parseVui(reader, parsed);
    // Bits left over are refused just like missing ones, since both show that the fields were not
    // read the way they were written.
    if (!reader.endsAtStopBit())
        return false;
    facts = parsed;
    return true;
}

bool isWholePictureParameterSet(const uint8_t* nal, size_t size)
{
    if (nal == nullptr || size < 2 || nalType(nal[0]) != NAL_PPS || (nal[0] & 0x80) != 0)
        return false;
    // The 8x8 scaling lists count on the SPS's chroma format: whole with
    // either count is whole.
    for (unsigned chroma444 = 0; chroma444 < 2; ++chroma444) {
        // A new reader per attempt, because neither the position nor a failure can be rewound.
        BitReader reader(nal, size);
        reader.ueAtMost(255); // pps_id
        reader.ueAtMost(31);  // sps_id
        reader.flag();        // entropy_coding_mode
        reader.flag();        // bottom_field_pic_order_in_frame_present
        const uint32_t groups = reader.ueAtMost(7) + 1;
        if (groups > 1) {
            // Type 1 is fully described by its number and has no further fields, so no branch
            // handles it.
            const uint32_t mapType = reader.ueAtMost(6);
            if (mapType == 0) {
                for (uint32_t i = 0; i < groups; ++i)
                    reader.ue();
            } else if (mapType == 2) {
                // One pair of corners per group except the last, which takes the remaining area.
                for (uint32_t i = 0; i + 1 < groups; ++i) {
                    reader.ue();
                    reader.ue();
                }
            } else if (mapType >= 3 && mapType <= 5) {
                reader.flag();
                reader.ue();
            } else if (mapType == 6) {
                const uint32_t units = reader.ueAtMost(1 << 20) + 1;
                // Bits needed to number the groups: 1 for two, 2 for three or four, 3 for five to
                // eight.
                const unsigned width = groups > 4 ? 3 : groups > 2 ? 2 : 1;
                for (uint32_t i = 0; i < units && !reader.failed(); ++i)
                    reader.bits(width);
            }
        }
        reader.ueAtMost(31); // num_ref_idx defaults
        reader.ueAtMost(31);
        reader.flag();   // weighted_pred
        reader.bits(2);  // weighted_bipred_idc
        reader.se();     // pic_init_qp, pic_init_qs, chroma_qp_index_offset
        reader.se();
        reader.se();
        reader.bits(3);  // deblocking, constrained intra, redundant_pic_cnt
        // The tail is optional. A PPS that ends here is complete, and reading on would run into
        // its stop bit and fail.
        if (!reader.failed() && reader.moreData()) {
            // The 8x8 lists exist only with this flag: 6 lists without it, otherwise 8 or 12
            // depending on the chroma format being tried.
            const bool transform8x8 = reader.flag();
            if (reader.flag())
                skipScalingLists(reader, 6 + (transform8x8 ? (chroma444 ? 6 : 2) : 0));
            reader.se(); // second_chroma_qp_index_offset
        }
        if (reader.endsAtStopBit())
            return true;
    }
    return false;
}

// Needs the first two fields and nothing more, so it also gives ids for a PPS that
// isWholePictureParameterSet() would refuse. Both outputs are written together or not at all.
bool pictureParameterSetIds(const uint8_t* nal, size_t size, unsigned& ppsId, unsigned& spsId)
{
    if (nal == nullptr || size < 2 || nalType(nal[0]) != NAL_PPS)
        return false;
    BitReader reader(nal, size);
    const uint32_t pps = reader.ueAtMost(255);
    const uint32_t sps = reader.ueAtMost(31);
    if (reader.failed())
        return false;
    ppsId = pps;
    spsId = sps;
    return true;
}

// Walks through the SEI messages of one NAL unit. With several recovery points the last one's
// count stays. The count may already be written when a later message makes the result MALFORMED,
// so use it only after FOUND.
RecoveryPoint findRecoveryPoint(const uint8_t* nal, size_t size, uint32_t& recoveryFrameCount)
{
    if (nal == nullptr || size < 2 || nalType(nal[0]) != NAL_SEI)
        return RecoveryPoint::NONE;
    const std::vector<uint8_t> rbsp = payloadOf(nal, size);
    RecoveryPoint found = RecoveryPoint::NONE;
    size_t at = 0;
    // sei_message()s until the trailing bits (0x80, then cabac_zero_words).
    while (at < rbsp.size() && rbsp[at] != 0x80) {
        uint32_t type = 0, payloadSize = 0;
        // Type and size are sums: each 0xFF adds 255 and the first other byte ends the number, so
        // FF 05 means 260.
        while (at < rbsp.size() && rbsp[at] == 0xFF)
            type += rbsp[at++];
        if (at >= rbsp.size())
            return RecoveryPoint::MALFORMED;
        type += rbsp[at++];
        while (at < rbsp.size() && rbsp[at] == 0xFF)
            payloadSize += rbsp[at++];
        if (at >= rbsp.size())
            return RecoveryPoint::MALFORMED;
        payloadSize += rbsp[at++];
        // Compared with the bytes left, so the iterators built below stay inside the vector.
        if (payloadSize > rbsp.size() - at)
            return RecoveryPoint::MALFORMED;
        if (type == 6) {
            // Limited to this message, and without a stop bit search: a payload need not end in
            // one, and the search would take its last 1 bit for the end.
            BitReader reader(std::vector<uint8_t>(rbsp.begin() + at, rbsp.begin() + at + payloadSize), false);
            const uint32_t count = reader.ue();
            reader.bits(4); // exact_match, broken_link, changing_slice_group_idc
            if (reader.failed())
                return RecoveryPoint::MALFORMED;
            recoveryFrameCount = count;
            found = RecoveryPoint::FOUND;
        }
        // Moves on by the declared size, however many bits were read from the payload.
        at += payloadSize;
    }
    return found;
}

bool sliceType(const uint8_t* nal, size_t size, unsigned& type)
{
    if (nal == nullptr || size < 2 || !isVcl(nalType(nal[0])))
        return false;
    // Two ue(v) of at most 32 bits each: enough bytes for any slice header's start.
    BitReader reader(payloadOf(nal, std::min<size_t>(size, 16)), false);
    reader.ue(); // first_mb_in_slice
    const uint32_t value = reader.ueAtMost(9);
    if (reader.failed())
        return false;
    // Values 5 to 9 repeat 0 to 4 and add that the whole picture uses this type, so 7 and 2 both
    // yield 2.
    type = value % 5;
    return true;
}

// The facts must come from the SPS this slice refers to, because they decide which fields are
// present and how wide frame_num is. With others the field flag is read from the wrong bit without
// a failure being noticed.
bool sliceStart(const uint8_t* nal, size_t size, const SequenceFacts& sequence, SliceStart& start)
{
    if (nal == nullptr || size < 2 || !isVcl(nalType(nal[0])))
        return false;
    // Three ue(v) of at most 65 bits, 2 + 16 + 1 bits: enough bytes, with
    // room for emulation prevention.
    BitReader reader(payloadOf(nal, std::min<size_t>(size, 48)), false);
    SliceStart read;
    read.firstMb = reader.ue();
    reader.ue(); // slice_type
    reader.ue(); // pic_parameter_set_id
    if (sequence.separateColourPlane)
        reader.bits(2);
    // The value is not needed, but its width must be right for the flag behind it.
    reader.bits(sequence.log2MaxFrameNum); // frame_num
    if (!sequence.frameMbsOnly)
        read.field = reader.flag();
    if (reader.failed())
        return false;
    start = read;
    return true;
}

bool isUsableParameterSet(const uint8_t* nal, size_t size)
{
    // The size limit comes before parsing and bounds the work and the copy made by payloadOf().
    if (nal == nullptr || size == 0 || size > MAX_PARAMETER_SET_SIZE)
        return false;
    SequenceFacts facts;
    switch (nalType(nal[0])) {
    case NAL_SPS: return parseSequenceParameterSet(nal, size, facts);
    case NAL_PPS: return isWholePictureParameterSet(nal, size);
    default: return false;
    }
}

bool decodeSpropParameterSets(const std::string& text, ParameterSets& sets, std::string& problem)
{
    // Cleared first, so after a failure the caller holds empty sets together with the problem
    // text. On success the problem text is left as it was.
    sets = ParameterSets();
    ParameterSets found;
    std::istringstream records(text);
    std::string record;
    unsigned index = 0;
    // An empty record between two commas fails the base64 check, whereas a comma at the very end
    // adds no record. Empty text gives no records and ends as "no SPS".
    while (std::getline(records, record, ',')) {
        ++index;
        // Four characters for every three bytes, rounded up; a limit of 256 bytes, for example,
        // would allow 344 characters.
        const size_t encodedLimit = (MAX_PARAMETER_SET_SIZE + 2) / 3 * 4;
        if (record.size() > encodedLimit) {
            problem = "record " + std::to_string(index) + " of " + std::to_string(record.size()) +
                      " characters: larger than any parameter set";
            return false;
        }
        if (!isCleanBase64(record)) {
            problem = "malformed base64 in record " + std::to_string(index);
            return false;
        }
        unsigned size = 0;
        // False keeps live555 from trimming zero bytes at the end. The returned array belongs to
        // the caller and is held by the unique_ptr.
        std::unique_ptr<unsigned char[]> nal(base64Decode(record.c_str(), static_cast<unsigned>(record.size()), size,
                                                          False));
        // live555 decodes the padding into zero bytes: they are no part of
        // the NAL unit.
        const size_t padding = record.size() - record.find_last_not_of('=') - 1;
        const size_t data = record.size() - padding;
        // Three bytes per full group, plus one for two extra characters or two for three: 6 data
        // characters give 3 + 1 = 4 bytes. The minimum keeps this within what the decoder
        // returned.
        size = std::min<unsigned>(size, static_cast<unsigned>(data / 4 * 3 + (data % 4 == 0 ? 0 : data % 4 - 1)));
        const unsigned type = size > 0 ? nalType(nal[0]) : 0;
        const char* name = type == NAL_SPS ? "SPS" : type == NAL_PPS ? "PPS" : nullptr;
        if (name == nullptr) {
            problem = "record " + std::to_string(index) + " is no SPS or PPS (NAL type " + std::to_string(type) + ")";
            return false;
        }
        if (!isUsableParameterSet(nal.get(), size)) {
            problem = std::string("truncated or malformed ") + name + " in record " + std::to_string(index);
            return false;
        }
        std::vector<uint8_t>& kept = type == NAL_SPS ? found.sps : found.pps;
        // The first set of each kind is kept. Later ones are ignored, but they have passed the
        // same checks, so one damaged record rejects the whole text.
        if (kept.empty())
            kept.assign(nal.get(), nal.get() + size);
    }
    if (found.sps.empty() || found.pps.empty()) {
        problem = found.sps.empty() ? "no SPS" : "no PPS";
        return false;
    }
    sets = found;
    return true;
}

} // namespace H264
} // namespace Veltora
