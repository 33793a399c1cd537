#include "platformCodec.h"

#include "codecJobs.h"
#include "codecState.h"
#include "codecWatchdogs.h"
#include "common/serviceTable.h"
#include "parameters/presets.h"
#include "pcodeServer/pcodeServer.h"
#include "qrdBytes.h"
#include "qrdTime.h"
#include "target/arm/88F6281/qrd6294/platform.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <string>

#define PARAM_ENCODER_FLAGS 72u  // bits 2-4: rate control
#define PARAM_STREAM_FLAGS 87u   // bits 3-5: transport (1 RTP, 0 UDP)
#define CODEC_RTSP_PORT 554
#define CODEC_RX_PROTOCOL 2      // RTP
#define CODEC_TX_UDP 1
#define CODEC_TX_RTP 2
#define CODEC_PID_SEARCH 15      // the "_" is looked for among the first 15 characters

std::mutex codecMutex;
codecState_t codecState;
std::atomic<uint8_t> codecRunning[CODEC_RELAY_COUNT];
std::atomic<uint8_t> codecCaches[CODEC_CACHE_COUNT];
std::atomic<uint32_t> codecMuxRateCaches[CODEC_RELAY_COUNT];
const char* const CODEC_RELAY_NAMES[CODEC_RELAY_COUNT] = {"hiProxy", "loProxy"};

