#pragma once
// The frame link: the card's link to the frame controller, over the serial
// line /dev/ttyS0 (termios, 115200 to 921600 baud, with break) or, for
// debugging, TCP (server on 5100 when USE_NETWORK is set or the port is
// "socketdbg"; client of 127.0.0.1:5102 when the port is "socket"). The TCP
// server listens on the loopback address unless QRD_DEBUG_LISTEN names
// another (common/debugListen.h), serves one controller at a time and drops
// one that sends nothing within 10 s (scaled) of connecting.
//
// Frame, every transport (multi-byte fields big-endian):
//   0       0x02 start of frame
//   1       destination address
//   2       source address (the card: its own address, learnt from the
//           destination of the first valid frame it receives)
//   3       bits 0-5 L = payload length + 2, bit 6 more fragments follow
//   4-5     command
//   6 ...   payload, at most 57 bytes
//   L + 4   checksum: sum of bytes 0 .. L + 3, modulo 256
// A message longer than 57 bytes travels as fragments of 57 bytes, all but
// the last with the more flag; the receiver acknowledges each fragment.
// Addresses: 21 the frame controller, 24 every listener (notifications).
// ACK is command 0 (empty), NAK command 1 with one code byte.
//
// Threads: a receive thread (reads, reassembles, answers system commands,
// calls the card's command handler) and a transmit thread (sends queued
// frames one at a time; on the serial line waits up to 1 s for the ACK and
// sends a frame at most the descriptor's retry count times). Every write to
// the port goes through one lock, whole frames at a time, so an ACK or NAK
// never lands inside another frame. frameLinkSend and the other senders may
// be called from any thread; they copy the data and never wait for the line.
// Frames come from a fixed pool allocated with the link.

#include "cardDescriptor.h"

#include <cstddef>
#include <cstdint>

#define FRAME_LINK_START 0x02
#define FRAME_LINK_HEADER_SIZE 6
#define FRAME_LINK_MAX_PAYLOAD 57
#define FRAME_LINK_MAX_FRAME 64
#define FRAME_LINK_LENGTH_MASK 0x3F
#define FRAME_LINK_MORE 0x40
// Reassembly buffer: the first fragment's header, then the payloads.
#define FRAME_LINK_BUFFER_SIZE 4096
#define FRAME_LINK_MAX_MESSAGE (FRAME_LINK_BUFFER_SIZE - FRAME_LINK_HEADER_SIZE)
#define FRAME_LINK_POOL_FRAMES 256

#define FRAME_LINK_CONTROLLER_ADDRESS 21
#define FRAME_LINK_NOTIFY_ADDRESS 24
#define FRAME_LINK_REPLY_FLAG 0x8000u // publishParameter address: a reply to address AND 0xFF

#define FRAME_LINK_TCP_SERVER_PORT 5100
#define FRAME_LINK_TCP_CLIENT_PORT 5102
#define FRAME_LINK_TCP_CLIENT_HOST "127.0.0.1"

// Periods (scaled by the card's time scale).
#define FRAME_LINK_ACK_WAIT_MS 1000
#define FRAME_LINK_BUSY_PAUSE_MS 1000
#define FRAME_LINK_REOPEN_MS 1000
#define FRAME_LINK_IDENTITY_DELAY_MS 1000  // after the break
#define FRAME_LINK_BREAK_MS 2000
#define FRAME_LINK_START_WAIT_MS 10000
#define FRAME_LINK_REASSEMBLY_TIMEOUT_MS 3000
// A frame whose bytes stop coming for this long is dropped (not scaled).
#define FRAME_LINK_PARTIAL_TIMEOUT_MS 500

// Message kinds of frameLinkSend.
enum {
    FRAME_KIND_NOTIFICATION = 0, // to 24, only in link state 3
    FRAME_KIND_MESSAGE = 1,      // to the given address, always
    FRAME_KIND_CONTROLLER = 2,   // to 21, in link state 2 or 3 (command 19 always)
    FRAME_KIND_REPLY = 3,        // to the given address, always, second queue
};

// NAK codes.
enum {
    FRAME_NAK_CHECKSUM = 0,
    FRAME_NAK_BUSY = 1,
    FRAME_NAK_INVALID = 2,
    FRAME_NAK_WRONG_CARD = 5,
    FRAME_NAK_NOT_NOW = 6,
    FRAME_NAK_UPGRADE_STATE = 10,
    FRAME_NAK_OVERFLOW = 11,
};

