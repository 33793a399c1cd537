#pragma once
// The ES-mode subsession of one received stream, chosen by the stream's
// codec name: what the emission thread serves a relay's streams with, and
// what a multicast session plays them through.

#include "DataQueues/RTPDataQueue.h"
#include "OnDemandSessions/StreamServerMediaSubsession.h"
#include "Reception/RTPSourceWrap.h"

#include <memory>
#include <string>

namespace Veltora {

// "H264" H.264, "MPEG4-GENERIC" ADTS, "MPA" MPEG audio, "AC3" and "L16"
// AC-3 (the L16 queue hands on the AC-3 frames its samples carry): a new
// subsession (made with `new` on `env`) over `queue`, with the stream's
// index, bit rate and description values from `wrap`; null for another
// codec. `what` names the stream in log lines ("H264", "AAC", "MPA", "AC3",
// "L16"), null for another codec. Thread: the loop of `env`.
StreamServerMediaSubsession* createSubsessionES(UsageEnvironment& env, const std::shared_ptr<RTPSourceWrap>& wrap,
                                                const std::shared_ptr<RTPDataQueue>& queue,
                                                const std::string& sessionName, const std::string& cname,
                                                const char*& what);

} // namespace Veltora
