#pragma once
// The pcodeServer service: host end of the pcode link, a TCP connection
// between the host and the codec processor. The host is the server and
// serves one client at a time, and only the codec processor (the peer
// address must be that of the host name in pcodeServerConfig_t.peerHost,
// resolved at each accept).
//
// Client to server (big-endian u32 words):
//   size word         once per connection, within 10 s (scaled) of the
//                     connection: size of the client's status memory
//   chunk header      length, offset; then `length` bytes stored at `offset`
//   burst end         a header with length 0 (no data)
// Server to client: whole pcodes, one per send, from a queue of 32 slots.
//
// Threads: the run hook accepts and sends; a receive thread (created by the
// start hook) reads the size word and the chunks. onFirstData and onChunk
// run on the receive thread, onAccept and onDisconnect on the run hook's
// thread; none of them may block for long. pcodeServerSend, Flush,
// Disconnect and IsConnected may be called from any thread.

#include "common/service.h"

#include <cstdint>

#define PCODE_SERVER_PORT 5113
#define PCODE_SERVER_MAXIMUM 4096
#define PCODE_SERVER_QUEUE_SLOTS 32
#define PCODE_SERVER_SIZE_WORD_MS 10000  // a client without its size word by then is dropped (scaled)

typedef void (*pcodeServerEvent_t)(int unused);
// memory: the server's copy of the client's memory, valid during the call only.
typedef int (*pcodeServerChunk_t)(const uint8_t* memory, uint32_t offset, uint32_t length);

typedef struct pcodeServerConfig_t {
    uint16_t port;        // listening TCP port
    uint32_t maximum;     // largest announced size and chunk end accepted
    pcodeServerEvent_t onAccept;      // after a client has been accepted
    pcodeServerEvent_t onFirstData;   // once per connection, after its first non-empty chunk
    pcodeServerChunk_t onChunk;       // after every non-empty chunk
    pcodeServerEvent_t onDisconnect;  // after a connection ended and the queue was flushed
    const char* peerHost;  // the only host accepted as client (default CODEC_HOST_NAME)
} pcodeServerConfig_t;

// Fills the defaults: port 5113, maximum 4096, no callbacks, peer the codec.
void pcodeServerDefaultConfig(pcodeServerConfig_t* config);
// Copies the configuration into the service's context (before the run hook
// starts). 1 when the service, its context or the record is missing; 0 on success.
int pcodeServerSetConfig(service_t* service, const pcodeServerConfig_t* config);
// Sets onChunk only when none is set: 0, else 1.
int pcodeServerSetChunkListener(service_t* service, pcodeServerChunk_t onChunk);
bool pcodeServerIsConnected(service_t* service);
// Drops the current client, if any; the link then accepts the next one.
void pcodeServerDisconnect(service_t* service);
// Queues a copy of one whole pcode for the client (the current one, or the
// next one when none is connected). Never blocks on the network. 1 when the
// service or its context is missing, the copy cannot be made, the service is
// stopping or the 32 slots are taken; 0 when queued.
int pcodeServerSend(service_t* service, const uint8_t* bytes, uint32_t size);
// Frees every queued message.
void pcodeServerFlush(service_t* service);

status pcodeServerInit(service_t* service);
status pcodeServerStart(service_t* service);
status pcodeServerRun(service_t* service);
status pcodeServerStop(service_t* service);
