#pragma once
// The card descriptor: what the frame link knows of the card (type, id,
// version, model, port, baud code, retry count, the command handler and the
// card's hooks), and the small operations around the settings block that
// the link and the command handler share: settings backup copy and push,
// settings restore, factory-default apply, the card's start-up hooks and
// the command filters.
//
// Threads: the descriptor is filled by the halvex init and start hooks (main
// thread) before the link opens, and read by the link's threads afterwards.
// The backup buffer is written by the presets flush thread (backup push) and
// the pcode processor thread (environment backup), always under
// cardBackupLock. Everything else here runs on the frame link's receive
// thread, except where a function says otherwise.

#include "cardServices.h"
#include "target/arm/88F6281/qrd6294/platformEth.h"

#include <cstddef>
#include <cstdint>
#include <mutex>

#define CARD_TYPE_6294 0x94u
#define CARD_ID_6294 0x6Du
#define CARD_MODEL_6294 "QRD-6294"
#define CARD_TYPE_6394 0x9Fu
#define CARD_ID_6394 0x76u
#define CARD_MODEL_6394 "QRD-6394"
#define CARD_VERSION_MAJOR 1
#define CARD_VERSION_MINOR 3
#define CARD_VERSION_PATCH 2
#define CARD_PORT_SERIAL "/dev/ttyS0"
#define CARD_PORT_TCP_CLIENT "socket"    // client of 127.0.0.1:5102
#define CARD_PORT_TCP_SERVER "socketdbg" // server on TCP 5100
#define CARD_BAUD_115200 1u
#define CARD_BAUD_230400 2u
#define CARD_BAUD_460800 4u
#define CARD_BAUD_921600 8u
#define CARD_RETRY_COUNT 3u
#define CARD_BACKUP_BUFFER_SIZE 4096u
#define CARD_MODEL_SIZE 9

// One received frame as the link hands it to the descriptor's filters.
typedef struct frameView_t {
    uint8_t destination;
    uint8_t source;
    bool more;             // more fragments follow
    uint16_t command;
    const uint8_t* payload;
    uint16_t length;       // payload bytes (0-57)
} frameView_t;

typedef struct cardDescriptor_t {
    uint32_t cardType;
    uint32_t cardId;
    uint8_t version[3];
    char model[CARD_MODEL_SIZE];
    const char* name;
    const char* port;
    uint32_t baudCode;
    uint8_t* backupBuffer;      // CARD_BACKUP_BUFFER_SIZE bytes from the link's init hook, else null
    uint32_t backupSize;
    // Executes one complete card command; sends its own ACK or NAK. Returns 1.
    int (*commandHandler)(uint8_t address, const uint8_t* payload, uint16_t length, uint16_t command);
    uint32_t retryCount;        // transmissions of one frame
    int menuPresent;
    void (*menuInit)(const char* logger, void* root);
    void* menuRoot;
    int dropFlag;               // unrecognised commands are dropped instead of refused
    int (*isCardOwnedCommand)(const frameView_t* frame);
    int (*isCardCommand)(const frameView_t* frame);
    // First fragment of a multi-frame card command: sends the ACK; < 0 abandons it.
    int (*cardFirstFragmentHook)(uint8_t address, uint16_t command, const uint8_t* payload, uint16_t length);
    void (*cardLinkInit)(const char* logger);
    int (*cardInit)();
} cardDescriptor_t;

extern cardDescriptor_t cardDescriptor;

// Guards cardDescriptor.backupBuffer (its contents and its release).
extern std::mutex cardBackupLock;

// The card id as restore payloads carry it (16 bits).
uint16_t cardDescriptorId();

// Copies the live parameter block: 105, or 0 when size is smaller than the
// block or the block is unavailable. Any thread.
size_t settingsBackupCopy(uint8_t* buffer, size_t size);

// The parameter block's change listener (flush thread, no lock held):
// copies the block into the backup buffer and sends it to the frame
// controller as command 21.
void settingsBackupPush(const uint8_t* block, size_t length);

// Replaces the live block with `data` (validated; bytes that break their
// rule take their factory value), re-applies it to the hardware and the
// codec, publishes every setting to address 24. 1, or 0 when the write is
// refused.
int settingsRestore(uint8_t* data, size_t length);
// Its two steps, for a caller that answers between them (the write is
// quick, the re-apply may outlast the controller's wait for the answer):
// the write, 1 or 0 as above; then the re-apply and the publication.
// Receive thread.
int settingsRestoreWrite(uint8_t* data, size_t length);
void settingsRestoreApply();

// The factory block, the test pattern off; re-applies and publishes when
// anything changed. The reset's result, or 1 when the test pattern was on.
int factoryDefaultApply();

// Start hook of the link (main thread): the sister card's identity on board
// variant 3, the block's change listener, the Ethernet link listener. 0.
int cardInit();

// The Ethernet monitor's listener: publishes 4138 (with the record) to
// address 24 when the change bits hold a link, speed or duplex change. Ethernet monitor thread.
void ethLinkChangeNotify(const ethLinkStatus_t* record, size_t size, uint32_t changes);

void cardLinkInit(const char* logger);
int cardFirstFragmentHook(uint8_t address, uint16_t command, const uint8_t* payload, uint16_t length);
int isCardOwnedCommand(const frameView_t* frame);
int isCardCommand(const frameView_t* frame);
