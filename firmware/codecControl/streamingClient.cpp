/*
 * Talks to the streaming service over HTTP through libcurl. The rest* calls check their arguments,
 * build a URL and a form body in fixed-size texts and send them through the transport table, whose
 * default entries are the http* functions at the end of that path. Those turn the transfer result
 * and HTTP status into REST_* codes and record failures under one mutex. relaySetup and relayStop
 * combine the single calls into sequences that read the relay's state until it changes, so they
 * block their caller. restInitTransport has to run first: until then the table is empty and
 * requests end with REST_NO_HANDLE.
 */
#include "streamingClient.h"

#include "common/codecHost.h"
#include "qrdTime.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <curl/curl.h>
#include <map>
#include <mutex>
#include <string>

namespace {

// Has no lock of its own, so it must be filled before other threads start sending requests.
restTransport_t transport = {};
// Loaded anew as each request is prepared, so a change applies from the next request on and not to
// one already running.
std::atomic<long> requestLimitMs{REST_REQUEST_LIMIT_MS};
std::atomic<restPause_t> pauseHook{nullptr};
const char* transportLogger = "";

// The service's state texts by the firmware's state number (index).
const char* const RELAY_STATE_TEXTS[] = {
    "RELAY_STATE_INVALID", "RELAY_STATE_IDLE",      "RELAY_STATE_CONNECTED",
    "RELAY_STATE_STARTED", "RELAY_STATE_STREAMING", "RELAY_STATE_ERROR",
};
// Kept out of the table because the state loop in restGetRelayState covers only the indexes from
// INVALID to ERROR; this text is compared separately there.
const char* const RELAY_STATE_CANCEL_TEXT = "RELAY_STATE_CANCEL";

// The outcome of the one global libcurl start is kept in a static, so a later call reports the
// same failure again instead of retrying.
int transportInit(const char* logger)
{
    static std::once_flag once;
    static CURLcode global = CURLE_OK;
    // libcurl's global start belongs before any handle is made and should not run in two threads
    // at once; call_once ensures that even when several threads arrive here together.
    std::call_once(once, [] { global = curl_global_init(CURL_GLOBAL_DEFAULT); });
    transportLogger = logger != nullptr ? logger : "";
    if (global != CURLE_OK) {
        printf("streaming service: libcurl cannot start (%s)\n", curl_easy_strerror(global));
        return REST_NO_HANDLE;
    }
    return REST_OK;
}

// A GET answer collected piece by piece into the caller's buffer.
struct answer_t {
    char* buffer;
    size_t size;   // room, terminator included
    size_t used;
    bool overflow;
};

// libcurl may deliver one answer in several pieces, so each is appended at `used` and the text is
// terminated again after each piece.
size_t collectAnswer(char* data, size_t one, size_t count, void* user)
{
    answer_t* answer = static_cast<answer_t*>(user);
    size_t length = one * count;
    // Uses >= to keep one byte for the terminator. With size 64 and 60 bytes used, 3 more fit (63
    // < 64, terminator at index 63), while 4 more make 64 and count as overflow.
    if (answer->used + length >= answer->size) {
        answer->overflow = true;
        return 0;  // ends the transfer with a write error
    }
    memcpy(answer->buffer + answer->used, data, length);
    answer->used += length;
    answer->buffer[answer->used] = '\0';
    return length;
}

void commonOptions(CURL* easy, const char* url)
{
    curl_easy_setopt(easy, CURLOPT_URL, url);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // Keeps libcurl from using signals for its timeouts, which would be unsafe in a process with
    // several threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // Limits the whole transfer, connecting included. httpGet adds a separate limit on silence, so
    // a GET ends at whichever comes first.
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, requestLimitMs.load());
}

// The last failed request, and the failures already said: a request that
// keeps failing the same way (a set-up tried again every second) is logged
// once, until it succeeds or fails otherwise.
std::mutex failureMutex;
restFailure_t lastFailure = {};
// Keyed by method and path as requestOf gives them, with the last logged reason as the value. An
// entry exists only while that request is failing.
std::map<std::string, std::string> failuresSaid;

