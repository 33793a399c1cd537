// frame-console: the frame controller's side of the card's frame link, for a
// person at a terminal or for a script.
//
//   frame-console [-t HOST:PORT | -p LINK] [-a ADDRESS] [-c SLOT] [-w SECONDS]
//                 [-f HOST:PORT] [-e "COMMAND; COMMAND ..."] [-q]
//
//   -t  the card's TCP link (default 127.0.0.1:5100, the card run with USE_NETWORK)
//   -p  make a pseudo-terminal and point LINK at its other end, so that the
//       card opening LINK as its serial port (e.g. $QRD_ROOT/dev/ttyS0)
//       talks to the console
//   -a  the console's own address (default 21, the frame controller)
//   -c  the card's slot address, the destination of the console's frames (default 7)
//   -w  how long a command waits for the card (default 5 s)
//   -f  the streaming service's HTTP, where "status" reads the relays' states
//       and its mode (default 127.0.0.1:8888, where ./card run bridges it)
//   -e  scripted mode: run the commands, print the results, exit 0 when every
//       command was answered as expected, 1 otherwise (2: no link)
//   -q  scripted mode prints only the results, not the card's other messages
//
// "status" also reads what the simulated card keeps in its file system
// ($QRD_ROOT): the firmware's log, for what the card knows of the video
// status, the codec and the streaming service and since when, and what
// ./card run records of the card: the mode it was started in, where the
// card's RTSP port is bridged out, where each stream is copied out and when
// the copy took its last datagram.
//
// Without -e the console reads commands from its input ("help" lists them).
// It acknowledges every frame the card sends, reassembles fragmented
// messages, and shows the card's identity, replies, notifications and the
// panel menu's two 16-character lines; "panel" shows them live and takes the
// panel's keys from the terminal.
//
// Frame: 0x02, destination, source, L (payload length + 2, bit 6 more
// fragments), command (16 bits), payload (at most 57 bytes), checksum (sum
// of the bytes before it). Multi-byte numbers are big-endian.
#include "frameConsoleParameters.h"
#include "pcodeServer/netUtils.h"
#include "qrdRoot.h"

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <signal.h>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

#define CONSOLE_MAX_PAYLOAD 57

struct message {
    uint8_t source;
    uint8_t destination;
    uint16_t command;
    std::vector<uint8_t> payload;
};

struct console {
    int fd = -1;
    bool pty = false;
    std::string ptyLink;
    uint8_t own = 21;
    uint8_t slot = 7;
    int waitMs = 5000;
    std::string flowhost = "127.0.0.1:8888";
    bool verbose = true;
    bool scripted = false;
    // receive side
    std::vector<uint8_t> frame;
    std::vector<uint8_t> partial; // payload of a fragmented message
    uint16_t partialCommand = 0;
    bool partialRunning = false;
    // what the card said
    int lastAnswer = -1;           // -1 none, 0x100 ACK, else NAK code
    std::vector<message> inbox;    // complete messages, oldest first
    int expecting = -1;            // the reply a command waits for (shown by the command)
    bool haveIdentity = false;
    uint16_t cardType = 0;
    uint16_t cardId = 0;
    std::string model;
    std::string menuLines[2];
    int menuCursor = 0;      // the panel's editing cursor column, 0 hidden
    bool panelChanged = false;
    bool panelMode = false;  // the live panel view owns the terminal
    bool linkLost = false;
};

console con;