namespace {

using steadyClock = std::chrono::steady_clock;

std::atomic<codecStatusListener_t> statusListener{nullptr};
std::atomic<bool> consumerStopping{false};

// The job ring (queue mutex). Purging compacts it, so queued jobs are
// always the jobCount slots from readIndex on.
std::mutex queueMutex;
std::condition_variable queueChanged;
std::array<codecJob_t, CODEC_JOB_RING_SIZE> ring;
unsigned readIndex = 0;
unsigned jobCount = 0;

// A stream set-up that failed (the server not made, a relay not started) is
// tried again once its pause has passed, ahead of the queued jobs, in its
// order: "StrProt" first when the server is missing, then "StrRefr". The
// pause is 1 s (the service poll period), doubled while the set-up keeps
// failing, up to 16 s (queue mutex; the pause itself is the consumer's).
struct setupRetry_t {
    bool pending = false;
    bool server = false;
    steadyClock::time_point due;
};
setupRetry_t setupRetry;
uint64_t setupRetryMs = CODEC_SERVICE_POLL_MS;
#define CODEC_SETUP_RETRY_MAX_MS 16000u

// A system check follows the one before no sooner than its spacing after
// that one ended (queue mutex): a codec whose report flaps would otherwise
// have the consumer check, and call the streaming service, without pause.
// Meanwhile the queued check waits and the jobs behind it go first.
steadyClock::time_point checkHeldUntil;

// The codec's stream report (status mutex).
std::mutex statusMutex;
std::condition_variable statusChanged;
uint8_t statusBytes[CODEC_RELAY_COUNT] = {CODEC_STATUS_NONE, CODEC_STATUS_NONE};
bool consumerWaiting = false;
unsigned statusChangeCount = 0;

const uint32_t RESTART_BITS[CODEC_RELAY_COUNT] = {CODEC_FLAG_RESTART_MAIN | CODEC_FLAG_CHECK_MAIN,
                                                  CODEC_FLAG_RESTART_PROXY | CODEC_FLAG_CHECK_PROXY};
const uint32_t STATUS_WORDS[CODEC_RELAY_COUNT] = {CODEC_STATUS_MAIN_BYTE / 2, CODEC_STATUS_PROXY_BYTE / 2};
const unsigned STATUS_BYTES[CODEC_RELAY_COUNT] = {CODEC_STATUS_MAIN_BYTE, CODEC_STATUS_PROXY_BYTE};
const uint32_t MUX_RATE_FIRST_WORDS[CODEC_RELAY_COUNT] = {34, 82};  // bytes 68-71, 164-167 (and up to word +3)

// ---- Codec state helpers (caller holds codecMutex) ----

void clearRecords()
{
    memset(&codecState, 0, sizeof codecState);
    codecState.server.rtspPort = CODEC_RTSP_PORT;
    codecState.server.rxProtocol = CODEC_RX_PROTOCOL;
    codecState.server.txProtocol = 0;
    codecState.server.hiLatency = 1;
}

// The change flags are cleared only once their jobs are in the ring: a
// change that finds the ring full goes out with the next one, not lost.
int queueStreamChangesLocked()
{
    if (codecState.server.changeFlags & 0x01) {
        const codecJob_t jobs[] = {codecJobStrProt(), codecJobStrRefr()};
        if (codecQueueJobs(jobs, 2) != 0)
            return 1;
        codecState.server.changeFlags = 0;
        for (relayRecord_t& relay : codecState.relays)
            relay.changeFlags = 0;
        return 0;
    }
    codecJob_t jobs[2 * CODEC_RELAY_COUNT];
    unsigned count = 0;
    for (uint8_t relay = 0; relay < CODEC_RELAY_COUNT; relay++) {
        uint8_t changes = codecState.relays[relay].changeFlags;
        if (changes & 0x01)
            jobs[count++] = codecJobStrIp(relay);
        if (changes & 0x02)
            jobs[count++] = codecJobStrMux(relay);
    }
    if (count == 0)
        return 0;
    if (codecQueueJobs(jobs, count) != 0)
        return 1;
    for (relayRecord_t& relay : codecState.relays)
        relay.changeFlags = 0;
    return 0;
}

int takeServicePidLocked(const char* text)
{
    uint32_t pid = codecParseServicePid(text);
    if (pid == 0 || pid == codecState.servicePid)
        return 0;
    codecState.servicePid = pid;
    return 1;
}

// ---- Consumer ----

// Queues jobs ahead of those queued already (queue mutex held): 0, or 1 when
// they do not fit.
int queueFirstLocked(const codecJob_t* jobs, unsigned count)
{
    if (jobCount + count > CODEC_JOB_RING_SIZE) {
        printf("codec control: job ring full (%u jobs), %s and %u more dropped\n", jobCount, jobs[0].name,
               count - 1);
        return 1;
    }
    for (unsigned i = count; i-- > 0;) {
        readIndex = (readIndex + CODEC_JOB_RING_SIZE - 1) % CODEC_JOB_RING_SIZE;
        ring[readIndex] = jobs[i];
        jobCount++;
    }
    queueChanged.notify_all();
    return 0;
}

// A set-up retry that is due goes ahead of the queued jobs (queue mutex held).
void queueDueRetryLocked()
{
    if (!setupRetry.pending || steadyClock::now() < setupRetry.due)
        return;
    setupRetry.pending = false;
    const codecJob_t both[] = {codecJobStrProt(), codecJobStrRefr()};
    queueFirstLocked(setupRetry.server ? both : both + 1, setupRetry.server ? 2 : 1);
}

// A system check at the head of the ring within its spacing gives way to
// the job behind it, or, alone, holds the consumer until the spacing ends:
// true while it holds (queue mutex held).
bool checkHeldLocked()
{
    if (jobCount == 0 || ring[readIndex].builder != codecBuildCheckSystem || steadyClock::now() >= checkHeldUntil)
        return false;
    if (jobCount == 1)
        return true;
    codecJob_t check = ring[readIndex];
    ring[readIndex].kind = CODEC_JOB_FREE;
    readIndex = (readIndex + 1) % CODEC_JOB_RING_SIZE;
    ring[(readIndex + jobCount - 1) % CODEC_JOB_RING_SIZE] = check;
    return false;
}

// The next job, waiting up to 5 s for one ("StrPing" when none came); a
// set-up retry that falls due meanwhile comes first. false when the service
// stops.
bool takeJob(codecJob_t* job)
{
    std::unique_lock<std::mutex> lock(queueMutex);
    steadyClock::time_point idle = steadyClock::now() + std::chrono::milliseconds(qrdScaledMs(CODEC_IDLE_MS));
    for (;;) {
        if (consumerStopping.load())
            return false;
        queueDueRetryLocked();
        bool held = checkHeldLocked();
        if (jobCount > 0 && !held)
            break;
        steadyClock::time_point until = setupRetry.pending ? std::min(idle, setupRetry.due) : idle;
        if (held)
            until = std::min(until, checkHeldUntil);
        queueChanged.wait_until(lock, until);
        if (jobCount == 0 && !consumerStopping.load() && steadyClock::now() >= idle) {
            *job = codecJobStrPing();
            return true;
        }
    }
    *job = ring[readIndex];
    ring[readIndex].kind = CODEC_JOB_FREE;
    readIndex = (readIndex + 1) % CODEC_JOB_RING_SIZE;
    jobCount--;
    return true;
}

// The consumer waits for the codec's report from the moment it sends what
// the codec answers, so that a quick answer is neither missed nor taken for
// a change of its own (which would queue "ChkSys"): the number of changes
// reported so far.
unsigned expectStatusChange()
{
    std::lock_guard<std::mutex> lock(statusMutex);
    consumerWaiting = true;
    return statusChangeCount;
}

// No report is waited for after all.
void expectNoStatusChange()
{
    std::lock_guard<std::mutex> lock(statusMutex);
    consumerWaiting = false;
}

// Waits up to `seconds` (scaled) for the codec to report a change of a
// stream status byte after `seen` (from expectStatusChange): true when it
// did.
bool waitForStatusChange(int seconds, unsigned seen)
{
    std::unique_lock<std::mutex> lock(statusMutex);
    consumerWaiting = true;
    steadyClock::time_point deadline =
        steadyClock::now() + std::chrono::milliseconds(qrdScaledMs(static_cast<uint64_t>(seconds) * 1000));
    bool changed = statusChanged.wait_until(
        lock, deadline, [seen] { return statusChangeCount != seen || consumerStopping.load(); });
    consumerWaiting = false;
    return changed && !consumerStopping.load();
}

// No report is waited for after all: true when the codec reported a change
// since `seen` meanwhile (the relay pass that follows reads it).
bool changedSince(unsigned seen)
{
    std::lock_guard<std::mutex> lock(statusMutex);
    consumerWaiting = false;
    return statusChangeCount != seen;
}

// The codec's report can still change after what the job sent: a relay is
// to restart or disagrees with the report (a new profile, format or setting
// of a running stream: the codec reports it off, then on again), or, after
// an apply, a stream's profile asks for on or off other than reported.
// Otherwise there is nothing to wait for.
bool reportMayChange(uint32_t flags, bool apply)
{
    if (flags & 0xF0u)
        return true;
    for (unsigned relay = 0; apply && relay < CODEC_RELAY_COUNT; relay++)
        if ((codecStatusByte(relay) == 1) != codecProfileOn(relay))
            return true;
    return false;
}

// First target of each relay from the codec's report; a relay that should
// restart is stopped first.
void firstTargets(uint8_t targets[CODEC_RELAY_COUNT], uint32_t* flags)
{
    for (unsigned relay = 0; relay < CODEC_RELAY_COUNT; relay++) {
        uint8_t status = codecStatusByte(relay);
        if (status == 1) {
            targets[relay] = (*flags & RESTART_BITS[relay]) ? 0 : 1;
        } else {
            *flags &= ~(CODEC_FLAG_RESTART_MAIN << relay);
            targets[relay] = status == CODEC_STATUS_NONE ? 0 : status;
        }
    }
}

enum { PASS_GO_ON, PASS_END };

relayRecord_t relayRecord(unsigned relay)
{
    std::lock_guard<std::mutex> lock(codecMutex);
    return codecState.relays[relay];
}

// Relays whose set-up failed in the job (bit = relay index), and whether a
// failure found the server missing (consumer thread).
unsigned setupFailures = 0;
bool setupFoundNoServer = false;

// A relay set-up failed: whether the streaming service had no server (a
// relay cannot be created without one: it answers POST /server/relays with
// 404), which then is set up first when the set-up is tried again.
void noteSetupFailure(unsigned relay)
{
    setupFailures |= 1u << relay;
    restFailure_t failure;
    restLastFailure(&failure);
    if (failure.httpStatus == 404 && strcmp(failure.request, "POST /server/relays") == 0) {
        setupFoundNoServer = true;
        std::lock_guard<std::mutex> lock(codecMutex);
        codecState.serverReady = false;
    }
}

// Brings each relay towards its target (0 stop, 1 set up, other: left
// alone). In the first pass an unreachable service ends the job.
int relayPass(const uint8_t targets[CODEC_RELAY_COUNT], bool pending[CODEC_RELAY_COUNT], bool firstPass)
{
    bool serverReady;
    {
        std::lock_guard<std::mutex> lock(codecMutex);
        serverReady = codecState.serverReady;
    }
    for (unsigned relay = 0; relay < CODEC_RELAY_COUNT; relay++) {
        pending[relay] = true;
        relayRecord_t record = relayRecord(relay);
        int rc;
        if (targets[relay] == 0) {
            rc = relayStop(record.name);
        } else if (targets[relay] == 1 && !serverReady) {
            // No relay without its server: the server's set-up, tried
            // again, brings the relays after it.
            pending[relay] = false;
            continue;
        } else if (targets[relay] == 1) {
            rc = relaySetup(&record);
        } else {
            pending[relay] = false;
            continue;
        }
        if (rc == REST_UNREACHABLE && firstPass) {
            printf("codec control: streaming service unreachable, relay pass ended\n");
            return PASS_END;
        }
        if (rc != REST_OK) {
            printf("codec control: relay %s %s gave %d\n", record.name, targets[relay] ? "set-up" : "stop", rc);
            pending[relay] = false;
            if (targets[relay] == 1 && rc != REST_UNREACHABLE)
                noteSetupFailure(relay);
        }
        if (consumerStopping.load())
            return PASS_END;
    }
    return (pending[0] || pending[1]) ? PASS_GO_ON : PASS_END;
}

// Reads the pending relays' states until they match their targets; the
// third mismatching check of a job queues "ChkSys" and ends it.
int readBack(const uint8_t targets[CODEC_RELAY_COUNT], bool pending[CODEC_RELAY_COUNT], int* mismatches)
{
    for (;;) {
        for (unsigned relay = 0; relay < CODEC_RELAY_COUNT; relay++) {
            if (!pending[relay])
                continue;
            int state = restGetRelayState(relayRecord(relay).name);
            if (state == REST_RELAY_STATE_READ_FAILED) {
                codecRunning[0].store(0);
                codecRunning[1].store(0);
                return PASS_END;
            }
            uint8_t running = 0;
            if (state == REST_RELAY_STATE_STARTED || state == REST_RELAY_STATE_STREAMING)
                running = 1;
            else if (state == REST_RELAY_STATE_CONNECTED)
                running = static_cast<uint8_t>(1 - targets[relay]);  // still connecting never matches
            codecRunning[relay].store(running);
            if (running == targets[relay])
                pending[relay] = false;
        }
        if (!pending[0] && !pending[1])
            return PASS_GO_ON;
        if (++*mismatches >= CODEC_READBACK_CHECKS) {
            printf("codec control: relays do not reach their targets, system check queued\n");
            codecQueueCheckSystem();
            return PASS_END;
        }
        if (!codecPause(CODEC_READBACK_MS))
            return PASS_END;
    }
}

// The relay passes of a job whose builder has run (steps 5 to 12 of a job).
void relayPasses(const codecJobResult_t& result, bool apply, unsigned mark, uint32_t* flags)
{
    uint8_t targets[CODEC_RELAY_COUNT];
    if (result.waitSeconds > 0) {
        // Only for a report that can still change: a job that changed
        // nothing the codec reports (the configuration of a codec whose
        // streams are off, formats with no stream running) does not hold
        // the jobs behind it for the wait.
        if (reportMayChange(*flags, apply))
            waitForStatusChange(result.waitSeconds, mark);
        else
            changedSince(mark);
        firstTargets(targets, flags);
    } else {
        if (!(*flags & 0x1F0u))
            return;
        firstTargets(targets, flags);
        if (!(*flags & (0xF0u | CODEC_FLAG_REFRESH)))
            return;
    }
    if (consumerStopping.load())
        return;

    bool ran[CODEC_RELAY_COUNT];
    for (unsigned relay = 0; relay < CODEC_RELAY_COUNT; relay++)
        ran[relay] = codecRunning[relay].load() == 1;
    bool pending[CODEC_RELAY_COUNT];
    int mismatches = 0;
    if (relayPass(targets, pending, true) != PASS_GO_ON || readBack(targets, pending, &mismatches) != PASS_GO_ON) {
        *flags = 0;
        return;
    }
    if (result.waitSeconds > 0)
        mark = expectStatusChange(); // the codec may answer the echo at once
    if (codecEchoRelayState(targets) != 0) {
        expectNoStatusChange();
        *flags = 0;
        return;
    }

    // Second target: relays that were stopped to restart come back, once
    // the codec reports them on again: a relay to restart, or a running one
    // stopped while its stream's profile is on (the codec restarts that
    // stream and reports it on again once it has the echo). Without such a
    // relay nothing is waited for (a report that came meanwhile is still
    // taken).
    bool restarting = (*flags & 0xF0u) != 0;
    for (unsigned relay = 0; relay < CODEC_RELAY_COUNT; relay++)
        if (ran[relay] && targets[relay] == 0 && codecProfileOn(relay))
            restarting = true;
    bool changed = false;
    if (result.waitSeconds > 0)
        changed = restarting ? waitForStatusChange(result.waitSeconds, mark) : changedSince(mark);
    if (consumerStopping.load())
        return;
    if (changed) {
        for (unsigned relay = 0; relay < CODEC_RELAY_COUNT; relay++) {
            uint8_t status = codecStatusByte(relay);
            if (status == CODEC_STATUS_NONE)
                targets[relay] = 0;
            else if (*flags & RESTART_BITS[relay])
                targets[relay] = 1;
            else
                targets[relay] = status;
        }
    } else {
        if (!(*flags & 0xF0u))
            return;
        for (unsigned relay = 0; relay < CODEC_RELAY_COUNT; relay++)
            if (*flags & RESTART_BITS[relay])
                targets[relay] = 1;
    }
    if (relayPass(targets, pending, false) == PASS_GO_ON && readBack(targets, pending, &mismatches) == PASS_GO_ON)
        codecEchoRelayState(targets);
    *flags = 0;
}

// A failed set-up is tried again after its pause, ahead of the queued jobs:
// the server first when it is missing. Nothing waits meanwhile.
void scheduleSetupRetry(bool server)
{
    uint64_t pause = setupRetryMs;
    setupRetryMs = std::min<uint64_t>(setupRetryMs * 2, CODEC_SETUP_RETRY_MAX_MS);
    std::lock_guard<std::mutex> lock(queueMutex);
    if (pause == CODEC_SERVICE_POLL_MS)
        printf("codec control: %s set-up failed; tried again in %.1f s, then further apart while it fails (at "
               "most %u s)\n",
               server ? "streaming server" : "relay", static_cast<double>(pause) / 1000,
               CODEC_SETUP_RETRY_MAX_MS / 1000);
    setupRetry.server = setupRetry.server || server;
    setupRetry.due = steadyClock::now() + std::chrono::milliseconds(qrdScaledMs(pause));
    if (!setupRetry.pending) {
        setupRetry.pending = true;
        queueChanged.notify_all();
    }
}

void cancelSetupRetry()
{
    setupRetryMs = CODEC_SERVICE_POLL_MS;
    std::lock_guard<std::mutex> lock(queueMutex);
    setupRetry = setupRetry_t{};
}

// Streams that were on when the codec went away (its pcode link dropped, or
// it stopped answering its ping): not relayed until their relay runs again
// with the codec back, or the codec is sent the stream off (bit = relay
// index; streaming status mutex, which also keeps the state and its log
// line in the order of the changes).
std::mutex streamingStatusMutex;
unsigned streamsAway = 0;
// The streaming is not set up, as the log last said (streaming status mutex).
bool streamingUnready = false;
// The codec has not answered its ping since it last connected.
std::atomic<bool> codecSilent{false};

// Whether the streaming is set up, from what is true now: whether the
// streaming service answers, whether its server is set up, and which stream
// has no running relay: one the codec reports on, or one that was on when
// the codec went away. The log line when that changed, "" otherwise (said by
// the caller, after its own). Any thread holding neither the codec nor the
// status mutex.
std::string setStreamingStatus()
{
    std::lock_guard<std::mutex> serialised(streamingStatusMutex);
    bool silent, up, ready, connected;
    {
        std::lock_guard<std::mutex> lock(codecMutex);
        silent = codecState.serviceSilent;
        up = codecState.serviceUp;
        ready = codecState.serverReady;
        connected = codecState.connected;
    }
    bool codecAway = !connected || codecSilent.load();
    std::string missing;
    for (unsigned relay = 0; relay < CODEC_RELAY_COUNT; relay++) {
        const unsigned bit = 1u << relay;
        bool reported = codecStatusByte(relay) == 1;
        bool running = codecRunning[relay].load() == 1;
        if (codecAway) {
            if (reported || codecProfileOn(relay))
                streamsAway |= bit;
        } else if ((reported && running) || codecProfileOff(relay)) {
            streamsAway &= ~bit;
        }
        if ((streamsAway & bit) || (reported && !running))
            missing += std::string(missing.empty() ? "" : ", ") + (relay == CODEC_RELAY_MAIN ? "main" : "proxy") +
                       " stream (relay " + CODEC_RELAY_NAMES[relay] + ")";
    }
    std::string why;
    if (silent)
        why = "the streaming service does not answer";
    else if (!up || !ready)
        why = "the streaming server is not set up";
    if (!missing.empty()) {
        why += (why.empty() ? "" : "; ") + ("not relayed: " + missing);
        if (codecAway && streamsAway != 0)
            why += connected ? ", the codec does not answer its ping" : ", the codec is not connected";
    }
    // Said when it changes, with why (a set-up tried again is not said again).
    if (streamingUnready == !why.empty())
        return "";
    streamingUnready = !why.empty();
    if (why.empty())
        return "codec control: streaming set up: server ready, every stream the codec sends is relayed\n";
    return "codec control: streaming not set up: " + why + "\n";
}

void updateStreamingStatus()
{
    std::string said = setStreamingStatus();
    if (!said.empty())
        printf("%s", said.c_str());
}

void runJob(const codecJob_t& job, uint32_t* flags)
{
    if (job.kind == CODEC_JOB_STREAM || job.kind == CODEC_JOB_CODEC) {
        int rc = codecCheckStreamingService();
        bool up, connected, ready;
        {
            std::lock_guard<std::mutex> lock(codecMutex);
            up = codecState.serviceUp;
            connected = codecState.connected;
            ready = codecState.serverReady;
        }
        if (rc == 1 || !up || (job.kind == CODEC_JOB_CODEC && !connected)) {
            *flags = 0;
            return;
        }
        // The relays wait for their server: a set-up retry brings them
        // once it is there.
        if (job.builder == codecBuildStreamRefresh && !ready)
            return;
    }
    if (job.builder != codecBuildStreamPing)
        printf("codec control: job %s (%u)\n", job.name, job.arg);

    codecJobResult_t result = {0, 0};
    // Only codec jobs ask the codec for its report.
    unsigned mark = job.kind == CODEC_JOB_CODEC ? expectStatusChange() : 0;
    int rc = job.builder != nullptr ? job.builder(job.arg, &result, flags) : 1;
    if (job.builder == codecBuildStreamProtocol) {
        std::lock_guard<std::mutex> lock(codecMutex);
        codecState.serverReady = rc == 0;
    }
    if (rc != 0) {
        expectNoStatusChange();
        printf("codec control: job %s (%u) failed\n", job.name, job.arg);
        *flags = 0;
        if (job.builder == codecBuildStreamProtocol)
            scheduleSetupRetry(true);
        return;
    }
    if (job.builder == codecBuildStreamProtocol) {
        codecServerRecord_t server;
        {
            std::lock_guard<std::mutex> lock(codecMutex);
            server = codecState.server;
        }
        printf("codec control: streaming server set up (RTSP port %u, protocols %u/%u)\n", server.rtspPort,
               server.rxProtocol, server.txProtocol);
    }
    if (!result.sent || result.waitSeconds == 0)
        expectNoStatusChange();
    if (!result.sent)
        return;
    relayPasses(result, job.builder == codecBuildApply, mark, flags);
}

// One job and what follows from it: a failed relay set-up is tried again,
// and the log says what is true once it has run.
void consumeJob(const codecJob_t& job, uint32_t* flags)
{
    setupFailures = 0;
    setupFoundNoServer = false;
    runJob(job, flags);
    if (job.builder == codecBuildCheckSystem) {
        std::lock_guard<std::mutex> lock(queueMutex);
        checkHeldUntil = steadyClock::now() + std::chrono::milliseconds(qrdScaledMs(CODEC_CHECK_SPACING_MS));
    }
    bool up, ready;
    {
        std::lock_guard<std::mutex> lock(codecMutex);
        up = codecState.serviceUp;
        ready = codecState.serverReady;
    }
    if (up && setupFailures != 0)
        scheduleSetupRetry(setupFoundNoServer || !ready);
    else if (up && ready && job.builder == codecBuildStreamRefresh)
        cancelSetupRetry();  // a refresh that set every relay up ends the retries and their pause
    updateStreamingStatus();
}

} // namespace

