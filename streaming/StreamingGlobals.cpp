#include "StreamingGlobals.h"

const char* programName = "flowhost";
const char* crashFlagFile = "/tmp/crashflag.txt";
int32_t GLOBAL_ERROR_LAST_RTP_RELAY_ID = -1;

namespace {

// Binds the import at load time (see the header).
__attribute__((used)) uint32_t* const importedPacketSize = &MAX_UDP_PACKET_SIZE;

} // namespace
