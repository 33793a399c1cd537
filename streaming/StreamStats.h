#pragma once
// Input statistics of one received relay stream: its bit-rate history (the
// last 48 samples, in kbit/s as the relays feed it) and its lost-packet
// count, which the owning relay writes directly.
//
// No lock: the owning relay serialises every call.

#include "ObjectBase.h"
#include "SamplesTracker.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Veltora {

class StreamStats : public ObjectBase {
public:
    static constexpr int BIT_RATE_SAMPLES = 48;

    // `name`: the stream's medium name ("video", "audio" ...).
    explicit StreamStats(const std::string& name);

    // Adds one sample; the oldest of 48 drops out. Always true.
    bool addBitRateSample(double kbps);

    // Over the samples held, in their unit; 0.0 when none.
    double getBitRateMin() const;
    double getBitRateAvg() const;
    double getBitRateMax() const;

    std::string m_name;
    std::shared_ptr<SamplesTracker> m_tracker;
    int32_t m_packetLost; // packets expected minus received, last report; starts at 0
};

} // namespace Veltora
