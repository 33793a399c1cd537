#pragma once
// The H.264 assembler over an input whose RTP packets a test scripts: what
// the packet of the NAL unit delivered last carried (its timestamp, sequence
// number and marker bit), as the relay's input hands it over.

#include "Framers/H264FrameAssembler.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Veltora {

struct ScriptedRtpPacket {
    uint32_t timestamp = 0;
    uint16_t sequence = 0;
    bool marker = false; // the last of its access unit
};

class ScriptedRtpH264 : public H264FrameAssembler {
public:
    ScriptedRtpH264(const std::string& sessionName, uint32_t relayId, UsageEnvironment& env, FramedSource* input,
                    std::shared_ptr<const ScriptedRtpPacket> packet)
        : H264FrameAssembler(sessionName, relayId, env, input), m_packet(std::move(packet))
    {
    }

    bool inputRtpTimestamp(uint32_t& timestamp) const override
    {
        timestamp = m_packet->timestamp;
        return true;
    }
    bool inputPacketMark(PacketMark& mark) const override
    {
        mark.marked = m_packet->marker;
        mark.packet = m_packet->sequence;
        return true;
    }

private:
    std::shared_ptr<const ScriptedRtpPacket> m_packet;
};

} // namespace Veltora