uint64_t nowMs()
{
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void say(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    fflush(stdout);
}

std::string hex(const std::vector<uint8_t>& bytes)
{
    std::string text;
    char part[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        snprintf(part, sizeof part, i ? " %02x" : "%02x", bytes[i]);
        text += part;
    }
    return text;
}

// ---- Sending ----

bool writeAll(const uint8_t* bytes, size_t size)
{
    while (size > 0) {
        ssize_t put = write(con.fd, bytes, size);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        bytes += put;
        size -= static_cast<size_t>(put);
    }
    return true;
}

bool sendFrame(uint8_t destination, uint16_t command, const uint8_t* data, size_t length, bool more)
{
    uint8_t frame[64];
    frame[0] = 0x02;
    frame[1] = destination;
    frame[2] = con.own;
    frame[3] = static_cast<uint8_t>((length + 2) | (more ? 0x40 : 0));
    frame[4] = static_cast<uint8_t>(command >> 8);
    frame[5] = static_cast<uint8_t>(command);
    if (length > 0)
        memcpy(frame + 6, data, length);
    unsigned sum = 0;
    for (size_t i = 0; i < 6 + length; ++i)
        sum += frame[i];
    frame[6 + length] = static_cast<uint8_t>(sum);
    return writeAll(frame, 7 + length);
}

// ---- Receiving ----

void showMessage(const message& m);

// ---- The panel menu's lines ----

// Commands 32-35 from the card: 33 {line 0 or 64, 16 characters[, 0]}, 34
// {cursor column + 63}, 35 cursor off, 32 the menu is closed.
void panelMessage(const message& m)
{
    switch (m.command) {
    case 33:
        if (m.payload.empty())
            return;
        {
            std::string text(m.payload.begin() + 1, m.payload.end());
            con.menuLines[m.payload[0] == 0 ? 0 : 1] = text.substr(0, strnlen(text.c_str(), 16));
        }
        break;
    case 34:
        con.menuCursor = m.payload.empty() || m.payload[0] < 64 ? 0 : m.payload[0] - 63;
        break;
    case 35:
        con.menuCursor = 0;
        break;
    case 32:
        con.menuLines[0] = con.menuLines[1] = "";
        con.menuCursor = 0;
        break;
    default:
        return;
    }
    con.panelChanged = true;
}

void deliver(message m)
{
    // The card introduces itself when the link opens: main() says it in
    // words, once ("console: card ...").
    bool introduction = m.command == 19 && !con.haveIdentity && m.payload.size() >= 14;
    if (m.command == 19 && m.payload.size() >= 14) {
        con.haveIdentity = true;
        con.cardType = static_cast<uint16_t>(m.payload[0] << 8 | m.payload[1]);
        con.cardId = static_cast<uint16_t>(m.payload[2] << 8 | m.payload[3]);
        con.model.assign(reinterpret_cast<const char*>(&m.payload[6]), strnlen(reinterpret_cast<const char*>(&m.payload[6]), 8));
    }
    panelMessage(m);
    // The controller keeps the card's clock: it answers the time request.
    if (m.command == 301) {
        uint32_t now = static_cast<uint32_t>(time(nullptr));
        uint8_t seconds[4] = {static_cast<uint8_t>(now >> 24), static_cast<uint8_t>(now >> 16),
                              static_cast<uint8_t>(now >> 8), static_cast<uint8_t>(now)};
        sendFrame(m.source, 302, seconds, sizeof seconds, false);
    }
    bool panel = m.command >= 32 && m.command <= 35;
    if (con.verbose && !introduction && !(m.command == con.expecting && m.destination == con.own) &&
        !(panel && con.panelMode))
        showMessage(m);
    con.inbox.push_back(std::move(m));
}

void handleFrame(const std::vector<uint8_t>& f)
{
    size_t lengthField = f[3] & 0x3F;
    unsigned sum = 0;
    for (size_t i = 0; i < lengthField + 4; ++i)
        sum += f[i];
    if (static_cast<uint8_t>(sum) != f[lengthField + 4]) {
        say("console: frame with a bad checksum dropped\n");
        return;
    }
    if (lengthField < 2)
        return;
    uint16_t command = static_cast<uint16_t>(f[4] << 8 | f[5]);
    bool more = (f[3] & 0x40) != 0;
    std::vector<uint8_t> payload(f.begin() + 6, f.begin() + 6 + static_cast<long>(lengthField - 2));
    if (command == 0) {
        con.lastAnswer = 0x100;
        return;
    }
    if (command == 1) {
        con.lastAnswer = payload.empty() ? 0xFF : payload[0];
        return;
    }
    // A controller acknowledges every frame the card sends it.
    sendFrame(f[2], 0, nullptr, 0, false);
    if (con.partialRunning && command != con.partialCommand) {
        say("console: fragmented message %u cut short by %u\n", con.partialCommand, command);
        con.partialRunning = false;
        con.partial.clear();
    }
    con.partial.insert(con.partial.end(), payload.begin(), payload.end());
    con.partialCommand = command;
    if (more) {
        con.partialRunning = true;
        return;
    }
    message m{f[2], f[1], command, std::move(con.partial)};
    con.partial.clear();
    con.partialRunning = false;
    deliver(std::move(m));
}

// Reads what is there (waiting up to timeoutMs for the first bytes).
void pump(int timeoutMs)
{
    struct pollfd in = {con.fd, POLLIN, 0};
    if (poll(&in, 1, timeoutMs) <= 0)
        return;
    uint8_t buffer[512];
    ssize_t got = read(con.fd, buffer, sizeof buffer);
    if (got <= 0) {
        if (got < 0 && (errno == EINTR || errno == EAGAIN || (con.pty && errno == EIO)))
            return;
        if (!con.linkLost)
            say("console: the card closed the link\n");
        con.linkLost = true;
        return;
    }
    for (ssize_t i = 0; i < got; ++i) {
        uint8_t byte = buffer[i];
        if (con.frame.empty() && byte != 0x02)
            continue;
        con.frame.push_back(byte);
        if (con.frame.size() >= 4) {
            size_t needed = (con.frame[3] & 0x3F) + 5u;
            if ((con.frame[3] & 0x3F) == 0 || needed > 64) {
                con.frame.clear();
                continue;
            }
            if (con.frame.size() == needed) {
                handleFrame(con.frame);
                con.frame.clear();
            }
        }
    }
}

bool waitUntil(const std::function<bool()>& done, int timeoutMs)
{
    uint64_t deadline = nowMs() + static_cast<uint64_t>(timeoutMs);
    while (!done()) {
        uint64_t now = nowMs();
        if (now >= deadline || con.linkLost)
            return false;
        pump(static_cast<int>(deadline - now < 100 ? deadline - now : 100));
    }
    return true;
}

// Sends a message, in fragments when it is long, each waiting for its ACK.
// The answer to the last frame: 0x100 ACK, a NAK code, or -1 (none).
int sendCommand(uint16_t command, const std::vector<uint8_t>& payload)
{
    size_t offset = 0;
    do {
        size_t part = payload.size() - offset < CONSOLE_MAX_PAYLOAD ? payload.size() - offset : CONSOLE_MAX_PAYLOAD;
        bool more = offset + part < payload.size();
        con.lastAnswer = -1;
        if (!sendFrame(con.slot, command, payload.data() + offset, part, more)) {
            con.linkLost = true;
            return -1;
        }
        waitUntil([] { return con.lastAnswer >= 0; }, con.waitMs);
        if (con.lastAnswer != 0x100)
            return con.lastAnswer;
        offset += part;
    } while (offset < payload.size());
    return con.lastAnswer;
}

// While a command waits for its reply (a message to the console's own
// address), the reply is shown by the command.
struct expectReply {
    explicit expectReply(int command) { con.expecting = command; }
    ~expectReply() { con.expecting = -1; }
};

const message* waitMessage(uint16_t command, size_t from)
{
    const message* found = nullptr;
    waitUntil(
        [&] {
            for (size_t i = from; i < con.inbox.size(); ++i)
                if (con.inbox[i].command == command && con.inbox[i].destination == con.own) {
                    found = &con.inbox[i];
                    return true;
                }
            return false;
        },
        con.waitMs);
    return found;
}

// The card serves one controller at a time on TCP: when it stays silent,
// the kernel's table of connections tells whether another client holds the
// link (an accepted connection to the card's port other than ours; ours waits
// unaccepted and has no socket inode yet). "" on the serial line or when the
// table cannot be read.
std::string linkHolder()
{
    struct sockaddr_in own, card;
    socklen_t ownLength = sizeof own, cardLength = sizeof card;
    if (con.pty || getsockname(con.fd, reinterpret_cast<sockaddr*>(&own), &ownLength) != 0 ||
        getpeername(con.fd, reinterpret_cast<sockaddr*>(&card), &cardLength) != 0)
        return "";
    FILE* table = fopen("/proc/net/tcp", "r");
    if (table == nullptr)
        return "";
    unsigned cardPort = ntohs(card.sin_port), ownPort = ntohs(own.sin_port);
    std::string holder = "none";
    char line[512];
    while (fgets(line, sizeof line, table) != nullptr) {
        unsigned localAddress, localPort, remoteAddress, remotePort, state;
        unsigned long inode;
        if (sscanf(line, " %*u: %8X:%4X %8X:%4X %2X %*s %*s %*s %*s %*s %lu", &localAddress, &localPort,
                   &remoteAddress, &remotePort, &state, &inode) != 6)
            continue;
        if (localPort == cardPort && state == 1 && inode != 0 && remotePort != ownPort) {
            struct in_addr address = {remoteAddress};
            holder = std::string(inet_ntoa(address)) + ":" + std::to_string(remotePort);
            break;
        }
    }
    fclose(table);
    return holder;
}

// Why the card may be silent, for a person.
std::string silenceHint()
{
    std::string holder = linkHolder();
    if (holder.empty())
        return "";
    if (holder == "none")
        return " (no other client holds the link: the card may be starting, stopped or busy)";
    return " (another client holds the link from " + holder + "; the card serves one controller at a time)";
}

std::string answerText(int answer)
{
    if (answer == 0x100)
        return "ACK";
    if (answer < 0)
        return "no answer" + silenceHint();
    return "NAK " + std::to_string(answer);
}

// Sends a command and waits for the card's reply message `reply` to the
// console (shown by the caller, not as it arrives). Null when the card NAKs,
// does not answer or does not reply; `label` then names the failure shown.
const message* ask(const std::string& label, uint16_t command, const std::vector<uint8_t>& payload, uint16_t reply)
{
    size_t mark = con.inbox.size();
    expectReply quiet(reply);
    int answer = sendCommand(command, payload);
    const message* m = answer == 0x100 ? waitMessage(reply, mark) : nullptr;
    if (m == nullptr)
        say("%s: %s\n", label.c_str(), answer == 0x100 ? "no reply" : answerText(answer).c_str());
    return m;
}

// ---- Showing values ----

std::string decoded(uint16_t command, const std::vector<uint8_t>& v)
{
    char text[200];
    const uint8_t* p = v.data();
    switch (command) {
    case 19:
        if (v.size() < 14)
            break;
        snprintf(text, sizeof text, "%.8s type 0x%02X id 0x%02X version %u.%u.%u", reinterpret_cast<const char*>(p + 6),
                 p[0] << 8 | p[1], p[2] << 8 | p[3], (p[4] << 8 | p[5]) >> 10 & 0x1F, (p[4] << 8 | p[5]) >> 5 & 0x1F,
                 (p[4] << 8 | p[5]) & 0x1F);
        return text;
    case 33:
        return "";
    default:
        break;
    }
    return consoleDecodeParameter(command, v);
}

void showMessage(const message& m)
{
    if (m.command == 33 || m.command == 32) {
        say("console: panel |%-16s|\n", con.menuLines[0].c_str());
        say("console:       |%-16s|\n", con.menuLines[1].c_str());
        return;
    }
    std::string meaning = decoded(m.command, m.payload);
    const char* kind = m.destination == 24 ? "notification" : "message";
    say("card %s %u = %s%s%s\n", kind, m.command, hex(m.payload).c_str(), meaning.empty() ? "" : "  ",
        meaning.c_str());
}

// ---- Commands ----

// Payload tokens: numbers (decimal or 0x..), ip:A.B.C.D (4 bytes),
// u16:N and u32:N (big-endian), "text" or 'text' (its characters).
bool parseBytes(const std::vector<std::string>& words, size_t first, std::vector<uint8_t>& out)
{
    for (size_t i = first; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (w.size() >= 2 && (w[0] == '"' || w[0] == '\'') && w.back() == w[0]) {
            out.insert(out.end(), w.begin() + 1, w.end() - 1);
            continue;
        }
        if (w.rfind("ip:", 0) == 0) {
            struct in_addr address;
            if (inet_pton(AF_INET, w.c_str() + 3, &address) != 1)
                return false;
            const uint8_t* b = reinterpret_cast<const uint8_t*>(&address);
            out.insert(out.end(), b, b + 4);
            continue;
        }
        int bytes = 1;
        const char* number = w.c_str();
        if (w.rfind("u16:", 0) == 0) {
            bytes = 2;
            number += 4;
        } else if (w.rfind("u32:", 0) == 0) {
            bytes = 4;
            number += 4;
        }
        char* end = nullptr;
        unsigned long value = strtoul(number, &end, 0);
        if (end == number || *end != '\0' || (bytes == 1 && value > 255) || (bytes == 2 && value > 65535))
            return false;
        for (int k = bytes - 1; k >= 0; --k)
            out.push_back(static_cast<uint8_t>(value >> (8 * k)));
    }
    return true;
}

std::vector<std::string> split(const std::string& line)
{
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        if (i >= line.size())
            break;
        size_t start = i;
        if (line[i] == '"' || line[i] == '\'') {
            char quote = line[i++];
            while (i < line.size() && line[i] != quote)
                ++i;
            if (i < line.size())
                ++i;
        } else {
            while (i < line.size() && line[i] != ' ' && line[i] != '\t')
                ++i;
        }
        words.push_back(line.substr(start, i - start));
    }
    return words;
}

