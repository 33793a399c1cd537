#pragma once
// HTTP client of the host's streaming service (the program that hosts the
// streaming library) on http://127.0.0.1:8888, and the two procedures that
// bring a relay up and down.
//
// Requests: HTTP/1.1, bodies are form fields joined by "&" (e.g.
// "rtspPort=554&rxProt=2&txProt=1&hiLatency=1"). An answer counts only with a
// 2xx status. GET answers are read whole into the caller's buffer and
// terminated; an answer that does not fit is a failure. POST, PUT and
// DELETE answers are read up to REST_WRITE_ANSWER_LIMIT bytes: a longer one
// is cut there and the call fails, whatever its status. Every request is
// bounded in time: a GET that sees no activity for 3 s gives up, and no
// request lasts longer than the request time limit (60 s, enough for the
// service's slowest call, a DELETE /server that stops every relay).
//
// Results of every call: REST_OK 0, REST_FAILED 2 (transfer failed, non-2xx
// answer, answer too long, or a wait ran out), REST_NO_HANDLE 3 (no transfer
// handle or no transport), REST_BAD_ARGUMENT 4, REST_UNREACHABLE 5 (GET: the
// transfer ended with an error or 3 s passed without activity; relay
// procedures: the service cannot be reached).
//
// Threads: every call blocks the calling thread for its transfer (the codec
// job thread; the start hook of platformCodec reads the protocol version
// once). restInitTransport is called by that start hook before the job thread
// runs; the transport never changes while calls are made. Each call makes its
// own libcurl handles.

#include <cstddef>
#include <cstdint>

#define STREAMING_SERVICE_BASE "http://127.0.0.1"
#define STREAMING_SERVICE_PORT 8888
#define REST_TEXT_SIZE 256            // URLs, bodies and fields: at most 255 characters
#define REST_STATE_ANSWER_SIZE 255    // a relay state answer: at most 254 characters
#define REST_VERSION_SIZE 17          // a protocol version answer: at most 16 characters
#define REST_WRITE_ANSWER_LIMIT 4096  // a POST, PUT or DELETE answer: at most this many bytes
#define REST_GET_SILENCE_MS 3000      // a GET gives up after this long without activity
#define REST_REQUEST_LIMIT_MS 60000   // no request lasts longer
#define REST_RELAY_WAIT_READS 10      // relay procedures read a state this often ...
#define REST_RELAY_WAIT_MS 500        // ... this far apart (scaled by the card's time scale)

enum {
    REST_OK = 0,
    REST_FAILED = 2,
    REST_NO_HANDLE = 3,
    REST_BAD_ARGUMENT = 4,
    REST_UNREACHABLE = 5,
};

// Relay states as the firmware numbers them. The service sends them as the
// texts "RELAY_STATE_INVALID" ... "RELAY_STATE_ERROR" and "RELAY_STATE_CANCEL"
// (a relay being cancelled still exists). REST_RELAY_STATE_READ_FAILED: the
// state could not be read (no answer, or an answer that is not a state text).
enum {
    REST_RELAY_STATE_INVALID = 0,
    REST_RELAY_STATE_IDLE = 1,
    REST_RELAY_STATE_CONNECTED = 2,
    REST_RELAY_STATE_STARTED = 3,
    REST_RELAY_STATE_STREAMING = 4,
    REST_RELAY_STATE_ERROR = 5,
    REST_RELAY_STATE_READ_FAILED = 6,
    REST_RELAY_STATE_CANCEL = 7,
};

// One relay as the codec control keeps it (a copy is handed to relaySetup).
typedef struct relayRecord_t {
    char name[128];
    uint8_t destinationAddress[4];  // IPv4, network order
    uint16_t destinationPort;       // network byte order
    uint32_t muxRate;               // bit/s
    uint8_t muxMode;                // 0 MUX_MODE_SIMPLE, 1 MUX_MODE_TSTD
    uint8_t changeFlags;            // bit 0 destination changed, bit 1 mux changed
} relayRecord_t;

// The transport: one operation per HTTP method. An empty entry makes the
// calls that need it return REST_NO_HANDLE.
typedef struct restTransport_t {
    int (*init)(const char* logger);
    int (*httpGet)(const char* url, char* buffer, size_t size);  // answer terminated in buffer
    int (*httpPost)(const char* url, const char* body);
    int (*httpPut)(const char* url, const char* body);
    int (*httpDelete)(const char* url);
} restTransport_t;

// Installs the libcurl transport and calls its init, when `custom` is null;
// given anything else, empties the table instead (every call then returns
// REST_NO_HANDLE).
void restInitTransport(const restTransport_t* custom);

// The libcurl operations of the transport.
int httpGet(const char* url, char* buffer, size_t size);
int httpPost(const char* url, const char* body);
int httpPut(const char* url, const char* body);
int httpDelete(const char* url);

// The last request that failed: "METHOD /path", why ("answered HTTP 404
// (no server: POST /server first), taken as failed", "failed (Timeout was
// reached)") and the HTTP status (0 when there was no answer). Each request
// that fails is logged with its reason once, and again only when it fails
// otherwise or has succeeded meanwhile.
typedef struct restFailure_t {
    char request[REST_TEXT_SIZE];
    char reason[REST_TEXT_SIZE];
    long httpStatus;
} restFailure_t;
void restLastFailure(restFailure_t* out);

// The request time limit in milliseconds (REST_REQUEST_LIMIT_MS by default);
// tests shorten it. Set before calls are made.
void restSetRequestLimitMs(long ms);

// How the relay procedures wait between two state reads: returns false when
// the wait was cut short (the caller is stopping), which ends the procedure
// with REST_FAILED. Default: a plain sleep. Set before calls are made.
typedef bool (*restPause_t)(uint64_t ms);
void restSetPause(restPause_t pause);

// The calls of the interface.
int restDeleteServer();
int restCreateServer(int rtspPort, int rxProt, int txProt, int hiLatency);  // protocols 1-3
int restStopServer();
int restStartServer();
int restCreateRelay(const char* name, const char* link);
int restAddRelayDestination(const char* name, const uint8_t address[4], uint16_t port);  // port: the number
int restSetRelayMuxMode(const char* name, int muxMode, uint32_t muxRate);
int restStopRelay(const char* name);
int restStartRelay(const char* name);
int restDeleteRelay(const char* name);
// The state number 0-7 (no name: 0). Trailing white space of the answer is
// ignored.
int restGetRelayState(const char* name);
// The answer into the caller's buffer (no name: "RELAY_STATE_INVALID" and 4).
int restGetRelayStateText(const char* name, char* buffer, size_t size);
// The answer ("<version>_<process id>", at most 16 characters) copied into
// out (17 bytes) when out is given.
int restGetProtocolVersion(char* out);

// Brings the relay to RELAY_STATE_STARTED/STREAMING: creates it when it does
// not exist (link rtsp://codec/<name>), waits for IDLE, sets mux mode and
// destination, starts it and waits for the start. A relay found in any state
// other than INVALID and IDLE is left alone (0). 0, REST_FAILED when a wait
// ran out, REST_UNREACHABLE when a state cannot be read, or the failing
// call's code. Blocks up to about 10 s plus the transfers.
int relaySetup(const relayRecord_t* relay);
// Stops and deletes the relay: 0 once it no longer exists, REST_FAILED when
// a wait ran out, REST_UNREACHABLE when a state cannot be read, or the
// failing call's code.
int relayStop(const char* name);
