#pragma once
// The request machinery under a bus handler of a device (I2C: i2c/i2cHandler.h,
// SPI: spiFpga/spiHandler.h): a fixed pool of requests with a free stack, one
// to three priority queues and one worker thread that serves the highest
// non-empty queue first, each queue in arrival order. The worker waits on a
// semaphore posted once per queued request (one futex wake, and only when it
// sleeps); a synchronous caller waits on its own request's semaphore; an
// asynchronous one gets its status through its listener. The handler brings its request fields, the refusals
// and the transfer on its bus (deviceRequestOps_t.perform).
//
// A handler's state derives from deviceRequestPool<its request> (whose
// request type derives from deviceRequest_t) and is the device's
// privateData.
//
// Threads: any thread may take, queue and wait (inside deviceEnter/
// deviceLeave); the worker performs and completes. The queues' mutex and the
// pool's are never held together.
// Listeners run on the worker (or at once on the caller's thread when the
// pool is exhausted) and must not block.

#include "deviceManager.h"
#include "deviceWorker.h"

#include <array>
#include <mutex>
#include <pthread.h>
#include <semaphore.h>
#include <vector>

#define DEVICE_REQUEST_QUEUE_MAX 3

// What every request carries besides the handler's own fields.
typedef struct deviceRequest {
    uintptr_t context;
    deviceListener_t listener;
    bool sync;
    status result; // a synchronous request's outcome, read by its waiter
    sem_t done;    // posted when a synchronous request has completed
    struct deviceRequest* next;
} deviceRequest_t;

// A FIFO of requests linked through `next`.
typedef struct deviceRequestQueue {
    deviceRequest_t* head;
    deviceRequest_t* tail;
} deviceRequestQueue_t;

// When an asynchronous request goes back to the pool: before its listener
// runs (a listener may queue a new request into the slot just freed) or
// after.
typedef enum deviceRequestRelease {
    deviceReleaseBeforeListener = 0,
    deviceReleaseAfterListener = 1,
} deviceRequestRelease;

typedef struct deviceRequestOps {
    const char* kind;             // "i2c", "spi": names the worker in its log line
    int runnerId;                 // reported once per worker cycle; negative: none
    deviceRequestRelease release;
    // Performs one request on the bus (on the worker): its status.
    status (*perform)(device_t* device, deviceRequest_t* request);
} deviceRequestOps_t;

typedef struct deviceRequests {
    deviceRequests() { sem_init(&queued, 0, 0); }
    ~deviceRequests() { sem_destroy(&queued); }
    deviceRequests(const deviceRequests&) = delete;
    deviceRequests& operator=(const deviceRequests&) = delete;

    const deviceRequestOps_t* ops = nullptr;
    pthread_t thread{};
    bool workerStarted = false;
    uint8_t queueCount = 0; // 1 to DEVICE_REQUEST_QUEUE_MAX
    std::array<deviceRequestQueue_t, DEVICE_REQUEST_QUEUE_MAX> requestQueues{};
    std::mutex queueMutex;
    sem_t queued; // posted once per queued request, and once by the close
    bool closing = false; // under queueMutex: no request is taken any more
    uint32_t poolSize = 0;
    std::vector<deviceRequest_t*> freeQueue; // stack: the most recently returned on top
    std::mutex freeQueueMutex;
    // Under freeQueueMutex.
    uint32_t maxPendingIOAsync = 0, asyncReqReceivedCount = 0, asyncReqProcessedCount = 0;
    uint32_t maxPendingIOSync = 0, syncReqReceivedCount = 0, syncReqProcessedCount = 0;
} deviceRequests_t;

// The pool's storage, of the handler's own request type.
template <typename Request>
struct deviceRequestPool : deviceRequests {
    std::vector<Request> requestPool;

    ~deviceRequestPool()
    {
        for (Request& request : requestPool)
            sem_destroy(&request.done);
    }
};

// Fills the pool with poolSize free requests (queueCount and poolSize set
// and in range). On the opening thread, before the worker starts.
template <typename Request>
void deviceRequestsInit(deviceRequestPool<Request>* requests, const deviceRequestOps_t* ops)
{
    requests->ops = ops;
    requests->freeQueue.clear();
    requests->freeQueue.reserve(requests->poolSize);
    requests->requestPool.assign(requests->poolSize, Request{});
    for (Request& request : requests->requestPool) {
        sem_init(&request.done, 0, 0);
        requests->freeQueue.push_back(&request);
    }
}

// The worker: serves until closing, then completes every queued request
// with seeErrno, highest queue first.
void deviceRequestsServe(device_t* device, deviceRequests_t* requests);

template <typename Handler>
void* deviceRequestsWorker(void* argument)
{
    device_t* device = static_cast<device_t*>(argument);
    deviceRequestsServe(device, static_cast<Handler*>(device->privateData));
    return nullptr;
}

// Starts the device's worker (the handler is already the device's
// privateData). False when the thread cannot be made.
template <typename Handler>
bool deviceRequestsStart(device_t* device, Handler* handler)
{
    handler->workerStarted = deviceWorkerStart(&handler->thread, deviceRequestsWorker<Handler>, device);
    return handler->workerStarted;
}

// A free request with the caller's completion filled in, counted as
// received. Null when the pool is exhausted: the listener (if any) has then
// been called with noResources on this thread.
deviceRequest_t* deviceRequestTake(device_t* device, deviceRequests_t* requests, bool sync, uintptr_t context,
                                   deviceListener_t listener);
// Queues a taken request on queue (below queueCount) and wakes the worker:
// OK, or noEntity (the request back in the pool) when closing.
status deviceRequestQueue(deviceRequests_t* requests, deviceRequest_t* request, uint32_t queue);
// For a queued synchronous request: blocks until the worker has completed
// it, puts it back in the pool and returns its status.
status deviceRequestWait(deviceRequests_t* requests, deviceRequest_t* request);

// The first half of a handler's close, on the closing thread: the device
// becomes deviceClosing, the worker completes what is queued and ends, and
// no caller is left inside. The handler then closes its bus and is released.
void deviceRequestsClose(device_t* device, deviceRequests_t* requests);

// Highest number of requests of that kind outstanding at once.
uint32_t deviceRequestsMaxPending(deviceRequests_t* requests, bool sync);