bool readFile(const std::string& path, std::vector<uint8_t>& out)
{
    FILE* file = fopen(path.c_str(), "rb");
    if (file == nullptr)
        return false;
    uint8_t buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, file)) > 0)
        out.insert(out.end(), buffer, buffer + got);
    fclose(file);
    return true;
}

// ---- The live panel view ----

// The panel's 16 characters of a line, unprintable bytes shown as '?'.
std::string panelText(const std::string& line)
{
    std::string text = line;
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E)
            c = '?';
    return text;
}

void panelDraw(unsigned step, const std::string& last)
{
    bool closed = con.menuLines[0].empty() && con.menuLines[1].empty();
    say("\033[H\033[2J");
    say("frame-console: the panel of card %s in slot %u\n\n", con.model.empty() ? "?" : con.model.c_str(), con.slot);
    say("    +----------------+\n");
    say("    |%-16s|\n", panelText(con.menuLines[0]).c_str());
    say("    |%-16s|\n", panelText(con.menuLines[1]).c_str());
    if (con.menuCursor > 0 && con.menuCursor <= 16)
        say("    |%*s^%*s|\n", con.menuCursor - 1, "", 16 - con.menuCursor, "");
    else
        say("    |%16s|\n", "");
    say("    +----------------+   %s\n\n", closed ? "(menu closed: m opens it)" : "");
    say("  up, down: arrow keys (step %u; a digit 1-9 sets it)\n", step);
    say("  enter: Enter or right arrow    back: Backspace, left arrow or Esc\n");
    say("  m: open or close the menu      r: redraw      q: leave the panel\n");
    say("  %s\n", last.c_str());
}

// One key from the terminal: the card command it stands for (36-39, 5, 32),
// 0 to leave, -1 for none. Arrow keys arrive as ESC [ A..D; a lone ESC is back.
int panelKey(unsigned& step)
{
    char c = 0;
    if (read(0, &c, 1) != 1)
        return 0;
    if (c == 27) {
        struct pollfd in = {0, POLLIN, 0};
        char sequence[2] = {0, 0};
        if (poll(&in, 1, 50) <= 0 || read(0, sequence, 1) != 1 || sequence[0] != '[' || read(0, sequence + 1, 1) != 1)
            return 39;
        switch (sequence[1]) {
        case 'A':
            return 36;
        case 'B':
            return 37;
        case 'C':
            return 38;
        case 'D':
            return 39;
        default:
            return -1;
        }
    }
    if (c >= '1' && c <= '9') {
        step = static_cast<unsigned>(c - '0');
        return -1;
    }
    switch (c) {
    case '\n':
    case '\r':
        return 38;
    case 127:
    case 8:
        return 39;
    case 'm':
        return 5;
    case 'r':
        return 32;
    case 'q':
        return 0;
    default:
        return -1;
    }
}

// The card's two panel lines, redrawn as they change (keys, scrolling, live
// status), and the panel's keys from the terminal, until q.
bool panelView()
{
    struct termios saved;
    if (!isatty(0) || tcgetattr(0, &saved) != 0) {
        say("panel: needs a terminal (scripts use menu, up, down, enter and back)\n");
        return false;
    }
    struct termios raw = saved;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tcsetattr(0, TCSANOW, &raw);
    con.panelMode = true;
    con.panelChanged = true;
    unsigned step = 1;
    std::string last = "";
    for (;;) {
        if (con.panelChanged) {
            con.panelChanged = false;
            panelDraw(step, last);
        }
        if (con.linkLost)
            break;
        struct pollfd fds[2] = {{0, POLLIN, 0}, {con.fd, POLLIN, 0}};
        if (poll(fds, 2, 200) < 0 && errno != EINTR)
            break;
        if (fds[1].revents)
            pump(0);
        if (!(fds[0].revents & (POLLIN | POLLHUP)))
            continue;
        unsigned before = step;
        int key = panelKey(step);
        if (key == 0)
            break;
        con.panelChanged = step != before;
        if (key < 0)
            continue;
        std::vector<uint8_t> payload;
        if (key == 36 || key == 37)
            payload.push_back(static_cast<uint8_t>(step));
        int answer = sendCommand(static_cast<uint16_t>(key), payload);
        last = "sent " + std::to_string(key) + (payload.empty() ? "" : " " + std::to_string(step)) + ": " +
               answerText(answer);
        con.panelChanged = true;
    }
    tcsetattr(0, TCSANOW, &saved);
    con.panelMode = false;
    say("panel |%-16s|\n      |%-16s|\n", panelText(con.menuLines[0]).c_str(), panelText(con.menuLines[1]).c_str());
    return true;
}

// ---- The card's state in one look ----

int openTcp(const std::string& target);