// ---- Shared with the codec control's files ----

uint8_t codecStatusByte(unsigned relay)
{
    std::lock_guard<std::mutex> lock(statusMutex);
    return relay < CODEC_RELAY_COUNT ? statusBytes[relay] : CODEC_STATUS_NONE;
}

bool codecPause(uint64_t ms)
{
    std::unique_lock<std::mutex> lock(statusMutex);
    steadyClock::time_point deadline = steadyClock::now() + std::chrono::milliseconds(qrdScaledMs(ms));
    return !statusChanged.wait_until(lock, deadline, [] { return consumerStopping.load(); });
}

// ---- Ring ----

int codecQueueJobs(const codecJob_t* jobs, unsigned count)
{
    if (jobs == nullptr || count == 0)
        return 0;
    std::lock_guard<std::mutex> lock(queueMutex);
    if (jobCount + count > CODEC_JOB_RING_SIZE) {
        printf("codec control: job ring full (%u jobs), %s and %u more dropped\n", jobCount, jobs[0].name,
               count - 1);
        return 1;
    }
    for (unsigned i = 0; i < count; i++) {
        ring[(readIndex + jobCount) % CODEC_JOB_RING_SIZE] = jobs[i];
        jobCount++;
    }
    queueChanged.notify_all();
    return 0;
}

