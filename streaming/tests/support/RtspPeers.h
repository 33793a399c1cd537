#pragma once
// The peers of the reception tests, beside the code under test: the codec's
// RTSP server stand-in and live555MediaServer as child processes, a
// recording RTSP proxy (what the client sent, in order; with a UDP
// forwarder that drops a share of the RTP packets, as a lossy network
// would), and a scripted RTSP server for answers no real server gives.
// Each runs on its own thread or process; the test reads what they saw
// through locked accessors.

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace rtsppeers {

// A program with its standard input and output on pipes.
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& argv, const std::string& directory = "")
    {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0)
            throw std::runtime_error("pipe");
        m_pid = fork();
        if (m_pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM); // a test that dies (a sanitizer's abort) leaves no server behind
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            dup2(out[1], STDERR_FILENO);
            close(in[0]), close(in[1]), close(out[0]), close(out[1]);
            if (!directory.empty() && chdir(directory.c_str()) != 0)
                _exit(126);
            std::vector<char*> args;
            for (const std::string& arg : argv)
                args.push_back(const_cast<char*>(arg.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        m_in = in[1];
        m_out = out[0];
    }
    virtual ~ChildProcess() { stop(); }

    // One line of its output (without the newline), waiting at most `ms`;
    // "" at its end or when the time runs out.
    std::string readLine(int ms = 10000)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            const size_t newline = m_buffer.find('\n');
            if (newline != std::string::npos) {
                std::string line = m_buffer.substr(0, newline);
                m_buffer.erase(0, newline + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd wait {m_out, POLLIN, 0};
            if (left.count() <= 0 || poll(&wait, 1, static_cast<int>(left.count())) != 1)
                return "";
            char chunk[512];
            const ssize_t got = read(m_out, chunk, sizeof chunk);
            if (got <= 0)
                return "";
            m_buffer.append(chunk, static_cast<size_t>(got));
        }
    }
    void writeLine(const std::string& line)
    {
        const std::string text = line + "\n";
        if (write(m_in, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            throw std::runtime_error("cannot write to the child");
    }
    // SIGTERM, then waits (SIGKILL after 10 s).
    void stop()
    {
        if (m_pid <= 0)
            return;
        kill(m_pid, SIGTERM);
        for (int i = 0; i < 1000 && waitpid(m_pid, nullptr, WNOHANG) == 0; ++i)
            usleep(10000);
        if (waitpid(m_pid, nullptr, WNOHANG) == 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        close(m_in);
        close(m_out);
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
    int m_in = -1, m_out = -1;
    std::string m_buffer;
};

// codec-rtsp-server on 127.0.0.2:554 (the host "codec"), serving "hiProxy"
// (H.264 + `hiAudio`) and "loProxy" (H.264 + `loAudio`) from the fixtures
// in `mediaDirectory`; `once`: played once, then RTCP BYE. Another address
// or port leaves 554 to live555MediaServer (which takes every address) or
// serves a second set of streams.
class CodecServer : public ChildProcess {
public:
    CodecServer(const std::string& mediaDirectory, const std::string& hiAudio, const std::string& loAudio, bool once,
                const std::string& address = "127.0.0.2", uint16_t port = 554)
        : ChildProcess(arguments(mediaDirectory, hiAudio, loAudio, once, address, port)),
          m_authority(port == 554 ? address : address + ":" + std::to_string(port))
    {
        const std::string line = readLine();
        if (line.find("codec-rtsp-server: serving") != 0)
            throw std::runtime_error("the codec RTSP server did not start: " + line);
    }
    static std::string url(const std::string& stream) { return "rtsp://127.0.0.2/" + stream; }
    // The URL of `stream` on this server's address and port.
    std::string streamUrl(const std::string& stream) const { return "rtsp://" + m_authority + "/" + stream; }
    // A control line ("disable hiProxy", "pause loProxy" ...); whether it was taken.
    bool control(const std::string& line)
    {
        writeLine(line);
        return readLine() == "ok";
    }

private:
    static std::vector<std::string> arguments(const std::string& media, const std::string& hi, const std::string& lo,
                                              bool once, const std::string& address, uint16_t port)
    {
        std::vector<std::string> args = {std::string(QRD_BINARY_DIR) + "/bin/codec-rtsp-server",
                                         "-m", media, "-A", hi, "-L", lo, "-a", address, "-p", std::to_string(port)};
        if (once)
            args.push_back("-1");
        return args;
    }
    std::string m_authority;
};

// Whether something accepts TCP connections on address:port.
inline bool listening(const char* address, uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in peer {};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    inet_pton(AF_INET, address, &peer.sin_addr);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0;
    close(fd);
    return ok;
}

// live555MediaServer (the card root's livemedia-utils) serving `files` from
// a directory of its own (hard links: it serves no symbolic link), on port
// 554 (8554 when 554 is taken).
class MediaServer : public ChildProcess {
public:
    MediaServer(const std::string& directory, const std::vector<std::string>& files)
        : ChildProcess({"live555MediaServer"}, prepare(directory, files))
    {
        for (int i = 0; i < 500 && m_port == 0; ++i) {
            for (uint16_t port : {uint16_t(554), uint16_t(8554)})
                if (listening("127.0.0.1", port))
                    m_port = port;
            if (m_port == 0)
                usleep(10000);
        }
        if (m_port == 0)
            throw std::runtime_error("live555MediaServer does not listen");
    }
    std::string url(const std::string& file) const
    {
        return "rtsp://127.0.0.1:" + std::to_string(m_port) + "/" + file;
    }
    uint16_t port() const { return m_port; }

private:
    static std::string prepare(const std::string& directory, const std::vector<std::string>& files)
    {
        mkdir(directory.c_str(), 0755);
        for (const std::string& file : files) {
            const std::string link = directory + "/" + file.substr(file.rfind('/') + 1);
            unlink(link.c_str());
            if (::link(file.c_str(), link.c_str()) != 0)
                throw std::runtime_error("cannot link " + file);
        }
        return directory;
    }
    uint16_t m_port = 0;
};

// A listening TCP socket on 127.0.0.1 (an ephemeral port). With a backlog
// of 0 one connection fills its accept queue, and further attempts get no
// answer (the kernel drops their SYN).
inline int listenLocal(uint16_t& port, int backlog = 4)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, backlog) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("cannot listen on 127.0.0.1");
    port = ntohs(address.sin_port);
    return fd;
}

inline int udpLocal(uint16_t& port)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("cannot bind a UDP socket");
    port = ntohs(address.sin_port);
    return fd;
}

// One complete RTSP message at the start of `bytes` (an interleaved "$"
// frame counts as one): its length, 0 while it is incomplete.
inline size_t messageLength(const std::string& bytes)
{
    if (bytes.empty())
        return 0;
    if (bytes[0] == '$') { // '$', channel, 16-bit length, data
        if (bytes.size() < 4)
            return 0;
        const size_t total = 4 + ((static_cast<size_t>(static_cast<uint8_t>(bytes[2])) << 8) |
                                  static_cast<uint8_t>(bytes[3]));
        return total <= bytes.size() ? total : 0;
    }
    const size_t end = bytes.find("\r\n\r\n");
    if (end == std::string::npos)
        return 0;
    size_t body = 0;
    const size_t at = bytes.find("Content-Length:");
    if (at != std::string::npos && at < end)
        body = std::stoul(bytes.substr(at + 15));
    return end + 4 + body <= bytes.size() ? end + 4 + body : 0;
}

// Forwards one RTSP client at a time to target:port and records each
// request's method and URL, in order. With `dropEvery` N > 0, every SETUP
// over UDP is given a forwarder for its RTP and RTCP ports that drops every
// Nth RTP packet on the way to the client (NO_LOSS: forwards them all, so
// that a stream can be silenced).
class RtspProxy {
public:
    static constexpr unsigned NO_LOSS = 0xFFFFFFFF;

    RtspProxy(const std::string& target, uint16_t targetPort, unsigned dropEvery = 0)
        : m_target(target), m_targetPort(targetPort), m_dropEvery(dropEvery)
    {
        m_listen = listenLocal(m_port);
        m_thread = std::thread([this] { run(); });
    }
    ~RtspProxy()
    {
        m_stop = true;
        m_thread.join();
        close(m_listen);
    }
    std::string url(const std::string& path) const { return "rtsp://127.0.0.1:" + std::to_string(m_port) + "/" + path; }
    // "METHOD URL" of every request, in order.
    std::vector<std::string> requests()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests;
    }
    unsigned forwarded()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_forwardedRtp;
    }
    unsigned dropped()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_dropped;
    }
    // From now on, drops every RTP packet of the `setup`th UDP SETUP (from
    // 0): that stream goes quiet while the others flow.
    void silence(size_t setup)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_silenced.push_back(setup);
    }

