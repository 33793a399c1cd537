/*
 * Zeroes the frame metadata fields, so one that nobody filled reads as 0 or false.
 */
#include "InfoData.h"

namespace Veltora {

InfoData::InfoData() : m_presentationTime{0, 0}, m_frameNumber(0), m_duration(0), m_senderClock(false) {}

InfoDataAudio::InfoDataAudio() : m_samplingFrequency(0), m_channels(0) {}

InfoDataH264::InfoDataH264() : m_nalNumber(0), m_nalType(0) {}

} // namespace Veltora
