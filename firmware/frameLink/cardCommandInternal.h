#pragma once
// Shared by the card command handler's own files (cardCommandHandler: the
// dispatch, GET, action and register-access commands; cardSetCommands: the
// SET commands); other modules go through cardCommandHandler.h.
//
// Threads: the frame link's receive thread, as the handler.

#include "frameLink.h"
#include "frameParameters.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

#define CARD_NOTIFY FRAME_LINK_NOTIFY_ADDRESS

// One command: the sender's address and the whole payload.
typedef void (*cardHandler_t)(uint8_t address, const uint8_t* p, uint16_t length);

// The answers every command gives: exactly one ACK or NAK, and replies and
// notifications of frame parameters.
namespace cardAnswers {

inline void ack(uint8_t address)
{
    frameLinkAck(address);
}

// A NAK 2 without a reason is a value out of range.
inline void nak(uint8_t address, uint8_t code = FRAME_NAK_INVALID, const char* reason = nullptr)
{
    frameLinkNakBecause(address, code, reason);
}

inline void nakLength(uint8_t address, uint16_t length, size_t needed)
{
    char reason[64];
    snprintf(reason, sizeof reason, "wrong length: %u payload bytes, %zu needed", length, needed);
    frameLinkNakBecause(address, FRAME_NAK_INVALID, reason);
}

inline void notify(uint16_t id)
{
    publishParameter(id, CARD_NOTIFY, nullptr);
}

inline void replyParameter(uint16_t id, uint8_t address, const void* argument)
{
    publishParameter(id, static_cast<uint16_t>(FRAME_LINK_REPLY_FLAG | address), argument);
}

} // namespace cardAnswers

typedef struct cardSet_t {
    uint16_t command;
    uint16_t minimum; // shortest payload accepted
    cardHandler_t handler;
} cardSet_t;

// The SET command of that id, or null.
const cardSet_t* cardSetFind(uint16_t command);
