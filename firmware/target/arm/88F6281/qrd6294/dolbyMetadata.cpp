/*
 * Finds and decodes the segments of a Dolby metadata frame held in a byte buffer. Every public
 * function that takes a buffer first locates the subframes: it searches for a sync pair, then
 * walks the segments by their length bytes and records where each one starts. That walk proves
 * each segment lies within the examined bytes, and the checksum test and bit extraction rely on it
 * instead of checking bounds again. The structure check ignores checksums, while both parse
 * functions verify the checksum of the segment they use. Nothing is kept between calls.
 */
#include "dolbyMetadata.h"

#include <cstring>

namespace {

#define DOLBY_SYNC_FIRST_0 0xCF
#define DOLBY_SYNC_FIRST_1 0xFC
#define DOLBY_SYNC_SECOND_0 0x3F
#define DOLBY_SYNC_SECOND_1 0xF3
#define DOLBY_END_MARK 0x0A
#define DOLBY_SYNC_TO_SEGMENTS 9u
#define DOLBY_SEGMENT_ID_MAX 6u
#define DOLBY_SEGMENT_BSI 3u
#define DOLBY_SEGMENT_TIMECODES 5u
// The last field is bit 125, so a program payload needs 16 bytes: 15 bytes hold only 120 bits.
#define DOLBY_PROGRAM_BITS 126u
// The largest size_t, which cannot be a real offset because searches stop within 331 bytes.
#define DOLBY_NOT_FOUND static_cast<size_t>(-1)

struct dolbyProgramShape {
    uint8_t programs;
    uint8_t channels;
};

// Indexed by programConfig: 11, for instance, is one program on 6 channels.
const dolbyProgramShape DOLBY_PROGRAM_SHAPES[DOLBY_PROGRAM_CONFIGS] = {
    {2, 8}, {3, 8}, {2, 8}, {3, 8}, {4, 8}, {5, 8}, {4, 8}, {5, 8}, {6, 8}, {7, 8}, {8, 8}, {1, 6},
    {2, 6}, {3, 6}, {3, 6}, {4, 6}, {5, 6}, {6, 6}, {1, 4}, {2, 4}, {3, 4}, {4, 4}, {1, 8}, {1, 8},
};

// The segments of one subframe: the offset of each id byte, and where the
// subframe ends.
struct dolbySubframe {
    size_t segment[DOLBY_MAX_SEGMENTS];
    unsigned count;
    // One past the terminating 0 id, or one past the ninth segment when the walk stops there.
    size_t end;
};

size_t examined(size_t length)
{
    return length < DOLBY_FRAME_LIMIT ? length : DOLBY_FRAME_LIMIT;
}

size_t findPair(const uint8_t* buffer, size_t limit, size_t from, uint8_t first, uint8_t second)
{
    // Written as p + 1 < limit because limit - 1 would wrap for an empty buffer. A start at or
    // past the limit simply finds nothing.
    for (size_t p = from; p + 1 < limit; ++p)
        if (buffer[p] == first && buffer[p + 1] == second)
            return p;
    return DOLBY_NOT_FOUND;
}

// Walks the segments from `start`. False for an id above 6 or a segment that
// does not lie within `limit`.
bool walkSubframe(const uint8_t* buffer, size_t limit, size_t start, dolbySubframe& subframe)
{
    size_t pos = start;
    subframe.count = 0;
    while (subframe.count < DOLBY_MAX_SEGMENTS) {
        // The start is sync + 9 and may already lie past the limit, so this comes before the first
        // byte is read.
        if (pos >= limit)
            return false;
        uint8_t id = buffer[pos];
        if (id == 0) {
            subframe.end = pos + 1;
            return true;
        }
        if (id > DOLBY_SEGMENT_ID_MAX || pos + 1 >= limit)
            return false;
        // Example: id at 9 and length 16 put the payload at 11-26, the checksum at 27 and the next
        // id at 28.
        size_t next = pos + buffer[pos + 1] + 3u; // id, length, payload, checksum
        if (next > limit)
            return false;
        subframe.segment[subframe.count++] = pos;
        pos = next;
    }
    // Nine segments fill the table, so no terminating 0 is required after them.
    subframe.end = pos;
    return true;
}

bool locateSubframes(const uint8_t* buffer, size_t limit, bool needSecond, dolbySubframe& first,
                     dolbySubframe& second)
{
    // Only the first match is tried: if the walk from it fails, the search does not go on to a
    // later sync pair.
    size_t sync = findPair(buffer, limit, 0, DOLBY_SYNC_FIRST_0, DOLBY_SYNC_FIRST_1);
    if (sync == DOLBY_NOT_FOUND || !walkSubframe(buffer, limit, sync + DOLBY_SYNC_TO_SEGMENTS, first))
        return false;
    // `second` stays unset here, so callers may read it only when they asked for it.
    if (!needSecond)
        return true;
    sync = findPair(buffer, limit, first.end, DOLBY_SYNC_SECOND_0, DOLBY_SYNC_SECOND_1);
    return sync != DOLBY_NOT_FOUND && walkSubframe(buffer, limit, sync + DOLBY_SYNC_TO_SEGMENTS, second);
}

// Reads length + 2 bytes, so the segment must have passed the walk. Example: 02 2C 40 92 adds up
// to 0x100, whose low byte is 0.
bool checksumValid(const uint8_t* lengthByte)
{
    unsigned length = lengthByte[0];
    unsigned sum = length;
    for (unsigned i = 0; i <= length; ++i) // payload, then the checksum byte
        sum += lengthByte[1 + i];
    return (sum & 0xFFu) == 0;
}

// `count` bits from bit position `position` of the payload, most significant first.
uint8_t bits(const uint8_t* payload, unsigned position, unsigned count)
{
    // The result is one byte, so count must not exceed 8. Example: position 5, count 5 on bytes 07
    // 80 takes three bits from the first byte and two from the second: 11110, or 30.
    unsigned value = 0;
    for (unsigned i = 0; i < count; ++i) {
        unsigned p = position + i;
        value = value << 1 | ((payload[p / 8] >> (7 - p % 8)) & 1u);
    }
    return static_cast<uint8_t>(value);
}

void decodeProgram(const uint8_t* p, unsigned id, dolbyProgramMetadata& out)
{
    // Starting from zeros gives the unused time code fields a fixed value, so whole records can be
    // compared with memcmp.
    dolbyProgramMetadata m;
    memset(&m, 0, sizeof m);
    m.datarate = bits(p, 5, 5);
    m.bsmod = bits(p, 10, 3);
    m.acmod = bits(p, 13, 3);
    m.cmixlev = bits(p, 16, 2);
    m.surmixlev = bits(p, 18, 2);
    m.dsurmod = bits(p, 20, 2);
    m.lfeon = bits(p, 22, 1);
    m.dialnorm = bits(p, 23, 5);
    m.langcode = bits(p, 28, 1);
    m.langcod = bits(p, 29, 8);
    m.audprodie = bits(p, 37, 1);
    m.mixlevel = bits(p, 38, 5);
    m.roomtyp = bits(p, 43, 2);
    m.copyrightb = bits(p, 45, 1);
    m.origbs = bits(p, 46, 1);
    // Both layouts cover positions 47-76, so the common fields resume at 77 either way.
    if (id == DOLBY_SEGMENT_BSI) {
        dolbyExtendedBsi& x = m.extended.bsi;
        x.xbsi1e = bits(p, 47, 1);
        x.dmixmod = bits(p, 48, 2);
        x.ltrtcmixlev = bits(p, 50, 3);
        x.ltrtsurmixlev = bits(p, 53, 3);
        x.lorocmixlev = bits(p, 56, 3);
        x.lorosurmixlev = bits(p, 59, 3);
        x.xbsi2e = bits(p, 62, 1);
        x.dsurexmod = bits(p, 63, 2);
        x.dheadphonmod = bits(p, 65, 2);
        x.adconvtyp = bits(p, 67, 1);
        x.xbsi2 = bits(p, 68, 8);
        x.encinfo = bits(p, 76, 1);
    } else {
        dolbyTimecodes& t = m.extended.timecodes;
        t.timecod1e = bits(p, 47, 1);
        t.timecod1High = bits(p, 48, 6);
        t.timecod1Low = bits(p, 54, 8);
        t.timecod2e = bits(p, 62, 1);
        t.timecod2High = bits(p, 63, 6);
        t.timecod2Low = bits(p, 69, 8);
    }
    m.hpfon = bits(p, 77, 1);
    m.bwlpfon = bits(p, 78, 1);
    m.lfelpfon = bits(p, 79, 1);
    m.sur90on = bits(p, 80, 1);
    m.suratton = bits(p, 81, 1);
    m.rfpremphon = bits(p, 82, 1);
    m.compre = bits(p, 83, 1);
    m.compr1 = bits(p, 84, 8);
    m.dynrnge = bits(p, 92, 1);
    m.dynrng1 = bits(p, 93, 8);
    m.dynrng2 = bits(p, 101, 8);
    m.dynrng3 = bits(p, 109, 8);
    m.dynrng4 = bits(p, 117, 8);
    m.dynrngBit = bits(p, 125, 1);
    out = m;
}

} // namespace

