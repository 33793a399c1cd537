/*
 * Exchanges short checksummed frames with a controller over a serial line or TCP. The receive
 * thread builds frames from bytes, joins fragments and passes whole messages to the system or card
 * handler. Senders cut their messages into pool slots on two queues; the transmit thread empties
 * these and, on a serial line, repeats a frame until it is acknowledged or its tries run out. The
 * card's own ACKs and NAKs skip the queues. frameLinkInit has to run before anything can be
 * queued, and frameLinkOpen before anything is accepted for sending.
 */
#include "frameLink.h"

#include "frameLinkInternal.h"
#include "frameLinkPort.h"
#include "common/debugListen.h"
#include "qrdBytes.h"
#include "qrdTime.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <pthread.h>
#include <thread>

namespace {

// ---- Link state ----
cardDescriptor_t* linkDescriptor = nullptr;
const char* linkLogger = "";
frameLinkPort_t linkPort;
std::atomic<bool> linkOpen{false};
std::atomic<bool> rxRunning{false};
std::thread rxThread;
// Decides what may be sent, see kindAllowed: notifications need state 3, messages to the
// controller state 2 or 3.
std::atomic<int> linkStateValue{0};
// 0 until learnt: processFrame takes it from the destination byte of a received frame, and
// buildFrame puts it into every frame as the source.
std::atomic<uint8_t> ownAddress{0};
std::atomic<bool> timeUpdates{false};
std::mutex cardNameLock;
char cardName[FRAME_LINK_CARD_NAME_SIZE];

// ---- Frame pool and the two transmit queues (queueLock) ----
struct frameSlot {
    uint8_t bytes[FRAME_LINK_MAX_FRAME];
    uint8_t size;
    uint8_t bulk; // FRAME_BULK_*: part of the bulk transfer or not
    int next;
};
// The free list and both queues are chained through `next` by index, with -1 as the end. A slot is
// on the free list, on one queue, or in the hands of the transmit thread, never in two of these
// places.
std::array<frameSlot, FRAME_LINK_POOL_FRAMES> pool;
std::mutex queueLock;
std::condition_variable queueWake;
int freeHead = -1;
unsigned freeCount = 0;
// Index 1 holds replies, index 0 everything else. Index 0 is emptied first.
int queueHead[2] = {-1, -1};
int queueTail[2] = {-1, -1};
bool txStop = false;
std::thread txThread;
bool txStarted = false;

// ---- Acknowledgement of the frame on the line (ackLock) ----
std::mutex ackLock;
std::condition_variable ackWake;
// True only while transmit waits on the serial line. An answer that comes at another time is
// ignored.
bool ackWaiting = false;
bool ackAnswered = false;
uint8_t ackCode = 0;
// The value of ackCode that transmit takes as success; any other answer makes it try again.
#define FRAME_ACK_RECEIVED 0xFF

// ---- Bulk transfer slot (bulkLock) ----
// A frame of the transfer: its callback runs once the frame is done. The
// last frame frees the slot before it goes on the line, so that a
// controller answering it at once finds the link free; no callback for it.
#define FRAME_BULK_NONE 0
#define FRAME_BULK_FRAME 1
#define FRAME_BULK_LAST 2
std::mutex bulkLock;
bulkTransferCallback_t bulkCallback = nullptr;
std::atomic<bool> bulkActive{false};

// ---- Pending baud switch (baudLock) ----
std::mutex baudLock;
bool baudPending = false;
uint32_t baudTarget = 0;
uint8_t baudRequester = 0;
#define FRAME_PARAMETER_BAUD_ANSWER 293

// ---- Receive side (receive thread only) ----
uint8_t rxFrame[FRAME_LINK_MAX_FRAME + 8];
// 0 means that no frame has begun and bytes are skipped until a start byte.
size_t rxCount = 0;
size_t rxNeeded = 0;
uint64_t rxLastByteMs = 0;
// TCP server: when the connected controller last sent a byte (or was
// accepted), and whether it has sent any. One silent for the idle limit is
// dropped when it never spoke, or when another client waits for the link.
// This departs from the protocol's usual rule (a controller keeps the link
// until it closes it) because the TCP variant is a debug port with one slot:
// a silent connection would keep every other controller out, while one that
// spoke and waits alone for notifications or the panel keeps the link.
uint64_t peerHeardMs = 0;
bool peerSpoke = true;
uint8_t reassembly[FRAME_LINK_BUFFER_SIZE];
size_t reassemblyUsed = 0;
// While this is set, `reassembly` holds the first fragment's header followed by the payloads so
// far, so reassemblyUsed includes the header.
bool reassembling = false;
uint16_t reassemblyCommand = 0;
int reassemblyRoute = FRAME_ROUTE_NONE;
uint64_t reassemblyLastMs = 0;
bool reassemblyOverflowed = false;  // a fragment did not fit: the rest of the message is refused

// The command the receive thread is handling, for the NAK log (-1: none,
// and on every other thread).
thread_local int nakCommand = -1;

const char* nakMeaning(uint8_t code)
{
    switch (code) {
    case FRAME_NAK_CHECKSUM:
        return "checksum error";
    case FRAME_NAK_BUSY:
        return "busy, a bulk transfer runs";
    case FRAME_NAK_INVALID:
        return "out of range";
    case FRAME_NAK_WRONG_CARD:
        return "settings of another card type";
    case FRAME_NAK_NOT_NOW:
        return "not possible now";
    case FRAME_NAK_UPGRADE_STATE:
        return "refused in this upgrade state";
    case FRAME_NAK_OVERFLOW:
        return "message longer than the reassembly buffer, or not handled";
    default:
        return "refused";
    }
}

bool serialTransport()
{
    return linkPort.transport == FRAME_PORT_SERIAL;
}

// Writes start byte, destination, source, length field, command, payload and checksum, and returns
// the total size. The length field counts the two command bytes too and carries the more flag: 3
// payload bytes give a length field of 5 and a frame of 10 bytes. `out` must have room for the
// header, the payload and one byte more.
size_t buildFrame(uint8_t* out, uint8_t destination, uint16_t command, const uint8_t* data, size_t length, bool more)
{
    out[0] = FRAME_LINK_START;
    out[1] = destination;
    out[2] = ownAddress.load();
    out[3] = static_cast<uint8_t>((length + 2) | (more ? FRAME_LINK_MORE : 0));
    putBe16(out + 4, command);
    if (length > 0)
        memcpy(out + FRAME_LINK_HEADER_SIZE, data, length);
    out[FRAME_LINK_HEADER_SIZE + length] = frameChecksum(out, FRAME_LINK_HEADER_SIZE + length);
    return FRAME_LINK_HEADER_SIZE + length + 1;
}

uint16_t frameCommand(const uint8_t* frame)
{
    return getBe16(frame + 4);
}

// The identity passes in any state because it is the opening message, sent while the state is
// still 0.
bool kindAllowed(int kind, uint16_t command)
{
    int state = linkStateValue.load();
    switch (kind) {
    case FRAME_KIND_NOTIFICATION:
        return state == 3;
    case FRAME_KIND_CONTROLLER:
        return state == 2 || state == 3 || command == FRAME_CMD_IDENTITY;
    case FRAME_KIND_MESSAGE:
    case FRAME_KIND_REPLY:
        return true;
    default:
        return false;
    }
}

// Notifications and controller messages have fixed destinations, so the caller's address counts
// only for the other kinds, and of it only the low byte.
uint8_t destinationOf(int kind, uint16_t address)
{
    if (kind == FRAME_KIND_NOTIFICATION)
        return FRAME_LINK_NOTIFY_ADDRESS;
    if (kind == FRAME_KIND_CONTROLLER)
        return FRAME_LINK_CONTROLLER_ADDRESS;
    return static_cast<uint8_t>(address & 0xFF);
}

// Queues `length` bytes as frames, all of them or none (queueLock taken here).
int queueMessage(int kind, uint16_t address, uint16_t command, const uint8_t* data, size_t length, bool lastMore,
                 uint8_t bulk)
{
    if (!linkOpen.load() || !kindAllowed(kind, command))
        return -1;
    // An empty message still needs one frame to carry its command. Otherwise the division rounds
    // up: 120 bytes at 57 per frame take 3 frames, of 57, 57 and 6 bytes.
    size_t count = length == 0 ? 1 : (length + FRAME_LINK_MAX_PAYLOAD - 1) / FRAME_LINK_MAX_PAYLOAD;
    uint8_t destination = destinationOf(kind, address);
    int queue = kind == FRAME_KIND_REPLY ? 1 : 0;
    std::lock_guard<std::mutex> lock(queueLock);
    // Checked for the whole message before the first slot is taken, so a message is never queued
    // in part. The lock is held until the last frame is in, which also keeps frames of other
    // senders from getting between these.
    if (!txStarted || count > freeCount) {
        printf("frame link: no room for command %u (%zu frames, %u free); not sent\n", command, count, freeCount);
        return -1;
    }
    for (size_t i = 0; i < count; ++i) {
        size_t offset = i * FRAME_LINK_MAX_PAYLOAD;
        size_t part = length - offset < FRAME_LINK_MAX_PAYLOAD ? length - offset : FRAME_LINK_MAX_PAYLOAD;
        // Every frame but the last has the more flag. lastMore sets it on the last one too, for
        // callers that cut their message into fragments themselves.
        bool more = i + 1 < count || lastMore;
        int slot = freeHead;
        freeHead = pool[slot].next;
        --freeCount;
        frameSlot& frame = pool[slot];
        frame.size = static_cast<uint8_t>(buildFrame(frame.bytes, destination, command, data + offset, part, more));
        frame.bulk = bulk;
        frame.next = -1;
        // Appended at the tail, so frames of one queue go out in the order they were queued.
        if (queueTail[queue] >= 0)
            pool[queueTail[queue]].next = slot;
        else
            queueHead[queue] = slot;
        queueTail[queue] = slot;
    }
    queueWake.notify_all();
    return 0;
}

// Called once the frame's callback has run, because that reads the bytes in the slot. A callback
// that queues another frame therefore needs a second free slot.
void releaseSlot(int slot)
{
    std::lock_guard<std::mutex> lock(queueLock);
    pool[slot].next = freeHead;
    freeHead = slot;
    ++freeCount;
}

// Sends one frame: once on TCP; on the serial line until it is acknowledged,
// at most the descriptor's retry count times. true when acknowledged (TCP:
// written).
bool transmit(const frameSlot& frame)
{
    // A retry count of 0 in the descriptor means the default, not "never send".
    unsigned tries = linkDescriptor != nullptr && linkDescriptor->retryCount > 0 ? linkDescriptor->retryCount
                                                                                   : CARD_RETRY_COUNT;
    bool serial = serialTransport();
    for (unsigned attempt = 0; attempt < tries; ++attempt) {
        {
            // Set before the write, since the answer can arrive on the receive thread before this
            // thread starts to wait, and would be ignored otherwise.
            std::lock_guard<std::mutex> lock(ackLock);
            ackWaiting = serial;
            ackAnswered = false;
        }
        // A failed write is not tried again; the frame counts as not acknowledged.
        if (frameLinkPortWrite(&linkPort, frame.bytes, frame.size) != 0) {
            std::lock_guard<std::mutex> lock(ackLock);
            ackWaiting = false;
            return false;
        }
        if (!serial)
            return true;
        std::unique_lock<std::mutex> lock(ackLock);
        // Ends on an answer, on shutdown or after the time limit. An answer that came before this
        // line is seen at once, as the condition is tested first.
        ackWake.wait_for(lock, std::chrono::milliseconds(qrdScaledMs(FRAME_LINK_ACK_WAIT_MS)),
                         [] { return ackAnswered || txStop; });
        bool answered = ackAnswered;
        uint8_t code = ackCode;
        ackWaiting = false;
        if (txStop)
            return false;
        if (answered && code == FRAME_ACK_RECEIVED)
            return true;
        // A busy controller gets a pause before the next try, while another NAK or silence is
        // followed by the next try at once. There is no pause after the last try. The wait watches
        // txStop so that shutdown need not sit it out.
        if (answered && code == FRAME_NAK_BUSY && attempt + 1 < tries)
            ackWake.wait_for(lock, std::chrono::milliseconds(qrdScaledMs(FRAME_LINK_BUSY_PAUSE_MS)),
                             [] { return txStop; });
    }
    return false;
}

// Takes one frame at a time through sending, callback and baud switch before it looks at the
// queues again. On txStop it returns at once, and frames still queued are not sent.
void txLoop()
{
    for (;;) {
        int slot;
        {
            std::unique_lock<std::mutex> lock(queueLock);
            queueWake.wait(lock, [] { return txStop || queueHead[0] >= 0 || queueHead[1] >= 0; });
            if (txStop)
                return;
            // Replies wait as long as the other queue has a frame.
            int queue = queueHead[0] >= 0 ? 0 : 1;
            slot = queueHead[queue];
            queueHead[queue] = pool[slot].next;
            if (queueHead[queue] < 0)
                queueTail[queue] = -1;
        }
        // Usable without queueLock: the slot is off both queues and not yet free, so no other
        // thread touches it until releaseSlot.
        const frameSlot& frame = pool[slot];
        if (frame.bulk == FRAME_BULK_LAST)
            bulkTransferRelease();
        bool acknowledged = transmit(frame);
        if (frame.bulk == FRAME_BULK_FRAME) {
            bulkTransferCallback_t callback;
            {
                // The callback is copied under the lock but called without it, because it may call
                // bulkTransferRelease, which takes the same non-recursive lock. It is null when
                // the transfer was released while this frame was still queued.
                std::lock_guard<std::mutex> lock(bulkLock);
                callback = bulkActive.load() ? bulkCallback : nullptr;
            }
            if (callback != nullptr)
                callback(frame.bytes, frame.size, acknowledged ? 0 : 1);
        }
        // The port changes speed only after the answer to the requester has gone out, so that the
        // requester still gets it at the old speed. The pending request is used up even when the
        // answer was not acknowledged; the speed then stays as it is.
        if (frameCommand(frame.bytes) == FRAME_PARAMETER_BAUD_ANSWER) {
            bool doSwitch = false;
            uint32_t code = 0;
            {
                std::lock_guard<std::mutex> lock(baudLock);
                if (baudPending && frame.bytes[1] == baudRequester) {
                    baudPending = false;
                    doSwitch = acknowledged && serialTransport();
                    code = baudTarget;
                }
            }
            if (doSwitch && frameLinkPortSetBaud(&linkPort, code) == 0)
                printf("frame link: port now at %u baud\n", frameLinkBaudRate(code));
        }
        releaseSlot(slot);
    }
}

// ---- Receiving ----

void dropReassembly(const char* why)
{
    if (reassembling)
        printf("frame link: reassembly of command %u (%zu bytes) dropped: %s\n", reassemblyCommand,
               reassemblyUsed - FRAME_LINK_HEADER_SIZE, why);
    reassembling = false;
    reassemblyUsed = 0;
    reassemblyOverflowed = false;
}

// Forgets a partial frame and a partial message, so that bytes from a lost connection are not
// joined to those of the next.
void resetReceiver()
{
    rxCount = 0;
    rxNeeded = 0;
    reassembling = false;
    reassemblyUsed = 0;
    reassemblyOverflowed = false;
}

// The order matters: a card can take over a system command through isCardOwnedCommand, while
// isCardCommand is asked only about commands the system does not know. Both hooks may be null.
int routeOf(const frameView_t* view)
{
    cardDescriptor_t* descriptor = linkDescriptor;
    if (descriptor->isCardOwnedCommand != nullptr && descriptor->isCardOwnedCommand(view))
        return FRAME_ROUTE_CARD;
    if (isSystemCommand(view->command))
        return FRAME_ROUTE_SYSTEM;
    if (descriptor->isCardCommand != nullptr && descriptor->isCardCommand(view))
        return FRAME_ROUTE_CARD;
    return FRAME_ROUTE_NONE;
}

// Hands over one complete message. nakCommand is set first so that a NAK sent by the handler on
// this thread is logged with its command. No ACK is sent from here.
void deliver(int route, uint8_t source, uint16_t command, const uint8_t* payload, uint16_t length)
{
    nakCommand = command;
    if (route == FRAME_ROUTE_SYSTEM)
        frameLinkSystemCommand(source, command, payload, length);
    else if (linkDescriptor->commandHandler != nullptr)
        linkDescriptor->commandHandler(source, payload, length, command);
    else
        frameLinkNak(source, FRAME_NAK_INVALID);
}

// Stores the first fragment with its header but without its checksum, so that later payloads can
// be appended directly. A system message is acknowledged here.
void startReassembly(int route, const uint8_t* frame, size_t withoutChecksum, const frameView_t* view)
{
    memcpy(reassembly, frame, withoutChecksum);
    reassemblyUsed = withoutChecksum;
    reassemblyCommand = view->command;
    reassemblyRoute = route;
    reassemblyLastMs = qrdMonotonicMs();
    reassembling = true;
    reassemblyOverflowed = false;
    if (route == FRAME_ROUTE_SYSTEM) {
        if (view->command == FRAME_CMD_RESTORE) {
            // The card id leads a restore; refuse another card's block at once.
            if (view->length < 2) {
                reassembling = false;
                frameLinkNak(view->source, FRAME_NAK_INVALID);
                return;
            }
            if (getBe16(view->payload) != cardDescriptorId()) {
                reassembling = false;
                frameLinkNak(view->source, FRAME_NAK_WRONG_CARD);
                return;
            }
        }
        frameLinkAck(view->source);
        return;
    }
    // For a card command the hook decides. Without a hook, or with a negative result, the
    // reassembly is given up and nothing is sent from here.
    auto hook = linkDescriptor->cardFirstFragmentHook;
    if (hook == nullptr || hook(view->source, view->command, view->payload, view->length) < 0)
        reassembling = false;
}

// Handles one frame whose size is the length field plus 5. In a 10-byte frame the length field is
// 5 and the checksum at index 9 covers bytes 0 to 8. The checks run in a fixed order: checksum,
// length, ACK or NAK, route, bulk transfer, and last the reassembly.
void processFrame(const uint8_t* frame, size_t size)
{
    size_t lengthField = size - 5;
    uint8_t source = frame[2];
    // Set before the checksum test so that its NAK can name the command too. A length below 2
    // leaves no room for one.
    nakCommand = lengthField >= 2 ? frameCommand(frame) : -1;
    if (frameChecksum(frame, lengthField + 4) != frame[lengthField + 4]) {
        frameLinkNak(source, FRAME_NAK_CHECKSUM);
        return;
    }
    // Only a frame that arrived whole tells the card its address.
    uint8_t expected = 0;
    ownAddress.compare_exchange_strong(expected, frame[1]);
    if (lengthField < 2) {
        frameLinkNakBecause(source, FRAME_NAK_INVALID, "wrong length: a frame too short for a command");
        return;
    }
    frameView_t view;
    view.destination = frame[1];
    view.source = source;
    view.more = (frame[3] & FRAME_LINK_MORE) != 0;
    view.command = frameCommand(frame);
    view.payload = frame + FRAME_LINK_HEADER_SIZE;
    view.length = static_cast<uint16_t>(lengthField - 2);

    // ACK and NAK answer the frame on the line; they never touch a reassembly.
    if (view.command == FRAME_CMD_ACK || view.command == FRAME_CMD_NAK) {
        frameLinkSystemCommand(source, view.command, view.payload, view.length);
        return;
    }
    int route = routeOf(&view);
    if (route == FRAME_ROUTE_NONE) {
        // Refused without touching a running reassembly.
        if (!linkDescriptor->dropFlag)
            frameLinkNakBecause(source, FRAME_NAK_INVALID, "unknown id");
        return;
    }
    // During a bulk transfer every routed command is refused. ACK and NAK had to be handled before
    // this point, or the transfer's own frames could never be acknowledged.
    if (bulkActive.load()) {
        frameLinkNak(source, FRAME_NAK_BUSY);
        return;
    }
    uint64_t now = qrdMonotonicMs();
    // The age is looked at only when another frame arrives; no timer runs. The late frame is then
    // treated as the start of something new.
    if (reassembling && now - reassemblyLastMs > qrdScaledMs(FRAME_LINK_REASSEMBLY_TIMEOUT_MS))
        dropReassembly("no fragment for too long");
    if (!reassembling) {
        if (view.more)
            startReassembly(route, frame, lengthField + 4, &view);
        else
            deliver(route, source, view.command, view.payload, view.length);
        return;
    }
    if (view.command != reassemblyCommand) {
        if (view.more) {
            // A fragment of another message: ignored, the running one goes on.
            printf("frame link: fragment of command %u from %u ignored while command %u is reassembled\n",
                   view.command, source, reassemblyCommand);
            return;
        }
        // A complete message of another command, unlike a fragment, ends the running reassembly
        // and is handled at once.
        dropReassembly("another command came in");
        deliver(route, source, view.command, view.payload, view.length);
        return;
    }
    if (view.more && reassemblyRoute == FRAME_ROUTE_SYSTEM && view.command == FRAME_CMD_RESTORE) {
        // A restore has no middle fragment: this is its first fragment sent
        // again (the ACK was lost) or a new restore after one that never
        // ended. Appended, it would make a message no restore can be.
        dropReassembly("a first fragment came again");
        startReassembly(route, frame, lengthField + 4, &view);
        return;
    }
    if (reassemblyOverflowed || reassemblyUsed + view.length > FRAME_LINK_BUFFER_SIZE) {
        // The message does not fit: this fragment and every further one get
        // NAK 11 (a shorter one that would still fit too, or the message
        // would go on with a hole), and the reassembly ends with the last
        // one, so that no tail of the message is taken for a message of its
        // own.
        if (!reassemblyOverflowed)
            printf("frame link: command %u from %u longer than the %d-byte reassembly buffer; refused\n",
                   reassemblyCommand, source, FRAME_LINK_BUFFER_SIZE);
        reassemblyOverflowed = true;
        // Refused fragments count as activity too, so the timeout does not end the reassembly
        // while the rest of the message is still coming in.
        reassemblyLastMs = now;
        frameLinkNak(source, FRAME_NAK_OVERFLOW);
        if (!view.more)
            dropReassembly("message longer than the buffer");
        return;
    }
    memcpy(reassembly + reassemblyUsed, view.payload, view.length);
    reassemblyUsed += view.length;
    reassemblyLastMs = now;
    // Fragments after the first are acknowledged here for card commands as well, since the card's
    // hook sees only the first one.
    if (view.more) {
        frameLinkAck(source);
        return;
    }
    // Delivered by the route of the first fragment. The payload points into the shared buffer,
    // which the next reassembly overwrites, so a handler that needs the data later has to copy it.
    reassembling = false;
    deliver(reassemblyRoute, source, reassemblyCommand, reassembly + FRAME_LINK_HEADER_SIZE,
            static_cast<uint16_t>(reassemblyUsed - FRAME_LINK_HEADER_SIZE));
}

// Feeds one received byte. false when the connection must be closed.
bool receiveByte(uint8_t byte)
{
    if (rxCount == 0) {
        if (byte != FRAME_LINK_START)
            return true; // resynchronise on the next start byte
        rxFrame[rxCount++] = byte;
        rxLastByteMs = qrdMonotonicMs();
        return true;
    }
    rxFrame[rxCount++] = byte;
    rxLastByteMs = qrdMonotonicMs();
    // The fourth byte tells how long the frame is; the mask removes the more flag from it.
    if (rxCount == 4) {
        size_t lengthField = rxFrame[3] & FRAME_LINK_LENGTH_MASK;
        // A frame without any content is skipped on the serial line, but on TCP it closes the
        // connection.
        if (lengthField == 0) {
            rxCount = 0;
            return serialTransport();
        }
        // The rest of such a frame is not skipped by length: the receiver looks for the next start
        // byte right away.
        if (lengthField > FRAME_LINK_MAX_PAYLOAD + 2) {
            // Longer than any frame may be: refused, never read.
            nakCommand = -1;
            frameLinkNakBecause(rxFrame[2], FRAME_NAK_INVALID, "wrong length: more than 57 payload bytes announced");
            rxCount = 0;
            return true;
        }
        // The four bytes up to the length field and the checksum are not counted in it: a length
        // field of 5 means 10 bytes in all.
        rxNeeded = lengthField + 5;
    }
    if (rxCount >= 4 && rxCount == rxNeeded) {
        size_t size = rxCount;
        // Cleared before the frame is handled. Its bytes stay valid meanwhile, because this same
        // thread is the one that would overwrite them.
        rxCount = 0;
        processFrame(rxFrame, size);
    }
    return true;
}

// Called when a read brought nothing. Without it, a stray start byte or a broken frame would
// swallow the beginning of the next good frame.
void dropPartialFrame()
{
    if (rxCount > 0 && qrdMonotonicMs() - rxLastByteMs > FRAME_LINK_PARTIAL_TIMEOUT_MS) {
        printf("frame link: incomplete frame dropped (%zu bytes)\n", rxCount);
        rxCount = 0;
    }
}

void sendOpeningMessage()
{
    if (linkPort.transport == FRAME_PORT_TCP_CLIENT) {
        // Set before sending, as kindAllowed would refuse command 69 in state 0.
        linkStateValue = 3;
        const uint8_t zero = 0;
        frameLinkSend(FRAME_KIND_CONTROLLER, FRAME_LINK_CONTROLLER_ADDRESS, 69, &zero, 1);
    } else {
        frameLinkSendIdentity(FRAME_KIND_CONTROLLER, FRAME_LINK_CONTROLLER_ADDRESS);
    }
}

// Re-establishes the transport after a failure or before the first client.
// false when the link is stopping.
bool reconnect()
{
    // Makes one attempt. A failed one returns the result of the pause, so true does not mean
    // connected: rxLoop finds the port still closed and calls again.
    switch (linkPort.transport) {
    case FRAME_PORT_SERIAL:
        if (frameLinkPortOpenSerial(&linkPort, linkDescriptor->baudCode) == 0) {
            printf("frame link: port %s reopened\n", linkPort.path.c_str());
            return true;
        }
        return frameLinkPortPause(&linkPort, qrdScaledMs(FRAME_LINK_REOPEN_MS));
    case FRAME_PORT_TCP_SERVER:
        if (frameLinkPortAccept(&linkPort) == 0) {
            printf("frame link: controller connected on TCP %u\n", FRAME_LINK_TCP_SERVER_PORT);
            // The idle time of a new client runs from here, so one that never sends a byte is
            // dropped as well.
            peerHeardMs = qrdMonotonicMs();
            peerSpoke = false;
            sendOpeningMessage();
            return true;
        }
        return rxRunning.load() && frameLinkPortPause(&linkPort, qrdScaledMs(FRAME_LINK_REOPEN_MS));
    default:
        if (frameLinkPortConnect(&linkPort, FRAME_LINK_TCP_CLIENT_HOST, FRAME_LINK_TCP_CLIENT_PORT) == 0) {
            printf("frame link: connected to %s:%u\n", FRAME_LINK_TCP_CLIENT_HOST, FRAME_LINK_TCP_CLIENT_PORT);
            sendOpeningMessage();
            return true;
        }
        return frameLinkPortPause(&linkPort, qrdScaledMs(FRAME_LINK_REOPEN_MS));
    }
}

// Each pass either reconnects or reads once. A read result of -2 ends the thread, another negative
// one closes the connection, 0 is a quiet spell used for the timeouts, and a positive one is the
// number of bytes to feed to receiveByte.
void rxLoop()
{
    uint8_t chunk[256];
    uint64_t lastErrorMs = 0;
    while (rxRunning.load()) {
        if (linkPort.fd < 0) {
            resetReceiver();
            if (!reconnect())
                break;
            continue;
        }
        int got = frameLinkPortRead(&linkPort, chunk, sizeof chunk, 100);
        if (got == -2)
            break;
        if (got < 0) {
            uint64_t now = qrdMonotonicMs();
            if (serialTransport()) {
                printf("frame link: port %s failed, reopening\n", linkPort.path.c_str());
                // A second failure within 100 ms of the last one pauses first, so that a port
                // which opens but fails at once does not keep this loop spinning.
                if (now - lastErrorMs < 100 && !frameLinkPortPause(&linkPort, qrdScaledMs(FRAME_LINK_REOPEN_MS)))
                    break;
            } else {
                printf("frame link: controller connection closed\n");
            }
            lastErrorMs = now;
            frameLinkPortClosePeer(&linkPort);
            continue;
        }
        if (got == 0) {
            dropPartialFrame();
            if (linkPort.transport == FRAME_PORT_TCP_SERVER &&
                qrdMonotonicMs() - peerHeardMs > qrdScaledMs(DEBUG_CLIENT_IDLE_MS) &&
                (!peerSpoke || frameLinkPortClientWaiting(&linkPort))) {
                printf("frame link: controller sent nothing for %llu ms; connection closed%s\n",
                       static_cast<unsigned long long>(qrdScaledMs(DEBUG_CLIENT_IDLE_MS)),
                       peerSpoke ? " (another client waits)" : "");
                frameLinkPortClosePeer(&linkPort);
            }
            continue;
        }
        peerHeardMs = qrdMonotonicMs();
        peerSpoke = true;
        // Bytes are fed one by one, so a frame may be spread over several reads and one read may
        // hold several frames. When the connection is closed, the rest of the chunk is thrown
        // away.
        for (int i = 0; i < got; ++i) {
            if (!receiveByte(chunk[i])) {
                printf("frame link: empty frame, controller connection closed\n");
                frameLinkPortClosePeer(&linkPort);
                break;
            }
        }
    }
}

} // namespace

