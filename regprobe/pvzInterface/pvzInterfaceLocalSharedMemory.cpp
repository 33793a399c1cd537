/*
 * Shares one System V segment with other processes and takes pcodes from them through a message
 * queue. Initialisation zeroes the segment, sets the semaphore to 0 and starts one thread that
 * hands queued pcodes to the processor. The owner then writes words into the segment and calls
 * notifyPvzLocal to wake waiting readers. Access to the memory goes through attachSegment, so
 * reading and writing work before initialisation too, while a notification before it does nothing.
 */
#include "pvzInterfaceLocalSharedMemory.h"

#include "pvzFrameCardHandler.h"
#include "common/service.h"
#include "common/threadStart.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>

namespace {

std::mutex attachLock;            // guards sharedMemory while it is attached
uint8_t* sharedMemory = nullptr;
std::mutex writeMutex;            // serialises writers of the memory
int semaphoreId = -1;
int queueId = -1;
pvzPcodeProcessor_t pcodeProcessor = nullptr;
std::atomic<bool> queueHandlerStarted{false};

void* queueHandler(void*)
{
    msqbuf message;
    for (;;) {
        srvcSetRunner(PVZ_QUEUE_RUNNER_ID);
        // Type 0 takes the oldest message of whatever type; the size passed and the count returned
        // leave out mtype.
        ssize_t received = msgrcv(queueId, &message, sizeof message.body, 0, 0);
        if (received < 0) {
            if (errno == EINTR)
                continue;
            perror("frame shared memory: message queue receive");
            break;
        }
        if (message.mtype == M_QUIT)
            break;
        if (message.mtype != M_WRITE)
            continue;
        // The count covers the size field and the pcode bytes: with a 4-byte int, 10 received
        // bytes leave room for 6, so a message announcing 7 is dropped. A count below 4 gives 0
        // instead of wrapping round.
        size_t room = static_cast<size_t>(received) >= sizeof(int) ? static_cast<size_t>(received) - sizeof(int) : 0;
        if (message.body.size < 0 || static_cast<size_t>(message.body.size) > room) {
            printf("frame shared memory: pcode of %d bytes in a message of %zd bytes dropped\n", message.body.size,
                   received);
            continue;
        }
        if (pcodeProcessor != nullptr)
            pcodeProcessor(message.body.size, message.body.value);
    }
    // Clearing the flag lets a later initialisation start a new handler.
    queueHandlerStarted.store(false);
    return nullptr;
}

// The attached segment, attached now if needed; none on failure.
uint8_t* attachSegment()
{
    std::lock_guard<std::mutex> lock(attachLock);
    if (sharedMemory != nullptr)
        return sharedMemory;
    int id = shmget(SHMKEY, SHMSZ, IPC_CREAT | 0660);
    if (id < 0) {
        if (errno == EINVAL)
            printf("frame shared memory: the segment of key %d is smaller than %d bytes; remove it (ipcrm -M %d)\n",
                   SHMKEY, SHMSZ, SHMKEY);
        else
            perror("frame shared memory: shmget");
        return nullptr;
    }
    void* at = shmat(id, nullptr, 0);
    // shmat reports failure as -1, not as a null pointer.
    if (at == reinterpret_cast<void*>(-1)) {
        perror("frame shared memory: shmat");
        return nullptr;
    }
    sharedMemory = static_cast<uint8_t*>(at);
    return sharedMemory;
}

} // namespace

uint8_t* getSharedMemoryLocal(int cardId)
{
    uint8_t* memory = attachSegment();
    if (memory == nullptr || !pvzIsCardId(cardId))
        return memory;
    return getShmByCard(cardId);
}

int getSharedMemorySizeLocal(void)
{
    return SHMSZ;
}

uint8_t* initPvzInterfaceLocal(pvzSharedMemPublishChunksListType lists, pvzPcodeProcessor_t processor)
{
    (void)lists;
    pcodeProcessor = processor;
    uint8_t* memory = attachSegment();
    if (memory == nullptr)
        return nullptr;
    {
        std::lock_guard<std::mutex> lock(writeMutex);
        memset(memory, 0, SHMSZ);
    }
    semaphoreId = semget(SEMKEY, 1, IPC_CREAT | 0660);
    if (semaphoreId < 0) {
        perror("frame shared memory: semget");
        return nullptr;
    }
    if (semctl(semaphoreId, 0, SETVAL, 0) < 0) {
        perror("frame shared memory: semctl SETVAL");
        return nullptr;
    }
    queueId = msgget(MSQKEY, IPC_CREAT | 0660);
    if (queueId < 0) {
        perror("frame shared memory: msgget");
        return nullptr;
    }
    // The exchange lets just one of several callers start the thread.
    if (!queueHandlerStarted.exchange(true)) {
        pthread_t thread;
        int rc = threadStart(&thread, 0, threadDetached, queueHandler, nullptr);
        if (rc != 0) {
            queueHandlerStarted.store(false);
            printf("frame shared memory: cannot start the queue handler (%s)\n", strerror(rc));
            return nullptr;
        }
    }
    return memory;
}

void notifyPvzLocal(void)
{
    if (semaphoreId < 0)
        return;
    // GETNCNT is the number of processes blocked until the value rises. Adding that number, 3 for
    // 3 waiters that take 1 each, lets them through and brings the value back to 0, so nothing is
    // left over for a later wait.
    int waiting = semctl(semaphoreId, 0, GETNCNT);
    if (waiting <= 0)
        return;
    struct sembuf release = {0, static_cast<short>(waiting), IPC_NOWAIT};
    if (semop(semaphoreId, &release, 1) < 0)
        perror("frame shared memory: semop");
}

int writePvzLocalSharedMem(uint32_t offset, const uint16_t* source, uint32_t count)
{
    // Offset and count are in 16-bit words, widened to 64 bits so that the sum and the doubling
    // cannot wrap. The memory holds 16896 words: offset 16895 with count 1 ends at byte 33792 and
    // fits, while offset 16896 is refused even with count 0.
    uint64_t start = static_cast<uint64_t>(offset) * 2;
    uint64_t end = (static_cast<uint64_t>(offset) + count) * 2;
    if (start >= SHMSZ || end > SHMSZ)
        return -1;
    uint8_t* memory = attachSegment();
    if (memory == nullptr)
        return -1;
    std::lock_guard<std::mutex> lock(writeMutex);
    memcpy(memory + start, source, static_cast<size_t>(end - start));
    return static_cast<int>(count);
}

bool pvzQueueHandlerRunning(void)
{
    return queueHandlerStarted.load();
}