// GET `path` of the streaming service's HTTP: its text when it answers 200,
// else "unknown: " and why.
bool flowhostGet(const std::string& path, std::string& text)
{
    int fd = openTcp(con.flowhost);
    if (fd < 0) {
        text = "unknown: the streaming service's HTTP (" + con.flowhost + ") does not answer";
        return false;
    }
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + con.flowhost + "\r\nConnection: close\r\n\r\n";
    std::string answer;
    if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
        uint64_t deadline = nowMs() + 3000;
        for (;;) {
            uint64_t now = nowMs();
            struct pollfd in = {fd, POLLIN, 0};
            if (now >= deadline || poll(&in, 1, static_cast<int>(deadline - now)) <= 0)
                break;
            char buffer[512];
            ssize_t got = read(fd, buffer, sizeof buffer);
            if (got <= 0)
                break;
            answer.append(buffer, static_cast<size_t>(got));
        }
    }
    close(fd);
    size_t body = answer.find("\r\n\r\n");
    if (answer.compare(0, 5, "HTTP/") != 0 || body == std::string::npos) {
        text = "unknown: no answer from the streaming service's HTTP (" + con.flowhost + ")";
        return false;
    }
    std::string code = answer.substr(9, 3);
    text = answer.substr(body + 4);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    if (code == "200")
        return true;
    text = "unknown: the streaming service answered " + code + " " + text;
    return false;
}

// A relay's state as the streaming service gives it (GET
// /server/relays/NAME), or why it cannot be read.
std::string relayState(const std::string& name)
{
    std::string text;
    flowhostGet("/server/relays/" + name, text);
    return text;
}

// What ./card run (sim/run-card.sh) records of the card in its run
// directory (var/run/card-net of the card's file system): its first line,
// empty when the file is not there.
std::string cardRecord(const std::string& name)
{
    std::vector<uint8_t> bytes;
    readFile(qrdPath("/var/run/card-net/" + name), bytes);
    std::string text(bytes.begin(), bytes.end());
    text = text.substr(0, text.find('\n'));
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

// The streaming service's mode: as the card was started (./card run's
// record), else as the service says (GET /server: "mode=es&rtspPort=554"),
// else unknown; in ES mode the port it serves its relays on.
struct streamingMode {
    enum { TS, ES, UNKNOWN } mode = UNKNOWN;
    long rtspPort = -1; // ES: the RTSP server's port, 0 none set up yet, -1 unknown (the service does not say)
};

streamingMode modeOfStreaming()
{
    streamingMode out;
    std::string started = cardRecord("flowhost-mode");
    if (started == "ts" || started == "es")
        out.mode = started == "es" ? streamingMode::ES : streamingMode::TS;
    std::string text;
    bool answers = flowhostGet("/server", text);
    bool es = answers && text.rfind("mode=es", 0) == 0;
    bool ts = answers && text.rfind("mode=ts", 0) == 0;
    if (out.mode == streamingMode::UNKNOWN && (es || ts))
        out.mode = es ? streamingMode::ES : streamingMode::TS;
    if (es && out.mode == streamingMode::ES) {
        size_t port = text.find("&rtspPort=");
        out.rtspPort = port == std::string::npos ? 0 : strtol(text.c_str() + port + 10, nullptr, 10);
    }
    return out;
}

// Where the card's RTSP port `port` plays from this side: "HOST:PORT" where
// the simulated card bridges it out of its network (its run directory says
// it), empty when it is not bridged.
std::string bridgedOut(long port)
{
    return cardRecord(std::to_string(port) + ".outer");
}

double nowSeconds()
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
}

// The copy of a stream (main, proxy) out of the simulated card, as ./card
// run records it: the destination it copies (taken from the boot loader's
// environment when the card started), where it plays on this side, and the
// time of the last datagram it copied (sim/stream-out.py).
struct streamCopy {
    std::string from;  // "239.10.10.1:5004", empty: no copy out
    std::string here;  // "127.0.0.1:5004"
    bool sent = false; // a datagram came since the card started
    double lastAt = 0; // its time, seconds since the epoch
    double ago = 0;    // how long before the copy was looked at
};

streamCopy copyOut(const char* stream)
{
    streamCopy copy;
    std::string record = cardRecord(std::string(stream) + "-stream.out");
    size_t space = record.find(' ');
    if (space == std::string::npos)
        return copy;
    copy.from = record.substr(0, space);
    copy.here = record.substr(space + 1);
    struct stat file {};
    if (stat(qrdPath("/var/run/card-net/" + std::string(stream) + "-stream.sent").c_str(), &file) == 0) {
        copy.sent = true;
        copy.lastAt = static_cast<double>(file.st_mtim.tv_sec) + file.st_mtim.tv_nsec / 1e9;
        copy.ago = std::max(0.0, nowSeconds() - copy.lastAt);
    }
    return copy;
}

// The parameter's value as the card gives it, empty when it does not.
std::vector<uint8_t> parameter(uint16_t id, std::vector<std::string>& missing)
{
    bool saved = con.verbose;
    con.verbose = false;
    size_t mark = con.inbox.size();
    expectReply quiet(id);
    int answer = sendCommand(consoleParameterGet(id), {});
    const message* m = answer == 0x100 ? waitMessage(id, mark) : nullptr;
    con.verbose = saved;
    if (m == nullptr) {
        missing.push_back(std::to_string(id) + " (" + (answer == 0x100 ? "no reply" : answerText(answer)) + ")");
        return {};
    }
    return m->payload;
}

// The firmware's log, as ./card run keeps it in the card's file system: each
// of its output lines after the time of day it came ("12:00:03.250 ...").
const char* const FIRMWARE_LOG = "/var/log/qrd6294-firmware.log";

// What the last of the firmware's lines on one matter said: which of its
// marks the line starts with (-1: no such line), when, and what follows.
struct logFact {
    explicit logFact(std::vector<const char*> lineMarks) : marks(std::move(lineMarks)) {}
    std::vector<const char*> marks;
    int said = -1;
    std::string at;    // HH:MM:SS
    std::string rest;
};

enum { PING_SILENT, PING_ANSWERS };
enum { LINK_DOWN, LINK_UP };
enum { SERVICE_DOWN, SERVICE_FOUND };
enum { STREAMING_UNREADY, STREAMING_READY };
enum { VIDEO_UNREAD, VIDEO_READ };

struct firmwareLog {
    bool read = false;
    logFact ping{{"codec watchdog: the codec does not answer its ping", "codec watchdog: the codec answers its ping again"}};
    logFact link{{"codec control: codec disconnected", "codec control: codec connected"}};
    logFact service{{"codec control: streaming service down", "codec control: streaming service found"}};
    logFact streaming{{"codec control: streaming not set up: ", "codec control: streaming set up: "}};
    logFact video{{"alarms: the FPGA's video status has not been read for ",
                   "alarms: the FPGA's video status is read again"}};
};

