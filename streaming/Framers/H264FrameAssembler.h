#pragma once
// The frame assembler of H.264 streams: NAL units in (one per read, without
// start code), access units out. An access unit is every NAL unit with the
// same source time, in arrival order, written as an Annex B byte stream:
// each NAL unit behind 00 00 00 01 and padded with zero bytes to a multiple
// of 4. Each access unit leaves with a presentation time on the card's
// clock (BaseFrameAssembler, "VIDEO", tolerance 3 frames) and a decode time.
//
// An access unit is every NAL unit of one RTP timestamp over RTP (a sender
// report that arrives between a picture's packets moves live555's
// presentation time of the rest of them, not their timestamp), else of one
// source time; the units before a picture's first slice (delimiter, SEI,
// parameter sets) stay with it when the slice comes with another time (a
// sender that re-based its timestamps between them), the access unit then
// at the slice's time. But once an access unit holds a whole frame or field pair
// (by the SPS) and the sender ended it (the RTP marker bit; without one,
// when it has been open for longer than one and a half frames), a picture
// that begins later with the same time (its first slice, a delimiter, a
// parameter set or SEI) opens the next access unit: a source whose
// timestamps stand still still gives a picture or two at a time.
//
// Parameter sets: the current SPS and PPS are the stream's latest whole
// ones, or until it has sent any, those of the SDP's sprop-parameter-sets
// (setParameterSets). A random-access point the source sent without them
// gets the current ones in front (after an access unit delimiter), so that
// a receiver can start at any of them: an IDR picture, a picture whose SEI
// announces a recovery point (open GOP, periodic intra refresh), and the
// first picture the relay sends. An access unit that carries them passes
// unchanged. A recovery-point SEI that does not parse, or whose
// recovery_frame_cnt no frame_num of the current SPS can reach, makes no
// random-access point; it and in-band parameter sets that change are
// counted and reported at WARN (at most every 5 s), and 10 s (card clock)
// of pictures without a random-access point are reported once per such
// stretch (receivers that join cannot start).
//
// Times: presentation times keep the source's order and spacing, in whole
// 90 kHz ticks (so 30000/1001 and 60000/1001 keep their exact spacing).
// Each picture is placed by its RTP timestamp (over RTP; else its source
// time), tied once to the time base's mapping (again after a restart); the
// difference to the mapping is followed where it moves by a frame or more
// (a drift correction), slewed so that no reordered picture passes
// another, and taken at once beyond a second (the card's clock set). The
// move of the mapping when the sender's clock takes over (its first
// report) is not followed: it is how late the card took each domain's
// first picture, not the source's clock. After a restart (a source time
// that jumps by more than a second, or a time base restarted because the
// source's times jumped or fell behind the card's clock) the pictures go on
// after every picture shown, unless those were shown further ahead of the
// clock than a run of reordered pictures reaches (restarts that came faster
// than pictures): then at the mapping, the decode times anew. Once the time
// base takes the stream back onto the relay's (the fault is over), the
// pictures go there at once, the decode times anew at the reorder depth
// from before the fault. Decode times come from
// H264DecodeTimes (depth from the SPS's VUI, else from the reordering seen)
// and equal the presentation times of a stream without reordering.
//
// The first NAL unit of the next access unit is held back in the input
// buffer until the reader asks again. A NAL unit that does not fit into the
// reader's room is cut to fit (the cut bytes, start code included, count in
// fNumTruncatedBytes); one that finds less room than its start code is
// dropped whole and counted. The reader's room is never passed.
//
// Threads and ownership: BaseFrameAssembler.

#include "Framers/BaseFrameAssembler.h"
#include "Framers/DecodeTimeSource.h"
#include "Framers/H264DecodeTimes.h"
#include "MemoryContainer.h"

#include <vector>

namespace Veltora {

class H264FrameAssembler : public BaseFrameAssembler, public DecodeTimeSource {
public:
    // A new assembler over `input`; the caller ends it with Medium::close.
    static H264FrameAssembler* createNew(const std::string& sessionName, uint32_t relayId, UsageEnvironment& env,
                                         FramedSource* input);

