/*
 * Turns HTTP requests into calls on a single streaming manager and turns the results back into
 * status codes and short texts. handle() passes each request to route(), which picks an operation
 * by path and method; the operation checks its form fields first and then calls the manager. A
 * manager's refusal goes through failed(), which chooses between 404 and 500. The current manager
 * is a shared pointer that operations copy under m_mutex and then use without that lock, so a call
 * under way keeps its object when the server is deleted. Where m_lifecycle and m_mutex are both
 * held, m_lifecycle is taken first.
 */
#include "flowhostService.h"

#include "Management/StreamingManagerForES.h"
#include "Management/StreamingManagerForTS.h"
#include "createObject.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <optional>
#include <unistd.h>

namespace flowhost {

using Veltora::StreamingControl;

namespace {

// What a relay's name may hold: it becomes an RTSP stream name, a URL path
// and part of every log line.
constexpr size_t MAX_NAME_LENGTH = 127;
constexpr size_t MAX_LINK_LENGTH = 255;
// Mux rates the card can send: 0 (none given) or one 188-byte packet a
// second up to 200 Mbit/s.
constexpr unsigned long MIN_MUX_RATE = 1504;
// Also keeps an accepted rate within 32 bits, which the cast in relayCall relies on.
constexpr unsigned long MAX_MUX_RATE = 200000000;

HttpResponse answer(unsigned status, std::string body)
{
    return HttpResponse{status, std::move(body)};
}

HttpResponse ok()
{
    return answer(200, "OK");
}

// The value of one hex digit in either case, or -1 for any other character, which decode() takes
// as a malformed escape.
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Percent-decoding; '+' is a space. Nothing on a malformed escape.
std::optional<std::string> decode(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%') {
            // Both digits must lie inside the text. "%41" has size 3 and passes with i = 0 (2 <
            // 3); "%4" has size 2 and is refused.
            if (i + 2 >= text.size())
                return std::nullopt;
            const int high = hexValue(text[i + 1]);
            const int low = hexValue(text[i + 2]);
            if (high < 0 || low < 0)
                return std::nullopt;
            // "%2F" gives 2 * 16 + 15 = 47, the character '/'.
            out += static_cast<char>(high * 16 + low);
            // Skips the two digits; the loop's own increment skips the '%'.
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// stateField() compares a refusal with this text to tell a body that is no form from a repeated
// field.
const char NOT_A_FORM[] = "malformed request: the body must be form fields (name=value&...)";

// "a=1&b=2" into its fields; nothing, and the 400 answer's text in
// `refusal`, when a field is malformed or given more than once (which of two
// values counts would be a guess).
std::optional<std::map<std::string, std::string>> parseForm(const std::string& body, std::string& refusal)
{
    std::map<std::string, std::string> fields;
    size_t start = 0;
    // Set before the loop so that the plain early returns carry it. It is still there after a
    // successful parse, so callers read it only when no fields came back.
    refusal = NOT_A_FORM;
    // The "<=" allows a last, empty piece: "a=1&" has size 4, so start = 4 gets one more turn,
    // finds an empty pair and leaves with start = 5. An empty body likewise yields an empty map,
    // not a refusal.
    while (start <= body.size()) {
        size_t end = body.find('&', start);
        if (end == std::string::npos)
            end = body.size();
        std::string pair = body.substr(start, end - start);
        // Drops a line end that a client put after its form data. This happens before decoding, so
        // an escaped "%0A" stays part of the value.
        while (!pair.empty() && (pair.back() == '\r' || pair.back() == '\n'))
            pair.pop_back();
        if (!pair.empty()) {
            // The first '=' splits the pair: "a=b=c" is field "a" with value "b=c". An empty value
            // is accepted here and left to the field's own check; an empty name is not.
            const size_t equals = pair.find('=');
            if (equals == std::string::npos || equals == 0)
                return std::nullopt;
            // Decoded only after the splitting, so that "%26" and "%3D" in a value are data and
            // not separators.
            auto key = decode(pair.substr(0, equals));
            auto value = decode(pair.substr(equals + 1));
            if (!key || !value)
                return std::nullopt;
            // Names are compared in decoded form, so "a=1&%61=2" counts as "a" given twice.
            if (!fields.emplace(*key, *value).second) {
                refusal = "malformed request: " + *key + " is given more than once";
                return std::nullopt;
            }
        }
        start = end + 1;
    }
    return fields;
}

// A decimal field within [low, high]; nothing when absent or not one.
std::optional<unsigned long> number(const std::map<std::string, std::string>& fields, const char* key,
                                    unsigned long low, unsigned long high)
{
    const auto found = fields.find(key);
    // At most ten characters, leading zeros included: "0000000080" is 80, one more zero is
    // refused. The bound keeps strtoul well away from overflow where unsigned long has 64 bits.
    if (found == fields.end() || found->second.empty() || found->second.size() > 10)
        return std::nullopt;
    // strtoul would accept leading spaces and a sign, and would stop quietly at the first letter;
    // this loop refuses all of those beforehand.
    for (char c : found->second)
        if (c < '0' || c > '9')
            return std::nullopt;
    const unsigned long value = std::strtoul(found->second.c_str(), nullptr, 10);
    if (value < low || value > high)
        return std::nullopt;
    return value;
}

HttpResponse badField(const char* field, const char* what)
{
    return answer(400, std::string("malformed request: ") + field + " must be " + what);
}

// The allowed characters need no percent-encoding in a path, which matters because route() does
// not decode the name it cuts from the target. Without '/', a name also stays one path segment.
bool validName(const std::string& name)
{
    if (name.empty() || name.size() > MAX_NAME_LENGTH)
        return false;
    for (char c : name)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
              c == '.'))
            return false;
    return true;
}

bool validLink(const std::string& link)
{
    // The scheme is 7 characters long and must be in lower case; at least one character has to
    // follow it.
    if (link.rfind("rtsp://", 0) != 0 || link.size() <= 7 || link.size() > MAX_LINK_LENGTH)
        return false;
    // Read as unsigned, so bytes from 0x80 up fall under the second test. Spaces, control
    // characters and DEL are refused too.
    for (unsigned char c : link)
        if (c <= ' ' || c >= 0x7F)
            return false;
    return true;
}

// "start" or "stop" from the body's state field; nothing, and the 400
// answer in `refusal`, otherwise.
std::optional<bool> stateField(const std::string& body, HttpResponse& refusal)
{
    std::string why;
    const auto fields = parseForm(body, why);
    if (!fields) {
        // A body that is no form at all is reported as a bad state field, since that is the one
        // field expected here; a repeated field keeps its more exact text.
        refusal = why == NOT_A_FORM ? badField("state", "start or stop") : answer(400, why);
        return std::nullopt;
    }
    const auto state = fields->find("state");
    if (state == fields->end() || (state->second != "start" && state->second != "stop")) {
        refusal = badField("state", "start or stop");
        return std::nullopt;
    }
    return state->second == "start";
}

// The manager's refusal of this thread's call: 404 when it names no such
// relay (the client erred), else 500. The call's own reason, whatever
// other calls the manager refuses meanwhile.
HttpResponse failed(const std::shared_ptr<StreamingControl>& manager, const char* what)
{
    static const std::string NOT_FOUND = ", session not found";
    std::string reason = manager->callError();
    if (reason.empty())
        reason = std::string("Failed ") + what + ", no answer from the streaming manager";
    // Only the end of the reason is compared. "Failed SetMuxMode, session not found" has 36
    // characters and the suffix 19, so the comparison starts at 17 and the answer is 404. The 404
    // therefore depends on the manager's wording: if that changes, the answer becomes 500.
    const bool unknown = reason.size() > NOT_FOUND.size() &&
                         reason.compare(reason.size() - NOT_FOUND.size(), NOT_FOUND.size(), NOT_FOUND) == 0;
    return answer(unknown ? 404 : 500, reason);
}

HttpResponse noServer()
{
    return answer(404, "no server: POST /server first");
}

} // namespace

