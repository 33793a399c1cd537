#include "platformCodec.h"

#include "common/serviceTable.h"
#include "pcodeServer/pcodeServer.h"

#include <atomic>

static std::atomic<codecStatusListener_t> statusListener{nullptr};

int codecSetStatusListener(codecStatusListener_t listener)
{
    codecStatusListener_t none = nullptr;
    if (listener == nullptr || !statusListener.compare_exchange_strong(none, listener))
        return 1;
    return 0;
}

int codecStatusChunk(const uint8_t* memory, uint32_t offset, uint32_t length)
{
    codecStatusListener_t listener = statusListener.load();
    if (listener != nullptr)
        listener(memory, offset, length);
    return 0;
}

status platformCodecStart(service_t* service)
{
    (void)service;
    pcodeServerConfig_t config;
    pcodeServerDefaultConfig(&config);
    config.maximum = platform_SHARED_MEM_SIZE;
    config.onChunk = codecStatusChunk;
    if (pcodeServerSetConfig(&firmwareServices[SRVC_PCODE_SERVER], &config) != 0)
        return noEntity;
    return OK;
}
