/*
 * Divides periods by a factor from the environment; the clock is not scaled.
 */
#include "qrdTime.h"

#include <cstdlib>
#include <ctime>

double qrdTimeScale()
{
    // Read once, at the first call: changing the variable later has no effect in this process.
    static const double scale = [] {
        const char* text = std::getenv("QRD_TIME_SCALE");
        if (text == nullptr || *text == '\0')
            return 1.0;
        char* end = nullptr;
        double value = std::strtod(text, &end);
        return (end != text && *end == '\0' && value >= 1.0) ? value : 1.0;
    }();
    return scale;
}

uint64_t qrdScaledMs(uint64_t ms)
{
    if (ms == 0)
        return 0;
    uint64_t scaled = static_cast<uint64_t>(static_cast<double>(ms) / qrdTimeScale());
    // At scale 10, 5 ms becomes 0.5, is cut to 0 and runs as 1 ms.
    return scaled == 0 ? 1 : scaled;
}

void qrdSleepMs(uint64_t ms)
{
    uint64_t scaled = qrdScaledMs(ms);
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(scaled / 1000);
    ts.tv_nsec = static_cast<long>((scaled % 1000) * 1000000);
    nanosleep(&ts, nullptr);
}

uint64_t qrdMonotonicMs()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}
