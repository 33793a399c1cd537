/*
 * Moves requests from callers to a device's single worker and back. A caller takes a request from
 * the pool, fills it and queues it; the worker pops it, performs the transfer and completes it,
 * waking the waiter or calling the listener. queueMutex guards the queues and closing,
 * freeQueueMutex the free stack and the counters. Closing stops further queueing, has the worker
 * fail what is left and then waits for the callers to leave.
 */
#include "deviceRequests.h"

#include <cerrno>

namespace {

void push(deviceRequestQueue_t& queue, deviceRequest_t* request)
{
    // A reused request may still carry the link from its last queue, since pop does not clear it.
    request->next = nullptr;
    if (queue.tail != nullptr)
        queue.tail->next = request;
    else
        queue.head = request;
    queue.tail = request;
}

deviceRequest_t* pop(deviceRequestQueue_t& queue)
{
    deviceRequest_t* request = queue.head;
    if (request != nullptr) {
        queue.head = request->next;
        // With the last request gone tail must be cleared too, or the next push would link behind
        // a request no longer queued and leave head null.
        if (queue.head == nullptr)
            queue.tail = nullptr;
    }
    return request;
}

void returnRequest(deviceRequests_t* requests, deviceRequest_t* request)
{
    std::lock_guard<std::mutex> lock(requests->freeQueueMutex);
    requests->freeQueue.push_back(request);
}

// A synchronous request goes back to the pool when its waiter has read the
// outcome; an asynchronous one before or after its listener, as the
// handler's ops say.
void complete(device_t* device, deviceRequests_t* requests, deviceRequest_t* request, status result)
{
    if (request->sync) {
        request->result = result;
        {
            std::lock_guard<std::mutex> lock(requests->freeQueueMutex);
            requests->syncReqProcessedCount++;
        }
        // The post comes last: once woken, the waiter may return the request to the pool, where
        // another caller can take it.
        sem_post(&request->done);
        return;
    }
    // Copied out because a request released first can be taken and overwritten by another thread
    // before the listener runs.
    deviceListener_t listener = request->listener;
    uintptr_t context = request->context;
    bool releaseFirst = requests->ops->release == deviceReleaseBeforeListener;
    if (releaseFirst)
        returnRequest(requests, request);
    if (listener != nullptr)
        listener(device, context, result);
    std::lock_guard<std::mutex> lock(requests->freeQueueMutex);
    requests->asyncReqProcessedCount++;
    if (!releaseFirst)
        requests->freeQueue.push_back(request);
}

} // namespace

void deviceRequestsServe(device_t* device, deviceRequests_t* requests)
{
    const deviceRequestOps_t* ops = requests->ops;
    deviceWorkerPriority(device, ops->kind);
    for (;;) {
        while (sem_wait(&requests->queued) != 0 && errno == EINTR) {
        }
        deviceRequest_t* request = nullptr;
        {
            std::lock_guard<std::mutex> lock(requests->queueMutex);
            if (ops->runnerId >= 0)
                srvcSetRunner(ops->runnerId);
            if (requests->closing)
                break;
            // One request per wake, chosen afresh: with three queues the order is 2, 1, 0, so a
            // late request in queue 2 overtakes those waiting in 1 and 0 but not the transfer
            // under way.
            for (int queue = requests->queueCount - 1; queue >= 0 && request == nullptr; queue--)
                request = pop(requests->requestQueues[queue]);
        }
        if (request != nullptr)
            complete(device, requests, request, ops->perform(device, request));
    }
    // No request is queued any more (closing is set under the queue mutex).
    for (int queue = requests->queueCount - 1; queue >= 0; queue--) {
        deviceRequest_t* request;
        while ((request = pop(requests->requestQueues[queue])) != nullptr)
            complete(device, requests, request, seeErrno);
    }
}

deviceRequest_t* deviceRequestTake(device_t* device, deviceRequests_t* requests, bool sync, uintptr_t context,
                                   deviceListener_t listener)
{
    deviceRequest_t* request = nullptr;
    {
        std::lock_guard<std::mutex> lock(requests->freeQueueMutex);
        if (!requests->freeQueue.empty()) {
            request = requests->freeQueue.back();
            requests->freeQueue.pop_back();
            // Counts what is out of the pool after this take, both kinds together: a pool of 16
            // with 13 left gives 3.
            uint32_t pending = requests->poolSize - static_cast<uint32_t>(requests->freeQueue.size());
            uint32_t& maxPending = sync ? requests->maxPendingIOSync : requests->maxPendingIOAsync;
            if (pending > maxPending)
                maxPending = pending;
            (sync ? requests->syncReqReceivedCount : requests->asyncReqReceivedCount)++;
        }
    }
    if (request == nullptr) {
        if (listener != nullptr)
            listener(device, context, noResources);
        return nullptr;
    }
    request->context = context;
    request->listener = listener;
    request->sync = sync;
    return request;
}

status deviceRequestQueue(deviceRequests_t* requests, deviceRequest_t* request, uint32_t queue)
{
    bool closing;
    {
        std::lock_guard<std::mutex> lock(requests->queueMutex);
        closing = requests->closing;
        if (!closing)
            push(requests->requestQueues[queue], request);
    }
    if (closing) {
        // No listener is called here; the caller learns of the refusal from the status alone.
        returnRequest(requests, request);
        return noEntity;
    }
    sem_post(&requests->queued); // after the unlock: the worker woken does not wait for the mutex
    return OK;
}

status deviceRequestWait(deviceRequests_t* requests, deviceRequest_t* request)
{
    while (sem_wait(&request->done) != 0 && errno == EINTR) {
    }
    status result = request->result;
    returnRequest(requests, request);
    return result;
}

void deviceRequestsClose(device_t* device, deviceRequests_t* requests)
{
    // The order matters: the state turns new callers away, closing stops those already inside from
    // queueing, and the post wakes a worker asleep on empty queues so that the join can end.
    device->state.store(deviceClosing);
    {
        std::lock_guard<std::mutex> lock(requests->queueMutex);
        requests->closing = true;
    }
    sem_post(&requests->queued);
    if (requests->workerStarted)
        pthread_join(requests->thread, nullptr);
    deviceWaitUnused(device);
}

uint32_t deviceRequestsMaxPending(deviceRequests_t* requests, bool sync)
{
    std::lock_guard<std::mutex> lock(requests->freeQueueMutex);
    return sync ? requests->maxPendingIOSync : requests->maxPendingIOAsync;
}
