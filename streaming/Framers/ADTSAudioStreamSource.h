#pragma once
// The stream source of an AAC data queue: one AAC frame per delivery as an
// ADTS frame, with a 7-byte ADTS header (from the frame's InfoDataAudio) in
// front of the frame unless it already begins with FF F1, for the ADTS frame
// assembler of the M2T subsession; or, for an RTP sink, the raw frame.
//
// Threads and ownership: as StreamSource (the emission thread; made with
// `new` by its subsession, closed by its reader).

#include "StreamSource.h"

namespace Veltora {

class ADTSAudioStreamSource : public StreamSource {
public:
    explicit ADTSAudioStreamSource(UsageEnvironment& env);
    // Logs "LEAVING" and tells an ADTSServerMediaSubsession given to init that the
    // client left.
    ~ADTSAudioStreamSource() override;

    using StreamSource::init;
    // StreamSource::init; the description values play no part in the
    // headers, which come from each frame's record.
    virtual void init(std::shared_ptr<RTPDataQueue> queue, const std::string& sessionName, uint32_t clientId,
                      uint32_t streamId, uint32_t timestampFrequency, const std::string& config, ServerMediaSubsession* subsession);

    // Raw AAC frames instead (what an RTP sink of RFC 3640 carries): an
    // ADTS header a frame came with is taken off, none is added. Emission
    // thread, after init.
    void deliverRawFrames(bool raw);

    static std::shared_ptr<Logger> logger; // "Veltora.StreamSource.ADTSAudioStreamSource"

protected:
    void doReadFromStream() override;

    bool m_rawFrames = false;
};

} // namespace Veltora
