#pragma once
// The stream source of an H.264 data queue: one NAL unit per delivery, as
// received (without start code unless asked for one), on the local time
// base. A new picture is paced by the last picture duration the queue gave
// (its frame numbers count pictures); the NAL unit that ends a picture sets
// the end-of-picture flag that H264Sink turns into the RTP marker bit.
//
// Threads and ownership: as StreamSource (the emission thread; made with
// `new` by H264ServerMediaSubsession or the M2T subsession, closed by its
// reader).

#include "StreamSource.h"

namespace Veltora {

class H264VideoStreamSource : public StreamSource {
public:
    explicit H264VideoStreamSource(UsageEnvironment& env);
    // Logs "LEAVING" and tells an H264ServerMediaSubsession given to init
    // that the client left.
    ~H264VideoStreamSource() override;

    // live555's H.264 RTP sink takes only a source that says so.
    Boolean isH264VideoStreamFramer() const override;

    // The end-of-picture flag: set when a delivered NAL unit ends a picture;
    // the reader (H264Sink) clears it through the reference.
    virtual bool& pictureEndMarker();

    using StreamSource::init;
    // StreamSource::init, then keeps `prefixStartCode` (00 00 00 01 before
    // every NAL unit). The description values are not used here.
    virtual void init(std::shared_ptr<RTPDataQueue> queue, const std::string& sessionName, uint32_t clientId,
                      uint32_t streamId, uint32_t profileLevelId, const std::string& spropParameterSets,
                      bool prefixStartCode, ServerMediaSubsession* subsession);
    // Nothing to reset.
    virtual void reset();

    static std::shared_ptr<Logger> logger; // "Veltora.StreamSource.H264VideoStreamSource"

protected:
    void doReadFromStream() override;

    bool m_prefixStartCode = false;
};

} // namespace Veltora
