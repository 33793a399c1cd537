#pragma once
// The frame assembler of AAC streams (SDP "MPEG4-GENERIC"): one AAC frame in
// per read, one ADTS frame out, a 7-byte header without CRC in front of the
// frame, carrying the stream's configuration (object type, frequency,
// channels). A frame that already starts with an ADTS header passes
// unchanged: its own header wins over the configuration, and a conflict
// between the two is logged once. Each frame leaves with a presentation
// time on the card's clock (BaseFrameAssembler, "AUDIO", tolerance 3).
//
// The header's length field always carries the whole frame (frame + 7);
// what does not fit into the reader's room is cut and counted in
// fNumTruncatedBytes, with what the input itself cut. A reader offering
// less than the header gets an empty frame with everything counted.
//
// Threads and ownership: BaseFrameAssembler.

#include "AACAudioConfig.h"
#include "Framers/BaseFrameAssembler.h"
#include "MemoryContainer.h"

namespace Veltora {

class ADTSFrameAssembler : public BaseFrameAssembler {
public:
    // A new assembler over `input`; the caller ends it with Medium::close.
    static ADTSFrameAssembler* createNew(const std::string& sessionName, uint32_t relayId, UsageEnvironment& env,
                                         FramedSource* input);

    static std::shared_ptr<Logger> logger; // "Veltora.Framers.ADTSFrameAssembler"

    static constexpr uint32_t INPUT_BUFFER_SIZE = 4096;
    static constexpr uint32_t HEADER_SIZE = 7;

    // The stream's sample rate (Hz) and channel count for the header:
    // sampling frequency index 5 for 32000 Hz, 4 for 44100 Hz, 3 for any
    // other rate. May be called again; the next frame uses the new values.
    // Until the first call the header's fixed bytes are 0 (no sync word).
    void setProperties(uint32_t sampleRate, uint32_t channels);

    // The stream's AudioSpecificConfig (from SDP's "config") for the
    // header: object type, frequency index and channel configuration as it
    // gives them. Replaces what setProperties set.
    void setConfiguration(const AACAudioConfig& config);

    void senderReport() override;

protected:
    ADTSFrameAssembler(const std::string& sessionName, uint32_t relayId, UsageEnvironment& env,
                       FramedSource* input);
    ~ADTSFrameAssembler() override;

private:
    void doGetNextFrame() override;
    static void afterGettingFrame(void* clientData, unsigned frameSize, unsigned numTruncatedBytes,
                                  timeval presentationTime, unsigned durationInMicroseconds);
    void afterGettingFrame1(unsigned frameSize, unsigned numTruncatedBytes, timeval presentationTime);

    uint8_t* m_inputBuffer;
    uint32_t m_inputBufferSize;
    std::shared_ptr<MemoryContainer> m_inputContainer;
    uint8_t m_header[HEADER_SIZE];
    uint8_t m_channelBits; // bits 7..6 of header byte 3
    uint32_t m_sampleRate;
    uint32_t m_channels;
    AACAudioConfig m_configuration; // what the headers we write say
    bool m_configured;              // m_configuration set (by either setter)
    bool m_conflictLogged;          // an in-band header contradicted it, told once
};

} // namespace Veltora