// "POST /server/relays" of a method and URL.
std::string requestOf(const char* method, const char* url)
{
    std::string text = url;
    size_t scheme = text.find("://");
    size_t path = text.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    return std::string(method) + " " + (path == std::string::npos ? text : text.substr(path));
}

// Updates lastFailure even when the log line is suppressed, so restLastFailure reports the newest
// failure, not the newest one printed.
void noteFailure(const char* method, const char* url, long httpStatus, const std::string& reason)
{
    std::string request = requestOf(method, url);
    std::lock_guard<std::mutex> lock(failureMutex);
    snprintf(lastFailure.request, sizeof lastFailure.request, "%s", request.c_str());
    snprintf(lastFailure.reason, sizeof lastFailure.reason, "%s", reason.c_str());
    lastFailure.httpStatus = httpStatus;
    // A request not in the map gets an empty text here, which differs from any real reason, so its
    // first failure is always printed.
    std::string& said = failuresSaid[request];
    if (said != reason) {
        said = reason;
        printf("streaming service: %s %s\n", request.c_str(), reason.c_str());
    }
}

// Forgetting the request makes its next failure print again, even with the same reason as before.
// lastFailure is left as it is.
void noteSuccess(const char* method, const char* url)
{
    std::string request = requestOf(method, url);
    std::lock_guard<std::mutex> lock(failureMutex);
    failuresSaid.erase(request);
}

// The first line of an answer's text, for a log line.
std::string answerLine(const std::string& text)
{
    // Without a line end find_first_of gives npos, and substr then takes the whole text.
    std::string line = text.substr(0, text.find_first_of("\r\n"));
    if (line.size() > 120)
        line = line.substr(0, 120) + "...";
    return line;
}

// Notes the failure itself, so callers only return REST_FAILED and must not note it a second time.
// Redirects are not followed, because libcurl does so only on request, and a 3xx answer therefore
// counts as failed.
bool statusIs2xx(CURL* easy, const char* method, const char* url, const std::string& answer)
{
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200 && code <= 299)
        return true;
    std::string reason = "answered HTTP " + std::to_string(code);
    std::string line = answerLine(answer);
    if (!line.empty())
        reason += " (" + line + ")";
    noteFailure(method, url, code, reason + ", taken as failed");
    return false;
}

// A POST, PUT or DELETE answer: its text kept for the log (at most
// REST_TEXT_SIZE bytes) and its length, which ends the transfer once it
// passes REST_WRITE_ANSWER_LIMIT.
struct writeAnswer_t {
    std::string text;
    // Counts the bytes accepted so far, including those no longer kept in `text`.
    size_t length;
    bool overflow;
};

size_t keepAnswer(char* data, size_t one, size_t count, void* user)
{
    writeAnswer_t* answer = static_cast<writeAnswer_t*>(user);
    size_t length = one * count;
    // Subtracting from the limit avoids a sum that could wrap. `length` never passes the limit
    // because of this very check, so the difference cannot go below zero. An answer of exactly the
    // limit is still accepted.
    if (length > REST_WRITE_ANSWER_LIMIT - answer->length) {
        answer->overflow = true;
        return 0;  // ends the transfer with a write error
    }
    answer->length += length;
    // Once the text is full, further pieces are counted but dropped. Cutting the log text is not
    // an error; only passing the limit ends the transfer.
    if (answer->text.size() < REST_TEXT_SIZE)
        answer->text.append(data, std::min(length, REST_TEXT_SIZE - answer->text.size()));
    return length;
}

// The values index NAMES in httpSend, so the order here and there must stay the same.
enum sendMethod { SEND_POST, SEND_PUT, SEND_DELETE };

