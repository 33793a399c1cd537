#pragma once
// Where the card's debug servers listen: the frame link's TCP variant (5100)
// and the register debug server (8989). Whoever reaches them can reboot the
// card, rewrite the boot loader's environment and write registers and
// settings, so they listen on the loopback address unless the environment
// variable QRD_DEBUG_LISTEN names another local IPv4 address ("0.0.0.0":
// every address). Any thread; reads the environment on every call.

#define DEBUG_LISTEN_ENVIRONMENT "QRD_DEBUG_LISTEN"
#define DEBUG_LISTEN_DEFAULT "127.0.0.1"

// How long a client may send nothing before a debug server may drop it, so
// that an idle connection cannot hold the one slot (milliseconds, scaled by
// the card's time scale). The register debug server drops it, new or between
// requests; the frame link drops it only when it never spoke or another
// client waits for the link.
#define DEBUG_CLIENT_IDLE_MS 10000

// The address to bind: QRD_DEBUG_LISTEN, or the loopback address when it is
// unset, empty or not an IPv4 address (reported once per call).
const char* debugListenAddress();

// A listening-ready TCP socket for a debug server at `port` on
// debugListenAddress(), or -1 (reported with the address and port).
int debugListenSocket(unsigned short port, const char* who);
