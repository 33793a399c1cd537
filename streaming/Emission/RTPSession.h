#pragma once
// What an ES relay hands to the emission thread: its id and name, its
// destinations at hand-over, and one entry per received stream pairing the
// stream's source wrap (codec and description values) with its data queue
// (the frames). The streams are held weakly: a relay that goes away takes
// them with it, and the emission thread then finds empty references.
//
// Threads: filled on the thread that completes the relay's connection,
// before it is handed over, and only read afterwards (emission thread); no
// lock. Made with createObject; shared by the relay and the emission thread
// (and a MulticastSession), so it may outlive its relay.

#include "DataQueues/RTPDataQueue.h"
#include "ObjectBase.h"
#include "Reception/RTPSourceWrap.h"
#include "StreamTarget.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Veltora {

class RTPTarget;

class RTPSession : public ObjectBase {
public:
    // Copies the name and the destination list (the destinations shared).
    RTPSession(unsigned int relayId, const std::string& name, std::vector<std::shared_ptr<StreamTarget>>& targets);
    ~RTPSession() override;

    // Appends one received stream; called once per stream, in stream order.
    void setSourceDataAccess(std::shared_ptr<RTPSourceWrap> wrap, std::shared_ptr<RTPDataQueue> queue);
    // The stream at `index` (below getStreamCount()); empty once it is gone.
    std::shared_ptr<RTPSourceWrap> getSourceWrap(unsigned int index);
    std::shared_ptr<RTPDataQueue> getDataQueue(unsigned int index);
    unsigned int getStreamCount() const { return static_cast<unsigned int>(m_sourceWraps.size()); }
    // Replaces the kept output target.
    void setRtpTarget(std::shared_ptr<RTPTarget> target);

    uint32_t m_relayId;
    std::string m_name; // the RTSP stream name under which the relay is served
    std::vector<std::shared_ptr<StreamTarget>> m_targets;
    std::vector<std::weak_ptr<RTPSourceWrap>> m_sourceWraps;
    std::vector<std::weak_ptr<RTPDataQueue>> m_dataQueues; // parallel to m_sourceWraps
    std::shared_ptr<RTPTarget> m_rtpTarget;
};

} // namespace Veltora