void codecPurgeJobs(int kind)
{
    std::lock_guard<std::mutex> lock(queueMutex);
    std::array<codecJob_t, CODEC_JOB_RING_SIZE> kept;
    unsigned keptCount = 0;
    for (unsigned i = 0; i < jobCount; i++) {
        const codecJob_t& job = ring[(readIndex + i) % CODEC_JOB_RING_SIZE];
        if (job.kind != kind && job.kind != CODEC_JOB_FREE)
            kept[keptCount++] = job;
    }
    for (codecJob_t& slot : ring)
        slot.kind = CODEC_JOB_FREE;
    for (unsigned i = 0; i < keptCount; i++)
        ring[i] = kept[i];
    readIndex = 0;
    jobCount = keptCount;
}

int codecJobQueued(const char* name)
{
    std::lock_guard<std::mutex> lock(queueMutex);
    for (unsigned i = 0; i < jobCount; i++)
        if (strncmp(ring[(readIndex + i) % CODEC_JOB_RING_SIZE].name, name, CODEC_JOB_NAME_SIZE) == 0)
            return 1;
    return 0;
}

unsigned codecQueuedCount()
{
    std::lock_guard<std::mutex> lock(queueMutex);
    return jobCount;
}

int codecQueueStreamChanges()
{
    std::lock_guard<std::mutex> lock(codecMutex);
    return queueStreamChangesLocked();
}

