#pragma once
// The diagnostic snapshot transfer (command 57353): the snapshot script
// makes /media/ram/snapshot/snapshot.tar.gz, and the card streams it to the
// requester over the frame link's bulk-transfer slot, one frame at a time.
//
//   57354  one message per 1000-byte block of the file (the last may be
//          shorter), in fragments of {block number (wraps at 256), at most
//          56 file bytes}, all but the block's last fragment with the more
//          flag
//   57355  after the last block: the file length, 4 bytes big-endian
//
// A frame that stays unacknowledged ends the transfer; so does the final
// message, and the link takes commands again as soon as it goes out.
//
// Threads: cardSnapshotStart on the frame link's receive thread (it blocks
// while the script runs); the following frames are built on the transmit
// thread as the previous one is done. The transfer state has its own lock.

#include <cstddef>
#include <cstdint>

#define CARD_SNAPSHOT_BLOCK 1000
#define CARD_SNAPSHOT_FRAME_DATA 56
#define CARD_SNAPSHOT_DATA_COMMAND 57354
#define CARD_SNAPSHOT_END_COMMAND 57355

// Command 57353 from `address`: NAK 1 when a transfer runs, NAK 6 when the
// script cannot run or its file cannot be opened, sized or mapped; else ACK
// and the transfer starts.
void cardSnapshotStart(uint8_t address, const uint8_t* payload, uint16_t length);
