/*
 * Picks the serving subsession for a received stream by comparing its wrap's codec name with fixed
 * strings. Index and bit rate are read from the wrap directly, while codec-specific values need a
 * dynamic_cast to the matching wrap type, with defaults when that cast fails. The new subsession
 * is built over the given queue, so queue and wrap have to belong to the same stream.
 */
#include "ESSubsessions.h"

#include "OnDemandSessions/AC3ServerMediaSubsession.h"
#include "OnDemandSessions/ADTSServerMediaSubsession.h"
#include "OnDemandSessions/H264ServerMediaSubsession.h"
#include "OnDemandSessions/MPAServerMediaSubsession.h"

namespace Veltora {

StreamServerMediaSubsession* createSubsessionES(UsageEnvironment& env, const std::shared_ptr<RTPSourceWrap>& wrap,
                                                const std::shared_ptr<RTPDataQueue>& queue,
                                                const std::string& sessionName, const std::string& cname,
                                                const char*& what)
{
    // Cleared first, so that an unknown codec leaves both the result and the log name null.
    what = nullptr;
    const std::string& codec = wrap->m_codecName;
    const uint32_t index = wrap->m_index;
    const uint32_t rate = wrap->m_bitRateKbps;
    if (codec == "H264") {
        auto* h264 = dynamic_cast<RTPSourceWrapH264*>(wrap.get());
        what = "H264";
        return H264ServerMediaSubsession::createNew(env, queue, sessionName, index, rate, cname,
                                                    h264 != nullptr ? h264->m_profileLevelId : 0,
                                                    h264 != nullptr ? h264->m_spropParameterSets : "");
    }
    if (codec == "MPEG4-GENERIC") {
        // The codec name does not prove the wrap's type: if the cast gives null, the frequency
        // becomes 90000 and the config an empty string.
        auto* adts = dynamic_cast<RTPSourceWrapADTS*>(wrap.get());
        what = "AAC";
        return ADTSServerMediaSubsession::createNew(env, queue, sessionName, index, rate, cname,
                                                    adts != nullptr ? adts->m_timestampFrequency : 90000,
                                                    adts != nullptr ? adts->m_config : "");
    }
    if (codec == "MPA") {
        what = "MPA";
        return MPAServerMediaSubsession::createNew(env, queue, sessionName, index, rate, cname);
    }
    if (codec == "AC3") {
        auto* ac3 = dynamic_cast<RTPSourceWrapAC3*>(wrap.get());
        what = "AC3";
        return AC3ServerMediaSubsession::createNew(env, queue, sessionName, index, rate, cname,
                                                   ac3 != nullptr ? ac3->m_frequency : 90000);
    }
    if (codec == "L16") {
        // The L16 queue hands on the AC-3 frames its samples carry.
        auto* l16 = dynamic_cast<RTPSourceWrapL16*>(wrap.get());
        // The subsession class is the same as for AC3, so this name is what tells the two apart in
        // log lines.
        what = "L16";
        return AC3ServerMediaSubsession::createNew(env, queue, sessionName, index, rate, cname,
                                                   l16 != nullptr ? l16->m_frequency : 90000);
    }
    // The comparisons are case-sensitive, so a codec name of "ac3" ends here as well.
    return nullptr;
}

} // namespace Veltora
