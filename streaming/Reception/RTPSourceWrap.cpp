/*
 * Fills in the records that describe a received stream: each variant's constructor hands the seven
 * common values to the base and keeps only what its own codec adds. Nothing is checked, parsed or
 * defaulted here, so the creating client must pass final values, fallbacks included. The variants
 * without extra fields inherit the base constructor and need no code here.
 */
#include "RTPSourceWrap.h"

namespace Veltora {

// The strings are copied, but the two live555 pointers are stored as given, null included.
RTPSourceWrap::RTPSourceWrap(RTPSource* rtpSource, RTCPInstance* rtcpInstance, unsigned relayId, unsigned index,
                             unsigned bitRateKbps, const std::string& mediumName, const std::string& codecName)
    : m_rtpSource(rtpSource), m_rtcpInstance(rtcpInstance), m_relayId(relayId), m_index(index),
      m_bitRateKbps(bitRateKbps), m_mediumName(mediumName), m_codecName(codecName)
{
}

// Runs when the last holder lets go, which may be after the media session has closed, so the
// pointers must not be dereferenced here.
RTPSourceWrap::~RTPSourceWrap()
{
    m_rtpSource = nullptr;
    m_rtcpInstance = nullptr;
}

// The level id arrives as a number: fmtp text 42e01f is stored as 0x42e01f, that is 4382751.
RTPSourceWrapH264::RTPSourceWrapH264(RTPSource* rtpSource, RTCPInstance* rtcpInstance, unsigned relayId,
                                     unsigned index, unsigned bitRateKbps, const std::string& mediumName,
                                     const std::string& codecName, unsigned profileLevelId,
                                     const std::string& spropParameterSets)
    : RTPSourceWrap(rtpSource, rtcpInstance, relayId, index, bitRateKbps, mediumName, codecName),
      m_profileLevelId(profileLevelId), m_spropParameterSets(spropParameterSets)
{
}

// The config is kept as hexadecimal text, two characters per byte, and is not decoded here.
RTPSourceWrapADTS::RTPSourceWrapADTS(RTPSource* rtpSource, RTCPInstance* rtcpInstance, unsigned relayId,
                                     unsigned index, unsigned bitRateKbps, const std::string& mediumName,
                                     const std::string& codecName, unsigned timestampFrequency,
                                     const std::string& config)
    : RTPSourceWrap(rtpSource, rtcpInstance, relayId, index, bitRateKbps, mediumName, codecName),
      m_timestampFrequency(timestampFrequency), m_config(config)
{
}

RTPSourceWrapAC3::RTPSourceWrapAC3(RTPSource* rtpSource, RTCPInstance* rtcpInstance, unsigned relayId,
                                   unsigned index, unsigned bitRateKbps, const std::string& mediumName,
                                   const std::string& codecName, unsigned frequency)
    : RTPSourceWrap(rtpSource, rtcpInstance, relayId, index, bitRateKbps, mediumName, codecName),
      m_frequency(frequency)
{
}

RTPSourceWrapL16::RTPSourceWrapL16(RTPSource* rtpSource, RTCPInstance* rtcpInstance, unsigned relayId,
                                   unsigned index, unsigned bitRateKbps, const std::string& mediumName,
                                   const std::string& codecName, unsigned frequency)
    : RTPSourceWrap(rtpSource, rtcpInstance, relayId, index, bitRateKbps, mediumName, codecName),
      m_frequency(frequency)
{
}

} // namespace Veltora
