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
// One client at a time; others wait in the listen backlog. A client that
// leaves frames unread for 10 s (scaled: its socket's send queue stays
// non-empty) gives way to one that waits, and one that does not take a frame
// within 5 s is dropped, so that a client that reads nothing cannot keep the
// next one out. A client that reads every frame keeps the port however long
// the codec stays quiet.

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
