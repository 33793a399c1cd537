#pragma once
// The network and stream values the card refuses because they can only
// break it: one check for every path that stores them (the frame's SET 70
// and 4914, the panel menu's address and port editors). Only a value that
// changes is checked: one the card holds already (an unset one reads
// 0.0.0.0) may come back unchanged beside a change of another field. SET
// 4914 carries a stream's address and port together and checks the pair;
// the panel changes one of them at a time and checks that one on its own,
// so that a destination left unset (0.0.0.0:0) can be set up from the panel
// one half after the other.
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
// (2 bytes, big-endian): both halves below are usable.
bool streamDestinationUsable(const uint8_t* address, const uint8_t* port);
// The halves on their own: an address other than 0.0.0.0, a port other
// than 0.
bool streamAddressUsable(const uint8_t* address);
bool streamPortUsable(const uint8_t* port);
