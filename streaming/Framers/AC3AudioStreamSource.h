#pragma once
// The stream source of one AC-3 frame per delivery, as received (also the AC-3 frames that an
// L16 data queue assembles).
//
// Threads and ownership: as StreamSource (the emission thread; made with
// `new` by its subsession, closed by its reader).

#include "StreamSource.h"

namespace Veltora {

class AC3AudioStreamSource : public StreamSource {
public:
    explicit AC3AudioStreamSource(UsageEnvironment& env);
    // Logs "LEAVING" and tells an AC3ServerMediaSubsession given to init that the
    // client left.
    ~AC3AudioStreamSource() override;

    using StreamSource::init;
    // StreamSource::init; the frequency plays no part in the delivery.
    virtual void init(std::shared_ptr<RTPDataQueue> queue, const std::string& sessionName, uint32_t clientId,
                      uint32_t streamId, uint32_t frequency, ServerMediaSubsession* subsession);

    static std::shared_ptr<Logger> logger; // "Veltora.StreamSource.AC3AudioStreamSource"

protected:
    void doReadFromStream() override;
};

} // namespace Veltora