unsigned dolbyConfigPrograms(uint8_t programConfig)
{
    // programConfig is a 6-bit field on the wire and can reach 63, well past the 24 rows.
    return programConfig < DOLBY_PROGRAM_CONFIGS ? DOLBY_PROGRAM_SHAPES[programConfig].programs : 0;
}

unsigned dolbyConfigChannels(uint8_t programConfig)
{
    return programConfig < DOLBY_PROGRAM_CONFIGS ? DOLBY_PROGRAM_SHAPES[programConfig].channels : 0;
}

size_t dolbyFrameValid(const uint8_t* buffer, size_t length)
{
    if (buffer == nullptr)
        return 0;
    size_t limit = examined(length);
    dolbySubframe first, second;
    if (!locateSubframes(buffer, limit, true, first, second))
        return 0;
    size_t mark = findPair(buffer, limit, second.end, DOLBY_END_MARK, DOLBY_END_MARK);
    // The mark follows two subframes, so a valid frame never yields 0.
    return mark == DOLBY_NOT_FOUND ? 0 : mark + 2;
}

const uint8_t* dolbyFindSegment(const uint8_t* buffer, size_t length, bool inSecondSubframe, bool first,
                                unsigned program)
{
    if (buffer == nullptr)
        return nullptr;
    dolbySubframe subframes[2];
    if (!locateSubframes(buffer, examined(length), inSecondSubframe, subframes[0], subframes[1]))
        return nullptr;
    const dolbySubframe& subframe = subframes[inSecondSubframe ? 1 : 0];
    unsigned index = first ? 0 : program + 1;
    // This also rejects the largest unsigned value, for which program + 1 has wrapped to 0. With
    // `first`, program is ignored.
    if (!first && program >= DOLBY_MAX_PROGRAMS)
        return nullptr;
    if (index >= subframe.count)
        return nullptr;
    return buffer + subframe.segment[index] + 1;
}