private:
    struct Forwarder {
        int fd;
        uint16_t clientPort;
        bool rtp;
        unsigned count;
        size_t setup; // which SETUP it serves
    };

    void run()
    {
        int client = -1, server = -1;
        std::string fromClient;
        std::vector<Forwarder> forwarders;
        while (!m_stop) {
            std::vector<pollfd> fds = {{m_listen, POLLIN, 0}, {client, POLLIN, 0}, {server, POLLIN, 0}};
            for (const Forwarder& f : forwarders)
                fds.push_back({f.fd, POLLIN, 0});
            if (poll(fds.data(), fds.size(), 20) <= 0)
                continue;
            if (fds[0].revents & POLLIN) {
                const int accepted = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
                if (client >= 0)
                    close(client), close(server);
                client = accepted;
                server = connectTarget();
                fromClient.clear();
            }
            if (client >= 0 && (fds[1].revents & (POLLIN | POLLHUP))) {
                char chunk[65536];
                const ssize_t got = recv(client, chunk, sizeof chunk, 0);
                if (got <= 0) {
                    close(client), close(server);
                    client = server = -1;
                } else {
                    fromClient.append(chunk, static_cast<size_t>(got));
                    while (size_t length = messageLength(fromClient)) {
                        std::string message = fromClient.substr(0, length);
                        fromClient.erase(0, length);
                        if (message[0] != '$')
                            message = noteRequest(message, forwarders);
                        sendAll(server, message);
                    }
                }
            }
            if (server >= 0 && (fds[2].revents & (POLLIN | POLLHUP))) {
                char chunk[65536];
                const ssize_t got = recv(server, chunk, sizeof chunk, 0);
                if (got <= 0) {
                    close(client), close(server);
                    client = server = -1;
                } else {
                    sendAll(client, std::string(chunk, static_cast<size_t>(got)));
                }
            }
            for (size_t i = 0; 3 + i < fds.size(); ++i) // those made since the poll wait for the next
                if (fds[3 + i].revents & POLLIN)
                    forward(forwarders[i]);
        }
        if (client >= 0)
            close(client), close(server);
        for (const Forwarder& f : forwarders)
            close(f.fd);
    }

    int connectTarget()
    {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in peer {};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(m_targetPort);
        inet_pton(AF_INET, m_target.c_str(), &peer.sin_addr);
        if (connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }

    static void sendAll(int fd, const std::string& bytes)
    {
        size_t sent = 0;
        while (fd >= 0 && sent < bytes.size()) {
            const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            sent += static_cast<size_t>(n);
        }
    }

    // Records the request; a UDP SETUP gets its forwarders when dropping.
    std::string noteRequest(std::string message, std::vector<Forwarder>& forwarders)
    {
        const size_t lineEnd = message.find("\r\n");
        const std::string line = message.substr(0, lineEnd);
        const size_t space = line.find(' ');
        const std::string request = line.substr(0, line.find(' ', space + 1));
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_requests.push_back(request);
        }
        const size_t ports = message.find("client_port=");
        if (m_dropEvery == 0 || request.compare(0, 6, "SETUP ") != 0 || ports == std::string::npos ||
            message.find("RTP/AVP/TCP") != std::string::npos)
            return message;
        const size_t dash = message.find('-', ports);
        const uint16_t rtpPort = static_cast<uint16_t>(std::stoul(message.substr(ports + 12)));
        const uint16_t rtcpPort = static_cast<uint16_t>(std::stoul(message.substr(dash + 1)));
        uint16_t ourRtp = 0, ourRtcp = 0;
        const size_t setup = forwarders.size() / 2;
        forwarders.push_back({udpLocal(ourRtp), rtpPort, true, 0, setup});
        forwarders.push_back({udpLocal(ourRtcp), rtcpPort, false, 0, setup});
        const size_t end = message.find_first_not_of("0123456789", dash + 1);
        return message.substr(0, ports + 12) + std::to_string(ourRtp) + "-" + std::to_string(ourRtcp) +
               message.substr(end);
    }

    void forward(Forwarder& f)
    {
        char packet[65536];
        const ssize_t got = recv(f.fd, packet, sizeof packet, 0);
        if (got <= 0)
            return;
        if (f.rtp) {
            std::lock_guard<std::mutex> lock(m_mutex);
            const bool silenced = std::find(m_silenced.begin(), m_silenced.end(), f.setup) != m_silenced.end();
            if (++f.count % m_dropEvery == 0 || silenced) {
                ++m_dropped;
                return;
            }
            ++m_forwardedRtp;
        }
        sockaddr_in to {};
        to.sin_family = AF_INET;
        to.sin_port = htons(f.clientPort);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sendto(f.fd, packet, static_cast<size_t>(got), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }

    std::string m_target;
    uint16_t m_targetPort;
    unsigned m_dropEvery;
    uint16_t m_port = 0;
    int m_listen = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<std::string> m_requests;
    unsigned m_forwardedRtp = 0;
    unsigned m_dropped = 0;
    std::vector<size_t> m_silenced;
};

