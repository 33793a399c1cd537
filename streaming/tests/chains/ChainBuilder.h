#pragma once
// A TS relay's chain as the relay's RTSP client builds it over the
// subsessions of live sessions, and its teardown in the client's order;
// shared by the chain test and the pacing benchmark. On the thread that runs
// the live555 loop.

#include "EventError.h"
#include "Framers/AC3FrameAssembler.h"
#include "Framers/ADTSFrameAssembler.h"
#include "Framers/H264FrameAssembler.h"
#include "Framers/MP2TFrameAssembler.h"
#include "Framers/MPAFrameAssembler.h"
#include "Framers/TSMultiplexorSimple.h"
#include "Framers/TSMultiplexorTSTD.h"
#include "Framers/TSMultiplexorTSTDLowJitter.h"
#include "Framers/TSPacketDelayFramer.h"
#include "Framers/UDPPacketAssembler.h"
#include "LivePeers.h"
#include "StreamingGlobals.h"

#include <GroupsockHelper.hh>
#include <liveMedia.hh>

#include <memory>
#include <string>
#include <vector>

namespace chains {

using namespace Veltora;

class ErrorCatcher : public EventListener {
public:
    void receive(std::shared_ptr<Event> event) override
    {
        if (auto* error = dynamic_cast<EventError*>(event.get()))
            errors.push_back(error->m_message);
    }
    std::vector<std::string> errors;
};

enum class Mode { TSTD, LOW_JITTER, SIMPLE, MP2T };

struct Chain {
    const char* name;
    Mode mode;
    std::vector<const char*> served; // its RTSP sessions
    bool rtp;                        // RTP/TS output, else UDP/TS
    uint16_t port;                   // of 127.0.0.1; a copy goes to port + 100

    std::vector<LiveSession*> sessions = {};
    size_t setUp = 0;
    std::vector<BaseFrameAssembler*> assemblers = {};
    TSMultiplexor* mux = nullptr;
    FramedSource* top = nullptr;
    Groupsock* groupsock = nullptr;
    MediaSink* sink = nullptr;
    std::shared_ptr<ErrorCatcher> errors = std::make_shared<ErrorCatcher>();
};

inline sockaddr_storage loopback()
{
    sockaddr_storage address{};
    auto* in = reinterpret_cast<sockaddr_in*>(&address);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// What RTSPClientForTS builds for its relay when the sessions are set up.
inline void build(UsageEnvironment& env, Chain& chain, unsigned relayId, int muxRate)
{
    const std::string name = chain.name;
    if (chain.mode == Mode::MP2T) {
        auto* mp2t = MP2TFrameAssembler::createNew(name, relayId, env, chain.sessions[0]->subsessions[0]->readSource());
        chain.assemblers.push_back(mp2t);
        chain.top = chain.rtp ? static_cast<FramedSource*>(mp2t) : UDPPacketAssembler::createNew(name, relayId, env, mp2t);
    } else {
        if (chain.mode == Mode::TSTD)
            chain.mux = TSMultiplexorTSTD::createNew(name, relayId, env, false);
        else if (chain.mode == Mode::LOW_JITTER)
            chain.mux = TSMultiplexorTSTDLowJitter::createNew(name, relayId, env, false);
        else
            chain.mux = TSMultiplexorSimple::createNew(name, relayId, env, false);
        const bool tstd = chain.mode != Mode::SIMPLE;
        if (tstd)
            chain.mux->setTargetBitRate(muxRate);
        chain.mux->setEventListener(chain.errors);
        for (LiveSession* session : chain.sessions) {
            for (MediaSubsession* subsession : session->subsessions) {
                const std::string codec = subsession->codecName();
                FramedSource* input = subsession->readSource();
                BaseFrameAssembler* assembler = nullptr;
                if (codec == "H264") {
                    assembler = H264FrameAssembler::createNew(name, relayId, env, input);
                    chain.mux->addNewVideoSource(assembler, 5);
                } else if (codec == "MPEG4-GENERIC") {
                    auto* adts = ADTSFrameAssembler::createNew(name, relayId, env, input);
                    chain.mux->addNewAudioSource(adts, 4);
                    adts->setProperties(subsession->rtpTimestampFrequency() ? subsession->rtpTimestampFrequency() : 90000,
                                        2);
                    assembler = adts;
                } else if (codec == "MPA") {
                    assembler = MPAFrameAssembler::createNew(name, relayId, env, input);
                    chain.mux->addNewAudioSource(assembler, 1);
                } else {
                    assembler = AC3FrameAssembler::createNew(name, relayId, env, input);
                    chain.mux->addNewAudioSource(assembler, 253);
                }
                if (subsession->rtcpInstance() != nullptr)
                    subsession->rtcpInstance()->setSRHandler(BaseFrameAssembler::clientSRTask, assembler);
                chain.assemblers.push_back(assembler);
            }
        }
        if (tstd) {
            auto* framer = TSPacketDelayFramer::createNew(name, relayId, muxRate, env, chain.mux);
            auto* tsFramer = MPEG2TransportStreamFramer::createNew(env, framer);
            framer->m_tsFramer = tsFramer;
            framer->setEventListener(chain.errors);
            chain.top = tsFramer;
        } else {
            chain.top = chain.rtp ? static_cast<FramedSource*>(chain.mux)
                                  : UDPPacketAssembler::createNew(name, relayId, env, chain.mux);
        }
    }

    const sockaddr_storage destination = loopback();
    chain.groupsock = new Groupsock(env, destination, Port(0), 255);
    chain.groupsock->changeDestinationParameters(destination, Port(chain.port), 255, 0);
    chain.groupsock->addDestination(destination, Port(chain.port + 100), 1); // the copy for ffprobe
    if (chain.rtp) {
        auto* rtpSink = SimpleRTPSink::createNew(env, chain.groupsock, 33, 90000, "video", "MP2T", 1, True, False);
        rtpSink->setPacketSizes(MAX_UDP_PACKET_SIZE, MAX_UDP_PACKET_SIZE);
        chain.sink = rtpSink;
    } else {
        chain.sink = BasicUDPSink::createNew(env, chain.groupsock, 1450);
    }
}

// What RTSPClientForTS::cleanUp does, then the sink and the sessions.
inline void tearDown(Chain& chain)
{
    if (chain.sink != nullptr)
        chain.sink->stopPlaying();
    for (BaseFrameAssembler* assembler : chain.assemblers)
        assembler->detachInputSource();
    if (chain.mode != Mode::MP2T) {
        for (BaseFrameAssembler* assembler : chain.assemblers)
            Medium::close(assembler);
    }
    Medium::close(chain.top); // the TS framer, the UDP packet assembler or the multiplexor closes what is under it
    Medium::close(chain.sink);
    delete chain.groupsock;
    for (LiveSession* session : chain.sessions)
        session->end();
}

// Opens the chain's sessions; once all are set up, builds the chain, plays
// the sessions and starts the sink.
inline void start(UsageEnvironment& env, Chain& chain, unsigned relayId, int muxRate)
{
    Chain* c = &chain;
    UsageEnvironment* e = &env;
    for (const char* served : chain.served) {
        LiveSession* session = LiveSession::createNew(env, MediaServer::url(served));
        chain.sessions.push_back(session);
        session->open([e, c, relayId, muxRate](LiveSession&) {
            if (++c->setUp < c->sessions.size())
                return;
            build(*e, *c, relayId, muxRate);
            for (LiveSession* s : c->sessions)
                s->play();
            c->sink->startPlaying(*c->top, nullptr, nullptr);
        });
    }
}

} // namespace chains
