#pragma once
// A TS relay's chain as the relay's RTSP client builds it over its received
// streams, and its teardown in the client's order; shared by the chain test
// and the pacing benchmark. The elementary streams come through the card's
// RTSP client and its received-source wraps, a transport stream (which that
// client does not take) through a plain live555 session; each chain runs on
// its own live555 loop and thread, as a relay's streaming thread does.
// start(), stopLoop() and tearDown() are called on the test's thread.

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
#include "ReceivedStream.h"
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
    std::string url; // its RTSP stream: the codec's (H.264 + audio), or a transport stream (MP2T)
    bool rtp;        // RTP/TS output, else UDP/TS
    uint16_t port;   // of 127.0.0.1; a copy goes to port + 100

    std::unique_ptr<ReceivedStream> received = {}; // elementary streams
    std::unique_ptr<LiveLoop> loop = {};           // MP2T: its loop and session
    LiveSession* session = nullptr;
    std::vector<BaseFrameAssembler*> assemblers = {};
    std::vector<RTCPInstance*> rtcps = {}; // whose sender reports go to an assembler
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

// What RTSPClientForTS builds for its relay over the received streams once
// they are set up.
inline void build(UsageEnvironment& env, Chain& chain, const std::vector<StreamInput>& inputs, unsigned relayId,
                  int muxRate)
{
    const std::string name = chain.name;
    if (chain.mode == Mode::MP2T) {
        auto* mp2t = MP2TFrameAssembler::createNew(name, relayId, env, inputs.at(0).source);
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
        for (const StreamInput& input : inputs) {
            BaseFrameAssembler* assembler = nullptr;
            if (input.codec == "H264") {
                assembler = H264FrameAssembler::createNew(name, relayId, env, input.source);
                chain.mux->addNewVideoSource(assembler, 5);
            } else if (input.codec == "MPEG4-GENERIC") {
                auto* adts = ADTSFrameAssembler::createNew(name, relayId, env, input.source);
                chain.mux->addNewAudioSource(adts, 4);
                adts->setProperties(input.frequency, 2);
                assembler = adts;
            } else if (input.codec == "MPA") {
                assembler = MPAFrameAssembler::createNew(name, relayId, env, input.source);
                chain.mux->addNewAudioSource(assembler, 1);
            } else {
                assembler = AC3FrameAssembler::createNew(name, relayId, env, input.source);
                chain.mux->addNewAudioSource(assembler, 253);
            }
            if (input.rtcp != nullptr) {
                input.rtcp->setSRHandler(BaseFrameAssembler::clientSRTask, assembler);
                chain.rtcps.push_back(input.rtcp);
            }
            chain.assemblers.push_back(assembler);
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

// Sets the chain's stream up, builds the chain over it, plays the stream
// and starts the sink; the chain's loop runs from then on. False when the
// stream cannot be set up (a transport stream's failure shows later, as no
// output).
inline bool start(Chain& chain, unsigned relayId, int muxRate)
{
    if (chain.mode == Mode::MP2T) {
        chain.loop = std::make_unique<LiveLoop>();
        chain.session = LiveSession::createNew(chain.loop->env(), chain.url);
        Chain* c = &chain;
        chain.session->open([c, relayId, muxRate](LiveSession& session) {
            build(session.envir(), *c, {session.input(0)}, relayId, muxRate);
            session.play();
            c->sink->startPlaying(*c->top, nullptr, nullptr);
        });
        chain.loop->start();
        return true;
    }
    chain.received = std::make_unique<ReceivedStream>(chain.name, relayId);
    if (!chain.received->connect(chain.url))
        return false;
    std::vector<StreamInput> inputs;
    for (size_t i = 0; i < chain.received->wraps().size(); ++i)
        if (chain.received->wraps()[i])
            inputs.push_back(chain.received->input(i));
    build(chain.received->env(), chain, inputs, relayId, muxRate);
    chain.sink->startPlaying(*chain.top, nullptr, nullptr);
    return chain.received->play();
}

// Ends the chain's loop: the chain is the test thread's again.
inline void stopLoop(Chain& chain)
{
    if (chain.received)
        chain.received->stopLoop();
    if (chain.loop)
        chain.loop->stop();
}

// After stopLoop(): what RTSPClientForTS::cleanUp does, then the sink and
// the stream's TEARDOWN.
inline void tearDown(Chain& chain)
{
    if (chain.sink != nullptr)
        chain.sink->stopPlaying();
    for (RTCPInstance* rtcp : chain.rtcps)
        rtcp->setSRHandler(nullptr, nullptr); // the session's RTCP outlives the assemblers
    for (BaseFrameAssembler* assembler : chain.assemblers)
        assembler->detachInputSource();
    if (chain.mode != Mode::MP2T) {
        for (BaseFrameAssembler* assembler : chain.assemblers)
            Medium::close(assembler);
    }
    Medium::close(chain.top); // the TS framer, the UDP packet assembler or the multiplexor closes what is under it
    Medium::close(chain.sink);
    delete chain.groupsock;
    chain.sink = nullptr;
    chain.top = nullptr;
    chain.groupsock = nullptr;
    if (chain.received)
        chain.received->teardown();
    if (chain.session != nullptr)
        chain.session->end();
    chain.session = nullptr;
}

} // namespace chains