// Shared by POST, PUT and DELETE. Only DELETE may come without a body. The handle is made and
// released within the call, so no connection is kept for the next request.
int httpSend(sendMethod method, const char* url, const char* body)
{
    static const char* const NAMES[] = {"POST", "PUT", "DELETE"};
    if (url == nullptr || (method != SEND_DELETE && body == nullptr))
        return REST_BAD_ARGUMENT;
    CURL* easy = curl_easy_init();
    if (easy == nullptr)
        return REST_NO_HANDLE;
    writeAnswer_t answer = {std::string(), 0, false};
    commonOptions(easy, url);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, keepAnswer);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer);
    // Makes the request a POST and has libcurl copy the body, measured up to its terminator.
    if (method != SEND_DELETE)
        curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, body);
    // Replaces only the method word. PUT thus keeps the body set up as for a POST, and DELETE,
    // which has no body, replaces the default GET.
    if (method != SEND_POST)
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, NAMES[method]);
    CURLcode result = curl_easy_perform(easy);
    int rc = REST_OK;
    // Has to come before the check of `result`: the cut-off transfer also ends with a write error,
    // and would otherwise be logged as a plain libcurl failure.
    if (answer.overflow) {
        // Whatever its status said, an answer without end is not the
        // service's: what the call did is left to the states read back.
        long code = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
        noteFailure(NAMES[method], url, code,
                    "answered HTTP " + std::to_string(code) + " with more than " +
                        std::to_string(REST_WRITE_ANSWER_LIMIT) + " bytes, cut and taken as failed");
        rc = REST_FAILED;
    } else if (result != CURLE_OK) {
        noteFailure(NAMES[method], url, 0, std::string("failed (") + curl_easy_strerror(result) + ")");
        rc = REST_FAILED;
    } else if (!statusIs2xx(easy, NAMES[method], url, answer.text)) {
        rc = REST_FAILED;
    } else {
        noteSuccess(NAMES[method], url);
    }
    curl_easy_cleanup(easy);
    return rc;
}

// Formats into a text of at most 255 characters: false when it does not fit.
__attribute__((format(printf, 2, 3))) bool formatText(char* out, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    int n = vsnprintf(out, REST_TEXT_SIZE, format, arguments);
    va_end(arguments);
    // vsnprintf returns the length the full text would need, without the terminator, so a result
    // equal to REST_TEXT_SIZE already means a cut text. `out` must have room for REST_TEXT_SIZE
    // bytes, as the size is not passed in.
    return n >= 0 && n < REST_TEXT_SIZE;
}

// "<base>:<port><path>", the path formatted with the relay name when it has
// one: false when it does not fit.
bool makeUrl(char* url, const char* path, const char* name = nullptr)
{
    char filled[REST_TEXT_SIZE];
    // With a name, `path` is itself the format and needs exactly one %s. Without one it is passed
    // as data, so it is not read as a format.
    if (name != nullptr ? !formatText(filled, path, name) : !formatText(filled, "%s", path))
        return false;
    return formatText(url, "%s:%d%s", STREAMING_SERVICE_BASE, STREAMING_SERVICE_PORT, filled);
}

// Body "field&field" from two formatted fields.
bool joinFields(char* body, const char* first, const char* second)
{
    return formatText(body, "%s&%s", first, second);
}

// This and the three wrappers below are the only way from the rest* calls to the transport; an
// entry that is not set gives REST_NO_HANDLE instead of a call through null.
int get(const char* url, char* buffer, size_t size)
{
    return transport.httpGet != nullptr ? transport.httpGet(url, buffer, size) : REST_NO_HANDLE;
}

int post(const char* url, const char* body)
{
    return transport.httpPost != nullptr ? transport.httpPost(url, body) : REST_NO_HANDLE;
}

int put(const char* url, const char* body)
{
    return transport.httpPut != nullptr ? transport.httpPut(url, body) : REST_NO_HANDLE;
}

int del(const char* url)
{
    return transport.httpDelete != nullptr ? transport.httpDelete(url) : REST_NO_HANDLE;
}

// Starts and stops both the server and the relays: a null name leaves the path as it stands,
// otherwise the name goes into its %s. The caller passes "start" or "stop", which always fit the
// body, so only the URL needs a check.
int putState(const char* pathFormat, const char* name, const char* state)
{
    char url[REST_TEXT_SIZE];
    char body[REST_TEXT_SIZE];
    if (!makeUrl(url, pathFormat, name))
        return REST_BAD_ARGUMENT;
    formatText(body, "state=%s", state);
    return put(url, body);
}

