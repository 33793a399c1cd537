#pragma once
// The receive and transmit protocols a manager's init is given.

namespace Veltora {

enum NETWORK_PROTOCOL {
    // UDP/TS output.
    NETWORK_PROTOCOL_UDP = 1,
    // RTP/TS output, also offered to RTSP clients.
    NETWORK_PROTOCOL_RTP = 2,
    // Receiving: RTP inside the RTSP connection. Transmitting: the relays'
    // URLs are tcp:// URLs; an ES manager serves each relay as one transport
    // stream; a TS relay sends UDP/TS.
    NETWORK_PROTOCOL_TCP = 3,
};

} // namespace Veltora
