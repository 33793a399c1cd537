#pragma once
// RTP timestamps past their 32-bit wrap, and their spans in microseconds,
// for whatever a sender puts in them: a 32-bit timestamp steps from the one
// before by its signed 32-bit difference (a wrap is a small step, a jump of
// 2^31 a step back), and the sum of those steps is held within
// +-RTP_EXTENDED_LIMIT (2^61), so that the difference of any two such sums,
// and such a difference at any clock rate in microseconds (held likewise),
// is a number that sums with a time of day: a sender that keeps stepping one
// way for days only pins the sum at the limit.
// Plain arithmetic on values; any thread.

#include <algorithm>
#include <cstdint>

namespace Veltora {

constexpr int64_t RTP_EXTENDED_LIMIT = INT64_C(1) << 61;

// `extended` (the sum so far, for the timestamp `last`) moved on to `timestamp`.
inline int64_t extendRtpTime(int64_t extended, uint32_t last, uint32_t timestamp)
{
    const int64_t step = static_cast<int32_t>(timestamp - last);
    return std::clamp(extended + step, -RTP_EXTENDED_LIMIT, RTP_EXTENDED_LIMIT);
}

// `ticks` of a clock of `rate` Hz (rate > 0) in microseconds, to the
// nearest (a half up; below zero the doubled quotient is truncated first),
// held within +-RTP_EXTENDED_LIMIT.
inline int64_t rtpTicksToMicroseconds(int64_t ticks, unsigned rate)
{
    const __int128 doubled = static_cast<__int128>(ticks) * 2000000 / rate;
    return static_cast<int64_t>(std::clamp<__int128>((doubled + 1) / 2, -RTP_EXTENDED_LIMIT, RTP_EXTENDED_LIMIT));
}

// 90 kHz `ticks` in microseconds, to the nearest on either side of zero,
// held within +-RTP_EXTENDED_LIMIT.
inline int64_t rtp90kHzToMicroseconds(int64_t ticks)
{
    const __int128 scaled = static_cast<__int128>(ticks) * 100;
    const __int128 micros = scaled >= 0 ? (scaled + 4) / 9 : -((-scaled + 4) / 9);
    return static_cast<int64_t>(std::clamp<__int128>(micros, -RTP_EXTENDED_LIMIT, RTP_EXTENDED_LIMIT));
}

} // namespace Veltora
