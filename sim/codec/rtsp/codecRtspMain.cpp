// codec-rtsp-server: the codec processor's RTSP server for the simulated card
// and the stream tests.
//
//   codec-rtsp-server -m MEDIA_DIR [-a ADDRESS] [-p PORT] [-V VIDEO] [-A AUDIO] [-L AUDIO] [-1]
//
//   -m  fixture directory (tests/media/make-fixtures.sh prints it)
//   -a  address to serve on (127.0.0.2, the host "codec")
//   -p  RTSP port (554)
//   -V  video of both streams: plain (no B-frames), bframes (libx264's
//       B-frames, parameter sets in the SDP only), opengop or intrarefresh
//       (as bframes, random-access points by recovery-point SEI) (plain)
//   -A  audio of both streams: aac, mpa, ac3, l16 or none (aac)
//   -L  audio of "loProxy" only (default: as -A)
//   -1  play the fixtures once, then end the streams (RTCP BYE)
//
// Prints "codec-rtsp-server: serving <url> <url>" once it listens. Reads
// control lines on its standard input, each answered by "ok" or "error":
//   enable NAME | disable NAME | pause NAME | resume NAME | quit
// "quit", SIGINT or SIGTERM stops it; at the end of its input it goes on
// serving until a signal.

#include "codecRtspServer.h"

#include <csignal>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

volatile sig_atomic_t stopSignal = 0;

void onSignal(int)
{
    stopSignal = 1;
    close(STDIN_FILENO); // wakes the control reader; pause() returns by itself
}

int usage()
{
    fprintf(stderr, "usage: codec-rtsp-server -m MEDIA_DIR [-a ADDRESS] [-p PORT] [-V VIDEO] [-A AUDIO] [-L AUDIO] "
                    "[-1]\n"
                    "       VIDEO: plain, bframes, opengop or intrarefresh; AUDIO: aac, mpa, ac3, l16 or none\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    codecsim::ServerOptions options;
    bool loAudioGiven = false;
    int option;
    while ((option = getopt(argc, argv, "m:a:p:V:A:L:1h")) != -1) {
        switch (option) {
        case 'm': options.mediaDirectory = optarg; break;
        case 'a': options.address = optarg; break;
        case 'p': options.port = static_cast<unsigned>(std::stoul(optarg)); break;
        case 'V':
            if (!codecsim::parseVideoKind(optarg, options.video))
                return usage();
            break;
        case 'A':
            if (!codecsim::parseAudioKind(optarg, options.hiAudio))
                return usage();
            break;
        case 'L':
            if (!codecsim::parseAudioKind(optarg, options.loAudio))
                return usage();
            loAudioGiven = true;
            break;
        case '1': options.once = true; break;
        default: return usage();
        }
    }
    if (options.mediaDirectory.empty())
        return usage();
    if (!loAudioGiven)
        options.loAudio = options.hiAudio;

    signal(SIGPIPE, SIG_IGN);
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    codecsim::CodecRtspServer server;
    std::string error;
    if (!server.start(options, error)) {
        fprintf(stderr, "codec-rtsp-server: %s\n", error.c_str());
        return 1;
    }
    printf("codec-rtsp-server: serving %s %s (%saudio %s / %s%s)\n",
           server.url(codecsim::CodecRtspServer::HI_STREAM).c_str(),
           server.url(codecsim::CodecRtspServer::LO_STREAM).c_str(),
           options.video == codecsim::VideoKind::BFRAMES ? "video with B-frames, " : "",
           codecsim::audioKindName(options.hiAudio), codecsim::audioKindName(options.loAudio),
           options.once ? ", once" : "");
    fflush(stdout);

    std::string line;
    bool quit = false;
    while (!stopSignal && !quit && std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command, name;
        words >> command >> name;
        bool ok = false;
        if (command == "quit") {
            quit = true;
            continue;
        }
        if (command == "enable" || command == "disable")
            ok = server.setStreamEnabled(name, command == "enable");
        else if (command == "pause" || command == "resume")
            ok = server.setStreamPaused(name, command == "pause");
        printf("%s\n", ok ? "ok" : "error");
        fflush(stdout);
    }
    while (!quit && !stopSignal)
        pause();
    server.stop();
    return 0;
}
