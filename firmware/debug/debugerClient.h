#pragma once
// Client of the register debug protocol (server: debuger.h, TCP 8989), as
// the register test tool regprobe uses it against the debug server of the
// firmware on its own processor.
//
// Every operation writes one request (the 10-byte header, then for a write
// its data) and blocks until the reply has arrived, the connection ends, or
// no reply byte came for DBG_CLIENT_REPLY_TIMEOUT_MS (an answer limit, not
// scaled by QRD_TIME_SCALE). The server serves one client at a time, so the
// connection and the first reply on it may also wait for the server's turn:
// together they get the first-answer wait, DBG_CLIENT_FIRST_ANSWER_MS (the
// reply limit and DBG_CLIENT_TURN_WAIT_MS, the time after which the card's
// debug server drops a client that sends nothing). The connect is given up
// once that has passed (a server whose queue of waiting clients is full
// drops the attempt, which the kernel alone would retry for minutes); the
// first reply gets what the connect left of it, at least the reply limit.
// 16-bit register values travel low byte first, in the order the server
// keeps them (header fields are big-endian).
// A reply status of 0x00 or 0x01 (the little-endian device's acknowledge) is
// a success; anything else is a failure: the operation prints its message
// and returns -1. Bytes that wait before a request (a reply longer than its
// request asked for) are dropped, said on standard error, so that each reply
// is read from its first byte. A reply that does not come whole (no byte in
// time, the connection ended, a socket error) gives the connection up: that
// is said on standard error ("register debug server: no reply within 5000 ms
// (request for 0x10); no further requests are sent", for the first reply
// the time since the connect began, 15000 ms), the operation returns -1 (a read prints nothing more), and every
// later operation on it fails at once without a request, since a late reply
// could not be told from the next one's; debuggerConnectionLost() then
// answers true.
//
// Threads: one thread at a time. The request and the reply share one private
// 1024-byte buffer, so operations must not run concurrently.

#include "common/debugListen.h"

#include <cstdint>

#define DBG_CLIENT_BUFFER_SIZE 1024
#define DBG_CLIENT_REPLY_TIMEOUT_MS 5000
#define DBG_CLIENT_TURN_WAIT_MS DEBUG_CLIENT_IDLE_MS
#define DBG_CLIENT_FIRST_ANSWER_MS (DBG_CLIENT_TURN_WAIT_MS + DBG_CLIENT_REPLY_TIMEOUT_MS)
// The largest `size` one request carries (the field is one byte).
#define DBG_CLIENT_MAX_SIZE 255

// A TCP connection to `address` (dotted IPv4) at port 8989: the socket, or
// -1 (nothing left open). Blocks for the connection only, at most
// DBG_CLIENT_FIRST_ANSWER_MS; one not made by then is said on standard error
// ("register debug server: no connection to 127.0.0.1:8989 within 15000 ms
// ...").
int connectToDebugger(const char* address);
// Closes the connection: the result of close.
int closeDebugger(int socketFd);
// True once the connection made last was given up (a reply that did not come
// whole): the tool's run then counts as failed.
bool debuggerConnectionLost();

// One register (opcode 1, size 1): its 16-bit value, or -1 ("failed read
// 0x<address>" printed on a refusal).
int readRegister(uint32_t devId, int socketFd, uint32_t address);
// Registers first .. end-1, one readRegister each, printed 16 to a line:
// "0x%04x : " then "0x%04x[%d] " per value (two spaces after the eighth),
// a new line header every 16, a newline at the end. Nothing is read when
// end <= first (as signed numbers).
void readRegistersRange(uint32_t devId, int socketFd, uint32_t first, uint32_t end);
// One byte-wide read of `count` bytes (opcode 1, size count), printed as
// "0x" and the bytes in hex. A count above 255 prints "Error Burst size limit
// reached 256 bytes. Changing to 255." and reads 255; a negative count is
// refused without a request. 0, or -1.
int readRegisterBurst(uint32_t devId, int socketFd, uint32_t address, int count);
// Prints "writing 0x<value> to 0x<address>" and writes the value's low 16
// bits (opcode 2, size 1). 0, or -1 ("failed write 0x<address>").
int writeRegister(uint32_t devId, int socketFd, uint32_t address, uint32_t value);
// `count` bytes as they are (opcode 3). More than 255 bytes do not fit one
// request and are refused without a request. 0, or -1 ("failed write to
// address 0x%08x").
int writeRegisterBurst(uint32_t devId, int socketFd, uint32_t address, const uint8_t* bytes, uint32_t count);
// `count` 16-bit values (opcode 2, size count) taken as they lie in memory
// (the caller gives them in wire order). More than 255 values are refused
// without a request. 0, or -1 ("failed write 0x<address>").
int writeRegisterS(uint32_t devId, int socketFd, uint32_t address, const uint16_t* values, uint32_t count);
