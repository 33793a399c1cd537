#include "presets.h"
#include "common/threadStart.h"
#include "presetFile.h"
#include "presetsSeams.h"
#include "parameterValidation.h"

#include "qrdRoot.h"
#include "qrdTime.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <mutex>
#include <pthread.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

#define PRESETS_THREAD_STACK (1024u * 1024u)

presetFile currentRecord;
std::atomic<bool> presetsFailed{true};
std::atomic<parameterBlockListener> presetsListener{nullptr};

// Flush counter: 0 nothing pending, set to 1 by every change, counted up once
// a tick by the flush thread. The pending counter runs from the first unsaved
// change and is not restarted by later ones, so that a stream of changes
// still reaches the disk. Both under presetsCounterMutex, never held
// together with the block mutex.
std::mutex presetsCounterMutex;
int presetsFlushCounter = 0;
int presetsPendingCounter = 0;

// Serialises snapshots and writes of "current" (flush thread and
// presetsFlushNow), so that an older snapshot never lands after a newer one.
// Taken before the block mutex.
std::mutex presetsCurrentWriteMutex;
// Serialises the read-modify-write of the user files.
std::mutex presetsUserWriteMutex;

// Flush thread.
std::mutex presetsThreadMutex;
std::condition_variable presetsThreadWake;
bool presetsThreadStop = false;
bool presetsThreadRunning = false;
pthread_t presetsThread;
std::atomic<void (*)(uint64_t)> presetsSleepHook{nullptr};

// User preset n (0-4) is the file user<n + 1>; messages name it so.
std::string presetUserName(unsigned n)
{
    return "user" + std::to_string(n + 1);
}

std::string presetUserPath(unsigned n)
{
    return qrdPath(std::string(PRESETS_DIRECTORY "/") + presetUserName(n));
}

void presetsScheduleFlush()
{
    std::lock_guard<std::mutex> lock(presetsCounterMutex);
    presetsFlushCounter = 1;
    if (presetsPendingCounter == 0)
        presetsPendingCounter = 1;
}

// Writes `data` over the start of an existing user preset file; bytes of the
// old file beyond `length` stay. 0, or -1.
int presetOverwriteUserFile(unsigned n, const uint8_t* data, size_t length)
{
    std::string path = presetUserPath(n);
    std::lock_guard<std::mutex> lock(presetsUserWriteMutex);
    std::vector<uint8_t> content;
    if (presetReadFile(path, content) != 0) {
        printf("presets: preset %s (%s) cannot be read\n", presetUserName(n).c_str(), path.c_str());
        return -1;
    }
    if (content.size() < length)
        content.resize(length);
    std::copy(data, data + length, content.begin());
    return presetReplaceFile(path, content.data(), content.size());
}

// Removes replacement files that a power cut left behind.
void presetsRemoveTemporaries()
{
    std::string directory = qrdPath(PRESETS_DIRECTORY);
    DIR* dir = opendir(directory.c_str());
    if (dir == nullptr)
        return;
    while (struct dirent* entry = readdir(dir)) {
        if (strstr(entry->d_name, PRESET_FILE_TEMPORARY_INFIX) != nullptr) {
            std::string path = directory + "/" + entry->d_name;
            if (unlink(path.c_str()) == 0)
                printf("presets: removed unfinished %s\n", path.c_str());
        }
    }
    closedir(dir);
}

int presetsFlushCurrent()
{
    int result;
    {
        std::lock_guard<std::mutex> lock(presetsCurrentWriteMutex);
        result = presetFileFlush(currentRecord);
    }
    if (auto listener = presetsListener.load())
        listener(currentRecord.data, PARAMETER_BLOCK_SIZE);
    return result;
}

// One tick of the flush thread.
void presetsFlushTick()
{
    bool flush = false;
    {
        std::lock_guard<std::mutex> lock(presetsCounterMutex);
        if (presetsFlushCounter != 0) {
            ++presetsFlushCounter;
            ++presetsPendingCounter;
            if (presetsFlushCounter > PRESETS_FLUSH_TICKS || presetsPendingCounter > PRESETS_FLUSH_MAX_TICKS) {
                presetsFlushCounter = 0;
                presetsPendingCounter = 0;
                flush = true;
            }
        }
    }
    if (flush)
        presetsFlushCurrent();
}

