#pragma once
// One received RTP stream: a subsession of the SDP description that a relay's
// RTSP client accepted, with the live555 objects that receive it and the SDP
// facts later stages need (codec name, clock rate, parameter sets ...).
//
// Plain records, made by the RTSP clients through createObject and shared by
// the client's list, the data queues and the relay's served session (the QoS
// measurement holds only a weak reference). A wrap does not own its live555
// objects: they belong to the client's media session and die with its
// clean-up, so every consumer stops reading a wrap before that; destroying a
// wrap touches no live555 object. The fields are set once, by the creating
// client, and read from any thread afterwards.

#include "ObjectBase.h"

#include <cstdint>
#include <string>

class RTPSource;
class RTCPInstance;

namespace Veltora {

class RTPSourceWrap : public ObjectBase {
public:
    RTPSourceWrap(RTPSource* rtpSource, RTCPInstance* rtcpInstance, unsigned relayId, unsigned index,
                  unsigned bitRateKbps, const std::string& mediumName, const std::string& codecName);
    // Forgets the two live555 pointers.
    ~RTPSourceWrap() override;

    RTPSource* m_rtpSource;       // its reception statistics are what the QoS measurement reads
    RTCPInstance* m_rtcpInstance; // sender reports, BYE
    uint32_t m_relayId;
    uint32_t m_index;             // position in the client's list: the source index everywhere
    uint32_t m_bitRateKbps;       // estimate, fixed by the creating client
    std::string m_mediumName;     // SDP media name ("video", "audio")
    std::string m_codecName;      // SDP codec name, upper case ("H264", "MPEG4-GENERIC" ...): selects the variant
};

// "H264"
class RTPSourceWrapH264 : public RTPSourceWrap {
public:
    RTPSourceWrapH264(RTPSource* rtpSource, RTCPInstance* rtcpInstance, unsigned relayId, unsigned index,
                      unsigned bitRateKbps, const std::string& mediumName, const std::string& codecName,
                      unsigned profileLevelId, const std::string& spropParameterSets);
    uint32_t m_profileLevelId;        // fmtp profile-level-id read as hexadecimal; 0 when absent
    std::string m_spropParameterSets; // fmtp sprop-parameter-sets; empty when absent
};

// "MPEG4-GENERIC" (AAC)
class RTPSourceWrapADTS : public RTPSourceWrap {
public:
    RTPSourceWrapADTS(RTPSource* rtpSource, RTCPInstance* rtcpInstance, unsigned relayId, unsigned index,
                      unsigned bitRateKbps, const std::string& mediumName, const std::string& codecName,
                      unsigned timestampFrequency, const std::string& config);
    uint32_t m_timestampFrequency; // RTP clock rate in Hz; 90000 when the description gives none
    std::string m_config;          // fmtp config: the AudioSpecificConfig in hexadecimal; empty when absent
};

// "MPA"
class RTPSourceWrapMPA : public RTPSourceWrap {
public:
    using RTPSourceWrap::RTPSourceWrap;
};

// "AC3"
class RTPSourceWrapAC3 : public RTPSourceWrap {
public:
    RTPSourceWrapAC3(RTPSource* rtpSource, RTCPInstance* rtcpInstance, unsigned relayId, unsigned index,
                     unsigned bitRateKbps, const std::string& mediumName, const std::string& codecName,
                     unsigned frequency);
    uint32_t m_frequency; // RTP clock rate in Hz; 90000 when absent
};

// "L16"
class RTPSourceWrapL16 : public RTPSourceWrap {
public:
    RTPSourceWrapL16(RTPSource* rtpSource, RTCPInstance* rtcpInstance, unsigned relayId, unsigned index,
                     unsigned bitRateKbps, const std::string& mediumName, const std::string& codecName,
                     unsigned frequency);
    uint32_t m_frequency; // RTP clock rate in Hz; 90000 when absent
};

// "MP2T" (made by the transport-stream client only)
class RTPSourceWrapMP2T : public RTPSourceWrap {
public:
    using RTPSourceWrap::RTPSourceWrap;
};

} // namespace Veltora