// The low 8 bits of the sum of all bytes: 200 + 100 = 300 gives 44.
uint8_t frameChecksum(const uint8_t* bytes, size_t size)
{
    unsigned sum = 0;
    for (size_t i = 0; i < size; ++i)
        sum += bytes[i];
    return static_cast<uint8_t>(sum);
}

// Builds the free list and starts the transmit thread. A second call while the thread runs changes
// nothing and returns 0. queueLock is held throughout, so the new thread cannot look at the queues
// before they are ready.
int frameLinkInit()
{
    std::lock_guard<std::mutex> lock(queueLock);
    if (txStarted)
        return 0;
    // Chains all slots in order, the last one ending the list.
    for (size_t i = 0; i < pool.size(); ++i)
        pool[i].next = i + 1 < pool.size() ? static_cast<int>(i + 1) : -1;
    freeHead = 0;
    freeCount = static_cast<unsigned>(pool.size());
    queueHead[0] = queueHead[1] = queueTail[0] = queueTail[1] = -1;
    {
        std::lock_guard<std::mutex> baud(baudLock);
        baudPending = false;
    }
    txStop = false;
    try {
        txThread = std::thread([] {
            pthread_setname_np(pthread_self(), "halvexTx");
            txLoop();
        });
    } catch (const std::exception& error) {
        printf("frame link: cannot start the transmit thread: %s\n", error.what());
        return -1;
    }
    // Set only after the thread exists, so a failed start can be tried again and queueMessage
    // refuses frames until then.
    txStarted = true;
    return 0;
}

