#pragma once
// Codec control: the platformCodec service keeps the codec processor in step
// with the card. For now it only sets up the pcode link for the codec (status
// memory of 384 bytes) and passes every status chunk to the one status
// listener (the codec status forwarder).

#include "common/service.h"

#include <cstdint>

// Size of the codec processor's status memory.
#define platform_SHARED_MEM_SIZE 384

// Called on the pcode link's receive thread with the link's copy of the
// status memory (valid during the call only) and the chunk just stored.
typedef int (*codecStatusListener_t)(const uint8_t* memory, uint32_t offset, uint32_t length);

// Installs the one status listener: 0, or 1 when one is set already or none is given.
int codecSetStatusListener(codecStatusListener_t listener);
// onChunk of the pcode link (receive thread).
int codecStatusChunk(const uint8_t* memory, uint32_t offset, uint32_t length);

status platformCodecStart(service_t* service);