Service::Service(Mode mode, unsigned maxRelays) : m_mode(mode), m_maxRelays(maxRelays) {}

// Harmless after an explicit shutdown(), which leaves no manager behind for a second one to kill.
Service::~Service()
{
    shutdown();
}

// Returns a copy of the pointer, null when there is no server. Callers should fetch it once and
// keep it: a second call may return null or another manager.
std::shared_ptr<StreamingControl> Service::manager()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_manager;
}

// The pointer is taken out under m_mutex, but kill() runs after that lock is released, so other
// requests need not wait for it and already find no server. m_lifecycle stays held until kill()
// has returned, so a new server cannot be created while the old one is still ending.
void Service::shutdown()
{
    std::lock_guard<std::mutex> lifecycle(m_lifecycle);
    std::shared_ptr<StreamingControl> dying;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        dying.swap(m_manager);
    }
    if (dying)
        dying->kill();
}

HttpResponse Service::handle(const HttpRequest& request)
{
    // The ES manager lets a command that its thread did not answer in 30 s
    // end in the library's time-out exception: a 500 here.
    try {
        return route(request);
    } catch (const std::exception& e) {
        return answer(500, std::string("the streaming manager did not answer: ") + e.what());
    }
}

HttpResponse Service::route(const HttpRequest& request)
{
    std::string path = request.target;
    const size_t query = path.find('?');
    if (query != std::string::npos)
        path.resize(query);
    // Makes "/server/relays/" the same as "/server/relays", so it is not taken for a relay with an
    // empty name. A lone "/" is kept.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    const std::string& method = request.method;

    if (path == "/server/protocolVersion") {
        if (method != "GET")
            return answer(405, "GET only");
        return answer(200, "1.0_" + std::to_string(getpid()));
    }
    if (path == "/server") {
        if (method == "GET")
            return describeServer();
        if (method == "POST")
            return createServer(request.body);
        if (method == "PUT")
            return changeServer(request.body);
        if (method == "DELETE")
            return deleteServer();
        return answer(405, "GET, POST, PUT or DELETE only");
    }
    if (path == "/server/relays") {
        if (method != "POST")
            return answer(405, "POST only");
        return addRelay(request.body);
    }
    const std::string prefix = "/server/relays/";
    if (path.rfind(prefix, 0) == 0) {
        std::string rest = path.substr(prefix.size());
        const size_t slash = rest.find('/');
        // The name must be cut out before rest is overwritten below. For
        // "/server/relays/cam1/muxMode", rest is "cam1/muxMode", slash is 4, the name is "cam1"
        // and rest becomes "/muxMode". With no slash, substr takes the whole text and rest becomes
        // empty, which means the relay itself.
        const std::string name = rest.substr(0, slash);
        rest = slash == std::string::npos ? "" : rest.substr(slash);
        return relayCall(method, name, rest, request.body);
    }
    return answer(404, "no such path: " + path);
}

