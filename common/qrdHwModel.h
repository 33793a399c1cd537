#pragma once
// The simulated card's hardware model (sim/hwmodel) and the wire its clients
// speak: the firmware's lowest bus and GPIO transfers when QRD_HWMODEL names
// the model, and the control tool hwmodel-ctl.
//
// QRD_HWMODEL: the model's Unix socket (SOCK_SEQPACKET), a file path or
// "@name" for an abstract socket. Unset or empty: the card's own device files
// are used.
//
// Frames, both directions, one message each (multi-byte fields big-endian):
//   u32 length of what follows, u8 op, then
//   request: the op's payload
//   reply:   i32 result (>= 0 success, negative errno), then the payload
// Every request gets exactly one reply with the same op, in order. After the
// reply to HWM_OP_GPIO_WATCH the model also sends an HWM_OP_GPIO_EVENT frame
// (result 0, payload: the line's value character) for every edge of the
// watched line that matches the line's configured edge, and, when the
// watched line is the codec's reset line (GPIO 45), an HWM_OP_CODEC_HANG
// frame (result 0, no payload) when the model's control command "codec hang"
// asks the codec processor to hang. A message whose
// length field is not its size breaks the framing: the model closes that
// connection.
//
// Request payloads:
//   OPEN        device path ("/dev/spidev0.0", "/dev/i2c-0"); the connection
//               then carries that device's transfers, as a file descriptor
//               would. Unknown path: -ENOENT.
//   SPI_MESSAGE u8 part count; per part: u32 length, u8 flags (HWM_PART_TX:
//               transmit bytes follow; HWM_PART_RX: receive), transmit bytes.
//               Reply: the received bytes of every HWM_PART_RX part, in order.
//   I2C_SLAVE   u16 7-bit slave address of the following READ/WRITE.
//   I2C_RDWR    u8 message count; per message: u16 address, u16 flags
//               (HWM_I2C_READ), u16 length, written bytes unless reading.
//               Reply: the bytes of every read message. No answering slave:
//               -ENXIO.
//   READ        u32 length: a plain read(2) of the device file.
//   WRITE       bytes: a plain write(2); the reply's result is the count.
//   GPIO_READ   path of a sysfs GPIO file; reply: its content.
//   GPIO_WRITE  u16 path length, path, the bytes written.
//   GPIO_WATCH  path of a value file; reply: the current value character.
//   CONTROL     one command line of the model's control interface (text);
//               reply: text.
//
// Threads: the client calls below may be used from any thread, one thread
// per connection at a time.

#include <cstdint>

#define HWM_ENVIRONMENT "QRD_HWMODEL"
// How long a client waits for a reply before it gives the connection up:
// the connection's own receive time-out (another one costs a poll per reply).
#define HWM_REPLY_TIMEOUT_MS 2000
#define HWM_MAX_FRAME 65536

#define HWM_OP_OPEN 1
#define HWM_OP_SPI_MESSAGE 2
#define HWM_OP_I2C_SLAVE 3
#define HWM_OP_I2C_RDWR 4
#define HWM_OP_READ 5
#define HWM_OP_WRITE 6
#define HWM_OP_GPIO_READ 7
#define HWM_OP_GPIO_WRITE 8
#define HWM_OP_GPIO_WATCH 9
#define HWM_OP_GPIO_EVENT 10
#define HWM_OP_CONTROL 11
#define HWM_OP_CODEC_HANG 12

#define HWM_PART_TX 0x01
#define HWM_PART_RX 0x02
#define HWM_I2C_READ 0x0001

// The model's address from QRD_HWMODEL, or nullptr when unset or empty.
const char* hwModelAddress();

// Connects to the model at `address` (path or "@name"). The socket, or -1
// with errno set. Blocks for the connection only.
int hwModelConnect(const char* address);

// Sends one request and waits up to timeoutMs for its reply. Returns the
// reply's result (>= 0), or a negative errno: the model's own, -ETIMEDOUT
// when no reply came in time, -EIO when the connection failed or the reply
// was malformed (the caller should close the connection then, its framing
// is lost). The reply payload is copied to `reply` (at most `capacity`
// bytes, the rest dropped; *replyLength gets the full length when not null).
int hwModelRequest(int fd, uint8_t op, const void* payload, uint32_t length, void* reply, uint32_t capacity,
                   uint32_t* replyLength, int timeoutMs);

// Receives one frame (an event); timeoutMs < 0 waits without limit. As
// hwModelRequest for the result; *op gets the frame's op.
int hwModelReceive(int fd, uint8_t* op, void* payload, uint32_t capacity, uint32_t* length, int timeoutMs);

// Sends one frame: the op and the payload (requests), or with a result
// (replies, events: pass withResult true). 0, or -1 with errno set.
int hwModelSendFrame(int fd, uint8_t op, bool withResult, int32_t result, const void* payload, uint32_t length);
