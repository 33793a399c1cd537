#pragma once
// The hardware model's server: one thread, one poll loop over the listening
// socket, the clients (the firmware's bus and GPIO connections, the control
// tool) and the model's timers. The state file is rewritten at most every
// 200 ms while the state changes, and once more when the loop ends.

#include <functional>
#include <string>

namespace hwmodel {

// Serves a model on `address` (a socket path, or "@name" for an abstract
// socket) until `stopFd` becomes readable. onReady runs once the socket
// listens. 0, or 1 when the socket cannot be made. Blocks the calling thread.
int serve(const std::string& address, const std::string& stateFile, int stopFd,
          const std::function<void()>& onReady = {});

} // namespace hwmodel
