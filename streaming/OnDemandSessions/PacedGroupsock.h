#pragma once
// The UDP socket of a served video stream: it sends the RTP packets that
// its sink hands it spread over time instead of in one burst per picture.
//
// live555's sink paces a stream by its pictures (their decode-order
// durations) but sends all packets of one picture back to back: at HD rates
// an I picture is hundreds of datagrams at once, more than a receiver's
// socket buffer holds before it is scheduled. Here each picture's packets
// go out, in the order the sink made them, at a rate that would send the
// largest recent picture in half a frame duration; smaller pictures go
// faster, and a backlog drains at that rate. Up to BURST_BYTES may leave
// back to back (any receiver's socket holds that much): a small picture
// goes at once, with no wake-up of the loop per packet, and a large one
// has only its first BURST_BYTES together. The packets' bytes are sent as
// the sink made them; only the time they leave changes.
//
// A picture is a run of packets with one RTP timestamp; the frame duration
// is the smallest step between the timestamps of successive pictures (with
// B-frames the decode order steps back and forth by multiples of it).
//
// The socket's send buffer is raised to SEND_BUFFER_BYTES, so that a
// picture on its way to a slow interface is not refused by the kernel.
//
// Threads: the loop of its environment (the emission thread). Made by the
// subsession's createGroupsock; live555's stream state deletes it, and with
// it the packets it still holds.

#include <Groupsock.hh>
#include <UsageEnvironment.hh>

#include <cstdint>
#include <deque>
#include <vector>

namespace Veltora {

class PacedGroupsock : public Groupsock {
public:
    static constexpr unsigned SEND_BUFFER_BYTES = 2097152;
    // The largest picture is spread over this share of a frame duration.
    static constexpr int64_t SPREAD_DIVISOR = 2;
    // Bytes that may leave together (after an idle time, or ahead of the rate).
    static constexpr unsigned BURST_BYTES = 16384;

    PacedGroupsock(UsageEnvironment& env, struct sockaddr_storage const& address, Port port, u_int8_t ttl);
    ~PacedGroupsock() override;

    // Queues a copy of the packet and sends what is due; always true (a
    // send that fails later is the kernel's to report, as for any datagram).
    Boolean output(UsageEnvironment& env, unsigned char* buffer, unsigned bufferSize) override;

    // The frame duration (us) learnt from the timestamps, or the default.
    int64_t frameDurationUs() const;
    // Microseconds between two packets' departures after one of `size` bytes.
    int64_t gapAfter(unsigned size) const;

private:
    void notePacket(const unsigned char* packet, unsigned size);
    void sendDue();
    static void sendDueTask(void* clientData);

    // When the next packet is due: a gap after the last one, by the
    // largest picture known at the time of asking (steady clock, us).
    int64_t nextDueUs() const;
    // When it may leave: its due time less the burst allowed.
    int64_t leavesAtUs() const;
    // Sends one packet now and counts it as gone.
    void sendNow(const unsigned char* packet, unsigned size);

    std::deque<std::vector<unsigned char>> m_queue;
    TaskToken m_task = nullptr;
    int64_t m_taskDueUs = 0;  // when the armed wake-up comes
    int64_t m_lastDueUs = 0;  // when the last packet sent was due
    unsigned m_lastSize = 0;  // its size

    bool m_inPicture = false;
    uint32_t m_pictureTimestamp = 0;
    uint64_t m_pictureBytes = 0;
    std::deque<uint64_t> m_recentPictureBytes; // finished pictures, newest last
    std::deque<uint32_t> m_recentSteps;        // timestamp steps between pictures (ticks)
    uint64_t m_largestRecent = 0;              // the largest of m_recentPictureBytes
    int64_t m_frameUs;                         // frameDurationUs(), as of the last picture
};

} // namespace Veltora