void* presetsFlushThread(void*)
{
    for (;;) {
        if (auto sleepHook = presetsSleepHook.load()) {
            sleepHook(PRESETS_TICK_MS);
        } else {
            std::unique_lock<std::mutex> lock(presetsThreadMutex);
            presetsThreadWake.wait_for(lock, std::chrono::milliseconds(qrdScaledMs(PRESETS_TICK_MS)),
                                       [] { return presetsThreadStop; });
        }
        {
            std::lock_guard<std::mutex> lock(presetsThreadMutex);
            if (presetsThreadStop)
                return nullptr;
        }
        presetsFlushTick();
    }
}

int presetsStartFlushThread()
{
    std::lock_guard<std::mutex> lock(presetsThreadMutex);
    if (presetsThreadRunning)
        return 0;
    presetsThreadStop = false;
    int rc = threadStart(&presetsThread, PRESETS_THREAD_STACK, threadJoinable, presetsFlushThread, nullptr,
                         "presetsFlush");
    if (rc != 0) {
        printf("presets: cannot start the flush thread: %s\n", strerror(rc));
        return -1;
    }
    presetsThreadRunning = true;
    return 0;
}

// Says at start-up what a preset file of the wrong size becomes. The file
// format stays the bare block: a short "current" is completed from the
// factory block and written back whole; a short user preset is completed in
// memory only (loading it stays refused until a preset is saved into it);
// bytes past the block are kept and never read.
void presetReportSize(const presetFile& record, bool present, size_t stored, bool isCurrent)
{
    const char* path = record.name.c_str();
    if (!present)
        printf("presets: %s absent, created with the factory block\n", path);
    else if (stored < 2)
        printf("presets: %s holds %zu byte(s), replaced by the factory block\n", path, stored);
    else if (stored < PARAMETER_BLOCK_SIZE && isCurrent)
        printf("presets: %s holds %zu bytes instead of %u: bytes %zu-%u taken from the factory block, file "
               "written whole\n", path, stored, PARAMETER_BLOCK_SIZE, stored, PARAMETER_BLOCK_SIZE - 1);
    else if (stored < PARAMETER_BLOCK_SIZE)
        printf("presets: %s holds %zu bytes instead of %u: completed from the factory block in memory only; it "
               "cannot be loaded until a preset is saved into it\n", path, stored, PARAMETER_BLOCK_SIZE);
    else if (stored > PARAMETER_BLOCK_SIZE)
        printf("presets: %s holds %zu bytes: the %zu bytes after the %u-byte block are kept as they are, unused\n",
               path, stored, stored - PARAMETER_BLOCK_SIZE, PARAMETER_BLOCK_SIZE);
}

// Loads, completes and repairs one preset file; the record keeps its buffer.
int presetFilePrepare(presetFile& record, const std::string& path, bool isCurrent)
{
    presetFileInit(record);
    if (presetFileOpen(record, path) != 0 || presetFileAttachBuffer(record, nullptr) != 0) {
        printf("presets: cannot prepare %s\n", path.c_str());
        presetFileClose(record);
        return -1;
    }
    bool present = record.fd >= 0;
    size_t stored = record.size;
    if (presetFileLoad(record) != 0 || presetFileComplete(record) != 0) {
        printf("presets: cannot prepare %s\n", path.c_str());
        presetFileClose(record);
        return -1;
    }
    presetFileClose(record);
    presetReportSize(record, present, stored, isCurrent);
    if (isCurrent && stored != record.size && stored < PARAMETER_BLOCK_SIZE) {
        std::lock_guard<std::mutex> lock(record.mutex);
        record.flags |= PRESET_FILE_CHANGED;
    }
    if (presetFileFlush(record) != 0) {
        printf("presets: cannot write %s\n", path.c_str());
        return -1;
    }
    return 0;
}

bool presetsReady()
{
    return !presetsFailed.load();
}

bool isUserPreset(unsigned n)
{
    return n < PRESETS_USER_COUNT;
}

} // namespace

