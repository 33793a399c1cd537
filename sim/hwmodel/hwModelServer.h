#pragma once
// The hardware model's server: one thread per client (the firmware's bus and
// GPIO connections, the control tool) that waits on that connection alone and
// answers each request under the model's lock (no poll set of every client
// made and torn down per request); the calling thread accepts clients and
// runs the model's timers. The state file is rewritten at most every 200 ms while the
// state changes, and once more when the server stops.

#include <functional>
#include <string>

namespace hwmodel {

// Serves a model on `address` (a socket path, or "@name" for an abstract
// socket) until `stopFd` becomes readable. onReady runs once the socket
// listens. 0, or 1 when the socket cannot be made. Blocks the calling thread.
int serve(const std::string& address, const std::string& stateFile, int stopFd,
          const std::function<void()>& onReady = {});

} // namespace hwmodel