    static std::shared_ptr<Logger> logger; // "Veltora.Framers.H264FrameAssembler"

    // The input's maximum NAL unit size.
    static constexpr uint32_t INPUT_BUFFER_SIZE = 786432;

    void senderReport() override;

    // The parameter sets of the SDP (sprop-parameter-sets), current until
    // the stream sends its own. Malformed, truncated or oversized ones are
    // logged once and ignored: the stream's own are waited for. Called by
    // the relay's client right after createNew.
    void setParameterSets(const std::string& spropParameterSets);
    // The same with the NAL units of an SPS and a PPS (no start code), as
    // a data queue keeps them; either may be empty.
    void setParameterSets(const std::vector<uint8_t>& sps, const std::vector<uint8_t>& pps);

    timeval lastDecodeTime() const override;
    // The picture that carried the parameter sets in front of the first
    // delivery may be among the dropped ones: the next picture delivered
    // takes them again, or the stream's receivers cannot decode until the
    // next IDR picture.
    void deliveredFramesDropped() override;

protected:
    H264FrameAssembler(const std::string& sessionName, uint32_t relayId, UsageEnvironment& env,
                       FramedSource* input);
    ~H264FrameAssembler() override;

    timeval stampFrame(const timeval& presentation, const timeval& source, long long& mediaElapsed) override;
    long long behindAllowanceUs() const override;
    timeval restartFloor() const override { return m_decodeTime; }
    // How many pictures apart, at most, a well-timed stream's reordering
    // puts a picture's display and its arrival; a frame's ticks that bad
    // timestamps do not change.
    int64_t reorderSpreadPictures() const;
    int64_t nominalFrameTicks() const;
    // The RTP timestamp of the NAL unit the input delivered last; false
    // when the input is no H264RTPSourceChecked. Virtual for tests that
    // script an RTP source's timestamps.
    virtual bool inputRtpTimestamp(uint32_t& timestamp) const;
    // The RTP packet a NAL unit came in: its marker bit (the sender's end
    // of an access unit) and sequence number.
    struct PacketMark {
        bool known = false;
        bool marked = false;
        uint16_t packet = 0;
    };
    // The packet of the NAL unit the input delivered last (`known` is left
    // to the caller); false likewise. Virtual for tests.
    virtual bool inputPacketMark(PacketMark& mark) const;

private:
    void doGetNextFrame() override;
    static void afterGettingFrame(void* clientData, unsigned frameSize, unsigned numTruncatedBytes,
                                  timeval presentationTime, unsigned durationInMicroseconds);
    void afterGettingFrame1(unsigned frameSize, unsigned numTruncatedBytes, timeval presentationTime);

    // Starts an access unit in fTo with the n-byte NAL unit of the input
    // buffer; adds the next one of the same time.
    void openAccessUnit(uint32_t size);
    void addNalUnit(uint32_t size);
    // Whether the n-byte NAL unit of the input buffer, of the open access
    // unit's time and from the packet `mark`, begins a picture after a whole
    // frame (a frame picture or two fields) that the sender ended: the next
    // access unit.
    bool beginsAnotherPicture(uint32_t size, const PacketMark& mark) const;
    // The access unit in fTo is whole: parameter sets before a
    // random-access point, the watch for random-access points.
    void completeAccessUnit();
    // A recovery-point SEI of the open access unit.
    void noteRecoveryPoint(const uint8_t* nal, uint32_t size);
    // Places `size` bytes at fTo + fFrameSize behind a start code, padded.
    void placeNalUnit(const uint8_t* nal, uint32_t size);
    // Keeps a whole parameter set (of the stream's, or the SDP's) as the
    // current one.
    void keepParameterSet(const uint8_t* nal, uint32_t size, bool inBand);
    // Puts the current parameter sets the access unit lacks in front of it.
    void insertParameterSets();
    void logFinding(H264DecodeTimes::Finding finding, int64_t pts, int64_t decode);
    // Moves the offset of the card's times towards `wanted` (see above).
    void followMapping(int64_t wanted, int64_t frame);
    // The input's RTP time of the NAL unit just read, extended, into
    // `ticks`; false for an input that is not the relays' H.264 RTP
    // source (the others hide their timestamps).
    bool noteRtpTime(int64_t& ticks);