int presetsInit()
{
    {
        std::lock_guard<std::mutex> lock(presetsThreadMutex);
        if (presetsThreadRunning) {
            printf("presets: already initialised\n");
            return presetsReady() ? 0 : -1;
        }
    }
    presetsFailed = true;
    presetsListener = nullptr;
    presetsRemoveTemporaries();
    if (presetFilePrepare(currentRecord, qrdPath(PRESETS_CURRENT_FILE), true) != 0)
        return -1;
    for (unsigned n = 0; n < PRESETS_USER_COUNT; ++n) {
        presetFile user;
        int result = presetFilePrepare(user, presetUserPath(n), false);
        presetFileInit(user);
        if (result != 0)
            return -1;
    }
    {
        std::lock_guard<std::mutex> lock(presetsCounterMutex);
        presetsFlushCounter = 0;
        presetsPendingCounter = 0;
    }
    if (presetsStartFlushThread() != 0)
        return -1;
    presetsFailed = false;
    return 0;
}

uint8_t* parameterBlockData()
{
    return presetsReady() ? currentRecord.data : nullptr;
}

size_t parameterBlockSize()
{
    return presetsReady() ? PARAMETER_BLOCK_SIZE : 0;
}

int parameterBlockSetListener(parameterBlockListener listener)
{
    if (!presetsReady() || listener == nullptr)
        return -1;
    parameterBlockListener none = nullptr;
    return presetsListener.compare_exchange_strong(none, listener) ? 0 : 1;
}

int parameterBlockGetByte(unsigned offset, uint8_t* out)
{
    return parameterBlockGetRange(offset, out, 1);
}

int parameterBlockGetRange(unsigned offset, uint8_t* out, size_t length)
{
    if (!presetsReady() || offset >= PARAMETER_BLOCK_SIZE || length > PARAMETER_BLOCK_SIZE - offset)
        return -1;
    if (length == 0)
        return 0;
    if (out == nullptr)
        return -1;
    std::lock_guard<std::mutex> lock(currentRecord.mutex);
    memcpy(out, currentRecord.data + offset, length);
    return 0;
}

int parameterBlockSetByte(unsigned offset, uint8_t value)
{
    return parameterBlockSetRange(offset, &value, 1);
}

int parameterBlockSetRange(unsigned offset, const uint8_t* data, size_t length)
{
    if (!presetsReady() || offset >= PARAMETER_BLOCK_SIZE || length > PARAMETER_BLOCK_SIZE - offset)
        return -1;
    if (length == 0)
        return 0;
    if (data == nullptr)
        return -1;
    bool changed = false;
    {
        std::lock_guard<std::mutex> lock(currentRecord.mutex);
        if (memcmp(currentRecord.data + offset, data, length) != 0) {
            memcpy(currentRecord.data + offset, data, length);
            currentRecord.flags |= PRESET_FILE_CHANGED;
            changed = true;
        }
    }
    if (!changed)
        return 0;
    presetsScheduleFlush();
    return 1;
}

int parameterBlockFactoryReset()
{
    return parameterBlockSetRange(0, factoryParameterBlock.data(), PARAMETER_BLOCK_SIZE);
}

int presetWrite(unsigned n, uint8_t* data, size_t length)
{
    if (!presetsReady() || data == nullptr || length == 0 || (n != PRESETS_LIVE && !isUserPreset(n)))
        return -1;
    if (parameterBlockValidate(data, length) < 0)
        return -1;
    if (n == PRESETS_LIVE) {
        {
            std::lock_guard<std::mutex> lock(currentRecord.mutex);
            if (length > currentRecord.size) {
                printf("presets: refused a block of %zu bytes (the live block holds %zu)\n", length,
                       currentRecord.size);
                return -1;
            }
            memcpy(currentRecord.data, data, length);
            currentRecord.flags |= PRESET_FILE_CHANGED;
        }
        presetsScheduleFlush();
        return static_cast<int>(length);
    }
    if (presetOverwriteUserFile(n, data, length) != 0)
        return -1;
    return static_cast<int>(length);
}