// Calls `line` with the file's whole lines, the last first, until it returns
// false, within the file's last 8 MiB (LOG_TAIL_BYTES): the time it takes is
// bounded whatever the log's size, and a fact logged before that tail reads
// as never logged. A line longer than LOG_LINE_MAX (no line the console
// looks for) is skipped, so that a log without newlines costs no more than
// one with them; so is the line the tail cuts into. False when the file
// cannot be read.
bool linesBackwards(const std::string& path, const std::function<bool(const std::string&)>& line)
{
    const off_t LOG_TAIL_BYTES = 8 << 20;
    const size_t LOG_LINE_MAX = 4096;
    FILE* file = fopen(path.c_str(), "rb");
    if (file == nullptr)
        return false;
    const off_t chunkSize = 65536;
    off_t end = fseeko(file, 0, SEEK_END) == 0 ? ftello(file) : 0;
    const off_t tailStart = end > LOG_TAIL_BYTES ? end - LOG_TAIL_BYTES : 0;
    std::string pending;  // the end of a line whose start is not read yet
    bool overlong = false; // pending was dropped: the line it ends is too long
    bool first = true, more = true;
    std::string chunk;
    while (more && end > tailStart) {
        off_t start = end - tailStart > chunkSize ? end - chunkSize : tailStart;
        chunk.assign(static_cast<size_t>(end - start), '\0');
        if (fseeko(file, start, SEEK_SET) != 0 || fread(&chunk[0], 1, chunk.size(), file) != chunk.size())
            break;
        size_t stop = chunk.size(); // the chunk's bytes not yet split
        if (first && chunk.back() != '\n') { // a line still being written
            size_t cut = chunk.rfind('\n');
            stop = cut == std::string::npos ? 0 : cut + 1;
            overlong = cut == std::string::npos; // its start is further back: skip it
        }
        first = false;
        size_t cut;
        while (more && stop > 0 && (cut = chunk.rfind('\n', stop - 1)) != std::string::npos) {
            if (!overlong) {
                std::string last = chunk.substr(cut + 1, stop - cut - 1) + pending;
                more = last.empty() || line(last);
            }
            pending.clear();
            overlong = false;
            stop = cut;
        }
        // What is left begins a line that starts further back.
        if (!overlong && pending.size() + stop <= LOG_LINE_MAX) {
            pending.insert(0, chunk, 0, stop);
        } else {
            overlong = true;
            pending.clear();
        }
        if (more && start == 0 && !overlong && !pending.empty())
            line(pending);
        end = start;
    }
    fclose(file);
    return true;
}

// The last word of the firmware's log on the codec's ping and link, the
// streaming service and the streaming set-up.
firmwareLog readFirmwareLog()
{
    firmwareLog log;
    logFact* facts[] = {&log.ping, &log.link, &log.service, &log.streaming, &log.video};
    log.read = linesBackwards(qrdPath(FIRMWARE_LOG), [&](const std::string& line) {
        if (line.size() < 13 || line[2] != ':' || line[12] != ' ')
            return true;
        bool open = false;
        for (logFact* fact : facts) {
            for (size_t mark = 0; fact->said < 0 && mark < fact->marks.size(); ++mark) {
                size_t length = strlen(fact->marks[mark]);
                if (line.compare(13, length, fact->marks[mark]) == 0) {
                    fact->said = static_cast<int>(mark);
                    fact->at = line.substr(0, 8);
                    fact->rest = line.substr(13 + length);
                }
            }
            open = open || fact->said < 0;
        }
        return open;
    });
    return log;
}

// The seconds of the day of "12:00:03", -1 when it is no time of day.
long secondsOfDay(const std::string& at)
{
    unsigned h = 0, m = 0, s = 0;
    if (sscanf(at.c_str(), "%2u:%2u:%2u", &h, &m, &s) != 3 || h > 23 || m > 59 || s > 60)
        return -1;
    return h * 3600L + m * 60L + s;
}

// Seconds since the time of day `secondsOfDay` today (or yesterday, for a
// time of day later than now), 0 or more.
long secondsAgo(long secondsOfDay)
{
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    long ago = (local.tm_hour * 3600L + local.tm_min * 60L + local.tm_sec) - secondsOfDay;
    if (ago < -60)
        ago += 86400;
    return ago < 0 ? 0 : ago;
}

// "25 s ago", "3 min ago", "2 h ago".
std::string agoText(long ago)
{
    char text[32];
    if (ago < 100)
        snprintf(text, sizeof text, "%ld s ago", ago);
    else if (ago < 6000)
        snprintf(text, sizeof text, "%ld min ago", ago / 60);
    else
        snprintf(text, sizeof text, "%ld h ago", ago / 3600);
    return text;
}

// "12:00:03, 25 s ago" of a time of day in seconds.
std::string whenOfDay(long secondsOfDay)
{
    char text[16];
    long ago = secondsAgo(secondsOfDay);
    secondsOfDay = (secondsOfDay % 86400 + 86400) % 86400;
    snprintf(text, sizeof text, "%02ld:%02ld:%02ld", secondsOfDay / 3600, secondsOfDay / 60 % 60, secondsOfDay % 60);
    return std::string(text) + ", " + agoText(ago);
}

// "12:00:03, 25 s ago": the time of a fact and how long ago that was.
std::string when(const logFact& fact)
{
    long at = secondsOfDay(fact.at);
    return at < 0 ? fact.at : whenOfDay(at);
}

// The codec: the answer to its last ping (status bit 0 of parameter 4391),
// and from the firmware's log when it failed and whether the codec's pcode
// link is up. Pinged every 3 s; after a failed ping the card resets the
// codec and pings it again only 35 s later: once the codec has connected
// again since that ping, the failed ping is said as stale, with its age.
constexpr long PING_ANSWER_NEWS_S = 3; // a ping answered this recently is news to a bit read before it

std::string codecText(uint8_t bits, const firmwareLog& log)
{
    std::string link;
    if (log.read && log.link.said == LINK_UP)
        link = "connected since " + when(log.link);
    else if (log.read && log.link.said == LINK_DOWN)
        link = "not connected since " + when(log.link);
    else if (log.read)
        link = "not connected yet";
    // The firmware clears the bit just before it logs the answer: an answer
    // logged a moment ago is newer than the bit read before it.
    bool answeredSince = log.ping.said == PING_ANSWERS && secondsOfDay(log.ping.at) >= 0 &&
                         secondsAgo(secondsOfDay(log.ping.at)) <= PING_ANSWER_NEWS_S;
    if (!(bits & 0x01u) || answeredSince)
        return "answers its ping" + (link.empty() ? "" : "; " + link);
    bool pingLogged = log.ping.said == PING_SILENT;
    long pinged = pingLogged ? secondsOfDay(log.ping.at) : -1;
    long connected = log.link.said == LINK_UP ? secondsOfDay(log.link.at) : -1;
    if (pinged >= 0 && connected >= 0 && secondsAgo(connected) < secondsAgo(pinged))
        return link + ", after the card reset it; its ping is not known since: the last, at " + when(log.ping) +
               ", was not answered (stale: the card pings it again 35 s after that one)";
    std::string text = "did not answer its last ping";
    if (pingLogged)
        text += " (" + when(log.ping) + ")";
    text += "; the card resets it and pings it again 35 s after";
    return link.empty() ? text : text + "; " + link;
}

// The streaming service as the firmware's log last said: found or down,
// and whether its server is set up and every stream that is on relayed.
// Without the log, whether the service's HTTP answers.
std::string serviceText(uint8_t bits, const firmwareLog& log)
{
    std::string overloaded = (bits & 0x02u) ? ", overloaded (the card sets its server up again)" : "";
    if (!log.read) {
        std::string text;
        return std::string(flowhostGet("/server/protocolVersion", text) ? "answers" : "does not answer") +
               overloaded + " (its HTTP on " + con.flowhost + "; what the card knows of it is in the firmware's log, " +
               "not found at " + qrdPath(FIRMWARE_LOG) + ")";
    }
    const logFact& service = log.service;
    const logFact& streaming = log.streaming;
    if (service.said == SERVICE_DOWN)
        return "does not answer (the card asks it again every second), since " + when(service);
    if (service.said < 0)
        return "does not answer (the card has not found it yet)";
    std::string text = "answers" + overloaded;
    if (streaming.said < 0)
        return text + "; the card has not said yet whether its streams are relayed";
    if (streaming.said == STREAMING_READY)
        return text + ", its server set up, every stream the codec sends relayed, since " + when(streaming);
    // The firmware's why: "[the streaming server is not set up | the
    // streaming service does not answer][; ][not relayed: the streams[, the
    // codec ...]]". The service has been found since it said the latter.
    const std::string relayMark = "not relayed: ";
    size_t relays = streaming.rest.find(relayMark);
    std::string server = streaming.rest.substr(0, relays == std::string::npos ? std::string::npos : relays);
    while (!server.empty() && (server.back() == ' ' || server.back() == ';'))
        server.pop_back();
    if (server == "the streaming service does not answer")
        server.clear();
    if (relays == std::string::npos)
        return text + "; its server is not set up since " + when(streaming);
    return text + "; a stream that is on is not relayed since " + when(streaming) + " (then: " +
           streaming.rest.substr(relays + relayMark.size()) + (server.empty() ? "" : "; " + server) + ")";
}

