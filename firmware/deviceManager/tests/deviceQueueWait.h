#pragma once
// For tests that hold a device's worker: waits on what its request queues
// hold, read under their mutex, instead of sleeping and hoping another
// thread got that far.

#include "deviceManager/deviceManager.h"
#include "deviceManager/deviceRequests.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>

// Requests waiting in the queues (queue mutex held by the caller).
inline size_t deviceQueuedCount(const deviceRequests_t& requests)
{
    size_t count = 0;
    for (const deviceRequestQueue_t& queue : requests.requestQueues)
        for (const deviceRequest_t* at = queue.head; at != nullptr; at = at->next)
            count++;
    return count;
}

// Waits up to 30 s for `condition` on the device's queues (its handler's
// state is a deviceRequests): true once it holds.
inline bool deviceQueuesReach(device_t* device, const std::function<bool(const deviceRequests_t&)>& condition)
{
    auto* requests = static_cast<deviceRequests_t*>(device->privateData);
    for (int i = 0; i < 3000; i++) {
        {
            std::lock_guard<std::mutex> lock(requests->queueMutex);
            if (condition(*requests))
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}