int codecQueueReset()
{
    const codecJob_t job = codecJobReset(0x10);
    return codecQueueJobs(&job, 1);
}

int codecQueueJobsFirst(const codecJob_t* jobs, unsigned count)
{
    if (jobs == nullptr || count == 0)
        return 0;
    std::lock_guard<std::mutex> lock(queueMutex);
    return queueFirstLocked(jobs, count);
}

int codecRequestServiceCheck()
{
    if (codecJobQueued("StrPing"))
        return 0;
    const codecJob_t ping = codecJobStrPing();
    return codecQueueJobsFirst(&ping, 1);
}

// ---- Setters and queries ----

int codecSetRelayDestination(unsigned relay, const char* name, const uint8_t address[4], const uint8_t port[2])
{
    if (relay >= CODEC_RELAY_COUNT || name == nullptr || address == nullptr || port == nullptr)
        return 1;
    std::lock_guard<std::mutex> lock(codecMutex);
    relayRecord_t& record = codecState.relays[relay];
    uint16_t networkPort;
    memcpy(&networkPort, port, sizeof networkPort);
    bool changed = false;
    if (strncmp(record.name, name, sizeof record.name - 1) != 0) {
        snprintf(record.name, sizeof record.name, "%s", name);
        changed = true;
    }
    if (memcmp(record.destinationAddress, address, 4) != 0) {
        memcpy(record.destinationAddress, address, 4);
        changed = true;
    }
    if (record.destinationPort != networkPort) {
        record.destinationPort = networkPort;
        changed = true;
    }
    if (changed)
        record.changeFlags |= 0x01;
    return 0;
}

