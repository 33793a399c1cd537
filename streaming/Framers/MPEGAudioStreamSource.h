#pragma once
// The stream source of one MPEG-1/2 audio frame per delivery, as received.
//
// Threads and ownership: as StreamSource (the emission thread; made with
// `new` by its subsession, closed by its reader).

#include "StreamSource.h"

namespace Veltora {

class MPEGAudioStreamSource : public StreamSource {
public:
    explicit MPEGAudioStreamSource(UsageEnvironment& env);
    // Logs "LEAVING" and tells an MPAServerMediaSubsession given to init that the
    // client left.
    ~MPEGAudioStreamSource() override;

    // StreamSource::init, then the STARTING message.
    void init(std::shared_ptr<RTPDataQueue> queue, const std::string& sessionName, uint32_t clientId,
              uint32_t streamId, ServerMediaSubsession* subsession) override;

    static std::shared_ptr<Logger> logger; // "Veltora.StreamSource.MPEGAudioStreamSource"

protected:
    void doReadFromStream() override;
};

} // namespace Veltora
