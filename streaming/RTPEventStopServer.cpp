/*
 * Gives the stop-server command its description and adds no data.
 */
#include "RTPEventStopServer.h"

namespace Veltora {

const char* RTPEventStopServer::getDescription() const
{
    return "RTP stop server event";
}

} // namespace Veltora