// A stream whose copy out of the card took a datagram this recently flows:
// the streams carry their PCR at most 40 ms apart, and the copy keeps the
// time of its last datagram to a tenth of a second.
constexpr double STREAM_FLOWING_S = 1.0;

// "12:00:03.2 (4.1 s ago)" of a time in seconds since the epoch `ago`
// seconds ago.
std::string whenExactly(double at, double ago)
{
    time_t whole = static_cast<time_t>(at);
    struct tm local;
    localtime_r(&whole, &local);
    char text[64];
    int length = snprintf(text, sizeof text, "%02d:%02d:%02d.%d", local.tm_hour, local.tm_min, local.tm_sec,
                          static_cast<int>((at - static_cast<double>(whole)) * 10));
    if (ago < 100)
        snprintf(text + length, sizeof text - length, " (%.1f s ago)", ago < 0 ? 0.0 : ago);
    else
        snprintf(text + length, sizeof text - length, " (%s)", agoText(static_cast<long>(ago)).c_str());
    return text;
}

// A relay's state: the streaming service's (GET /server/relays/NAME), and,
// where the card copies the stream out (`copy`), what the copy saw, which
// decides whether it streams. The service takes a relay for streaming only
// with its next statistics, seconds after the datagrams flow again, and
// still so seconds after they stopped: it is said only while nothing flows,
// and not as streaming.
std::string relayText(const std::string& state, const streamCopy* copy)
{
    if (copy == nullptr)
        return state;
    char text[64];
    if (copy->sent && copy->ago <= STREAM_FLOWING_S) {
        snprintf(text, sizeof text, "streaming (its last datagram %.1f s ago)", copy->ago);
        return text;
    }
    std::string nothing =
        copy->sent ? "nothing sent since " + whenExactly(copy->lastAt, copy->ago) : "nothing sent yet";
    if (state == "RELAY_STATE_STREAMING")
        return nothing + "; the streaming service has not noticed yet";
    return state + "; " + nothing;
}

// The video input as the card last read it (parameters 4623, 4621, 4147),
// said stale while the firmware's log says that the FPGA's video status has
// stopped coming (the alarms then count the input as lost).
std::string videoText(const std::string& read, const firmwareLog& log)
{
    if (!log.read || log.video.said != VIDEO_UNREAD)
        return read;
    long logged = secondsOfDay(log.video.at);
    unsigned long long unreadMs = strtoull(log.video.rest.c_str(), nullptr, 10);
    if (logged < 0)
        return read;
    return "stale: the card has not read the FPGA's video status since " +
           whenOfDay(logged - static_cast<long>(unreadMs / 1000)) +
           ", and counts the input as lost (as last read: " + read + ")";
}

// Alarms with their severities, the video input, the codec, the streaming
// service and each stream: the parameters 4135, 4129, 4623, 4621, 4147,
// 4391 and 4913, what the firmware's log last said of the video status, the
// codec and the streaming service, and the relays' states from the
// streaming service and, where the simulated card copies a stream out, from
// the copy. The mode is the one the card was started in (else the streaming
// service's): in ES mode a stream is served over RTSP, not sent to its
// destination: where the simulated card bridges the RTSP port out, or else
// at the card's address (parameter 69); in TS mode it goes to its
// destination, and plays on this side where the card copies it out.
bool showStatus()
{
    std::vector<std::string> missing;
    std::vector<uint8_t> alarms = parameter(4135, missing);
    std::vector<uint8_t> levels = parameter(4129, missing);
    std::vector<uint8_t> selection = parameter(4623, missing);
    std::vector<uint8_t> inputs = parameter(4621, missing);
    std::vector<uint8_t> video = parameter(4147, missing);
    std::vector<uint8_t> bits = parameter(4391, missing);
    std::vector<uint8_t> streams = parameter(4913, missing);
    firmwareLog log = readFirmwareLog();
    if (!con.model.empty())
        say("card:              %s in slot %u\n", con.model.c_str(), con.slot);
    if (!alarms.empty())
        say("alarms:            %s\n", consoleAlarms(alarms, levels).c_str());
    if (!selection.empty() || !inputs.empty() || !video.empty()) {
        std::string input = consoleDecodeParameter(4623, selection);
        std::string states = consoleDecodeParameter(4621, inputs);
        std::string format = consoleDecodeParameter(4147, video);
        std::string read = input + (input.empty() || states.empty() ? "" : "; ") + states +
                           (format.empty() ? "" : "; ") + format;
        say("video input:       %s\n", videoText(read, log).c_str());
    }
    if (!bits.empty()) {
        say("codec:             %s\n", codecText(bits[0], log).c_str());
        say("streaming service: %s\n", serviceText(bits[0], log).c_str());
    }
    if (streams.size() >= 13) {
        const uint8_t flags = streams[12];
        const unsigned protocol = flags >> 3 & 7u;
        const char* name = protocol == 1 ? "RTP/TS" : "UDP/TS";
        const char* scheme = protocol == 1 ? "rtp" : "udp";
        streamingMode mode = modeOfStreaming();
        bool es = mode.mode == streamingMode::ES;
        std::string address;
        if (es && mode.rtspPort > 0) {
            std::vector<uint8_t> network = parameter(69, missing);
            if (network.size() >= 5)
                address = std::to_string(network[1]) + "." + std::to_string(network[2]) + "." +
                          std::to_string(network[3]) + "." + std::to_string(network[4]);
        }
        std::string outside = es && mode.rtspPort > 0 ? bridgedOut(mode.rtspPort) : "";
        for (unsigned stream = 0; stream < 2; ++stream) {
            const uint8_t* d = &streams[6 * stream];
            std::string destination = std::to_string(d[0]) + "." + std::to_string(d[1]) + "." + std::to_string(d[2]) +
                                      "." + std::to_string(d[3]) + ":" + std::to_string(d[4] << 8 | d[5]);
            bool off = flags & (stream == 0 ? 0x02 : 0x04);
            const char* relay = stream == 0 ? "hiProxy" : "loProxy";
            streamCopy copy = copyOut(stream == 0 ? "main" : "proxy");
            // The copy out is of the destination the card had when it started.
            bool copied = mode.mode == streamingMode::TS && !copy.from.empty() && copy.from == destination;
            std::string where;
            if (es && !off) {
                // The bridge out of the simulated card carries RTP over TCP only.
                if (!outside.empty())
                    where = ", served at rtsp://" + outside + "/" + relay + " (RTP over TCP)";
                else if (mode.rtspPort > 0 && !address.empty())
                    where = ", served at rtsp://" + address + ":" + std::to_string(mode.rtspPort) + "/" + relay;
                else if (mode.rtspPort == 0)
                    where = ", served over RTSP once the streaming server is set up";
                else // the service does not answer: the mode is the one the card was started in
                    where = ", served over RTSP (ES mode, as the card was started) once the streaming service "
                            "answers again";
            } else if (mode.mode == streamingMode::TS) {
                where = std::string(", ") + name + " to " + destination;
                if (copied)
                    where += std::string(", plays here at ") + scheme + "://" + copy.here;
                else if (!copy.from.empty())
                    where += ", not copied out here (the card copies out " + copy.from +
                             ", its destination when it started)";
            } else if (mode.mode == streamingMode::UNKNOWN) {
                where = std::string(", ") + name + " to " + destination +
                        " in TS mode, or served over RTSP in ES mode (the mode is unknown: the streaming service "
                        "does not say it, and no record says how the card was started)";
            }
            say("%s stream:%s%s%s; relay %s: %s\n", stream == 0 ? "main" : "proxy", stream == 0 ? "       " : "      ",
                off ? "off" : "on", where.c_str(), relay,
                relayText(relayState(relay), copied ? &copy : nullptr).c_str());
        }
        if (es)
            say("stream protocol:   ES mode: each stream served as RTP over RTSP (the UDP/RTP setting applies in TS "
                "mode only)\n");
        else
            say("stream protocol:   %s%s, one setting for both streams (stream ... udp|rtp changes it for both)\n",
                name, mode.mode == streamingMode::UNKNOWN ? " in TS mode" : "");
    }
    for (const std::string& id : missing)
        say("status: parameter %s\n", id.c_str());
    return missing.empty();
}