// A hook that returns false ends the wait early, and waitForState then fails without its log line.
bool relayPause(uint64_t ms)
{
    restPause_t hook = pauseHook.load();
    if (hook != nullptr)
        return hook(ms);
    qrdSleepMs(ms);
    return true;
}

// Reads the relay's state up to REST_RELAY_WAIT_READS times, pausing after
// each read that is not wanted: 0 when reached, REST_UNREACHABLE when a read
// fails, REST_FAILED when the reads run out or the pause is cut short.
int waitForState(const char* name, int wanted, int alsoWanted)
{
    // A state already reached returns without any pause. The error state gets no special
    // treatment, so a relay stuck in it uses up all the reads. Callers with a single goal pass it
    // as both wanted states.
    for (int read = 0; read < REST_RELAY_WAIT_READS; read++) {
        int state = restGetRelayState(name);
        if (state == REST_RELAY_STATE_READ_FAILED)
            return REST_UNREACHABLE;
        if (state == wanted || state == alsoWanted)
            return REST_OK;
        if (!relayPause(REST_RELAY_WAIT_MS))
            return REST_FAILED;
    }
    // `wanted` indexes the text table, so it must be a state from that table; the cancel state has
    // no entry there.
    printf("streaming service: relay %s did not reach %s in %d reads\n", name, RELAY_STATE_TEXTS[wanted],
           REST_RELAY_WAIT_READS);
    return REST_FAILED;
}

} // namespace

void restInitTransport(const restTransport_t* custom)
{
    if (custom != nullptr) {
        transport = restTransport_t{};
        return;
    }
    // A null argument selects the libcurl functions of this module and starts libcurl right away,
    // before a first request can need it.
    transport = restTransport_t{transportInit, httpGet, httpPost, httpPut, httpDelete};
    transport.init("");
}

void restLastFailure(restFailure_t* out)
{
    if (out == nullptr)
        return;
    std::lock_guard<std::mutex> lock(failureMutex);
    *out = lastFailure;
}

void restSetRequestLimitMs(long ms)
{
    // Zero or a negative value brings back the default. Passed on to libcurl, 0 would mean no time
    // limit at all.
    requestLimitMs.store(ms > 0 ? ms : REST_REQUEST_LIMIT_MS);
}

void restSetPause(restPause_t hook)
{
    // Null brings back the plain sleep in relayPause.
    pauseHook.store(hook);
}

