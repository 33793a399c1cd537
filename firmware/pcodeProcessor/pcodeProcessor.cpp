/*
 * Passes pcodes from submitting threads to one service thread through a one-slot mailbox and calls
 * the handlers registered for them. pcodeProcessor() copies a pcode into the slot and returns;
 * pcodeProcessorRun() takes it, looks up a chain by class and id, and frees the slot after the
 * last handler. Set-device pcodes go through the same table to a dispatcher with its own list,
 * matched by device and ids. Initialisation empties both lists, so handlers have to be registered
 * after it, and submissions are accepted only while the run hook is active.
 */
#include "pcodeProcessor.h"

#include "qrdBytes.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#define PCODE_SOURCE "pcodeProcessor/pcodeProcessor"
#define PCODE_RUNNER_ID 7

// One-slot mailbox. Submitters wait for the slot to be free; the slot stays
// full until the service thread has called every handler of the pcode.
struct pcodeMailbox {
    std::mutex lock;
    std::condition_variable changed;
    uint8_t buffer[PCODE_MAX_LENGTH];
    uint32_t length = 0;
    bool full = false;
    bool ready = false;  // the run hook accepts pcodes
};

// Never destroyed: a submitter left behind at exit may still hold its lock.
static pcodeMailbox& mailbox = *new pcodeMailbox;

// Heads of chains linked through the next field of the registered structures, one per class and id
// pair. The structures are not copied, so they must outlive their registration.
static pcodeHandlerInfo_t* pcodeHandlers[platform_MAX_PCODE_CLASS * platform_MAX_PCODE_ID];
static setDevicePcodeHandlerInfo_t* setDeviceHandlers = nullptr;
static std::atomic<uint32_t> pcodesReceived{0};
static std::atomic<uint32_t> pcodesHandled{0};
static std::atomic<uint32_t> pcodesWithoutHandler{0};

static pcodeHandlerInfo_t setDeviceDispatcherInfo = {setDevicePcodeDispatcher, PCODE_CLASS_SET_DEVICE,
                                                     PCODE_ID_SET_DEVICE, nullptr};

status pcodeProcessor(int length, const uint8_t* pcode)
{
    FIRMWARE_ASSERT(length < 4096, PCODE_SOURCE);
    // The length is signed, so a negative one is refused here too, before it is converted to an
    // unsigned size.
    if (length < PCODE_HEADER_SIZE || pcode == nullptr) {
        printf("pcodeProcessor: pcode of %d bytes refused (shorter than its %d-byte header)\n", length,
               PCODE_HEADER_SIZE);
        return invalidParam;
    }
    std::unique_lock<std::mutex> lock(mailbox.lock);
    // Also ends when the service is not ready, so submitters are not held once it has stopped. A
    // handler must not submit from the service thread: the slot stays full until that handler
    // returns.
    mailbox.changed.wait(lock, [] { return !mailbox.full || !mailbox.ready; });
    if (!mailbox.ready)
        return noEntity;
    memcpy(mailbox.buffer, pcode, static_cast<size_t>(length));
    mailbox.length = static_cast<uint32_t>(length);
    mailbox.full = true;
    // Submitters and the service thread share this condition; waking just one could pick another
    // submitter and leave the pcode unnoticed.
    mailbox.changed.notify_all();
    return OK;
}

void registerPcodeHandler(pcodeHandlerInfo_t* info)
{
    FIRMWARE_ASSERT(info != ((void*)0), PCODE_SOURCE);
    FIRMWARE_ASSERT(info->pcodeClass / 10 < platform_MAX_PCODE_CLASS, PCODE_SOURCE);
    FIRMWARE_ASSERT(info->pcodeId < platform_MAX_PCODE_ID, PCODE_SOURCE);
    // The class byte is divided by 10 to give the row, so 30 to 39 all share row 3. Walking to the
    // end of the chain keeps handlers in registration order.
    pcodeHandlerInfo_t** link = &pcodeHandlers[info->pcodeClass / 10 * platform_MAX_PCODE_ID + info->pcodeId];
    for (; *link != nullptr; link = &(*link)->next)
        if (*link == info)
            return;  // already registered; appending again would make a loop
    info->next = nullptr;
    *link = info;
}

void registerSetDevicePcodeHandler(setDevicePcodeHandlerInfo_t* info)
{
    FIRMWARE_ASSERT(info != ((void*)0), PCODE_SOURCE);
    FIRMWARE_ASSERT(info->setDevicePcodeHandler != ((void*)0), PCODE_SOURCE);
    setDevicePcodeHandlerInfo_t** link = &setDeviceHandlers;
    for (; *link != nullptr; link = &(*link)->next)
        if (*link == info)
            return;  // already registered; appending again would make a loop
    info->next = nullptr;
    *link = info;
}

