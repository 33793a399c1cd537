/*
 * Applies the process's time scale to waits, with seconds going through the millisecond path.
 */
#include "TimeScale.h"

#include "qrdTime.h"

namespace Veltora {

std::chrono::milliseconds scaledMilliseconds(uint64_t milliseconds)
{
    return std::chrono::milliseconds(qrdScaledMs(milliseconds));
}

std::chrono::milliseconds scaledSeconds(uint64_t seconds)
{
    return scaledMilliseconds(seconds * 1000);
}

int64_t scaledMicroseconds(int64_t microseconds)
{
    if (microseconds <= 0)
        return microseconds;
    const int64_t scaled = static_cast<int64_t>(static_cast<double>(microseconds) / qrdTimeScale());
    // At scale 10, 5 us divides to 0.5 and truncates to 0, so 1 is returned.
    return scaled > 0 ? scaled : 1;
}

} // namespace Veltora