int presetSave(unsigned n)
{
    if (!presetsReady() || !isUserPreset(n))
        return -1;
    std::vector<uint8_t> snapshot;
    {
        std::lock_guard<std::mutex> lock(currentRecord.mutex);
        snapshot.assign(currentRecord.data, currentRecord.data + currentRecord.size);
    }
    return presetOverwriteUserFile(n, snapshot.data(), snapshot.size());
}

int presetRead(unsigned n, uint8_t* out)
{
    if (!presetsReady() || out == nullptr)
        return -1;
    if (n == PRESETS_LIVE) {
        std::lock_guard<std::mutex> lock(currentRecord.mutex);
        memcpy(out, currentRecord.data, PARAMETER_BLOCK_SIZE);
        return PARAMETER_BLOCK_SIZE;
    }
    if (!isUserPreset(n))
        return -1;
    return presetReadFileStart(presetUserPath(n), out, PARAMETER_BLOCK_SIZE);
}

int presetLoad(unsigned n)
{
    if (!presetsReady() || !isUserPreset(n))
        return -1;
    std::string path = presetUserPath(n);
    std::vector<uint8_t> content;
    if (presetReadFile(path, content) != 0) {
        printf("presets: preset %s (%s) cannot be read, not loaded\n", presetUserName(n).c_str(), path.c_str());
        return -1;
    }
    // Refused whole, the live block untouched. Part of a preset taken in
    // would reach the hardware, the codec and the frame at the next re-apply,
    // bytes outside their rules included, while the disk kept the settings
    // before it (a failed load schedules no flush). The protocol's usual
    // answer to a load (ACK, re-apply and publish whatever the load did)
    // would do just that; the command handler answers a failed load NAK 2
    // and re-applies nothing instead (presetLoadCommand, cardSetCommands.cpp).
    if (content.size() != PARAMETER_BLOCK_SIZE) {
        printf("presets: preset %s holds %zu bytes instead of %u, not loaded\n", presetUserName(n).c_str(),
               content.size(), PARAMETER_BLOCK_SIZE);
        return -1;
    }
    std::vector<uint8_t> checked(content);
    int replaced = parameterBlockValidate(checked.data(), checked.size());
    if (replaced != 0) {
        printf("presets: preset %s breaks the parameter rules (%d), not loaded\n", presetUserName(n).c_str(),
               replaced);
        return -1;
    }
    {
        std::lock_guard<std::mutex> lock(currentRecord.mutex);
        memcpy(currentRecord.data, content.data(), PARAMETER_BLOCK_SIZE);
        currentRecord.flags |= PRESET_FILE_CHANGED;
    }
    presetsScheduleFlush();
    return 0;
}

int presetsFlushNow()
{
    if (!presetsReady())
        return -1;
    bool pending;
    {
        std::lock_guard<std::mutex> lock(presetsCounterMutex);
        pending = presetsFlushCounter != 0;
        presetsFlushCounter = 0;
        presetsPendingCounter = 0;
    }
    if (pending)
        return presetsFlushCurrent();
    std::lock_guard<std::mutex> lock(presetsCurrentWriteMutex);
    return presetFileFlush(currentRecord);
}

void presetsSetSleep(void (*sleepMs)(uint64_t ms))
{
    presetsSleepHook = sleepMs;
}

// Stops and joins the flush thread, if it runs.
static void presetsStopFlushThread()
{
    bool join = false;
    {
        std::lock_guard<std::mutex> lock(presetsThreadMutex);
        if (presetsThreadRunning) {
            presetsThreadStop = true;
            join = true;
        }
    }
    presetsThreadWake.notify_all();
    if (join) {
        pthread_join(presetsThread, nullptr);
        std::lock_guard<std::mutex> lock(presetsThreadMutex);
        presetsThreadRunning = false;
        presetsThreadStop = false;
    }
}

void presetsShutdown()
{
    presetsStopFlushThread();
    presetsFlushNow();
}

void presetsTeardown()
{
    presetsFailed = true;
    presetsStopFlushThread();
    presetsListener = nullptr;
    {
        std::lock_guard<std::mutex> lock(presetsCounterMutex);
        presetsFlushCounter = 0;
        presetsPendingCounter = 0;
    }
    std::lock_guard<std::mutex> lock(currentRecord.mutex);
    presetFileInit(currentRecord);
}