// Commands the link itself sends or answers.
enum {
    FRAME_CMD_ACK = 0,
    FRAME_CMD_NAK = 1,
    FRAME_CMD_ECHO = 2,
    FRAME_CMD_MENU_TOGGLE = 5,
    FRAME_CMD_MENU = 6,
    FRAME_CMD_CARD_STATUS = 8,
    FRAME_CMD_LINK_STATE = 12,
    FRAME_CMD_ALARM_STATE = 13,
    FRAME_CMD_FPGA_VERSION = 14,
    FRAME_CMD_FPGA_VERSION_REPLY = 15,
    FRAME_CMD_PROBE = 16,
    FRAME_CMD_PROBE_REPLY = 17,
    FRAME_CMD_IDENTITY_REQUEST = 18,
    FRAME_CMD_IDENTITY = 19,
    FRAME_CMD_BACKUP = 20,
    FRAME_CMD_BACKUP_DATA = 21,
    FRAME_CMD_RESTORE = 22,
    FRAME_CMD_UPGRADE = 23,
    FRAME_CMD_UPGRADE_DATA = 24,
    FRAME_CMD_CARD_NAME = 25,
    FRAME_CMD_FACTORY_DEFAULTS = 28,
    FRAME_CMD_MENU_KEY_FIRST = 32,
    FRAME_CMD_MENU_KEY_LAST = 39,
    FRAME_CMD_TIME_REQUEST = 301,
    FRAME_CMD_ADDRESS_REQUEST = 336,
    FRAME_CMD_ADDRESS_REPLY = 337,
    FRAME_CMD_UPGRADE_STATUS = 338,
    FRAME_CMD_UPGRADE_STATUS_REPLY = 339,
    FRAME_CMD_MENU_ATTENTION = 16389,
};

#define FRAME_LINK_IDENTITY_SIZE 15
#define FRAME_LINK_CARD_NAME_SIZE 8   // 7 characters and a zero

// Called on the transmit thread after each frame of a bulk transfer, with
// the frame's bytes and whether it went unacknowledged.
typedef void (*bulkTransferCallback_t)(const uint8_t* frame, size_t size, int failed);

// Sum modulo 256 of `size` bytes.
uint8_t frameChecksum(const uint8_t* bytes, size_t size);

// Allocates the frame pool, clears the queues and the pending baud switch
// and starts the transmit thread. 0, or -1 when the thread cannot start.
// Called by the link's init hook (main thread).
int frameLinkInit();
// Stops the transmit thread and drops queued frames. Main thread.
void frameLinkShutdown();

// Opens the transport the descriptor and USE_NETWORK choose and starts the
// receive thread (waiting up to 10 s for it). 0; -1 when the link is open
// already, the descriptor lacks a name or port, the TCP connection fails or
// the thread does not start; the negative error number when the serial port
// cannot be opened ("cannot open port"). Blocks for the serial port's random
// start delay (up to 3 s), its 2 s break and the 1 s before the identity.
int frameLinkOpen(cardDescriptor_t* descriptor, const char* logger);
// Stops and joins the receive thread and closes the port. Any thread but
// the link's own.
void frameLinkClose();

// Queues a message, cut into frames of 57 payload bytes. 0; -1 when the
// link is closed, the kind is not allowed in the current link state, or the
// frame pool has no room for the whole message (nothing is queued then).
int frameLinkSend(int kind, uint16_t address, uint16_t command, const uint8_t* data, size_t length);
// Queues one frame (length at most 57), with the more flag when `more`.
int frameLinkSendFrame(int kind, uint16_t address, uint16_t command, const uint8_t* data, size_t length, int more);
// ACK / NAK to `address`, written at once (never queued). 0, or -1.
// Every NAK is logged with its code, the command it answers (on the receive
// thread: the command being handled) and why: `reason`, or the meaning of
// the code when it is null.
int frameLinkAck(uint8_t address);
int frameLinkNak(uint8_t address, uint8_t code);
int frameLinkNakBecause(uint8_t address, uint8_t code, const char* reason);
// Command 19: card type, card id, version (major bits 14-10, minor 9-5,
// patch 4-0), the first 8 characters of the model, 0.
int frameLinkSendIdentity(int kind, uint8_t address);

// The one bulk-transfer slot (the diagnostic snapshot). While it is held
// every incoming command but ACK and NAK is answered with NAK 1.
// 0, or 1 when it is claimed already.
int bulkTransferClaim(bulkTransferCallback_t callback);
void bulkTransferRelease();
int bulkTransferActive();
// Queues one frame of the transfer (kind 1 to `address`); the callback runs
// once that frame is done. 0, or -1.
int bulkTransferSendFrame(uint8_t address, uint16_t command, const uint8_t* data, size_t length, int more);
// Queues the transfer's final frame (kind 1, no more flag). The transmit
// thread releases the slot just before the frame goes on the line (a
// controller that answers it at once is served), and runs no callback for
// it: the caller's part of the transfer ends here. 0, or -1 (the slot is
// then still held).
int bulkTransferSendLast(uint8_t address, uint16_t command, const uint8_t* data, size_t length);

// Link state 0-3, set by the controller (command 12).
int frameLinkState();
uint8_t frameLinkOwnAddress();
// Copies the card name set by command 25 (at most 7 characters, terminated).
void frameLinkCardName(char out[FRAME_LINK_CARD_NAME_SIZE]);

// Time updates: command 301 to the controller when the link state becomes 3
// and on each time refresh.
void frameLinkSetTimeUpdates(int on);
// Sends command 301 to the controller when time updates are on (time
// refresh thread).
void frameLinkRequestTime(int unused);

// Records a baud switch to `code` once the reply 293 to `requester` has been
// acknowledged (frame parameter getter).
void frameLinkRequestBaudSwitch(uint32_t code, uint8_t requester);
// Baud rate of a code: 115200, 230400, 460800 or 921600 (any other code: 115200).
unsigned frameLinkBaudRate(uint32_t code);
