#pragma once
// The stream source of the AC-3 frames that an L16 data queue assembles from its
// samples, one per delivery, for the AC-3 frame assembler of the M2T
// subsession.
//
// Threads and ownership: as StreamSource (the emission thread; made with
// `new` by its subsession, closed by its reader).

#include "StreamSource.h"

namespace Veltora {

class L16AudioStreamSource : public StreamSource {
public:
    explicit L16AudioStreamSource(UsageEnvironment& env);
    // Logs "LEAVING" and tells an AC3ServerMediaSubsession given to init that the
    // client left.
    ~L16AudioStreamSource() override;

    using StreamSource::init;
    // StreamSource::init, then keeps the sampling rate (Hz; not used for the
    // timing, which follows each frame's own time and duration).
    virtual void init(std::shared_ptr<RTPDataQueue> queue, const std::string& sessionName, uint32_t clientId,
                      uint32_t streamId, uint32_t frequency, ServerMediaSubsession* subsession);

    static std::shared_ptr<Logger> logger; // "Veltora.StreamSource.L16AudioStreamSource"

protected:
    void doReadFromStream() override;

    uint32_t m_frequency = 0; // Hz
};

} // namespace Veltora
