#pragma once
// The frame link's transports: the serial port (termios, raw, 8N1, VMIN 0
// and VTIME 1, break on open), a TCP server serving one client at a time,
// and a TCP client. Used by the frame link only.
//
// Threads: the receive thread owns the descriptors' life (open, accept,
// reopen, close); writers (the transmit thread, ACK/NAK from the receive
// thread) use the current descriptor under the write lock, which the owner
// also takes while it replaces or closes it. frameLinkPortWake may be called
// from any thread to end the owner's waits.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <termios.h>

enum {
    FRAME_PORT_SERIAL = 0,
    FRAME_PORT_TCP_SERVER = 1,
    FRAME_PORT_TCP_CLIENT = 2,
};

typedef struct frameLinkPort_t {
    int transport = FRAME_PORT_SERIAL;
    std::string path;               // serial device (under the card root)
    int fd = -1;                    // serial port or connected peer; -1 none
    int listenFd = -1;              // TCP server
    int wakeFd = -1;                // eventfd: ends the owner's waits
    uint32_t baudCode = 0;          // code the serial port runs at
    struct termios saved {};        // terminal settings before the open
    bool savedValid = false;
    std::mutex writeLock;           // guards fd for writers, and every write
} frameLinkPort_t;

// Termios speed constant of a baud code (any other code: 115200).
speed_t frameLinkPortSpeed(uint32_t code);

// Creates the wake descriptor. 0, or -1.
int frameLinkPortPrepare(frameLinkPort_t* port);
// Releases everything (restores the saved terminal settings first).
void frameLinkPortRelease(frameLinkPort_t* port);
void frameLinkPortWake(frameLinkPort_t* port);
// Sleeps `ms` milliseconds: true, or false at once when woken.
bool frameLinkPortPause(frameLinkPort_t* port, uint64_t ms);

// Serial: opens the port at `code` and saves the previous settings. 0, or a
// negative error number (printed as "cannot open port").
int frameLinkPortOpenSerial(frameLinkPort_t* port, uint32_t code);
// Serial: runs the open port at another code. 0, or -1.
int frameLinkPortSetBaud(frameLinkPort_t* port, uint32_t code);
// Serial: a break of about `ms` milliseconds.
void frameLinkPortBreak(frameLinkPort_t* port, unsigned ms);
// TCP server: binds and listens on `portNumber`. 0, or -1.
int frameLinkPortListen(frameLinkPort_t* port, uint16_t portNumber);
// TCP server: waits for a client (or a wake). 0 with the client in fd, -1.
int frameLinkPortAccept(frameLinkPort_t* port);
// TCP server: true when a client waits to be accepted.
bool frameLinkPortClientWaiting(frameLinkPort_t* port);
// TCP client: connects. 0, or -1.
int frameLinkPortConnect(frameLinkPort_t* port, const char* host, uint16_t portNumber);
// Closes the connected peer / serial port (restoring its settings).
void frameLinkPortClosePeer(frameLinkPort_t* port);

// Waits up to timeoutMs for bytes: the count read (> 0), 0 when none came,
// -1 when the port failed or the peer hung up, -2 when woken.
int frameLinkPortRead(frameLinkPort_t* port, uint8_t* buffer, size_t size, int timeoutMs);
// Writes all bytes under the write lock. 0, or -1 (no port, or it failed).
int frameLinkPortWrite(frameLinkPort_t* port, const uint8_t* bytes, size_t size);
