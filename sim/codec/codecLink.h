#pragma once
// The pcode side of the codec processor's stand-in: the codec's own client
// of the host's pcode link (the remote form of the frame shared-memory
// interface, regprobe/pvzInterface/pvzInterfaceRemoteJointor.h), started for
// one host. The simulated codec shares its machine with the host, so its
// connections leave from the codec's own address: the host name "codec"
// resolved through the system's resolver (127.0.0.2 in the card root), as
// the host's pcode link requires of its client.
//
// Threads: codecLinkStart once per process, before anything else of the
// remote form; the rest from any thread.

#include "pvzInterface/pvzInterfaceRemoteJointor.h"

// Starts the remote form with one peer, the host at `hostAddress` (dotted
// IPv4), handing received pcodes to `pcodeProcessor` (on the peer's thread)
// and publishing by `lists` (none: the whole memory). The peer, or none when
// the client cannot be started (the reason printed).
remoteInstanceInfo* codecLinkStart(const char* hostAddress, pvzPcodeProcessor_t pcodeProcessor,
                                   pvzSharedMemPublishChunksListType lists);
// Waits up to timeoutMs for the peer's session number `session` (1: the
// first) to be established: true once it is.
bool codecLinkWaitSession(remoteInstanceInfo* peer, unsigned session, int timeoutMs);
