// The T-STD chain of a relay, alone, for the pacing benchmark
// (bench-pacing-vs-ffmpeg.py): H.264 + AAC from the RTSP sessions of a
// running live555MediaServer through the assemblers, the T-STD multiplexor,
// the delay framer and MPEG2TransportStreamFramer to a UDP socket.
//
//     bench_tschain_pace RATE PORT SECONDS SESSION...
// sends to 127.0.0.1:PORT (a copy to PORT + 100) for SECONDS at RATE bit/s.
#include "ChainBuilder.h"
#include "Logger4CXX.h"

#include <BasicUsageEnvironment.hh>

#include <atomic>
#include <cstdio>
#include <cstdlib>

using namespace chains;

int main(int argc, char** argv)
{
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s RATE PORT SECONDS SESSION...\n", argv[0]);
        return 2;
    }
    ReceivingInterfaceAddr = htonl(INADDR_LOOPBACK);
    Veltora::Logger4CXX::setLogLevel("Veltora", Veltora::Logger::WARN);
    const int rate = std::atoi(argv[1]);
    Chain chain{"bench", Mode::TSTD, {}, false, static_cast<uint16_t>(std::atoi(argv[2]))};
    for (int i = 4; i < argc; ++i)
        chain.served.push_back(argv[i]);

    TaskScheduler* scheduler = BasicTaskScheduler::createNew(10000);
    UsageEnvironment* env = BasicUsageEnvironment::createNew(*scheduler);
    start(*env, chain, 1, rate);
    std::atomic_char done{0};
    scheduler->scheduleDelayedTask(static_cast<int64_t>(std::atof(argv[3]) * 1e6),
                                   [](void* flag) { *static_cast<std::atomic_char*>(flag) = 1; }, &done);
    scheduler->doEventLoop(&done);
    for (const std::string& error : chain.errors->errors)
        std::fprintf(stderr, "chain error: %s\n", error.c_str());
    tearDown(chain);
    env->reclaim();
    delete scheduler;
    return chain.errors->errors.empty() ? 0 : 1;
}
