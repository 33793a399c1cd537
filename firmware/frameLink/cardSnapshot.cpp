/*
 * Streams the file that a script makes to one requester, a frame at a time. cardSnapshotStart
 * claims the link's bulk slot, runs the script, maps the file and queues the first frame; after
 * that frameDone queues the next one whenever a frame is done, so no more than one frame of the
 * transfer is queued. Both work on one shared state under snapshotLock. That lock is taken before
 * the link's own locks, so nobody may call in here while holding one of those.
 */
#include "cardSnapshot.h"

#include "cardCommandHandler.h"
#include "frameLink.h"
#include "qrdBytes.h"
#include "qrdRoot.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct snapshotTransfer {
    int fd = -1;
    uint8_t* map = nullptr;
    size_t length = 0;
    size_t sent = 0;
    uint8_t block = 0;
    size_t sentInBlock = 0;
    uint8_t address = 0;
};

std::mutex snapshotLock;
snapshotTransfer snapshot;

// Unmaps and closes the file and forgets the transfer. snapshotLock held.
void closeFile()
{
    if (snapshot.map != nullptr)
        munmap(snapshot.map, snapshot.length);
    if (snapshot.fd >= 0)
        close(snapshot.fd);
    snapshot = snapshotTransfer();
}

// The transfer ends early: the file closed, the link's slot freed.
// snapshotLock held.
void finish()
{
    closeFile();
    bulkTransferRelease();
}

enum sendResult { SNAPSHOT_SENT, SNAPSHOT_ENDED, SNAPSHOT_REFUSED };

// Queues the next frame of the transfer. After the last data frame comes the
// final message: the file is closed then and the link frees its slot as it
// sends that frame (SNAPSHOT_ENDED). SNAPSHOT_REFUSED: the link took no
// frame, the slot is still held. snapshotLock held.
sendResult sendNext()
{
    if (snapshot.sent < snapshot.length) {
        // A frame ends at the block's end, the file's end or 56 bytes, whichever comes first. A
        // 2500-byte file gives two blocks of 18 frames (17 of 56 bytes, one of 48) and a 500-byte
        // block of 9 (8 of 56, one of 52).
        size_t blockLeft = CARD_SNAPSHOT_BLOCK - snapshot.sentInBlock;
        size_t fileLeft = snapshot.length - snapshot.sent;
        size_t left = blockLeft < fileLeft ? blockLeft : fileLeft;
        size_t count = left < CARD_SNAPSHOT_FRAME_DATA ? left : CARD_SNAPSHOT_FRAME_DATA;
        uint8_t frame[1 + CARD_SNAPSHOT_FRAME_DATA];
        frame[0] = snapshot.block;
        memcpy(frame + 1, snapshot.map + snapshot.sent, count);
        bool more = count < left;
        if (bulkTransferSendFrame(snapshot.address, CARD_SNAPSHOT_DATA_COMMAND, frame, count + 1, more ? 1 : 0) != 0)
            return SNAPSHOT_REFUSED;
        // Counted only once the link has taken the frame, so the figures in the log leave out a
        // refused one.
        snapshot.sent += count;
        snapshot.sentInBlock += count;
        if (!more) {
            snapshot.block = static_cast<uint8_t>(snapshot.block + 1);
            snapshot.sentInBlock = 0;
        }
        return SNAPSHOT_SENT;
    }
    uint8_t size[4];
    putBe32(size, static_cast<uint32_t>(snapshot.length));
    if (bulkTransferSendLast(snapshot.address, CARD_SNAPSHOT_END_COMMAND, size, sizeof size) != 0)
        return SNAPSHOT_REFUSED;
    printf("card: snapshot of %zu bytes sent\n", snapshot.length);
    closeFile();
    return SNAPSHOT_ENDED;
}

// Transmit thread: the previous frame is done.
void frameDone(const uint8_t*, size_t, int failed)
{
    // Waits for cardSnapshotStart to let go when the first frame is done before that function has
    // returned.
    std::lock_guard<std::mutex> lock(snapshotLock);
    if (failed) {
        printf("card: snapshot transfer stopped: a frame was not acknowledged (%zu of %zu bytes sent)\n",
               snapshot.sent, snapshot.length);
        finish();
        return;
    }
    if (sendNext() == SNAPSHOT_REFUSED) {
        printf("card: snapshot transfer stopped: the link refused a frame (%zu of %zu bytes sent)\n", snapshot.sent,
               snapshot.length);
        finish();
    }
}

} // namespace

void cardSnapshotStart(uint8_t address, const uint8_t*, uint16_t)
{
    // Claimed before the state is touched: a second request must leave the running transfer's file
    // and counters alone.
    if (bulkTransferClaim(frameDone) != 0) {
        frameLinkNak(address, FRAME_NAK_BUSY);
        return;
    }
    std::lock_guard<std::mutex> lock(snapshotLock);
    snapshot = snapshotTransfer();
    snapshot.address = address;
    int rc = cardRunProgram(CARD_SNAPSHOT_SCRIPT, "snapshot.sh", nullptr);
    // 126 and 127 are the shell's codes for a program that cannot be executed or found. Other exit
    // codes go on, and the file decides.
    if (rc == -1 || rc == 126 || rc == 127) {
        printf("card: snapshot script %s could not run (%d)\n", CARD_SNAPSHOT_SCRIPT, rc);
        finish();
        frameLinkNak(address, FRAME_NAK_NOT_NOW);
        return;
    }
    std::string path = qrdPath(CARD_SNAPSHOT_FILE);
    snapshot.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info;
    // Size 0 is refused here because mmap cannot map an empty range.
    if (snapshot.fd < 0 || fstat(snapshot.fd, &info) != 0 || info.st_size <= 0) {
        printf("card: snapshot file %s missing or empty\n", path.c_str());
        finish();
        frameLinkNak(address, FRAME_NAK_NOT_NOW);
        return;
    }
    snapshot.length = static_cast<size_t>(info.st_size);
    void* map = mmap(nullptr, snapshot.length, PROT_READ, MAP_PRIVATE, snapshot.fd, 0);
    if (map == MAP_FAILED) {
        printf("card: snapshot file %s cannot be mapped\n", path.c_str());
        snapshot.length = 0;
        finish();
        frameLinkNak(address, FRAME_NAK_NOT_NOW);
        return;
    }
    snapshot.map = static_cast<uint8_t*>(map);
    // Written straight to the port, so the requester gets the ACK ahead of the first data frame,
    // which goes through the queue.
    frameLinkAck(address);
    if (sendNext() == SNAPSHOT_REFUSED) {
        printf("card: snapshot transfer stopped: the link refused its first frame\n");
        finish();
    }
}
