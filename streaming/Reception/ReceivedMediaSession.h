#pragma once
// The live555 media session of a DESCRIBE answer, as the relays' RTSP
// clients build it: live555's own, except that
// - an H.264 subsession receives through H264RTPSourceChecked (malformed
//   aggregation packets dropped instead of freezing the scheduler);
// - a description live555 cannot parse leaves nothing behind (live555's
//   MediaSession::createNew deletes such a session without taking it out
//   of the environment's table, which can then never be reclaimed).
//
// Threads: the environment's. Closed with Medium::close.

#include <MediaSession.hh>

#include <string>

namespace Veltora {

// A fmtp attribute of a received subsession as text; "" when absent.
std::string attribute(MediaSubsession& subsession, const char* name);
// The subsession's RTP clock rate, 90000 when the description gives none.
unsigned clockRate(MediaSubsession& subsession);

class ReceivedMediaSession : public MediaSession {
public:
    // Null (nothing left in `env`) when `sdpDescription` does not parse.
    static ReceivedMediaSession* createNew(UsageEnvironment& env, const char* sdpDescription);

protected:
    explicit ReceivedMediaSession(UsageEnvironment& env);
    MediaSubsession* createNewMediaSubsession() override;
};

class ReceivedMediaSubsession : public MediaSubsession {
protected:
    friend class ReceivedMediaSession;
    explicit ReceivedMediaSubsession(MediaSession& parent);
    Boolean createSourceObjects(int useSpecialRTPoffset) override;
};

} // namespace Veltora
