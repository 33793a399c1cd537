/*
 * Keeps a relay's streams as two lists of weak references matched by position, so a caller must
 * check each lookup for null.
 */
#include "RTPSession.h"

namespace Veltora {

RTPSession::RTPSession(unsigned int relayId, const std::string& name,
                       std::vector<std::shared_ptr<StreamTarget>>& targets)
    : m_relayId(relayId), m_name(name), m_targets(targets)
{
}

RTPSession::~RTPSession() = default;

void RTPSession::setSourceDataAccess(std::shared_ptr<RTPSourceWrap> wrap, std::shared_ptr<RTPDataQueue> queue)
{
    // Both lists grow together, even for a null argument, so one index names the same stream in
    // each.
    m_dataQueues.push_back(queue);
    m_sourceWraps.push_back(wrap);
}

std::shared_ptr<RTPSourceWrap> RTPSession::getSourceWrap(unsigned int index)
{
    return index < m_sourceWraps.size() ? m_sourceWraps[index].lock() : nullptr;
}

std::shared_ptr<RTPDataQueue> RTPSession::getDataQueue(unsigned int index)
{
    // With two streams, index 2 gives null, just as an expired stream does.
    return index < m_dataQueues.size() ? m_dataQueues[index].lock() : nullptr;
}

void RTPSession::setRtpTarget(std::shared_ptr<RTPTarget> target)
{
    // The session's reference to any previous target is dropped here.
    m_rtpTarget = std::move(target);
}

} // namespace Veltora