int codecSetRelayMuxMode(unsigned relay, uint8_t rateControl)
{
    if (relay >= CODEC_RELAY_COUNT)
        return 1;
    std::lock_guard<std::mutex> lock(codecMutex);
    uint8_t mode = rateControl == 1 ? 0 : 1;
    if (codecState.relays[relay].muxMode != mode) {
        codecState.relays[relay].muxMode = mode;
        codecState.relays[relay].changeFlags |= 0x02;
    }
    return 0;
}

void codecSetTransport(uint8_t transport)
{
    std::lock_guard<std::mutex> lock(codecMutex);
    uint8_t protocol = transport == 1 ? CODEC_TX_RTP : CODEC_TX_UDP;
    if (codecState.server.txProtocol != protocol) {
        codecState.server.txProtocol = protocol;
        codecState.server.changeFlags |= 0x01;
    }
}

int codecIsReady()
{
    std::lock_guard<std::mutex> lock(codecMutex);
    return codecState.connected && codecState.serviceUp;
}

int codecStreamingServiceUp()
{
    std::lock_guard<std::mutex> lock(codecMutex);
    return codecState.serviceUp;
}

void codecPingAnswered(bool answered)
{
    codecSilent.store(!answered);
    updateStreamingStatus();
}

int codecStreamingSetUp()
{
    std::lock_guard<std::mutex> lock(streamingStatusMutex);
    return !streamingUnready;
}

// ---- pcode link callbacks ----

int codecSetStatusListener(codecStatusListener_t listener)
{
    codecStatusListener_t none = nullptr;
    if (listener == nullptr || !statusListener.compare_exchange_strong(none, listener))
        return 1;
    return 0;
}