int dolbyParse(const uint8_t* buffer, size_t length, dolbyConfig* out)
{
    const uint8_t* segment = dolbyFindSegment(buffer, length, false, true, 0);
    // The length test protects payload[1]; the null test must come before both reads of the
    // segment.
    if (segment == nullptr || out == nullptr || segment[0] < 2 || !checksumValid(segment))
        return 0;
    const uint8_t* payload = segment + 1;
    // Example: payload 2D 40 gives programConfig 0x2D >> 2 = 11 and frameRateCode 1 << 2 | 1 = 5.
    out->programConfig = static_cast<uint8_t>(payload[0] >> 2);
    out->frameRateCode = static_cast<uint8_t>((payload[0] & 0x03u) << 2 | payload[1] >> 6);
    return 1;
}

int dolbyParse(const uint8_t* buffer, size_t length, unsigned program, dolbyProgramMetadata* out)
{
    if (program < 1 || program > DOLBY_MAX_PROGRAMS || out == nullptr)
        return 0;
    const uint8_t* segment = dolbyFindSegment(buffer, length, false, false, program - 1);
    if (segment == nullptr || !checksumValid(segment))
        return 0;
    // The segment pointer is at the length byte, so the id is the byte before it.
    unsigned id = segment[-1];
    // Success without decoding lets a caller carry on with the next program; it must not take
    // `out` as freshly filled.
    if (id != DOLBY_SEGMENT_BSI && id != DOLBY_SEGMENT_TIMECODES)
        return 1;
    // A shorter segment would lend its last fields from its checksum and
    // the bytes after it.
    if (segment[0] * 8u < DOLBY_PROGRAM_BITS)
        return 0;
    decodeProgram(segment + 1, id, *out);
    return 1;
}