const char* const HELP =
    "commands:\n"
    "  identity                 the card's identity (type, id, version, model)\n"
    "  list                     the parameters the console knows: id, GET and SET commands, name\n"
    "  get ID [BYTE...]         read parameter ID (sends its GET, ID - 1 for most), shown decoded\n"
    "  set ID BYTE...           change parameter ID (sends SET = ID + 1)\n"
    "  send COMMAND [BYTE...]   any command; shows the answer\n"
    "  state N                  set the link state (3: the card sends notifications)\n"
    "  status                   the card in one look: alarms and their severities, video input, codec,\n"
    "                           streaming service, each stream's destination and relay state\n"
    "  dump | settings          the card's status dump (command 10) or settings dump (30), raw\n"
    "  backup FILE              save the card's 105-byte settings block\n"
    "  restore FILE             send a saved settings block back to the card\n"
    "  stream main|proxy on|off [udp|rtp]   turn a stream on or off (stream settings 4913); udp or rtp\n"
    "                           is one setting for both streams: it changes the other stream's protocol too\n"
    "  menu | up [N] | down [N] | enter | back   the panel menu (5, 36, 37, 38, 39)\n"
    "  panel                    the panel's two lines live, walked with the arrow keys (a terminal only)\n"
    "  wait SECONDS             show what the card sends meanwhile\n"
    "  help | quit\n"
    "BYTE: 12, 0x0c, ip:192.168.1.2, u16:5004, u32:N, \"text\"\n"
    "examples: get 4417 | set 4417 \"studio1\" 0 0 | get 4406 255 | set 4913 ip:239.1.1.1 u16:5004 ip:239.1.1.2 u16:5006 6\n";

// Runs one command line: true when the card answered as expected.
bool runCommand(const std::string& line)
{
    std::vector<std::string> w = split(line);
    if (w.empty() || w[0][0] == '#')
        return true;
    const std::string& verb = w[0];
    std::vector<uint8_t> bytes;
    size_t mark = con.inbox.size();
    auto number = [&](size_t i, unsigned long& value) {
        if (i >= w.size())
            return false;
        char* end = nullptr;
        value = strtoul(w[i].c_str(), &end, 0);
        return end != w[i].c_str() && *end == '\0';
    };
    unsigned long value = 0;

    if (verb == "help") {
        say("%s", HELP);
        return true;
    }
    if (verb == "list") {
        say("%s", consoleParameterList().c_str());
        return true;
    }
    if (verb == "identity") {
        const message* m = ask("identity", 18, {}, 19);
        if (m == nullptr)
            return false;
        say("identity: %s\n", decoded(19, m->payload).c_str());
        return true;
    }
    if (verb == "get" || verb == "set") {
        if (!number(1, value) || value > 65535 || !parseBytes(w, 2, bytes)) {
            say("%s: usage: %s ID [BYTE...]\n", verb.c_str(), verb.c_str());
            return false;
        }
        uint16_t id = static_cast<uint16_t>(value);
        if (verb == "set") {
            int answer = sendCommand(static_cast<uint16_t>(id + 1), bytes);
            say("set %u: %s\n", id, answerText(answer).c_str());
            return answer == 0x100;
        }
        const message* m = ask("get " + std::to_string(id), consoleParameterGet(id), bytes, id);
        if (m == nullptr)
            return false;
        std::string meaning = decoded(id, m->payload);
        say("%u = %s%s%s\n", id, hex(m->payload).c_str(), meaning.empty() ? "" : "  ", meaning.c_str());
        return true;
    }
    if (verb == "send") {
        if (!number(1, value) || value > 65535 || !parseBytes(w, 2, bytes)) {
            say("send: usage: send COMMAND [BYTE...]\n");
            return false;
        }
        int answer = sendCommand(static_cast<uint16_t>(value), bytes);
        say("send %lu: %s\n", value, answerText(answer).c_str());
        return answer == 0x100;
    }
    if (verb == "state") {
        if (!number(1, value) || value > 255) {
            say("state: usage: state N\n");
            return false;
        }
        int answer = sendCommand(12, {static_cast<uint8_t>(value)});
        say("state %lu: %s\n", value, answerText(answer).c_str());
        return answer == 0x100;
    }
    if (verb == "status")
        return showStatus();
    if (verb == "dump" || verb == "settings") {
        bool saved = con.verbose;
        con.verbose = true;
        int answer = sendCommand(verb == "dump" ? 10 : 30, {});
        bool ended = answer == 0x100 && waitMessage(2, mark) != nullptr;
        con.verbose = saved;
        say("%s: %s%s\n", verb.c_str(), answerText(answer).c_str(), ended || answer != 0x100 ? "" : ", no end mark");
        return ended;
    }
    if (verb == "backup") {
        if (w.size() != 2) {
            say("backup: usage: backup FILE\n");
            return false;
        }
        const message* m = ask("backup", 20, {}, 21);
        if (m == nullptr)
            return false;
        FILE* file = fopen(w[1].c_str(), "wb");
        if (file == nullptr || fwrite(m->payload.data(), 1, m->payload.size(), file) != m->payload.size()) {
            say("backup: cannot write %s: %s\n", w[1].c_str(), strerror(errno));
            if (file != nullptr)
                fclose(file);
            return false;
        }
        fclose(file);
        say("backup: %zu bytes saved in %s\n", m->payload.size(), w[1].c_str());
        return true;
    }
    if (verb == "restore") {
        std::vector<uint8_t> block;
        if (w.size() != 2 || !readFile(w[1], block)) {
            say("restore: usage: restore FILE (a saved settings block)\n");
            return false;
        }
        if (!con.haveIdentity)
            runCommand("identity");
        std::vector<uint8_t> payload = {static_cast<uint8_t>(con.cardId >> 8), static_cast<uint8_t>(con.cardId)};
        payload.insert(payload.end(), block.begin(), block.end());
        int answer = sendCommand(22, payload);
        say("restore: %s\n", answerText(answer).c_str());
        return answer == 0x100;
    }
    if (verb == "stream") {
        // The stream settings: main address, port, proxy address, port, then
        // the flags (bit 1 main off, bit 2 proxy off, bits 3-5 protocol, 1 RTP).
        const uint16_t id = 4913;
        const size_t flags = 12;
        bool main = w.size() >= 3 && w[1] == "main";
        bool known = w.size() >= 3 && w.size() <= 4 && (main || w[1] == "proxy") && (w[2] == "on" || w[2] == "off") &&
                     (w.size() == 3 || w[3] == "udp" || w[3] == "rtp");
        if (!known) {
            say("stream: usage: stream main|proxy on|off [udp|rtp]\n");
            return false;
        }
        const message* m = ask("get " + std::to_string(id), consoleParameterGet(id), {}, id);
        if (m == nullptr)
            return false;
        if (m->payload.size() <= flags) {
            say("stream: the card's stream settings are %zu bytes, too short to change\n", m->payload.size());
            return false;
        }
        bytes = m->payload;
        const uint8_t offBit = main ? 0x02 : 0x04;
        bytes[flags] = static_cast<uint8_t>(w[2] == "on" ? bytes[flags] & ~offBit : bytes[flags] | offBit);
        if (w.size() == 4)
            bytes[flags] = static_cast<uint8_t>((bytes[flags] & ~0x38) | (w[3] == "rtp" ? 1 << 3 : 0));
        int answer = sendCommand(static_cast<uint16_t>(id + 1), bytes);
        say("stream %s %s: %s\n", w[1].c_str(), w[2].c_str(), answerText(answer).c_str());
        return answer == 0x100;
    }
    if (verb == "menu" || verb == "up" || verb == "down" || verb == "enter" || verb == "back") {
        uint16_t command = verb == "menu" ? 5 : verb == "up" ? 36 : verb == "down" ? 37 : verb == "enter" ? 38 : 39;
        std::vector<uint8_t> payload;
        if (command == 36 || command == 37)
            payload.push_back(static_cast<uint8_t>(number(1, value) ? value : 1));
        int answer = sendCommand(command, payload);
        if (answer != 0x100) {
            say("%s: %s\n", verb.c_str(), answerText(answer).c_str());
            return false;
        }
        waitUntil([] { return false; }, 300);
        say("panel |%-16s|\n      |%-16s|\n", con.menuLines[0].c_str(), con.menuLines[1].c_str());
        return true;
    }
    if (verb == "panel")
        return panelView();
    if (verb == "wait") {
        if (!number(1, value)) {
            say("wait: usage: wait SECONDS\n");
            return false;
        }
        bool saved = con.verbose;
        con.verbose = true;
        waitUntil([] { return false; }, static_cast<int>(value * 1000));
        con.verbose = saved;
        return true;
    }
    say("%s: unknown command (help lists them)\n", verb.c_str());
    return false;
}

