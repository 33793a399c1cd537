#include "StreamingGlobals.h"

#include "qrdRoot.h"

const char* programName = "flowhost";
const char* crashFlagFile = "/tmp/crashflag.txt";
int32_t GLOBAL_ERROR_LAST_RTP_RELAY_ID = -1;

std::string crashFlagPath()
{
    return qrdPath(crashFlagFile != nullptr ? crashFlagFile : "");
}

namespace {

// Binds the import at load time (see the header).
__attribute__((used)) uint32_t* const importedPacketSize = &MAX_UDP_PACKET_SIZE;

} // namespace
