#include "PacedGroupsock.h"

#include <GroupsockHelper.hh>

#include <algorithm>
#include <chrono>

namespace Veltora {

namespace {

constexpr unsigned RTP_HEADER_SIZE = 12;
// Pictures and timestamp steps remembered: over a second of pictures at
// 50 frames/s, so that the last I picture counts among the largest.
constexpr size_t RECENT_PICTURES = 64;
constexpr size_t RECENT_STEPS = 16;
// The frame duration before a step was seen, and the bounds of a learnt one.
constexpr int64_t DEFAULT_FRAME_US = 40000;
constexpr int64_t MIN_FRAME_US = 2000;
constexpr int64_t MAX_FRAME_US = 200000;
// Packets held at most: beyond, the oldest go at once (a stream far faster
// than its timestamps say is not held back without bound).
constexpr size_t MAX_QUEUED_PACKETS = 4096;

int64_t steadyMicroseconds()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

uint32_t timestampOf(const unsigned char* packet)
{
    return (static_cast<uint32_t>(packet[4]) << 24) | (static_cast<uint32_t>(packet[5]) << 16) |
           (static_cast<uint32_t>(packet[6]) << 8) | packet[7];
}

} // namespace

PacedGroupsock::PacedGroupsock(UsageEnvironment& env, struct sockaddr_storage const& address, Port port,
                               u_int8_t ttl)
    : Groupsock(env, address, port, ttl), m_frameUs(DEFAULT_FRAME_US)
{
    increaseSendBufferTo(env, socketNum(), SEND_BUFFER_BYTES);
}

PacedGroupsock::~PacedGroupsock()
{
    env().taskScheduler().unscheduleDelayedTask(m_task);
}

int64_t PacedGroupsock::frameDurationUs() const
{
    return m_frameUs;
}

int64_t PacedGroupsock::gapAfter(unsigned size) const
{
    const uint64_t largest = std::max(m_largestRecent, m_pictureBytes);
    if (largest == 0)
        return 0;
    return static_cast<int64_t>(size) * (m_frameUs / SPREAD_DIVISOR) / static_cast<int64_t>(largest);
}

void PacedGroupsock::notePacket(const unsigned char* packet, unsigned size)
{
    const uint32_t timestamp = timestampOf(packet);
    if (!m_inPicture || timestamp != m_pictureTimestamp) {
        if (m_inPicture) {
            m_recentPictureBytes.push_back(m_pictureBytes);
            if (m_recentPictureBytes.size() > RECENT_PICTURES)
                m_recentPictureBytes.pop_front();
            const int32_t step = static_cast<int32_t>(timestamp - m_pictureTimestamp);
            m_recentSteps.push_back(static_cast<uint32_t>(step < 0 ? -static_cast<int64_t>(step) : step));
            if (m_recentSteps.size() > RECENT_STEPS)
                m_recentSteps.pop_front();
            // Figured once a picture, not for every packet.
            m_largestRecent = *std::max_element(m_recentPictureBytes.begin(), m_recentPictureBytes.end());
            const int64_t ticks = *std::min_element(m_recentSteps.begin(), m_recentSteps.end());
            m_frameUs = std::clamp<int64_t>(ticks * 100 / 9, MIN_FRAME_US, MAX_FRAME_US);
        }
        m_inPicture = true;
        m_pictureTimestamp = timestamp;
        m_pictureBytes = 0;
    }
    m_pictureBytes += size;
}

Boolean PacedGroupsock::output(UsageEnvironment& env, unsigned char* buffer, unsigned bufferSize)
{
    if (bufferSize < RTP_HEADER_SIZE)
        return Groupsock::output(env, buffer, bufferSize);
    notePacket(buffer, bufferSize);
    const int64_t now = steadyMicroseconds();
    // No credit from an idle time beyond the burst.
    if (m_queue.empty() && nextDueUs() < now) {
        m_lastDueUs = now;
        m_lastSize = 0;
    }
    if (m_queue.empty() && leavesAtUs() <= now) {
        sendNow(buffer, bufferSize); // no copy, no wake-up
        return True;
    }
    m_queue.emplace_back(buffer, buffer + bufferSize);
    // The picture grew: its packets may be due sooner than the wake-up armed.
    if (m_task == nullptr || leavesAtUs() < m_taskDueUs)
        sendDue();
    return True;
}

int64_t PacedGroupsock::nextDueUs() const
{
    return m_lastDueUs + gapAfter(m_lastSize);
}

int64_t PacedGroupsock::leavesAtUs() const
{
    return nextDueUs() - gapAfter(BURST_BYTES);
}

void PacedGroupsock::sendDue()
{
    env().taskScheduler().unscheduleDelayedTask(m_task);
    // A late wake-up sends all that has come due since (the loop may be
    // slow to wake; the rate holds on average).
    const int64_t now = steadyMicroseconds();
    while (!m_queue.empty() && (leavesAtUs() <= now || m_queue.size() > MAX_QUEUED_PACKETS)) {
        std::vector<unsigned char> packet = std::move(m_queue.front());
        m_queue.pop_front();
        sendNow(packet.data(), static_cast<unsigned>(packet.size()));
    }
    if (!m_queue.empty()) {
        m_taskDueUs = leavesAtUs();
        m_task = env().taskScheduler().scheduleDelayedTask(m_taskDueUs - now, sendDueTask, this);
    }
}

void PacedGroupsock::sendNow(const unsigned char* packet, unsigned size)
{
    Groupsock::output(env(), const_cast<unsigned char*>(packet), size);
    // Ahead of its due time within the burst, or behind it after a late
    // wake-up: the rate holds from its due time on (a packet forced out of
    // a full queue takes no more than the burst ahead).
    m_lastDueUs = std::min(nextDueUs(), steadyMicroseconds() + gapAfter(BURST_BYTES));
    m_lastSize = size;
}

void PacedGroupsock::sendDueTask(void* clientData)
{
    static_cast<PacedGroupsock*>(clientData)->sendDue();
}

} // namespace Veltora