// Stops the transmit thread and waits for it. It must not be called from a bulk callback, which
// runs on that thread.
void frameLinkShutdown()
{
    {
        std::lock_guard<std::mutex> lock(queueLock);
        if (!txStarted)
            return;
        txStop = true;
        queueWake.notify_all();
    }
    {
        // Taking ackLock before the notify makes sure that transmit has either not yet tested
        // txStop or is already asleep; otherwise the wake-up could fall between the two.
        std::lock_guard<std::mutex> lock(ackLock);
        ackWake.notify_all();
    }
    // Joined without queueLock, which the thread needs in order to finish.
    txThread.join();
    std::lock_guard<std::mutex> lock(queueLock);
    txStarted = false;
}

int frameLinkOpen(cardDescriptor_t* descriptor, const char* logger)
{
    if (linkOpen.load() || descriptor == nullptr || descriptor->name == nullptr || descriptor->port == nullptr)
        return -1;
    linkDescriptor = descriptor;
    linkLogger = logger != nullptr ? logger : "";
    // USE_NETWORK turns any other port name into the TCP server, but does not override the TCP
    // client.
    if (strcmp(descriptor->port, CARD_PORT_TCP_CLIENT) == 0)
        linkPort.transport = FRAME_PORT_TCP_CLIENT;
    else if (strcmp(descriptor->port, CARD_PORT_TCP_SERVER) == 0 || getenv("USE_NETWORK") != nullptr)
        linkPort.transport = FRAME_PORT_TCP_SERVER;
    else
        linkPort.transport = FRAME_PORT_SERIAL;
    linkPort.path = descriptor->port;
    linkPort.baudCode = descriptor->baudCode;
    if (frameLinkPortPrepare(&linkPort) != 0)
        return -1;

    uint64_t breakMs = 0;
    switch (linkPort.transport) {
    case FRAME_PORT_TCP_CLIENT:
        if (frameLinkPortConnect(&linkPort, FRAME_LINK_TCP_CLIENT_HOST, FRAME_LINK_TCP_CLIENT_PORT) != 0) {
            printf("frame link: cannot connect to %s:%u\n", FRAME_LINK_TCP_CLIENT_HOST, FRAME_LINK_TCP_CLIENT_PORT);
            frameLinkPortRelease(&linkPort);
            return -1;
        }
        break;
    case FRAME_PORT_TCP_SERVER:
        if (frameLinkPortListen(&linkPort, FRAME_LINK_TCP_SERVER_PORT) != 0) {
            frameLinkPortRelease(&linkPort);
            return -1;
        }
        printf("frame link: listening on TCP port %u (%s)\n", FRAME_LINK_TCP_SERVER_PORT, debugListenAddress());
        break;
    default: {
        int rc = frameLinkPortOpenSerial(&linkPort, descriptor->baudCode);
        if (rc != 0) {
            frameLinkPortRelease(&linkPort);
            return rc;
        }
        // Cards of one frame start together: a random 0-3 s before the break
        // keeps their identities apart on the shared line.
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        // k runs from 0 to 23 in steps of about 130 ms: 1 waits 130 ms and 23 waits 2999 ms. The
        // microseconds of the clock serve as the random source.
        uint64_t k = (static_cast<uint64_t>(now.tv_nsec) / 1000u) % 24u;
        qrdSleepMs(k * 130434782u / 1000000u);
        frameLinkPortBreak(&linkPort, FRAME_LINK_BREAK_MS);
        breakMs = qrdMonotonicMs();
        printf("frame link: port %s open at %u baud\n", descriptor->port, frameLinkBaudRate(descriptor->baudCode));
        break;
    }
    }

    // The address and the state belong to one session, so both are learnt anew after each open.
    ownAddress = 0;
    linkStateValue = 0;
    resetReceiver();
    // Set before the thread starts, because the receive thread can get a frame at once and
    // writeAnswer refuses to answer while the link is not open.
    linkOpen = true;
    rxRunning = true;
    std::mutex startLock;
    std::condition_variable startWake;
    bool started = false;
    try {
        rxThread = std::thread([&] {
            {
                // Notified under the lock: the opener's condition lives on its stack.
                std::lock_guard<std::mutex> lock(startLock);
                started = true;
                startWake.notify_all();
            }
            pthread_setname_np(pthread_self(), "halvexRx");
            rxLoop();
        });
    } catch (const std::exception& error) {
        printf("frame link: cannot start the receive thread: %s\n", error.what());
        linkOpen = false;
        rxRunning = false;
        frameLinkPortRelease(&linkPort);
        return -1;
    }
    {
        std::unique_lock<std::mutex> lock(startLock);
        if (!startWake.wait_for(lock, std::chrono::milliseconds(FRAME_LINK_START_WAIT_MS), [&] { return started; })) {
            // The receive thread needs startLock to get going and frameLinkClose joins it, so
            // keeping the lock here would hang both. The join also ends the thread's use of these
            // local variables before they go away.
            lock.unlock();
            printf("frame link: the receive thread did not start\n");
            frameLinkClose();
            return -1;
        }
    }

    // The TCP server is missing here because reconnect sends its opening message to each
    // controller it accepts.
    if (linkPort.transport == FRAME_PORT_TCP_CLIENT) {
        sendOpeningMessage();
    } else if (linkPort.transport == FRAME_PORT_SERIAL) {
        // Counted from the end of the break, so time already spent since then shortens the sleep.
        uint64_t ready = breakMs + qrdScaledMs(FRAME_LINK_IDENTITY_DELAY_MS);
        uint64_t now = qrdMonotonicMs();
        if (now < ready)
            std::this_thread::sleep_for(std::chrono::milliseconds(ready - now));
        sendOpeningMessage();
    }
    return 0;
}

