#pragma once
// Codec control: the platformCodec service keeps the codec processor and the
// host's streaming service in step with the card's settings.
//
// Other modules queue named codec jobs (codecJobs.h) on a ring of 256 jobs;
// the service thread takes them one at a time, runs the job's builder (which
// sends set-device pcodes over the pcode link or calls the streaming
// service), then, when the builder asks for it, waits for the codec to report
// its two streams in its status memory (byte 67 main, byte 163 proxy) and
// brings the two relays "hiProxy" (main) and "loProxy" (proxy) of the
// streaming service to match, reads their states back and reports them to
// the codec (PCODE_SET_DEVICE_ECHO_SM_RELAY_STATE). Before every codec and
// stream job, and after 5 s without a job ("StrPing"), it checks the
// streaming service through GET /server/protocolVersion ("<version>_<pid>");
// a service found again, or with a new process id, gets its server and
// relays set up again.
//
// Locks: the codec mutex (connected, service up, pid, server and relay
// records), the queue mutex (the ring) and the status mutex (status bytes,
// the consumer's waiting flag). The codec mutex may be held while the queue
// or status mutex is taken, never the other way round. The streaming status
// mutex (whether the streaming is set up) is taken before any of them, for a
// moment. No lock is held across an HTTP call or a sleep.

#include "common/service.h"

#include <cstdint>

// Size of the codec processor's status memory.
#define platform_SHARED_MEM_SIZE 384

#define CODEC_RELAY_COUNT 2
#define CODEC_RELAY_MAIN 0       // "hiProxy", status byte 67, mux rate bytes 68-71
#define CODEC_RELAY_PROXY 1      // "loProxy", status byte 163, mux rate bytes 164-167
// The relay names, by index.
extern const char* const CODEC_RELAY_NAMES[CODEC_RELAY_COUNT];
#define CODEC_STATUS_MAIN_BYTE 67
#define CODEC_STATUS_PROXY_BYTE 163
#define CODEC_STATUS_NONE 255    // no status reported yet
#define CODEC_JOB_RING_SIZE 256
#define CODEC_JOB_NAME_SIZE 8
#define CODEC_IDLE_MS 5000       // "StrPing" after this long without a job
#define CODEC_SERVICE_POLL_MS 1000
#define CODEC_READBACK_MS 500
#define CODEC_READBACK_CHECKS 3  // mismatching checks of one job before "ChkSys"
#define CODEC_CHECK_SPACING_MS 1000  // a "ChkSys" runs no sooner after the one before ended

// Kinds of job.
enum {
    CODEC_JOB_FREE = 0,
    CODEC_JOB_RESET = 1,   // runs at once
    CODEC_JOB_CODEC = 2,   // needs the codec connected and the service up
    CODEC_JOB_STREAM = 3,  // needs the service up
};

// Change flags, kept by the consumer from job to job until a relay pass or
// a failure clears them.
#define CODEC_FLAG_MAIN_PROFILE 0x01u   // "HqProf" sent, apply pending
#define CODEC_FLAG_PROXY_PROFILE 0x02u  // "LqProf" sent, apply pending
#define CODEC_FLAG_INPUT 0x04u          // input/audio setting sent, apply pending
#define CODEC_FLAG_ENCODER 0x08u        // encoder setting sent, apply pending
#define CODEC_FLAG_APPLY_PENDING 0x0Fu
#define CODEC_FLAG_RESTART_MAIN 0x10u   // restart the main relay
#define CODEC_FLAG_RESTART_PROXY 0x20u
#define CODEC_FLAG_CHECK_MAIN 0x40u     // main relay disagrees with the codec's report
#define CODEC_FLAG_CHECK_PROXY 0x80u
#define CODEC_FLAG_REFRESH 0x100u       // bring both relays to the codec's report

// What a builder reports besides its result.
typedef struct codecJobResult_t {
    int sent;         // 1: calls for a relay pass
    int waitSeconds;  // wait this long for the codec's stream report first (7 or 0)
} codecJobResult_t;

// A job's work, run on the consumer thread: 0 success, non-zero failure.
typedef int (*codecJobBuilder_t)(uint8_t arg, codecJobResult_t* result, uint32_t* flags);