HttpResponse Service::describeServer()
{
    std::string text = m_mode == Mode::ES ? "mode=es" : "mode=ts";
    // One lock covers both the test and the port, so the two belong together. m_manager is read
    // directly because manager() would lock the same non-recursive mutex again.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_manager)
        text += "&rtspPort=" + std::to_string(m_rtspPort);
    return answer(200, text);
}

HttpResponse Service::createServer(const std::string& body)
{
    std::string refusal;
    const auto fields = parseForm(body, refusal);
    if (!fields)
        return answer(400, refusal);
    const auto port = number(*fields, "rtspPort", 1, 65535);
    if (!port)
        return badField("rtspPort", "a port from 1 to 65535");
    const auto rx = number(*fields, "rxProt", 1, 3);
    if (!rx)
        return badField("rxProt", "1 (UDP), 2 (RTP) or 3 (TCP)");
    const auto tx = number(*fields, "txProt", 1, 3);
    if (!tx)
        return badField("txProt", "1 (UDP), 2 (RTP) or 3 (TCP)");
    const auto hiLatency = number(*fields, "hiLatency", 0, 1);
    if (!hiLatency)
        return badField("hiLatency", "0 or 1");

    // Held from the existence check until the manager is stored, so of two simultaneous POSTs one
    // creates the server and the other gets 409. The fields were checked earlier, so a malformed
    // call is answered 400 even while a server exists.
    std::lock_guard<std::mutex> lifecycle(m_lifecycle);
    if (manager())
        return answer(409, "a server exists: DELETE /server first");
    std::shared_ptr<Veltora::StreamingControl> made;
    if (m_mode == Mode::ES)
        made = Veltora::createObject<Veltora::StreamingManagerForES>("flowhost");
    else
        made = Veltora::createObject<Veltora::StreamingManagerForTS>("flowhost");
    // The casts rely on the ranges that number() enforced above. The manager is not stored until
    // init has succeeded, so relay calls do not see a half-made one, and after a failure a new
    // POST can try again.
    if (!made->init(static_cast<uint32_t>(*port), static_cast<Veltora::NETWORK_PROTOCOL>(*rx),
                    static_cast<Veltora::NETWORK_PROTOCOL>(*tx), *hiLatency != 0))
        return failed(made, "Init");
    // Taken this late so that GET /server and the relay calls are not blocked while init runs.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_manager = made;
    m_rtspPort = static_cast<uint32_t>(*port);
    return ok();
}

