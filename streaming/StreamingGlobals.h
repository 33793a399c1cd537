#pragma once
// The data the library shares with the program that loads it.
//
// All of them are variables at global scope with C++ linkage. The C++ ABI
// does not mangle the name of a variable at global scope, so each appears in
// the dynamic symbol table under its plain name, as a C host would declare
// it: `nm -D libVeltoraStreamingManager.so` lists programName, crashFlagFile,
// GLOBAL_ERROR_LAST_RTP_RELAY_ID and GlobalThreadTracker as defined data and
// MAX_UDP_PACKET_SIZE as undefined. Their types are part of the interface.

#include "GlobalThreadTracker.h"

#include <cstdint>
#include <string>

// Exported. Info text of the RTSP sessions that ES mode serves. The host may
// point it at a text of its own before the server starts. Initially
// "flowhost".
extern const char* programName;

// Exported. Path of the crash flag file that the streaming watchdog leaves
// behind and TS-mode init looks for. Initially "/tmp/crashflag.txt".
extern const char* crashFlagFile;

// The file to open for the crash flag: crashFlagFile under the card's root
// (qrdPath, QRD_ROOT). Every open, test or removal of the flag goes through
// it. Any thread.
std::string crashFlagPath();

// Exported. Id of the relay whose pipeline code ran last on the TS streaming
// thread; a negative value names no relay. Written and read on that thread
// only. Initially -1 (0xFFFFFFFF).
extern int32_t GLOBAL_ERROR_LAST_RTP_RELAY_ID;

// Imported: the loading program must define it (at global scope, not const,
// e.g. `uint32_t MAX_UDP_PACKET_SIZE = 1328;`). The largest RTP or UDP
// payload in bytes. The library refers to it from load on, so a program that
// lacks it fails to link, or to load the library, rather than at its first
// relay.
extern uint32_t MAX_UDP_PACKET_SIZE;