// Stops the receive thread before the port is released under it. It must not run on the receive
// thread, which cannot join itself. The transmit thread goes on; frameLinkShutdown ends that one.
void frameLinkClose()
{
    if (!linkOpen.load())
        return;
    rxRunning = false;
    frameLinkPortWake(&linkPort);
    if (rxThread.joinable())
        rxThread.join();
    linkOpen = false;
    frameLinkPortRelease(&linkPort);
    resetReceiver();
}

// Cuts data of any length into frames. 0 means queued, not delivered: a later failure is not
// reported to the caller.
int frameLinkSend(int kind, uint16_t address, uint16_t command, const uint8_t* data, size_t length)
{
    if (data == nullptr && length > 0)
        return -1;
    return queueMessage(kind, address, command, data, length, false, FRAME_BULK_NONE);
}

// Sends exactly one frame, for callers that make their own fragments; `more` tells the receiver
// that others follow.
int frameLinkSendFrame(int kind, uint16_t address, uint16_t command, const uint8_t* data, size_t length, int more)
{
    if (length > FRAME_LINK_MAX_PAYLOAD || (data == nullptr && length > 0))
        return -1;
    return queueMessage(kind, address, command, data, length, more != 0, FRAME_BULK_NONE);
}

// Writes to the port directly on the calling thread. In the queue an answer would wait behind
// frames whose own acknowledgement may still be outstanding. The buffer has room for one payload
// byte and the checksum, so length may be 0 or 1.
static int writeAnswer(uint8_t address, uint16_t command, const uint8_t* data, size_t length)
{
    if (!linkOpen.load())
        return -1;
    uint8_t frame[FRAME_LINK_HEADER_SIZE + 2];
    size_t size = buildFrame(frame, address, command, data, length, false);
    return frameLinkPortWrite(&linkPort, frame, size);
}

