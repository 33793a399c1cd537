#pragma once
// Shared by the frame link's own files (frameLink, frameLinkCommands);
// other modules go through frameLink.h.

#include "frameLink.h"
#include "parameters/parameterValidation.h"

#include <cstdint>

// A settings restore: the card id (16 bits) and the whole parameter block.
// Two frames carry it, so a restore has no middle fragment.
#define FRAME_RESTORE_SIZE (2u + PARAMETER_BLOCK_SIZE)
static_assert(FRAME_RESTORE_SIZE <= 2u * FRAME_LINK_MAX_PAYLOAD, "a restore fits in two frames");

// Routing of a received command.
enum {
    FRAME_ROUTE_NONE = 0,
    FRAME_ROUTE_SYSTEM = 1,
    FRAME_ROUTE_CARD = 2,
};

// True for the command ids the link itself owns.
bool isSystemCommand(uint16_t command);

// System commands, on the receive thread: one whole message.
void frameLinkSystemCommand(uint8_t source, uint16_t command, const uint8_t* payload, uint16_t length);

// ACK (0xFF) or NAK code received: wakes the transmit thread when it waits.
void frameLinkAnswerReceived(uint8_t code);

// Receive thread: link state and card name as the controller sets them.
void frameLinkSetState(int state);
void frameLinkSetCardName(const uint8_t* name, uint16_t length);

// The descriptor the link was opened with (null when closed).
cardDescriptor_t* frameLinkDescriptor();
