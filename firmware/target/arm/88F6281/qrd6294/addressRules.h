#pragma once
// The network and stream values the card refuses because they can only
// break it: one check for every path that stores them (the frame's SET 70
// and 4914, the panel menu's address and port editors). Only a value that
// changes is checked: one the card holds already (an unset one reads
// 0.0.0.0) may come back unchanged beside a change of another field.
//
// Threads: any; pure functions of their arguments.

#include <cstdint>

// The card's network fields, in the order of SET 70's payload.
enum networkField { NETWORK_ADDRESS = 0, NETWORK_NETMASK = 1, NETWORK_GATEWAY = 2 };

// What the field is called in a refusal ("card address", "net mask") when
// `value` (4 bytes, network order) cannot be its new value; nullptr when it
// can.
const char* networkValueRefused(networkField field, const uint8_t* value);

// True when the streaming service can send to `address` (4 bytes) at `port`
// (2 bytes, big-endian).
bool streamDestinationUsable(const uint8_t* address, const uint8_t* port);
