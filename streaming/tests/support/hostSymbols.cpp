// The data a host program defines for the library, as the streaming service
// does: the largest UDP payload, room for seven TS packets behind an RTP
// header.
#include "StreamingGlobals.h"

uint32_t MAX_UDP_PACKET_SIZE = 1328;
