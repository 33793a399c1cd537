#pragma once
// The frame/slot header at the start of the frame shared memory: which
// cards occupy which areas. The header file (SHM_HEADER_FULLPATHNAME, else
// /usr/local/zq4/firmware/qrd6294header.dat) is copied byte for byte to
// offset 0; all multi-byte fields are big-endian.
//
//   frame (16 bytes at 0)   u32 magicNumber, u32 frameCount, 8 bytes padding
//   slot (16 bytes each, from 16 to the end of the file)
//     0     bit 0 cardPresent, bit 1 onError
//     2     u16 memoryModel, 4 u16 packageNumber (not read)
//     6     u32 cardId, 10 u32 cardIndex (byte offset of the card's area)
//   card record (20 bytes) written at the start of each present card's area
//     3     bit 0 cardDataValid (0 for an unknown card id), bit 1 normalMode 0
//     4     u32 packageNumber 0xCAFE, 8 u32 cardId
//
// Threads: initShmHeader runs once, on the initialising thread, before
// readers use getShmByCard.

#include <cstdint>

#define DEFAULT_HEADER_FILE_NAME "/usr/local/zq4/firmware/qrd6294header.dat"
#define SHM_HEADER_ENVIRONMENT "SHM_HEADER_FULLPATHNAME"

#define RYN_OUTPUTCARD_ID 9
#define RYN_INPUTCARD_ID 22
#define RYN_GPIOCARD_ID 50
#define RYN_ROUTERCARD_ID 66

#define PVZ_FRAME_HEADER_SIZE 16
#define PVZ_SLOT_SIZE 16
#define PVZ_CARD_RECORD_SIZE 20
#define PVZ_CARD_PACKAGE_NUMBER 0xCAFE
// pvzVideo0 lies this many bytes into the input card's area.
#define PVZ_VIDEO0_OFFSET 584

// The input card's video block, or none.
extern uint8_t* pvzVideo0;

// Loads the header file into `memory` (of `limit` bytes) and writes the
// card records. A missing file loads nothing; a file longer than the memory
// is not read; a slot whose card record would not fit the memory is skipped
// with a message. Remembers `memory` as the frame start.
void initShmHeader(uint8_t* memory, int limit);
// Reads the header file into the memory: the number of bytes loaded (0 when
// the file is missing, unreadable or longer than `limit`).
int readFrameAndSlotHeader(uint8_t* memory, int limit);

// True for the card ids that have an area: 9, 22, 50, 66.
bool pvzIsCardId(int cardId);
// The area of card id 9, 22, 50 or 66 (none when the header named no such
// card); the frame start for any other id.
uint8_t* getShmByCard(int cardId);