    uint8_t* m_inputBuffer;
    uint32_t m_inputBufferSize;
    std::shared_ptr<MemoryContainer> m_inputContainer;
    bool m_accessUnitOpen;
    timeval m_heldTime; // source time of the held-back NAL unit
    uint32_t m_heldSize; // its size without padding; 0: none
    bool m_heldOnSenderClock; // the held NAL unit's time is on the sender's clock (RTCP)
    bool m_unitOnSenderClock; // the open access unit's

    // Parameter sets and what the open access unit holds.
    std::vector<uint8_t> m_sps, m_pps;
    bool m_spsInBand = false, m_ppsInBand = false; // the kept ones came in band
    H264::SequenceFacts m_sequence;                // of m_sps
    bool m_unitHasSps = false, m_unitHasPps = false, m_unitHasSlice = false;
    bool m_unitLeadersOnly = false;                // it holds only what leads a picture: delimiter, SEI, sets
    bool m_unitRecoveryPoint = false;              // its SEI announces one, and may
    unsigned m_unitFrames = 0, m_unitFields = 0;   // pictures begun in it: frames, fields
    PacketMark m_lastMark;                         // of the NAL unit read before
    timeval m_unitOpenedAt{0, 0};                  // the card's time its first NAL unit came
    H264DecodeTimes::Picture m_unitPicture = H264DecodeTimes::Picture::OTHER;
    uint32_t m_unitInsertAt = 0; // where missing parameter sets go: after a leading delimiter
    bool m_badSetLogged = false;

    // Random-access points.
    bool m_pictureSent = false;          // a picture was delivered
    bool m_recoveryPointsLogged = false; // the first recovery point without an IDR picture
    timeval m_withoutRandomAccessSince{0, 0}; // card time of the first picture since the last one
    bool m_withoutRandomAccessWarned = false;
    FaultCounter m_inputFaults;          // recovery points refused, parameter sets changed

    // Time stamping.
    H264DecodeTimes m_decodeTimes;
    timeval m_decodeTime{0, 0};     // of the access unit delivered last
    bool m_hasRtpTime = false;      // pictures are placed by the input's RTP timestamps
    uint32_t m_lastRtpTimestamp = 0;
    int64_t m_rtpExtended = 0;      // past the 32-bit wrap
    int64_t m_unitRtpTicks = 0, m_heldRtpTicks = 0;
    timeval m_sourceEpoch{0, 0};    // source ticks count from here
    int64_t m_clockAnchor = 0, m_sourceAnchor = 0, m_mappedAnchor = 0; // one picture's, tying the clocks
    int64_t m_correction = 0;       // card ticks = place + correction, which follows the mapping
    int64_t m_domainShift = 0;      // the mapping's moves at changes of time domain, not followed
    int64_t m_lastOffset = 0;       // mapping - place of the picture stamped last
    bool m_stampedOnSenderClock = false; // that picture's domain
    bool m_slewing = false;
    // The reorder depth when the source's times went wrong (its first
    // restart), taken again once they are back on the relay's time base:
    // the order of pictures whose times jumped about says nothing of it.
    bool m_inTimeFault = false;
    unsigned m_depthBeforeFault = 0;
    bool m_depthBeforeFaultFromSequence = false;
    int64_t m_lastDts = 0, m_maxPts = 0;
    timeval m_lastSourceTime{0, 0}; // of the picture stamped last
    bool m_stamped = false;
    bool m_reorderWarned = false;
};

} // namespace Veltora
