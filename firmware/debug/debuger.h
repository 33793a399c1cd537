#pragma once
// The debuger service: the register debug server on TCP port 8989, on the
// loopback address unless QRD_DEBUG_LISTEN says otherwise (debugListen.h).
// One client at a time; a request is answered completely before the next one is
// read; the client stays connected until it closes, misbehaves or idles.
//
// Request (dbgHeader_t, 10 bytes, multi-byte fields big-endian):
//   0    startByte 0x7F
//   1    cmd: 1 read, 2 write 16-bit words, 3 write bytes
//   2    devId: device index of the register space (platformRegisterAccess.h)
//   3-6  address
//   7    size: words for commands 1 and 2, bytes for command 3
//   8-9  CRC-16/CCITT of bytes 0-7
// A write is followed by its data: size x 2 bytes (cmd 2) or size bytes
// (cmd 3). Data words travel in host order, low byte first.
// Reply: one status byte, 0x00 acknowledge (0x01 for a little-endian device),
// 0xFF refusal; after an acknowledged read the data: size x 2 bytes (size
// bytes for a byte-aligned device).
//
// A request with a bad CRC or start byte, an unknown command (the exit
// opcode 4 included) or a refused access gets 0xFF and the connection stays.
// A request or write data that stops arriving for 5 s, or ends with the
// connection, drops the client without acting on it. A client that sends
// nothing for 10 s (scaled), new or between requests, or does not take a
// reply within 5 s, is dropped, so that it cannot keep the next client out.
//
// Threads: the run hook on the service thread (SCHED_FIFO 1) calls the
// register access directly; the stop hook (main thread) wakes it.

#include "common/service.h"

#include <cstdint>

#define platform_DBG_SERVER_PORT 8989
#define DBG_PROTO_START_OF_PACKET 0x7F
#define DBG_PROTO_OPCODE_READ 1
#define DBG_PROTO_OPCODE_WRITE 2
#define DBG_PROTO_OPCODE_WR_BURST 3
#define DEBUG_OPCODE_EXIT 4
#define DBG_PROTO_ACK 0x00
#define DBG_PROTO_ACK_BIG_ENDIAN 0x00
#define DBG_PROTO_ACK_LITTLE_ENDIAN 0x01
#define DBG_PROTO_NACK 0xFF
#define DBG_HEADER_SIZE 10
#define DBG_BUFFER_SIZE 1024
#define DBG_REQUEST_TIMEOUT_MS 5000

typedef struct dbgHeader_t {
    uint8_t startByte;
    uint8_t cmd;
    uint8_t devId;
    uint32_t address;
    uint8_t size;
    uint16_t crc;
} dbgHeader_t;

status debugerInit(service_t* service);
status debugerRun(service_t* service);
status debugerStop(service_t* service);