int frameLinkAck(uint8_t address)
{
    return writeAnswer(address, FRAME_CMD_ACK, nullptr, 0);
}

int frameLinkNak(uint8_t address, uint8_t code)
{
    return frameLinkNakBecause(address, code, nullptr);
}

// The reason goes only to the log; the other side gets just the code.
int frameLinkNakBecause(uint8_t address, uint8_t code, const char* reason)
{
    if (reason == nullptr)
        reason = nakMeaning(code);
    if (nakCommand >= 0)
        printf("frame link: NAK %u to %u for command %d: %s\n", code, address, nakCommand, reason);
    else
        printf("frame link: NAK %u to %u: %s\n", code, address, reason);
    return writeAnswer(address, FRAME_CMD_NAK, &code, 1);
}

int frameLinkSendIdentity(int kind, uint8_t address)
{
    cardDescriptor_t* descriptor = linkDescriptor != nullptr ? linkDescriptor : &cardDescriptor;
    uint8_t identity[FRAME_LINK_IDENTITY_SIZE];
    memset(identity, 0, sizeof identity);
    putBe16(identity, static_cast<uint16_t>(descriptor->cardType));
    putBe16(identity + 2, static_cast<uint16_t>(descriptor->cardId));
    // Packs three version numbers of 5 bits each: 2.3.4 becomes 2048 + 96 + 4 = 2148. A number
    // above 31 loses its upper bits.
    uint16_t version = static_cast<uint16_t>((descriptor->version[0] & 0x1F) << 10 |
                                             (descriptor->version[1] & 0x1F) << 5 | (descriptor->version[2] & 0x1F));
    putBe16(identity + 4, version);
    // At most 8 characters. A shorter model is followed by zeros from the memset, a full one has
    // no terminator.
    memcpy(identity + 6, descriptor->model, strnlen(descriptor->model, 8));
    return frameLinkSend(kind, address, FRAME_CMD_IDENTITY, identity, sizeof identity);
}

