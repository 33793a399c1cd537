#pragma once
// The stream source of one AAC frame per delivery as an ADTS frame: a 7-byte ADTS header (from
// the frame's InfoDataAudio) in front of the frame, unless the frame already
// begins with FF F1.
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

    static std::shared_ptr<Logger> logger; // "Veltora.StreamSource.ADTSAudioStreamSource"

protected:
    void doReadFromStream() override;
};

} // namespace Veltora
