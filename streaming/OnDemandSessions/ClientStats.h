#pragma once
// The statistics of one RTSP client of an on-demand subsession: its bit rate
// over the last 48 readings (one reading every 5 s: about four minutes), its
// lost packets, its address and the clock figures of its stream source.
//
// A plain record: StreamServerMediaSubsession makes one per registered
// client (createObject), fills it in updateStats, reads it in its getters
// and drops it when the client leaves, always under the subsession's mutex.
// It has no lock of its own.

#include "ObjectBase.h"
#include "SamplesTracker.h"

#include <cstdint>
#include <memory>
#include <string>
#include <sys/time.h>

namespace Veltora {

class ClientStats : public ObjectBase {
public:
    // Bit-rate readings kept.
    static constexpr int BIT_RATE_READINGS = 48;
    // The first readings are kept only when positive: a stream that has not
    // yet been reported on reads 0 and must not pull the average down.
    static constexpr uint32_t UNRECORDED_ZERO_READINGS = 6;

    explicit ClientStats(uint32_t clientId);
    ~ClientStats() override;

    // Offers one reading (kbit/s, 1 kbit = 1,024 bits): recorded when it is
    // positive or once more than 6 readings were offered before it.
    void addBitRateSample(double kbps);
    // Over the recorded readings; 0.0 with none.
    double getBitRateMin();
    double getBitRateAvg();
    double getBitRateMax();

    timeval m_lastSampleTime;    // the last reading (before one: the report record's creation, at first this object's)
    uint64_t m_lastOctetCount;   // the client's octet total at the last reading
    int32_t m_packetsLost;       // cumulative, from its last RTCP receiver report
    double m_clockDrift;         // s, of the client's stream source
    double m_clockCorrection;    // s, of the client's stream source
    std::string m_ip;            // dotted quad, from its first receiver report
    uint32_t m_clientId;         // the RTSP client session id
    std::shared_ptr<SamplesTracker> m_bitRates;
    uint32_t m_sampleCount;      // readings offered, recorded or not
    // The receiver-report record the readings follow (live555's, one per
    // SSRC): a reading never spans two records, nor the time before one.
    bool m_reportRead;           // false until a record was read
    uint32_t m_reportSSRC;

    // Where this client's receiver reports come from: over UDP, the address
    // and RTCP port it set up; over its RTSP connection (TCP), that
    // connection's address and port.
    uint32_t m_rtcpAddress;      // IPv4, network byte order; 0 until set up
    uint16_t m_rtcpPort;         // host byte order
};

} // namespace Veltora