// Runs the transfer through libcurl's multi interface so that it can give up after
// REST_GET_SILENCE_MS without activity, however much of the overall limit is left. With valid
// arguments the buffer holds a terminated text on return, empty unless the result is REST_OK.
int httpGet(const char* url, char* buffer, size_t size)
{
    if (url == nullptr || buffer == nullptr || size == 0)
        return REST_BAD_ARGUMENT;
    buffer[0] = '\0';
    CURL* easy = curl_easy_init();
    CURLM* multi = curl_multi_init();
    if (easy == nullptr || multi == nullptr) {
        if (easy != nullptr)
            curl_easy_cleanup(easy);
        if (multi != nullptr)
            curl_multi_cleanup(multi);
        return REST_NO_HANDLE;
    }
    answer_t answer = {buffer, size, 0, false};
    commonOptions(easy, url);
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collectAnswer);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer);
    curl_multi_add_handle(multi, easy);

    int rc = REST_OK;
    int running = 0;
    // Starts the transfer. `running` falls to 0 once it has ended, whether well or badly, and the
    // outcome is read from the messages further down.
    curl_multi_perform(multi, &running);
    uint64_t lastActivity = qrdMonotonicMs();
    while (running > 0) {
        uint64_t quiet = qrdMonotonicMs() - lastActivity;
        if (quiet >= REST_GET_SILENCE_MS) {
            noteFailure("GET", url, 0, "not answered in " + std::to_string(REST_GET_SILENCE_MS) + " ms, given up");
            rc = REST_UNREACHABLE;
            break;
        }
        int active = 0;
        // Waits only for what is left of the silence limit. The check above has ensured quiet is
        // below it, so the timeout is positive. A poll that runs out without activity leads back
        // to that check, which then gives up.
        if (curl_multi_poll(multi, nullptr, 0, static_cast<int>(REST_GET_SILENCE_MS - quiet), &active) !=
            CURLM_OK) {
            rc = REST_FAILED;
            break;
        }
        // Only activity on the connection restarts the silence clock, so a slow answer that keeps
        // arriving is not cut off here.
        if (active > 0)
            lastActivity = qrdMonotonicMs();
        curl_multi_perform(multi, &running);
    }

    if (rc == REST_OK) {
        CURLcode result = CURLE_OK;
        int left = 0;
        // The multi interface reports the transfer's result as a message, not as a return value.
        // The loop empties the queue and keeps the result of the finished transfer.
        for (CURLMsg* message = curl_multi_info_read(multi, &left); message != nullptr;
             message = curl_multi_info_read(multi, &left))
            if (message->msg == CURLMSG_DONE)
                result = message->data.result;
        // Tested before `result`, because collectAnswer's refusal also shows up as a libcurl write
        // error. Such an answer proves the service is there, hence REST_FAILED and not
        // REST_UNREACHABLE.
        if (answer.overflow) {
            noteFailure("GET", url, 0, "answer longer than " + std::to_string(size - 1) + " bytes, taken as failed");
            rc = REST_FAILED;
        } else if (result != CURLE_OK) {
            // A service that is not there (refused) is the codec control's
            // to say, once.
            if (result != CURLE_COULDNT_CONNECT)
                noteFailure("GET", url, 0, std::string("failed (") + curl_easy_strerror(result) + ")");
            rc = REST_UNREACHABLE;
        } else if (!statusIs2xx(easy, "GET", url, buffer)) {
            rc = REST_FAILED;
        } else {
            noteSuccess("GET", url);
        }
    }
    // Drops a partial answer or the text of an error page, so that a caller cannot take it for a
    // valid one.
    if (rc != REST_OK)
        buffer[0] = '\0';
    // The easy handle has to leave the multi handle before either is released.
    curl_multi_remove_handle(multi, easy);
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
    return rc;
}

int httpPost(const char* url, const char* body)
{
    return httpSend(SEND_POST, url, body);
}

int httpPut(const char* url, const char* body)
{
    return httpSend(SEND_PUT, url, body);
}

int httpDelete(const char* url)
{
    return httpSend(SEND_DELETE, url, nullptr);
}

int restDeleteServer()
{
    char url[REST_TEXT_SIZE];
    makeUrl(url, "/server");
    return del(url);
}

int restCreateServer(int rtspPort, int rxProt, int txProt, int hiLatency)
{
    // Both protocol values must lie in 1 to 3; nothing is sent otherwise. The port is passed on
    // unchecked.
    if (rxProt < 1 || rxProt > 3 || txProt < 1 || txProt > 3)
        return REST_BAD_ARGUMENT;
    char url[REST_TEXT_SIZE];
    char body[REST_TEXT_SIZE];
    makeUrl(url, "/server");
    // Works in two steps: this joins four field formats into one, with their %d still in place,
    // and the snprintf below fills in the numbers. Values 554, 1, 2 and 5 give
    // "rtspPort=554&rxProt=1&txProt=2&hiLatency=1", as any non-zero latency flag is sent as 1.
    formatText(body, "%s&%s&%s&%s", "rtspPort=%d", "rxProt=%d", "txProt=%d", "hiLatency=%d");
    char filled[REST_TEXT_SIZE];
    snprintf(filled, sizeof filled, body, rtspPort, rxProt, txProt, hiLatency != 0 ? 1 : 0);
    return post(url, filled);
}

int restStopServer()
{
    return putState("/server", nullptr, "stop");
}

int restStartServer()
{
    return putState("/server", nullptr, "start");
}

int restCreateRelay(const char* name, const char* link)
{
    if (name == nullptr || link == nullptr)
        return REST_BAD_ARGUMENT;
    char url[REST_TEXT_SIZE];
    char first[REST_TEXT_SIZE];
    char second[REST_TEXT_SIZE];
    char body[REST_TEXT_SIZE];
    makeUrl(url, "/server/relays");
    // Name and link come from the caller and may be too long, so each step is checked and a cut
    // body is never sent.
    if (!formatText(first, "relayName=%s", name) || !formatText(second, "rtspLink=%s", link) ||
        !joinFields(body, first, second))
        return REST_BAD_ARGUMENT;
    return post(url, body);
}

