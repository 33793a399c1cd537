/*
 * Turns the loaded header bytes into a lookup from card id to the address of that card's area.
 * initShmHeader reads the file into the memory, walks the slots, stamps a record into the area of
 * each slot it accepts and stores the addresses in file-level pointers that getShmByCard later
 * reads. No lock guards those pointers, so the load must finish before lookups start.
 */
#include "pvzFrameCardHandler.h"

#include "qrdBytes.h"
#include "qrdRoot.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

uint8_t* pvzVideo0 = nullptr;

// A slot's fields end at its padding.
#define PVZ_SLOT_FIELDS_SIZE 14

namespace {

uint8_t* frameStart = nullptr;
uint8_t* outputCard = nullptr;
uint8_t* inputCard = nullptr;
uint8_t* gpioCard = nullptr;
uint8_t* routerCard = nullptr;

std::string headerFileName()
{
    const char* named = getenv(SHM_HEADER_ENVIRONMENT);
    // An empty variable counts as unset.
    if (named != nullptr && named[0] != '\0')
        return named;
    return qrdPath(DEFAULT_HEADER_FILE_NAME);
}

// Gives the address of the pointer, not its value, so one switch serves storing, lookup and the id
// test.
uint8_t** areaOf(uint32_t cardId)
{
    switch (cardId) {
    case RYN_OUTPUTCARD_ID: return &outputCard;
    case RYN_INPUTCARD_ID: return &inputCard;
    case RYN_GPIOCARD_ID: return &gpioCard;
    case RYN_ROUTERCARD_ID: return &routerCard;
    default: return nullptr;
    }
}

} // namespace

int readFrameAndSlotHeader(uint8_t* memory, int limit)
{
    std::string path = headerFileName();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    struct stat info;
    int loaded = 0;
    if (fstat(fd, &info) == 0 && info.st_size <= limit) {
        ssize_t got = read(fd, memory, static_cast<size_t>(info.st_size));
        if (got < 0)
            perror("cannot read header");
        else
            loaded = static_cast<int>(got);
    } else if (fstat(fd, &info) == 0) {
        printf("frame header %s: %lld bytes do not fit the memory of %d bytes; not loaded\n", path.c_str(),
               static_cast<long long>(info.st_size), limit);
    }
    close(fd);
    return loaded;
}

void initShmHeader(uint8_t* memory, int limit)
{
    int loaded = readFrameAndSlotHeader(memory, limit);
    // Only the 14 field bytes must be loaded, so a last slot without padding still counts: a
    // 30-byte file holds one slot (16 + 14).
    for (int at = PVZ_FRAME_HEADER_SIZE; at + PVZ_SLOT_FIELDS_SIZE <= loaded; at += PVZ_SLOT_SIZE) {
        const uint8_t* slot = memory + at;
        if ((slot[0] & 0x01) == 0)
            continue;
        uint32_t cardId = getBe32(slot + 6);
        uint32_t cardIndex = getBe32(slot + 10);
        // Added in 64 bits, since an index near the 32-bit maximum would wrap and pass. With a
        // limit of 33792 the highest accepted index is 33772.
        if (static_cast<uint64_t>(cardIndex) + PVZ_CARD_RECORD_SIZE > static_cast<uint64_t>(limit)) {
            printf("frame header: slot at %d puts card %u at byte %u, past the memory of %d bytes; skipped\n", at,
                   cardId, cardIndex, limit);
            continue;
        }
        uint8_t* card = memory + cardIndex;
        uint8_t** area = areaOf(cardId);
        uint8_t flags = static_cast<uint8_t>(card[3] & ~0x03u);
        if (area != nullptr)
            flags |= 0x01; // cardDataValid; normalMode stays 0
        card[3] = flags;
        putBe32(card + 4, PVZ_CARD_PACKAGE_NUMBER);
        putBe32(card + 8, cardId);
        // An unknown id keeps its record but gets no pointer; if two slots name one card, the
        // later wins.
        if (area == nullptr)
            continue;
        *area = card;
        if (cardId == RYN_INPUTCARD_ID)
            pvzVideo0 = cardIndex + PVZ_VIDEO0_OFFSET < static_cast<uint32_t>(limit) ? card + PVZ_VIDEO0_OFFSET : nullptr;
    }
    // Set even when nothing was loaded.
    frameStart = memory;
}

bool pvzIsCardId(int cardId)
{
    return cardId >= 0 && areaOf(static_cast<uint32_t>(cardId)) != nullptr;
}

uint8_t* getShmByCard(int cardId)
{
    if (!pvzIsCardId(cardId))
        return frameStart;
    return *areaOf(static_cast<uint32_t>(cardId));
}
