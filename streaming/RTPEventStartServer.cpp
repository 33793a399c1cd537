/*
 * Gives the start-server command its description and adds no data.
 */
#include "RTPEventStartServer.h"

namespace Veltora {

const char* RTPEventStartServer::getDescription() const
{
    return "RTP start server event";
}

} // namespace Veltora