status setDevicePcodeDispatcher(const uint8_t* pcode, uint32_t length)
{
    if (length < PCODE_SET_DEVICE_SIZE) {
        printf("pcodeProcessor: set-device pcode of %u bytes refused (%d expected)\n", length,
               PCODE_SET_DEVICE_SIZE);
        return invalidParam;
    }
    // Byte 4 is the device, 5-6 and 7-8 are the two ids and 9-12 the value, all big-endian, which
    // is why shorter pcodes are refused above.
    uint8_t device = pcode[4];
    uint16_t setId = getBe16(pcode + 5);
    uint16_t subId = getBe16(pcode + 7);
    uint32_t value = getBe32(pcode + 9);
    // Every matching entry is called, not just the first, and a pcode that matches none still
    // returns OK.
    for (setDevicePcodeHandlerInfo_t* info = setDeviceHandlers; info != nullptr; info = info->next) {
        if ((info->device == device || info->device == PCODE_SET_DEVICE_ANY_DEVICE) &&
            (info->setId == setId || info->setId == PCODE_SET_DEVICE_ANY_ID) &&
            (info->subId == subId || info->subId == PCODE_SET_DEVICE_ANY_ID))
            info->setDevicePcodeHandler(setId, subId, value);
    }
    return OK;
}

void pcodeProcessorGetStats(pcodeProcessorStats_t* stats)
{
    // Three separate loads, not one snapshot: a pcode dispatched meanwhile can make the sum of the
    // last two differ from the first.
    stats->received = pcodesReceived.load();
    stats->handled = pcodesHandled.load();
    stats->withoutHandler = pcodesWithoutHandler.load();
}

static void pcodeDispatch(const uint8_t* pcode, uint32_t length)
{
    unsigned pcodeClass = pcode[0] / 10;
    unsigned pcodeId = pcode[1];
    pcodesReceived++;
    pcodeHandlerInfo_t* chain = nullptr;
    // The bytes come from the submitter, so both indexes are checked before the table is read; a
    // pair outside it counts as having no handler.
    if (pcodeClass < platform_MAX_PCODE_CLASS && pcodeId < platform_MAX_PCODE_ID)
        chain = pcodeHandlers[pcodeClass * platform_MAX_PCODE_ID + pcodeId];
    if (chain == nullptr) {
        pcodesWithoutHandler++;
        return;
    }
    // Counted once per pcode, however long the chain is, and before the handlers run.
    pcodesHandled++;
    for (pcodeHandlerInfo_t* info = chain; info != nullptr; info = info->next)
        if (info->handler != nullptr)
            info->handler(pcode, length);
}

status pcodeProcessorInit(service_t* service)
{
    (void)service;
    memset(pcodeHandlers, 0, sizeof pcodeHandlers);
    setDeviceHandlers = nullptr;
    pcodesReceived = 0;
    pcodesHandled = 0;
    pcodesWithoutHandler = 0;
    std::lock_guard<std::mutex> lock(mailbox.lock);
    mailbox.full = false;
    mailbox.ready = false;
    return OK;
}

status pcodeProcessorRun(service_t* service)
{
    // Registered on every run, since initialisation clears the table, and before ready is set, so
    // the first accepted pcode already finds it.
    registerPcodeHandler(&setDeviceDispatcherInfo);
    {
        std::lock_guard<std::mutex> lock(mailbox.lock);
        mailbox.ready = true;
    }
    while (srvcKeepRunning(service)) {
        std::unique_lock<std::mutex> lock(mailbox.lock);
        mailbox.changed.wait(lock, [service] { return mailbox.full || service->state.load() != srvcRunning; });
        // A pcode in the slot is not lost by a pause: it stays there, and is dispatched once the
        // loop runs on.
        if (!mailbox.full || service->state.load() != srvcRunning)
            continue;  // paused, stopping or stopped: srvcKeepRunning decides
        // Handlers run without the lock, so submitters can queue up and the stop hook can take it
        // meanwhile.
        lock.unlock();
        srvcSetRunner(PCODE_RUNNER_ID);
        // The slot stays full while the handlers run, so the buffer is stable.
        pcodeDispatch(mailbox.buffer, mailbox.length);
        lock.lock();
        mailbox.full = false;
        mailbox.changed.notify_all();
    }
    std::lock_guard<std::mutex> lock(mailbox.lock);
    // Ready is cleared together with full, so a woken submitter returns noEntity instead of
    // filling a slot that is no longer served. A pcode not yet dispatched is dropped.
    mailbox.ready = false;
    mailbox.full = false;
    mailbox.changed.notify_all();  // submitters still waiting drop their pcode
    return OK;
}

status pcodeProcessorStop(service_t* service)
{
    (void)service;
    // The state is already srvcStopping: wake the worker (and any submitter)
    // instead of tearing the mailbox down under them.
    std::lock_guard<std::mutex> lock(mailbox.lock);
    // Notifying under the lock closes a gap: the worker either sees the new state when it tests
    // its condition or is already waiting and gets the wake-up.
    mailbox.changed.notify_all();
    return OK;
}
