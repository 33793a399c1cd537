#pragma once
// The platformCodecMonitor service: keeps its own copy of the codec
// processor's 384-byte status memory, as the pcode link delivers it in
// chunks, and forwards the whole copy to one TCP client on port 9009 after
// every update. A monitoring tap: nothing depends on a client.
//
// Frame, 390 bytes: "FACK" (46 41 43 4B), 384 as big-endian u16 (01 80),
// then the 384 bytes of the copy. Several updates between two sends give one
// frame with the latest copy; an update that no client received is sent at
// once to the next client.
//
// One client at a time; others wait in the listen backlog. Whether the
// client reads is judged from the card's own socket: a frame counts as taken
// once the client's kernel has acknowledged it. So a client that reads
// nothing keeps the port until its receive buffer is full (about 300 frames
// with Linux's default buffer), and for good while the codec sends no
// update. Once frames stay unread in the socket's send queue for 10 s
// (scaled) it gives way to a client that waits; once a frame cannot be handed
// to the socket within 5 s (its send buffer full as well) it is dropped. A
// client that reads every frame keeps the port however long the codec stays
// quiet.

#include "common/service.h"

#include <cstdint>

#define CODEC_MONITOR_PORT 9009
#define CODEC_MONITOR_FRAME_SIZE 390
#define CODEC_MONITOR_IDLE_MS 10000       // frames left unread; scaled by the card's time scale
#define CODEC_MONITOR_SEND_LIMIT_MS 5000

// The status listener (pcode link receive thread): copies the chunk, cut at
// byte 384, into the copy and wakes the forwarder. Returns 0.
int codecMonitorChunk(const uint8_t* memory, uint32_t offset, uint32_t length);

status platformCodecMonitorInit(service_t* service);
status platformCodecMonitorStart(service_t* service);
status platformCodecMonitorRun(service_t* service);
status platformCodecMonitorStop(service_t* service);