int codecStatusChunk(const uint8_t* memory, uint32_t offset, uint32_t length)
{
    // The chunk covers word k when w <= k < w + n; every covered word lies
    // inside the chunk, and so inside the link's copy.
    uint32_t w = offset / 2;
    uint32_t n = length / 2;
    for (unsigned relay = 0; relay < CODEC_RELAY_COUNT; relay++) {
        uint32_t first = MUX_RATE_FIRST_WORDS[relay];
        if (w <= first && w + n > first + 3) {
            uint32_t rate = getBe32(memory + 2 * first);
            codecMuxRateCaches[relay].store(rate);
            std::lock_guard<std::mutex> lock(codecMutex);
            codecState.relays[relay].muxRate = rate;
        }
    }

    codecStatusListener_t listener = statusListener.load();
    if (listener != nullptr)
        listener(memory, offset, length);

    bool queueCheck = false;
    {
        std::lock_guard<std::mutex> lock(statusMutex);
        bool changed = false;
        for (unsigned relay = 0; relay < CODEC_RELAY_COUNT; relay++) {
            uint32_t word = STATUS_WORDS[relay];
            if (w <= word && word < w + n && memory[STATUS_BYTES[relay]] != statusBytes[relay]) {
                statusBytes[relay] = memory[STATUS_BYTES[relay]];
                changed = true;
            }
        }
        if (changed) {
            statusChangeCount++;
            if (consumerWaiting)
                statusChanged.notify_all();
            else
                queueCheck = true;
        }
    }
    if (queueCheck)
        codecQueueCheckSystem();
    return 0;
}

void codecConnected(int)
{
    codecResetCaches();
    // A codec that connects has booted with its streams off: the relays of
    // its streams before do not count as running, so that its configuration
    // restarts none of them (as after "Reset").
    codecRunning[CODEC_RELAY_MAIN].store(CODEC_CACHE_NONE);
    codecRunning[CODEC_RELAY_PROXY].store(CODEC_CACHE_NONE);
    {
        std::lock_guard<std::mutex> lock(codecMutex);
        codecState.connected = true;
    }
    codecSilent.store(false);  // a codec that connects has come back
    printf("codec control: codec connected\n");
    codecRequestFullConfig(1);
}

// Called at the end of every pcode link connection, also of one that never
// published (and so never counted as connected): said only when the codec
// had been connected.
void codecDisconnected(int)
{
    bool wasConnected;
    {
        std::lock_guard<std::mutex> lock(codecMutex);
        wasConnected = codecState.connected;
        codecState.connected = false;
    }
    codecPurgeJobs(CODEC_JOB_CODEC);
    if (!wasConnected)
        return;
    std::string said = setStreamingStatus();
    printf("codec control: codec disconnected, its queued jobs dropped\n%s", said.c_str());
}

void codecResetCaches()
{
    std::lock_guard<std::mutex> lock(statusMutex);
    statusBytes[CODEC_RELAY_MAIN] = CODEC_STATUS_NONE;
    statusBytes[CODEC_RELAY_PROXY] = CODEC_STATUS_NONE;
    for (std::atomic<uint8_t>& cache : codecCaches)
        cache.store(CODEC_CACHE_NONE);
    for (std::atomic<uint32_t>& rate : codecMuxRateCaches)
        rate.store(0);
}

// ---- Streaming service check ----

uint32_t codecParseServicePid(const char* text)
{
    if (text == nullptr || text[0] == '\0')
        return 0;
    const char* underscore = nullptr;
    for (int i = 0; i < CODEC_PID_SEARCH && text[i] != '\0'; i++) {
        if (text[i] == '_') {
            underscore = text + i;
            break;
        }
    }
    if (underscore == nullptr)
        return 0;
    const char* p = underscore + 1;
    uint64_t value = 0;
    int digits = 0;
    while (*p >= '0' && *p <= '9') {
        value = value * 10 + static_cast<unsigned>(*p - '0');
        if (value > 0x7FFFFFFFu)
            return 0;
        p++;
        digits++;
    }
    while (*p == '\n' || *p == '\r' || *p == ' ' || *p == '\t')
        p++;
    if (digits == 0 || *p != '\0')
        return 0;
    return static_cast<uint32_t>(value);
}

int codecTakeServicePid(const char* text)
{
    std::lock_guard<std::mutex> lock(codecMutex);
    return takeServicePidLocked(text);
}