// Returns 0 when the caller now owns the slot and 1 when it is taken. Test and set share one lock,
// so two callers cannot both get it. The owner has to release it or end with bulkTransferSendLast.
int bulkTransferClaim(bulkTransferCallback_t callback)
{
    std::lock_guard<std::mutex> lock(bulkLock);
    if (bulkActive.load())
        return 1;
    bulkCallback = callback;
    bulkActive = true;
    return 0;
}

// Harmless when the slot is already free. Frames of the transfer still queued are sent all the
// same, but without a callback as long as nobody claims the slot again.
void bulkTransferRelease()
{
    std::lock_guard<std::mutex> lock(bulkLock);
    bulkActive = false;
    bulkCallback = nullptr;
}

int bulkTransferActive()
{
    return bulkActive.load() ? 1 : 0;
}

// Does not check that the caller holds the slot. -1 means nothing was queued, so no callback will
// follow and the caller has to end the transfer itself.
int bulkTransferSendFrame(uint8_t address, uint16_t command, const uint8_t* data, size_t length, int more)
{
    if (length > FRAME_LINK_MAX_PAYLOAD)
        return -1;
    return queueMessage(FRAME_KIND_MESSAGE, address, command, data, length, more != 0, FRAME_BULK_FRAME);
}

int bulkTransferSendLast(uint8_t address, uint16_t command, const uint8_t* data, size_t length)
{
    if (length > FRAME_LINK_MAX_PAYLOAD)
        return -1;
    return queueMessage(FRAME_KIND_MESSAGE, address, command, data, length, false, FRAME_BULK_LAST);
}