// An RTSP server whose answers the test scripts: `answer(method, cseq,
// request)` returns the whole response, "" to never answer (a stalled
// server), "CLOSE" to drop the connection, or later(ms, response) to send
// the response that much later (the connection served meanwhile). Serves
// connections one after the other on 127.0.0.1. With media (RTP inside the
// RTSP connection: whole "$" frames), it sends them every 20 ms from its
// PLAY answer on until its TEARDOWN answer, as a live server does: the
// media sent ahead of the TEARDOWN's answer are what it had queued before
// it handled the TEARDOWN.
class ScriptedRtspServer {
public:
    using Answer = std::function<std::string(const std::string& method, const std::string& cseq,
                                             const std::string& request)>;

    explicit ScriptedRtspServer(Answer answer) : m_answer(std::move(answer))
    {
        m_listen = listenLocal(m_port);
        m_thread = std::thread([this] { run(); });
    }
    ~ScriptedRtspServer()
    {
        m_stop = true;
        m_thread.join();
        close(m_listen);
    }
    std::string url(const std::string& path) const { return "rtsp://127.0.0.1:" + std::to_string(m_port) + "/" + path; }
    // Before the first connection: the "$" frames sent at the nth 20 ms of a
    // play (n from 0, over the server's life).
    void setMedia(std::function<std::string(unsigned n)> frames) { m_media = std::move(frames); }
    // The media sends so far.
    unsigned mediaSent() const { return m_mediaSent; }
    static std::string later(int ms, const std::string& response) { return "LATER " + std::to_string(ms) + "\n" + response; }
    std::vector<std::string> methods()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_methods;
    }

    // A response with the CSeq, extra header lines ("Name: value\r\n"...) and a body.
    static std::string response(const std::string& status, const std::string& cseq, const std::string& headers = "",
                                const std::string& body = "")
    {
        std::string text = "RTSP/1.0 " + status + "\r\nCSeq: " + cseq + "\r\n" + headers;
        if (!body.empty())
            text += "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
        return text + "\r\n" + body;
    }

