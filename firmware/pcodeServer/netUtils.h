#pragma once
// Socket routines shared by the firmware's TCP servers (pcode link 5113,
// register debug 8989, codec status forwarder 9009) and the frame link.
// IPv4 only. Any thread; each call blocks as noted.

#include <cstddef>
#include <cstdint>

// A TCP socket with SO_REUSEADDR bound to every local address at `port`;
// -1 (the system error printed) when it cannot be created, configured or bound.
int getLocalSocket(uint16_t port);
// As getLocalSocket, bound to the dotted IPv4 `address` only ("127.0.0.1":
// reachable from this host alone). -1 also for an address that does not parse.
int getLocalSocketAt(uint16_t port, const char* address);
// Puts the socket in listening state (backlog 5) and blocks until one client
// is accepted: the client socket, 0 when listening fails, -1 when the accept
// fails.
int waitForClient(int socketFd);
// As waitForClient, but also returns -1 as soon as `wakeFd` (an eventfd or
// pipe) becomes readable, so that a stopping service can end the wait
// without racing the listening socket's shutdown.
int waitForClientOrWake(int socketFd, int wakeFd);
// A TCP socket connected to the dotted IPv4 `address` at `port`, or -1
// (nothing left open). Blocks for the connection.
int connectTo(const char* address, uint16_t port);
// As connectTo, leaving from the local dotted IPv4 address `source` (none:
// the system's choice). -1 as well when the source cannot be bound.
int connectFrom(const char* address, uint16_t port, const char* source);
// As connectTo, but gives up once `timeoutMs` have passed (-1, errno
// ETIMEDOUT): a server whose listen backlog is full drops the attempt, and
// the kernel alone would retry it for about two minutes. Blocks for the
// connection, at most that long; the socket returned blocks as usual.
int connectWithin(const char* address, uint16_t port, int timeoutMs);

// Receives exactly `length` bytes, however TCP splits them: true when all
// arrived, false when the peer closed or the socket failed (or was shut down).
bool recvAll(int socketFd, void* buffer, uint32_t length);
// As recvAll, and false as well when no byte came for `timeoutMs` (negative:
// no limit) while bytes were still missing.
bool recvAllWithin(int socketFd, void* buffer, uint32_t length, int timeoutMs);
// Sends all `length` bytes, however many send calls it takes (no SIGPIPE):
// true when all went out, false when the peer closed or the socket failed.
bool sendAll(int socketFd, const void* buffer, size_t length);
// As sendAll, for a peer that may not read: every byte out before
// `deadlineMs` (qrdMonotonicMs time), unless `wakeFd` (an eventfd or pipe;
// -1: none) becomes readable first.
enum class BoundedSend { SENT, WOKEN, TIMED_OUT, FAILED };
BoundedSend sendAllBefore(int socketFd, const void* buffer, size_t length, uint64_t deadlineMs, int wakeFd);

// Debug aid: prints the first two bytes of a message.
void dumpRawPdu(const uint8_t* pdu);
