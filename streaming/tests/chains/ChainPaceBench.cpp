// The T-STD chain of a relay, alone, for the pacing benchmark
// (bench-pacing-vs-ffmpeg.py): H.264 + AAC of a running codec's RTSP server
// (its stand-in) received through the card's RTSP client, through the
// assemblers, the T-STD multiplexor, the delay framer and
// MPEG2TransportStreamFramer to a UDP socket.
//
//     bench_tschain_pace RATE PORT SECONDS URL
// sends to 127.0.0.1:PORT (a copy to PORT + 100) for SECONDS at RATE bit/s.
#include "ChainBuilder.h"
#include "Logger4CXX.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

using namespace chains;

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s RATE PORT SECONDS URL\n", argv[0]);
        return 2;
    }
    ReceivingInterfaceAddr = htonl(INADDR_LOOPBACK);
    Veltora::Logger4CXX::setLogLevel("Veltora", Veltora::Logger::WARN);
    const int rate = std::atoi(argv[1]);
    Chain chain{"bench", Mode::TSTD, argv[4], false, static_cast<uint16_t>(std::atoi(argv[2]))};
    if (!start(chain, 1, rate)) {
        std::fprintf(stderr, "cannot receive %s\n", argv[4]);
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(static_cast<int64_t>(std::atof(argv[3]) * 1e6)));
    stopLoop(chain);
    for (const std::string& error : chain.errors->errors)
        std::fprintf(stderr, "chain error: %s\n", error.c_str());
    tearDown(chain);
    return chain.errors->errors.empty() ? 0 : 1;
}