private:
    // Sends `text` whole (the connection is blocking); ends a play at the
    // TEARDOWN's answer, begins one at PLAY's.
    void sendAnswer(int client, const std::string& method, const std::string& text)
    {
        for (size_t sent = 0; sent < text.size();) {
            const ssize_t n = send(client, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            sent += static_cast<size_t>(n);
        }
        if (method == "PLAY")
            m_playing = true;
        if (method == "TEARDOWN")
            m_playing = false;
    }

    void run()
    {
        using Clock = std::chrono::steady_clock;
        struct Pending {
            Clock::time_point due;
            std::string method;
            std::string text;
        };
        std::vector<Pending> pending;
        Clock::time_point nextMedia = Clock::now();
        int client = -1;
        std::string bytes;
        while (!m_stop) {
            const Clock::time_point now = Clock::now();
            if (client >= 0 && m_playing && m_media && now >= nextMedia) {
                sendAnswer(client, "", m_media(m_mediaSent));
                ++m_mediaSent;
                nextMedia = now + std::chrono::milliseconds(20);
            }
            for (auto it = pending.begin(); it != pending.end();)
                if (client >= 0 && now >= it->due) {
                    sendAnswer(client, it->method, it->text);
                    it = pending.erase(it);
                } else {
                    ++it;
                }
            std::vector<pollfd> fds = {{m_listen, POLLIN, 0}, {client, POLLIN, 0}};
            if (poll(fds.data(), fds.size(), 5) <= 0)
                continue;
            if (fds[0].revents & POLLIN) {
                if (client >= 0)
                    close(client);
                client = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
                bytes.clear();
                pending.clear();
                m_playing = false;
            }
            if (client < 0 || !(fds[1].revents & (POLLIN | POLLHUP)))
                continue;
            char chunk[8192];
            const ssize_t got = recv(client, chunk, sizeof chunk, 0);
            if (got <= 0) {
                close(client);
                client = -1;
                pending.clear();
                m_playing = false;
                continue;
            }
            bytes.append(chunk, static_cast<size_t>(got));
            while (size_t length = messageLength(bytes)) {
                const std::string request = bytes.substr(0, length);
                bytes.erase(0, length);
                if (request[0] == '$')
                    continue;
                const std::string method = request.substr(0, request.find(' '));
                const size_t at = request.find("CSeq:");
                const std::string cseq = at == std::string::npos
                                             ? "0"
                                             : request.substr(at + 5 + request.substr(at + 5).find_first_not_of(' '),
                                                              request.find("\r\n", at) - at - 5 -
                                                                  request.substr(at + 5).find_first_not_of(' '));
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_methods.push_back(method);
                }
                const std::string answer = m_answer(method, cseq, request);
                if (answer == "CLOSE") {
                    close(client);
                    client = -1;
                    pending.clear();
                    m_playing = false;
                    break;
                }
                if (answer.compare(0, 6, "LATER ") == 0) {
                    const size_t text = answer.find('\n') + 1;
                    pending.push_back({Clock::now() + std::chrono::milliseconds(std::stoi(answer.substr(6))), method,
                                       answer.substr(text)});
                } else if (!answer.empty()) {
                    sendAnswer(client, method, answer);
                }
            }
        }
        if (client >= 0)
            close(client);
    }

    Answer m_answer;
    uint16_t m_port = 0;
    int m_listen = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<std::string> m_methods;
    std::function<std::string(unsigned)> m_media;
    bool m_playing = false; // the server thread's own
    std::atomic<unsigned> m_mediaSent{0};
};

} // namespace rtsppeers
