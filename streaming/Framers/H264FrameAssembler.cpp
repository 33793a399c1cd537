#include "Framers/H264FrameAssembler.h"

#include "Framers/FramerClock.h"
#include "Logger4CXX.h"
#include "createObject.h"

#include <cstring>

namespace Veltora {

std::shared_ptr<Logger> H264FrameAssembler::logger = Logger4CXX::create("Veltora.Framers.H264FrameAssembler");

namespace {

const uint8_t START_CODE[4] = {0x00, 0x00, 0x00, 0x01};

} // namespace

H264FrameAssembler* H264FrameAssembler::createNew(const std::string& sessionName, uint32_t relayId,
                                                  UsageEnvironment& env, FramedSource* input)
{
    return new H264FrameAssembler(sessionName, relayId, env, input);
}

H264FrameAssembler::H264FrameAssembler(const std::string& sessionName, uint32_t relayId, UsageEnvironment& env,
                                       FramedSource* input)
    : BaseFrameAssembler(sessionName, relayId, env, input), m_inputBuffer(nullptr), m_inputBufferSize(0),
      m_accessUnitOpen(false), m_heldTime{0, 0}, m_heldSize(0), m_heldOnSenderClock(false),
      m_unitOnSenderClock(false)
{
    m_inputContainer = createObject<MemoryContainer>(INPUT_BUFFER_SIZE, false);
    m_inputBuffer = m_inputContainer->getData();
    m_inputBufferSize = m_inputContainer->getAllocSize();
    VELTORA_LOG_DEBUG(logger, "SESSION[" << m_sessionName << "," << m_relayId << "] VIDEO H264 FRAMER CREATED");
}

H264FrameAssembler::~H264FrameAssembler()
{
    VELTORA_LOG_DEBUG(logger, "SESSION[" << m_sessionName << "," << m_relayId << "] VIDEO H264 FRAMER DESTROYED");
}

void H264FrameAssembler::senderReport()
{
    VELTORA_LOG_DEBUG(logger, "SESSION[" << m_sessionName << "] H264FrameAssembler -> senderReport NEW REPORT");
    BaseFrameAssembler::senderReport();
}

void H264FrameAssembler::placeNalUnit(uint32_t size)
{
    // Padded to a multiple of 4 in the input buffer itself; its size is a
    // multiple of 4, so the padding stays inside it.
    uint32_t padded = (size + 3) & ~3u;
    std::memset(m_inputBuffer + size, 0, padded - size);

    const uint32_t room = fFrameSize < fMaxSize ? fMaxSize - fFrameSize : 0;
    if (room < padded + sizeof START_CODE) {
        if (room <= sizeof START_CODE) {
            // Not even a byte of it after a start code: dropped whole.
            fNumTruncatedBytes += padded + sizeof START_CODE;
            return;
        }
        fNumTruncatedBytes += padded + sizeof START_CODE - room;
        padded = room - sizeof START_CODE;
    }
    uint8_t* to = fTo + fFrameSize;
    std::memcpy(to, START_CODE, sizeof START_CODE);
    std::memcpy(to + sizeof START_CODE, m_inputBuffer, padded);
    fFrameSize += padded + sizeof START_CODE;
}

void H264FrameAssembler::doGetNextFrame()
{
    markRelay();
    if (m_heldSize != 0) {
        fNumTruncatedBytes = 0;
        fFrameSize = 0;
        placeNalUnit(m_heldSize);
        fPresentationTime = m_heldTime;
        if (m_frameCount != 0) {
            const long long duration = microsecondsBetween(m_lastPresentationTime, m_heldTime);
            m_frameDurationInMicroSec = duration > 0 ? static_cast<uint32_t>(duration) : 0;
        }
        m_lastPresentationTime = m_heldTime;
        m_unitOnSenderClock = m_heldOnSenderClock;
        m_accessUnitOpen = true;
        m_heldSize = 0;
    }
    readInput(m_inputBuffer, m_inputBufferSize, afterGettingFrame);
}

void H264FrameAssembler::afterGettingFrame(void* clientData, unsigned frameSize, unsigned numTruncatedBytes,
                                           timeval presentationTime, unsigned)
{
    static_cast<H264FrameAssembler*>(clientData)->afterGettingFrame1(frameSize, numTruncatedBytes, presentationTime);
}

void H264FrameAssembler::afterGettingFrame1(unsigned frameSize, unsigned, timeval presentationTime)
{
    markRelay();
    logUnit(logger, "VIDEO", frameSize, presentationTime);
    if (frameSize > m_inputBufferSize)
        frameSize = m_inputBufferSize;

    if (!m_accessUnitOpen) {
        initInputSourceBitRate();
        fNumTruncatedBytes = 0;
        fFrameSize = 0;
        placeNalUnit(frameSize);
        fPresentationTime = presentationTime;
        m_unitOnSenderClock = inputOnSenderClock();
        m_accessUnitOpen = true;
        doGetNextFrame();
        return;
    }
    if (sameTime(presentationTime, fPresentationTime)) {
        placeNalUnit(frameSize);
        doGetNextFrame();
        return;
    }

    // A new time: the access unit in fTo is complete; the new NAL unit
    // opens the next one when the reader asks again.
    m_heldSize = frameSize;
    m_heldTime = presentationTime;
    m_heldOnSenderClock = inputOnSenderClock();
    m_accessUnitOpen = false;
    if (!m_timeStamping) {
        deliverOnTimeBase(logger, "VIDEO", fPresentationTime, false, false, m_unitOnSenderClock);
        return;
    }
    // Told once per completed access unit, delivered or dropped; before the
    // delivery, after which the reader may have closed this assembler.
    notifyRead();
    deliverOnTimeBase(logger, "VIDEO", fPresentationTime, false, false, m_unitOnSenderClock);
}

} // namespace Veltora