HttpResponse Service::changeServer(const std::string& body)
{
    HttpResponse refusal;
    const auto start = stateField(body, refusal);
    if (!start)
        return refusal;
    // Keeps a DELETE from killing the manager in the middle of the start or stop, and keeps a
    // start and a stop from overlapping.
    std::lock_guard<std::mutex> lifecycle(m_lifecycle);
    const auto current = manager();
    if (!current)
        return noServer();
    if (!(*start ? current->startServer() : current->stopServer()))
        return failed(current, *start ? "StartServer" : "StopServer");
    return ok();
}

HttpResponse Service::deleteServer()
{
    shutdown();
    return ok();
}

HttpResponse Service::addRelay(const std::string& body)
{
    std::string refusal;
    const auto fields = parseForm(body, refusal);
    if (!fields)
        return answer(400, refusal);
    const auto name = fields->find("relayName");
    if (name == fields->end() || !validName(name->second))
        return badField("relayName", "1 to 127 characters of A-Z, a-z, 0-9, '_', '-' or '.'");
    const auto link = fields->find("rtspLink");
    if (link == fields->end() || !validLink(link->second))
        return badField("rtspLink", "an rtsp:// URL of at most 255 printable characters");
    const auto current = manager();
    if (!current)
        return noServer();
    // The count and the add must be one step. With a limit of 64 and 63 relays held, two
    // concurrent calls could otherwise both read 63 and end up with 65.
    std::lock_guard<std::mutex> adding(m_adding);
    if (relaysHeld(current) >= m_maxRelays)
        return answer(503, "too many relays: at most " + std::to_string(m_maxRelays) + " per server");
    if (!current->addRelay(link->second, name->second))
        return failed(current, "AddRelay");
    return ok();
}

unsigned Service::relaysHeld(const std::shared_ptr<StreamingControl>& manager) const
{
    // The ES manager supplies its own count; for any other manager the cast gives null and the
    // listed names are counted.
    if (auto es = std::dynamic_pointer_cast<Veltora::StreamingManagerForES>(manager))
        return es->relaysHeld();
    // A TS relay stays in the list until its teardown has ended.
    std::vector<std::string> names;
    manager->fillRelayNames(names);
    return static_cast<unsigned>(names.size());
}