int restAddRelayDestination(const char* name, const uint8_t address[4], uint16_t port)
{
    if (name == nullptr || address == nullptr)
        return REST_BAD_ARGUMENT;
    char url[REST_TEXT_SIZE];
    char first[REST_TEXT_SIZE];
    char second[REST_TEXT_SIZE];
    char body[REST_TEXT_SIZE];
    if (!makeUrl(url, "/server/relays/%s/destinationIPs", name))
        return REST_BAD_ARGUMENT;
    formatText(first, "multicastAddr=%d.%d.%d.%d", address[0], address[1], address[2], address[3]);
    formatText(second, "multicastPort=%d", port);
    joinFields(body, first, second);
    return post(url, body);
}

int restSetRelayMuxMode(const char* name, int muxMode, uint32_t muxRate)
{
    if (name == nullptr)
        return REST_BAD_ARGUMENT;
    char url[REST_TEXT_SIZE];
    char first[REST_TEXT_SIZE];
    char second[REST_TEXT_SIZE];
    char body[REST_TEXT_SIZE];
    if (!makeUrl(url, "/server/relays/%s/muxMode", name))
        return REST_BAD_ARGUMENT;
    formatText(first, "muxMode=%d", muxMode);
    formatText(second, "muxRate=%u", muxRate);
    joinFields(body, first, second);
    return put(url, body);
}

int restStopRelay(const char* name)
{
    return name != nullptr ? putState("/server/relays/%s", name, "stop") : REST_BAD_ARGUMENT;
}

int restStartRelay(const char* name)
{
    return name != nullptr ? putState("/server/relays/%s", name, "start") : REST_BAD_ARGUMENT;
}

int restDeleteRelay(const char* name)
{
    if (name == nullptr)
        return REST_BAD_ARGUMENT;
    char url[REST_TEXT_SIZE];
    if (!makeUrl(url, "/server/relays/%s", name))
        return REST_BAD_ARGUMENT;
    return del(url);
}

int restGetRelayStateText(const char* name, char* buffer, size_t size)
{
    if (buffer == nullptr || size == 0)
        return REST_BAD_ARGUMENT;
    if (name == nullptr) {
        // Even with the error code, a missing name leaves a readable state text in the buffer.
        snprintf(buffer, size, "%s", RELAY_STATE_TEXTS[REST_RELAY_STATE_INVALID]);
        return REST_BAD_ARGUMENT;
    }
    char url[REST_TEXT_SIZE];
    if (!makeUrl(url, "/server/relays/%s", name))
        return REST_BAD_ARGUMENT;
    return get(url, buffer, size);
}

// Returns a state number, or REST_RELAY_STATE_READ_FAILED when nothing reliable was read. Callers
// must keep that apart from INVALID, which means that the service knows no such relay.
int restGetRelayState(const char* name)
{
    if (name == nullptr)
        return REST_RELAY_STATE_INVALID;
    char answer[REST_STATE_ANSWER_SIZE];
    memset(answer, 0, sizeof answer);
    if (restGetRelayStateText(name, answer, sizeof answer) != REST_OK)
        return REST_RELAY_STATE_READ_FAILED;
    // The texts are compared whole, so a line end or blanks after the state have to go first:
    // "RELAY_STATE_IDLE\r\n" would otherwise match nothing.
    size_t length = strlen(answer);
    while (length > 0 && (answer[length - 1] == '\n' || answer[length - 1] == '\r' || answer[length - 1] == ' ' ||
                          answer[length - 1] == '\t'))
        answer[--length] = '\0';
    for (int state = REST_RELAY_STATE_ERROR; state >= REST_RELAY_STATE_INVALID; state--)
        if (strcmp(answer, RELAY_STATE_TEXTS[state]) == 0)
            return state;
    // A relay being cancelled still exists: read as absent, relayStop would
    // call it gone and relaySetup would create it a second time.
    if (strcmp(answer, RELAY_STATE_CANCEL_TEXT) == 0)
        return REST_RELAY_STATE_CANCEL;
    // Never read an answer we do not understand as "no such relay": that
    // would make relaySetup create a relay on the strength of garbage.
    printf("streaming service: relay %s: state answer \"%.40s\"%s is not a state, read as failed\n", name, answer,
           length > 40 ? "..." : "");
    return REST_RELAY_STATE_READ_FAILED;
}