int frameLinkState()
{
    return linkStateValue.load();
}

uint8_t frameLinkOwnAddress()
{
    return ownAddress.load();
}

void frameLinkCardName(char out[FRAME_LINK_CARD_NAME_SIZE])
{
    std::lock_guard<std::mutex> lock(cardNameLock);
    memcpy(out, cardName, FRAME_LINK_CARD_NAME_SIZE);
    out[FRAME_LINK_CARD_NAME_SIZE - 1] = '\0';
}

void frameLinkSetTimeUpdates(int on)
{
    timeUpdates = on != 0;
}

// Sends nothing unless time updates are on, and even then kindAllowed drops the request outside
// states 2 and 3.
void frameLinkRequestTime(int)
{
    if (timeUpdates.load())
        frameLinkSend(FRAME_KIND_CONTROLLER, FRAME_LINK_CONTROLLER_ADDRESS, FRAME_CMD_TIME_REQUEST, nullptr, 0);
}

// Only notes the switch; txLoop carries it out after the answer frame to this requester. It has to
// be noted before that answer is queued, or the frame may be gone already. A newer request
// replaces an older one.
void frameLinkRequestBaudSwitch(uint32_t code, uint8_t requester)
{
    std::lock_guard<std::mutex> lock(baudLock);
    baudPending = true;
    baudTarget = code;
    baudRequester = requester;
}

// ---- Internal ----

void frameLinkAnswerReceived(uint8_t code)
{
    std::lock_guard<std::mutex> lock(ackLock);
    if (!ackWaiting)
        return;
    // Code and flag are set under one lock, so transmit never sees an answer with the code of an
    // earlier one.
    ackCode = code;
    ackAnswered = true;
    ackWake.notify_all();
}

void frameLinkSetState(int state)
{
    linkStateValue = state;
}

void frameLinkSetCardName(const uint8_t* name, uint16_t length)
{
    std::lock_guard<std::mutex> lock(cardNameLock);
    // Cleared first so that the end of a longer old name does not show behind a shorter new one.
    // The copy stops one byte early, which keeps the last byte zero.
    memset(cardName, 0, sizeof cardName);
    memcpy(cardName, name, length < FRAME_LINK_CARD_NAME_SIZE - 1 ? length : FRAME_LINK_CARD_NAME_SIZE - 1);
}

// Null while the link is closed, so callers have to test the result.
cardDescriptor_t* frameLinkDescriptor()
{
    return linkOpen.load() ? linkDescriptor : nullptr;
}