HttpResponse Service::relayCall(const std::string& method, const std::string& name, const std::string& rest,
                                const std::string& body)
{
    if (!validName(name))
        return answer(404, "no such relay name: relay names are 1 to 127 characters of A-Z, a-z, 0-9, '_', '-' or '.'");
    // Fetched once, so that every step of this call talks to the same manager even if the server
    // is deleted or replaced meanwhile. It may be null; the branches below test it after checking
    // their fields, so a malformed body gets 400 with or without a server.
    const auto current = manager();

    if (rest.empty()) {
        if (method == "GET")
            return answer(200, current ? current->getRelayStateString(name) : "RELAY_STATE_INVALID");
        if (method == "PUT") {
            HttpResponse refusal;
            const auto start = stateField(body, refusal);
            if (!start)
                return refusal;
            if (!current)
                return noServer();
            if (*start ? current->startRelay(name) : current->stopRelay(name))
                return ok();
            // In ES mode a relay whose source failed is already stopped (idle,
            // waiting for its retry) when the firmware's stop comes: the
            // firmware then removes it, so the stop counts as done.
            if (!*start && m_mode == Mode::ES && current->getRelayState(name) == Veltora::RELAY_STATE_IDLE)
                return answer(200, "OK: already stopped");
            return failed(current, *start ? "StartRelay" : "StopRelay");
        }
        if (method == "DELETE") {
            if (!current)
                return noServer();
            if (!current->removeRelay(name))
                return failed(current, "RemoveRelay");
            return ok();
        }
        return answer(405, "GET, PUT or DELETE only");
    }
    if (rest == "/destinationIPs") {
        if (method != "POST")
            return answer(405, "POST only");
        std::string refusal;
        const auto fields = parseForm(body, refusal);
        if (!fields)
            return answer(400, refusal);
        const auto address = fields->find("multicastAddr");
        in_addr parsed{};
        // inet_pton takes just the full four-part form, so host names and short forms such as
        // "10.1" are refused. Despite the field's name, unicast addresses pass too.
        if (address == fields->end() || inet_pton(AF_INET, address->second.c_str(), &parsed) != 1)
            return badField("multicastAddr", "a dotted IPv4 address");
        // The unspecified address names no receiver (Linux would take it for
        // this host).
        if (parsed.s_addr == htonl(INADDR_ANY))
            return badField("multicastAddr", "an address to send to, not 0.0.0.0");
        const auto port = number(*fields, "multicastPort", 1, 65535);
        if (!port)
            return badField("multicastPort", "a port from 1 to 65535");
        if (!current)
            return noServer();
        if (!current->addRelayDestinationIP(name, address->second, static_cast<uint32_t>(*port)))
            return failed(current, "AddDestinationIP");
        return ok();
    }
    if (rest == "/muxMode") {
        if (method != "PUT")
            return answer(405, "PUT only");
        std::string refusal;
        const auto fields = parseForm(body, refusal);
        if (!fields)
            return answer(400, refusal);
        const auto mode = number(*fields, "muxMode", 0, 2);
        if (!mode)
            return badField("muxMode", "0 (simple), 1 (T-STD) or 2 (T-STD low jitter)");
        const auto rate = number(*fields, "muxRate", 0, MAX_MUX_RATE);
        // number() accepts 0 to the maximum; this test cuts out the gap from 1 to 1503, so 0 and
        // 1504 pass while 1503 is refused.
        if (!rate || (*rate != 0 && *rate < MIN_MUX_RATE))
            return badField("muxRate", "0 (none) or from 1504 to 200000000 bit/s");
        if (!current)
            return noServer();
        const bool set = current->setRelayMuxMode(name, static_cast<uint32_t>(*mode), static_cast<uint32_t>(*rate));
        // ES relays carry no transport stream: the firmware sets a mux mode
        // in either mode, so here it is taken (the library logs that it has
        // no effect) for a relay that exists.
        if (!set && m_mode == Mode::ES) {
            // An unknown relay must still get 404, so the relay's state decides here instead of
            // the refusal, which is the same for known and unknown relays in ES mode.
            if (current->getRelayState(name) == Veltora::RELAY_STATE_INVALID)
                return answer(404, "Failed SetMuxMode, session not found");
            return answer(200, "OK: ES relays have no mux mode; ignored");
        }
        // Reached with a refusal in TS mode only; the ES case has returned above.
        if (!set)
            return failed(current, "SetMuxMode");
        return ok();
    }
    return answer(404, "no such path: /server/relays/" + name + rest);
}

} // namespace flowhost