int codecCheckStreamingService()
{
    // The HTTP request and the poll wait are made without the codec mutex:
    // the setters, the status chunks and the CPU watchdog must not wait up
    // to 3 s behind a silent service.
    char text[REST_VERSION_SIZE];
    memset(text, 0, sizeof text);
    int rc = restGetProtocolVersion(text);
    // The service always answers with its process id ("1.0_812"); an answer
    // without one is not its answer (garbled, or another program on the
    // port), and a service whose restarts cannot be seen is not set up.
    if (rc == REST_OK && codecParseServicePid(text) == 0) {
        printf("codec control: protocol version answer \"%s\" holds no process id, service taken as down\n", text);
        rc = REST_FAILED;
    }
    if (rc != REST_OK) {
        bool wasUp;
        {
            std::lock_guard<std::mutex> lock(codecMutex);
            wasUp = codecState.serviceUp;
            codecState.serviceSilent = true;
            if (wasUp) {
                codecPurgeJobs(CODEC_JOB_CODEC);
                codecPurgeJobs(CODEC_JOB_STREAM);
                codecState.serviceUp = false;
                codecState.serverReady = false;
                codecState.servicePid = 0;
            }
        }
        if (wasUp) {
            cancelSetupRetry();
            // The status says it from the moment the log does, not after the pause.
            std::string said = setStreamingStatus();
            printf("codec control: streaming service down (%s), queued jobs dropped; asking again every second\n%s",
                   rc == REST_UNREACHABLE ? "no answer" : "refused its protocol version", said.c_str());
        }
        const codecJob_t ping = codecJobStrPing();
        int full = codecQueueJobs(&ping, 1);
        codecPause(CODEC_SERVICE_POLL_MS);
        return full;
    }

    {
        std::lock_guard<std::mutex> lock(codecMutex);
        codecState.serviceSilent = false;
        if (takeServicePidLocked(text) == 0 && codecState.serviceUp)
            return 0;
    }
    cancelSetupRetry();
    int full;
    uint32_t pid;
    {
        std::lock_guard<std::mutex> lock(codecMutex);
        codecPurgeJobs(CODEC_JOB_CODEC);
        codecPurgeJobs(CODEC_JOB_STREAM);
        streamingCpuWatchReset();
        codecState.server.changeFlags |= 0x01;
        for (relayRecord_t& relay : codecState.relays)
            relay.changeFlags |= 0x03;
        codecRunning[0].store(CODEC_CACHE_NONE);
        codecRunning[1].store(CODEC_CACHE_NONE);
        codecState.serviceUp = true;
        codecState.serverReady = false;
        pid = codecState.servicePid;
        // The server and the relays first: the streams come back without
        // waiting for the codec's jobs. The codec has not changed (its report
        // and the values it was sent stay as they are): the configuration that
        // follows sends only what the dropped jobs would have sent.
        full = queueStreamChangesLocked();
        if (codecState.connected && codecQueueFullConfig(0) != 0)
            full = 1;
    }
    std::string said = setStreamingStatus();
    printf("codec control: streaming service found (process %u): its server, then its relays, are set up\n%s", pid,
           said.c_str());
    return full;
}

// ---- Service hooks ----

status platformCodecInit(service_t*)
{
    consumerStopping.store(false);
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        for (codecJob_t& slot : ring)
            memset(&slot, 0, sizeof slot);
        readIndex = jobCount = 0;
        checkHeldUntil = steadyClock::time_point();
    }
    {
        std::lock_guard<std::mutex> lock(statusMutex);
        consumerWaiting = false;
        statusChangeCount = 0;
    }
    codecResetCaches();
    {
        std::lock_guard<std::mutex> lock(streamingStatusMutex);
        streamsAway = 0;
        streamingUnready = false;
        codecSilent.store(false);
    }
    std::lock_guard<std::mutex> lock(codecMutex);
    streamingCpuWatchReset();
    codecRunning[0].store(CODEC_CACHE_NONE);
    codecRunning[1].store(CODEC_CACHE_NONE);
    clearRecords();
    return OK;
}

status platformCodecStart(service_t*)
{
    uint8_t streamFlags = 0, encoderFlags = 0;
    if (parameterBlockGetByte(PARAM_STREAM_FLAGS, &streamFlags) == 0)
        codecSetTransport((streamFlags >> 3) & 0x07);
    else
        printf("codec control: no parameter block, streaming transport left unset\n");
    codecSetRelayDestination(CODEC_RELAY_MAIN, CODEC_RELAY_NAMES[CODEC_RELAY_MAIN], platformSettings.streamHqIp,
                             platformSettings.streamHqPort);
    codecSetRelayDestination(CODEC_RELAY_PROXY, CODEC_RELAY_NAMES[CODEC_RELAY_PROXY], platformSettings.streamLqIp,
                             platformSettings.streamLqPort);
    if (parameterBlockGetByte(PARAM_ENCODER_FLAGS, &encoderFlags) == 0) {
        codecSetRelayMuxMode(CODEC_RELAY_MAIN, (encoderFlags >> 2) & 0x07);
        codecSetRelayMuxMode(CODEC_RELAY_PROXY, (encoderFlags >> 2) & 0x07);
    }

    pcodeServerConfig_t config;
    pcodeServerDefaultConfig(&config);
    config.maximum = platform_SHARED_MEM_SIZE;
    config.onFirstData = codecConnected;
    config.onChunk = codecStatusChunk;
    config.onDisconnect = codecDisconnected;
    if (pcodeServerSetConfig(&firmwareServices[SRVC_PCODE_SERVER], &config) != 0)
        printf("codec control: the pcode link is not there; the codec cannot connect\n");

    restInitTransport(nullptr);
    restSetPause(codecPause);
    {
        std::lock_guard<std::mutex> lock(codecMutex);
        codecState.servicePid = 0;
    }
    char text[REST_VERSION_SIZE];
    if (restGetProtocolVersion(text) == REST_OK)
        codecTakeServicePid(text);
    codecCheckStreamingService();
    updateStreamingStatus();
    return OK;
}

status platformCodecRun(service_t* service)
{
    uint32_t flags = 0;
    while (srvcKeepRunning(service)) {
        codecJob_t job;
        if (!takeJob(&job))
            break;
        srvcSetRunner(SRVC_PLATFORM_CODEC);
        consumeJob(job, &flags);
    }
    return OK;
}

status platformCodecStop(service_t*)
{
    consumerStopping.store(true);
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        queueChanged.notify_all();
    }
    {
        std::lock_guard<std::mutex> lock(statusMutex);
        statusChanged.notify_all();
    }
    return OK;
}