// ---- Links ----

int openTcp(const std::string& target)
{
    std::string host = "127.0.0.1";
    std::string port = target;
    size_t colon = target.rfind(':');
    if (colon != std::string::npos) {
        host = target.substr(0, colon);
        port = target.substr(colon + 1);
    }
    return connectTo(host.c_str(), static_cast<uint16_t>(atoi(port.c_str())));
}

// A pseudo-terminal whose other end LINK names. The console keeps that end
// open too, so the card may close and reopen it.
int openPty(const std::string& link, int& slave)
{
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        return -1;
    const char* name = ptsname(master);
    if (name == nullptr)
        return -1;
    slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    struct termios raw;
    if (slave >= 0 && tcgetattr(slave, &raw) == 0) {
        cfmakeraw(&raw);
        tcsetattr(slave, TCSANOW, &raw);
    }
    unlink(link.c_str());
    if (symlink(name, link.c_str()) != 0) {
        say("console: cannot link %s to %s: %s\n", link.c_str(), name, strerror(errno));
        return -1;
    }
    say("console: serial line %s -> %s\n", link.c_str(), name);
    return master;
}

} // namespace

int main(int argc, char* argv[])
{
    std::string target = "127.0.0.1:5100";
    std::string script;
    int option;
    while ((option = getopt(argc, argv, "t:p:a:c:w:f:e:qh")) != -1) {
        switch (option) {
        case 't':
            target = optarg;
            break;
        case 'p':
            con.pty = true;
            con.ptyLink = optarg;
            break;
        case 'a':
            con.own = static_cast<uint8_t>(atoi(optarg));
            break;
        case 'c':
            con.slot = static_cast<uint8_t>(atoi(optarg));
            break;
        case 'w':
            con.waitMs = atoi(optarg) * 1000;
            break;
        case 'f':
            con.flowhost = optarg;
            break;
        case 'e':
            con.scripted = true;
            script = optarg;
            break;
        case 'q':
            con.verbose = false;
            break;
        default:
            printf("usage: %s [-t HOST:PORT | -p LINK] [-a ADDRESS] [-c SLOT] [-w SECONDS] [-f HOST:PORT] "
                   "[-e \"COMMANDS\"] [-q]\n",
                   argv[0]);
            return option == 'h' ? 0 : 2;
        }
    }
    signal(SIGPIPE, SIG_IGN);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    int slave = -1;
    if (con.pty) {
        con.fd = openPty(con.ptyLink, slave);
    } else {
        uint64_t deadline = nowMs() + static_cast<uint64_t>(con.waitMs);
        while ((con.fd = openTcp(target)) < 0 && nowMs() < deadline)
            usleep(100 * 1000);
    }
    if (con.fd < 0) {
        say("console: cannot reach the card at %s\n", con.pty ? con.ptyLink.c_str() : target.c_str());
        return 2;
    }
    // The card introduces itself when the link opens (command 19).
    if (waitUntil([] { return con.haveIdentity; }, con.pty ? 15000 : con.waitMs))
        say("console: card %s (type 0x%02X, id 0x%02X)\n", con.model.c_str(), con.cardType, con.cardId);
    else
        say("console: the card has not introduced itself yet%s\n", silenceHint().c_str());

    bool allGood = true;
    if (con.scripted) {
        size_t start = 0;
        while (start <= script.size()) {
            size_t end = script.find(';', start);
            if (end == std::string::npos)
                end = script.size();
            if (!runCommand(script.substr(start, end - start)))
                allGood = false;
            start = end + 1;
        }
    } else {
        say("console: type \"help\" for the commands\n");
        std::string line;
        for (;;) {
            struct pollfd fds[2] = {{0, POLLIN, 0}, {con.fd, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0 && errno != EINTR)
                break;
            if (fds[1].revents)
                pump(0);
            if (con.linkLost)
                break;
            if (!(fds[0].revents & (POLLIN | POLLHUP)))
                continue;
            char buffer[512];
            ssize_t got = read(0, buffer, sizeof buffer);
            if (got <= 0)
                break;
            line.append(buffer, static_cast<size_t>(got));
            size_t newline;
            bool quit = false;
            while ((newline = line.find('\n')) != std::string::npos) {
                std::string command = line.substr(0, newline);
                line.erase(0, newline + 1);
                if (command == "quit" || command == "exit") {
                    quit = true;
                    break;
                }
                runCommand(command);
            }
            if (quit)
                break;
        }
    }
    close(con.fd);
    if (slave >= 0)
        close(slave);
    if (con.pty)
        unlink(con.ptyLink.c_str());
    return con.linkLost && con.scripted ? 2 : (allGood ? 0 : 1);
}
