/*
 * Fixes the action to WORK, so the loop routes events to threadDoWork.
 */
#include "ThreadMsgEvent.h"

namespace Veltora {

ThreadMsgEvent::ThreadMsgEvent(const std::shared_ptr<Event>& event)
    : ThreadMessage(ThreadMessage::WORK), m_event(event), m_result(true)
{
}

} // namespace Veltora
