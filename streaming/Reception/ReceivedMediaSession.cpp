/*
 * Builds a live555 media session from SDP text, with its own receiver for H.264. Parsing in
 * createNew calls createNewMediaSubsession for each medium, and initiating a subsession later
 * reaches createSourceObjects, where the codec picks the source.
 */
#include "ReceivedMediaSession.h"

#include "H264RTPSourceChecked.h"

#include <cstring>

namespace Veltora {

std::string attribute(MediaSubsession& subsession, const char* name)
{
    const char* value = subsession.attrVal_str(name);
    return value != nullptr ? value : "";
}

unsigned clockRate(MediaSubsession& subsession)
{
    return subsession.rtpTimestampFrequency() != 0 ? subsession.rtpTimestampFrequency() : 90000;
}

ReceivedMediaSession* ReceivedMediaSession::createNew(UsageEnvironment& env, const char* sdpDescription)
{
    auto* session = new ReceivedMediaSession(env);
    if (!session->initializeWithSDP(sdpDescription)) {
        Medium::close(session);
        return nullptr;
    }
    return session;
}

ReceivedMediaSession::ReceivedMediaSession(UsageEnvironment& env) : MediaSession(env) {}

MediaSubsession* ReceivedMediaSession::createNewMediaSubsession()
{
    return new ReceivedMediaSubsession(*this);
}

ReceivedMediaSubsession::ReceivedMediaSubsession(MediaSession& parent) : MediaSubsession(parent) {}

Boolean ReceivedMediaSubsession::createSourceObjects(int useSpecialRTPoffset)
{
    // A missing codec name also takes live555's own path.
    if (fCodecName == nullptr || strcmp(fCodecName, "H264") != 0)
        return MediaSubsession::createSourceObjects(useSpecialRTPoffset);
    // Both fields point to one object: frames are read straight from the RTP source, with no
    // filter between.
    fReadSource = fRTPSource =
        H264RTPSourceChecked::createNew(env(), fRTPSocket, fRTPPayloadFormat, fRTPTimestampFrequency);
    return True;
}

} // namespace Veltora