typedef struct codecJob_t {
    char name[CODEC_JOB_NAME_SIZE];  // diagnostics only
    codecJobBuilder_t builder;
    uint8_t arg;
    int kind;
} codecJob_t;

// Queues `count` jobs in order, all of them or none (any thread): 0, or 1
// when the ring has no room for all of them (nothing queued).
int codecQueueJobs(const codecJob_t* jobs, unsigned count);
// The same, ahead of the jobs queued already.
int codecQueueJobsFirst(const codecJob_t* jobs, unsigned count);
// Removes every queued job of that kind, keeping the order of the others.
void codecPurgeJobs(int kind);
// 1 when a job of that name is queued and not yet taken.
int codecJobQueued(const char* name);
// Number of queued jobs.
unsigned codecQueuedCount();

// Queues "StrProt" and "StrRefr" after a transport change, otherwise "StrIp"
// and/or "StrMux" per relay whose destination or mux changed; the change
// flags are cleared only when the jobs were queued. 0, or 1 (ring full).
int codecQueueStreamChanges();
// Queues "Reset" (kind 1, arg 0x10). 0, or 1 (ring full). Any thread.
int codecQueueReset();
// Has the streaming service checked at once: "StrPing" ahead of the queued
// jobs, unless one is queued already (the CPU watchdog found the service's
// process gone). 0, or 1 (ring full). Any thread.
int codecRequestServiceCheck();

// Setters (card command handler, menu, start hook; any thread; codec mutex).
// `port` is big-endian, as the boot loader's environment settings keep it.
// 1 for a relay index above 1, else 0.
int codecSetRelayDestination(unsigned relay, const char* name, const uint8_t address[4], const uint8_t port[2]);
// mux mode := MUX_MODE_SIMPLE (0) for the rate-control value 1, else MUX_MODE_TSTD (1).
int codecSetRelayMuxMode(unsigned relay, uint8_t rateControl);
// transmit protocol := 2 (RTP) for the transport value 1, else 1 (UDP).
void codecSetTransport(uint8_t transport);

// Queries, any thread.
int codecIsReady();              // connected and service up
int codecStreamingServiceUp();
// 1 when the streaming service answers, its server is set up and every
// stream the codec reports on has its relay running, as has every stream
// that was on when the codec last went away (as the log last said).
int codecStreamingSetUp();
// The codec watchdog's ping was answered or not (a change of status bit 0):
// a codec that stops answering has its streams counted as not relayed until
// it answers again or connects anew (logged at once). Any thread holding
// none of the codec control's locks.
void codecPingAnswered(bool answered);

// Called on the pcode link's receive thread with the link's copy of the
// status memory (valid during the call only) and the chunk just stored.
typedef int (*codecStatusListener_t)(const uint8_t* memory, uint32_t offset, uint32_t length);

// Installs the one status listener: 0, or 1 when one is set already or none is given.
int codecSetStatusListener(codecStatusListener_t listener);
// pcode link callbacks: onChunk and onFirstData (receive thread),
// onDisconnect (the link's run thread). Never block for long.
int codecStatusChunk(const uint8_t* memory, uint32_t offset, uint32_t length);
void codecConnected(int unused);
void codecDisconnected(int unused);

// Both status bytes and every value cache of the set-device jobs back to
// "none yet". Any thread.
void codecResetCaches();

// Checks the streaming service (blocks for the GET, and 1 s more when the
// service does not answer). Consumer thread, or the start hook before the
// consumer runs. 0, or 1 when it could not queue its follow-up jobs.
int codecCheckStreamingService();
// Takes the process id from a protocol version answer ("1.0_812" -> 812;
// trailing white space ignored): 1 when it differs from the stored one (and
// is stored), 0 when the same or when the text holds no usable id.
int codecTakeServicePid(const char* text);
// The process id of such a text, 0 when it holds none.
uint32_t codecParseServicePid(const char* text);

status platformCodecInit(service_t* service);
status platformCodecStart(service_t* service);
status platformCodecRun(service_t* service);
status platformCodecStop(service_t* service);