int restGetProtocolVersion(char* out)
{
    char url[REST_TEXT_SIZE];
    char answer[REST_VERSION_SIZE];
    makeUrl(url, "/server/protocolVersion");
    int rc = get(url, answer, sizeof answer);
    // `out` needs room for REST_VERSION_SIZE bytes, since the whole array is copied whatever the
    // text's length. It stays untouched on failure, and may be null when only the service's
    // presence matters.
    if (rc == REST_OK && out != nullptr)
        memcpy(out, answer, sizeof answer);
    return rc;
}

// Brings a relay from absent or idle to running. It stops at the first failing step and undoes
// nothing; since it starts from the state it reads, a later call goes on with a relay left idle.
int relaySetup(const relayRecord_t* relay)
{
    if (relay == nullptr)
        return REST_BAD_ARGUMENT;
    const char* name = relay->name;
    int state = restGetRelayState(name);
    if (state == REST_RELAY_STATE_READ_FAILED)
        return REST_UNREACHABLE;
    if (state == REST_RELAY_STATE_INVALID) {
        char link[REST_TEXT_SIZE];
        if (!formatText(link, "rtsp://%s/%s", CODEC_HOST_NAME, name))
            return REST_BAD_ARGUMENT;
        int rc = restCreateRelay(name, link);
        if (rc != REST_OK)
            return rc;
        // The new relay must be idle before it is configured; from here on it takes the same path
        // as one found idle.
        rc = waitForState(name, REST_RELAY_STATE_IDLE, REST_RELAY_STATE_IDLE);
        if (rc != REST_OK)
            return rc;
    } else if (state != REST_RELAY_STATE_IDLE) {
        // New mux or destination values do not reach such a relay. To apply them, relayStop has to
        // succeed first. The result therefore says only that the relay exists, not that it is
        // streaming.
        return REST_OK;  // exists and is busy: left alone
    }
    // Mux mode and destination are set before the start, so that the relay does not begin with
    // settings still missing.
    int rc = restSetRelayMuxMode(name, relay->muxMode, relay->muxRate);
    // The record keeps the port big-endian: bytes 0x13 0x88 become 5000 here.
    if (rc == REST_OK)
        rc = restAddRelayDestination(name, relay->destinationAddress, ntohs(relay->destinationPort));
    if (rc == REST_OK)
        rc = restStartRelay(name);
    if (rc != REST_OK)
        return rc;
    // The relay may already have moved from started to streaming by the first read, so either
    // state counts as success.
    return waitForState(name, REST_RELAY_STATE_STARTED, REST_RELAY_STATE_STREAMING);
}

// Stops and deletes the relay. One that is already gone counts as success, so the call can be
// repeated after a failure part-way through.
int relayStop(const char* name)
{
    if (name == nullptr)
        return REST_BAD_ARGUMENT;
    int state = restGetRelayState(name);
    if (state == REST_RELAY_STATE_READ_FAILED)
        return REST_UNREACHABLE;
    if (state == REST_RELAY_STATE_INVALID)
        return REST_OK;
    if (state != REST_RELAY_STATE_IDLE) {
        int rc = restStopRelay(name);
        if (rc != REST_OK)
            return rc;
        // The stop request only sets the change going; the delete below is held back until the
        // relay is really idle.
        rc = waitForState(name, REST_RELAY_STATE_IDLE, REST_RELAY_STATE_IDLE);
        if (rc != REST_OK)
            return rc;
    }
    int rc = restDeleteRelay(name);
    if (rc != REST_OK)
        return rc;
    // Returns only when the service no longer knows the relay, so that a relaySetup right after it
    // finds the name free and creates it anew. A relay still being cancelled keeps the wait going.
    return waitForState(name, REST_RELAY_STATE_INVALID, REST_RELAY_STATE_INVALID);
}
