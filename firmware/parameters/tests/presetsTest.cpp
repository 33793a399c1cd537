/*
 * Exercises the live parameter block and its preset files against a temporary directory tree, from
 * loading and repair at start through delayed writes, crashes, loads and concurrent writers. The
 * fixture replaces the flush thread's sleep with a manual clock, so a test grants ticks and then
 * inspects the files and the listener without waiting in real time. File contents are read and
 * written directly, apart from the module, so what is on disk is judged independently of the live
 * block. Each test calls presetsInit() itself, after preparing the files it wants found.
 */
#include "parameters/parameterValidation.h"
#include "parameters/presets.h"
#include "parameters/presetsSeams.h"

#include "common/tests/firmwareTestRoot.h"
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The flush thread's clock, advanced by the test one tick at a time.
struct ManualClock {
    // Guards the three fields below, which the test thread and the flush thread share.
    std::mutex mutex;
    std::condition_variable changed;
    uint64_t entered = 0; // sleeps the thread has begun
    uint64_t granted = 0; // sleeps the test has let end
    // Once set, every sleep returns at once, whatever was granted, so that the flush thread can
    // run on to its stop check.
    bool released = false;

    void sleep()
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The n-th sleep takes ticket n and ends when n sleeps have been granted. The notification
        // tells advance() that the thread is idle again.
        uint64_t ticket = ++entered;
        changed.notify_all();
        changed.wait(lock, [&] { return released || granted >= ticket; });
    }

    // Lets the thread run `ticks` ticks; returns once it sleeps again.
    bool advance(int ticks)
    {
        std::unique_lock<std::mutex> lock(mutex);
        for (int i = 0; i < ticks; ++i) {
            // A tick is granted only to a thread already asleep. With entered 1 and granted 0,
            // granted becomes 1, the thread does its tick and sleeps again with ticket 2; only
            // then does the second wait end, so all work of that tick is finished when advance()
            // returns. The 30 s limits turn a stuck thread into a failed assertion instead of a
            // hang.
            if (!changed.wait_for(lock, std::chrono::seconds(30), [&] { return entered > granted; }))
                return false;
            ++granted;
            changed.notify_all();
            if (!changed.wait_for(lock, std::chrono::seconds(30), [&] { return entered > granted; }))
                return false;
        }
        return true;
    }

    void release()
    {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }

    // Called between tests, while no flush thread is sleeping on the clock; a sleeper's ticket
    // would no longer fit the restarted counts.
    void reset()
    {
        std::lock_guard<std::mutex> lock(mutex);
        entered = granted = 0;
        released = false;
    }
};

// Global because the sleep seam takes a plain function pointer, which cannot carry an object.
ManualClock clock_;

// The requested duration is ignored: each call counts as one tick, whatever its length.
void manualSleep(uint64_t)
{
    clock_.sleep();
}

std::atomic<int> listenerCalls{0};
// Not atomic: the listener fills it before raising the counter, and a test reads it only after
// advance() has returned, when the flush thread is asleep again.
Bytes listenerBlock;

void countingListener(const uint8_t* block, size_t length)
{
    listenerBlock.assign(block, block + length);
    ++listenerCalls;
}

void otherListener(const uint8_t*, size_t) {}

Bytes factoryBytes()
{
    return Bytes(factoryParameterBlock.begin(), factoryParameterBlock.end());
}

// Fixture giving every test its own directory tree, a reset clock and no preset files. It leaves
// presetsInit() to the test, because several need files, a failing start or a fork first.
class Presets : public ::testing::Test {
protected:
    std::unique_ptr<FirmwareTestRoot> testRoot;
    std::string root;
    std::string dir;

    void SetUp() override
    {
        testRoot = std::make_unique<FirmwareTestRoot>();
        root = testRoot->path();
        dir = root + "/usr/local/zq4/presets";
        // Only the directory is made; the preset files are left for presetsInit() or the test to
        // create.
        std::filesystem::create_directories(dir);
        clock_.reset();
        presetsSetSleep(manualSleep);
        listenerCalls = 0;
    }

    void TearDown() override
    {
        // The release must come before the teardown, which joins the flush thread: a thread still
        // waiting for a tick would never end. The seams are restored only after the join, and the
        // directory goes last.
        clock_.release();
        presetsTeardown();
        presetsSetSleep(nullptr);
        presetsSetWriteHook(nullptr);
        testRoot.reset();
    }

    std::string path(const std::string& name) const { return dir + "/" + name; }

    // A missing file gives an empty vector, so a comparison with expected bytes fails instead of
    // crashing.
    Bytes readFile(const std::string& name) const
    {
        std::ifstream in(path(name), std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    void writeFile(const std::string& name, const Bytes& bytes) const
    {
        std::ofstream out(path(name), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    // Takes the copy through the locked range read rather than the raw block pointer, so it cannot
    // catch a write in progress.
    Bytes live() const
    {
        Bytes bytes(PARAMETER_BLOCK_SIZE);
        EXPECT_EQ(parameterBlockGetRange(0, bytes.data(), bytes.size()), 0);
        return bytes;
    }

    // Names starting with a dot are skipped, which drops the two directory links. A leftover
    // temporary file is counted, and the tests rely on that.
    std::vector<std::string> directoryEntries() const
    {
        std::vector<std::string> names;
        DIR* d = opendir(dir.c_str());
        while (struct dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        closedir(d);
        return names;
    }
};

TEST_F(Presets, freshDirectoryGetsFactoryFilesOfMode0644)
{
    ASSERT_EQ(presetsInit(), 0);
    for (const char* name : {"current", "user1", "user2", "user3", "user4", "user5"}) {
        EXPECT_EQ(readFile(name), factoryBytes()) << name;
        struct stat st;
        ASSERT_EQ(stat(path(name).c_str(), &st), 0);
        // The mask drops the file type bits and keeps the permission, set-id and sticky bits, so
        // an extra bit of either kind fails too.
        EXPECT_EQ(st.st_mode & 07777, 0644u) << name;
    }
    EXPECT_EQ(directoryEntries().size(), 6u) << "no temporary file left behind";
    EXPECT_EQ(live(), factoryBytes());
    EXPECT_EQ(parameterBlockSize(), PARAMETER_BLOCK_SIZE);
}

TEST_F(Presets, storedFilesAreCompletedAndRepairedAtStart)
{
    Bytes broken = factoryBytes();
    broken[2] = 5;     // -> 0
    broken[81] = 0x7F; // -> 0x7C
    writeFile("current", broken);
    writeFile("user1", Bytes{0x01});                      // too short to be a block: factory
    writeFile("user2", Bytes(factoryParameterBlock.begin(), factoryParameterBlock.begin() + 50)); // valid prefix
    Bytes userBroken = factoryBytes();
    userBroken[101] = 0xA3;
    writeFile("user3", userBroken);

    ASSERT_EQ(presetsInit(), 0);
    Bytes repaired = factoryBytes();
    // Byte 2 needs no line here, since its repair value 0 is also its factory value.
    repaired[81] = 0x7C;
    EXPECT_EQ(live(), repaired);
    EXPECT_EQ(readFile("current"), repaired) << "repairs are written back at once";
    EXPECT_EQ(readFile("user1"), factoryBytes());
    EXPECT_EQ(readFile("user2").size(), 50u) << "a valid short preset is completed in memory only";
    Bytes userRepaired = factoryBytes();
    userRepaired[101] = 0x83;
    EXPECT_EQ(readFile("user3"), userRepaired);
}

// Unlike a valid short user preset, which stays short on disk, a 50-byte current file is rewritten
// with all 105 bytes during the start.
TEST_F(Presets, shortCurrentIsWrittenWholeAtStart)
{
    writeFile("current", Bytes(factoryParameterBlock.begin(), factoryParameterBlock.begin() + 50));
    ASSERT_EQ(presetsInit(), 0);
    EXPECT_EQ(readFile("current"), factoryBytes()) << "completed from the factory block and written whole";
}

TEST_F(Presets, unreadableCurrentFailsTheStartAndEveryOperationRefuses)
{
    ASSERT_EQ(mkdir(path("current").c_str(), 0755), 0); // open() works, read() does not
    EXPECT_EQ(presetsInit(), -1);
    uint8_t byte = 0;
    uint8_t block[PARAMETER_BLOCK_SIZE];
    EXPECT_EQ(parameterBlockData(), nullptr);
    EXPECT_EQ(parameterBlockSize(), 0u);
    EXPECT_EQ(parameterBlockGetByte(0, &byte), -1);
    EXPECT_EQ(parameterBlockSetByte(3, 1), -1);
    EXPECT_EQ(parameterBlockSetListener(countingListener), -1);
    EXPECT_EQ(presetRead(PRESETS_LIVE, block), -1);
    EXPECT_EQ(presetLoad(0), -1);
    // Even a flush with no change pending gives -1 here, where it would give 0 after a successful
    // start.
    EXPECT_EQ(presetsFlushNow(), -1);
}

TEST_F(Presets, changeReachesDiskAndListenerTenTicksAfterTheLastChange)
{
    ASSERT_EQ(presetsInit(), 0);
    ASSERT_EQ(parameterBlockSetListener(countingListener), 0);
    EXPECT_EQ(parameterBlockSetListener(otherListener), 1) << "the first listener stays";

    EXPECT_EQ(parameterBlockSetByte(3, 0x22), 1);
    ASSERT_TRUE(clock_.advance(5));
    EXPECT_EQ(parameterBlockSetByte(3, 0x23), 1); // restarts the 10 ticks
    // Nine ticks after the second change are 14 after the first: past the 10 a single change would
    // need, yet below the limit of 30, so a write here would mean the wait was not restarted.
    ASSERT_TRUE(clock_.advance(PRESETS_FLUSH_TICKS - 1));
    EXPECT_EQ(readFile("current"), factoryBytes()) << "not on disk before 10 ticks";
    EXPECT_EQ(listenerCalls.load(), 0);

    ASSERT_TRUE(clock_.advance(1));
    Bytes expected = factoryBytes();
    expected[3] = 0x23;
    EXPECT_EQ(readFile("current"), expected);
    EXPECT_EQ(listenerCalls.load(), 1);
    EXPECT_EQ(listenerBlock, expected);

    // Thirty idle ticks also rule out that the 30-tick limit of the finished burst still fires.
    ASSERT_TRUE(clock_.advance(3 * PRESETS_FLUSH_TICKS));
    EXPECT_EQ(listenerCalls.load(), 1) << "one flush per burst of changes";
}

TEST_F(Presets, aStreamOfChangesIsWrittenThirtyTicksAfterItsFirst)
{
    ASSERT_EQ(presetsInit(), 0);
    ASSERT_EQ(parameterBlockSetListener(countingListener), 0);
    // A change every 5 ticks restarts the 10-tick wait every time; the
    // pending change still reaches the disk 30 ticks after the first one.
    for (uint8_t value = 1; value <= 6; ++value) {
        EXPECT_EQ(parameterBlockSetByte(3, value), 1);
        ASSERT_TRUE(clock_.advance(5));
        // The changes fall on ticks 0, 5, 10, 15, 20 and 25. Five ticks after the sixth is tick
        // 30, so the file goes straight from 0 to 6 and the values 1 to 5 never reach it.
        EXPECT_EQ(readFile("current")[3], value == 6 ? 6 : 0) << "after change " << int(value);
    }
    EXPECT_EQ(listenerCalls.load(), 1);
    // The next change starts a new 30 ticks.
    EXPECT_EQ(parameterBlockSetByte(3, 7), 1);
    ASSERT_TRUE(clock_.advance(PRESETS_FLUSH_TICKS - 1));
    EXPECT_EQ(readFile("current")[3], 6);
    ASSERT_TRUE(clock_.advance(1));
    EXPECT_EQ(readFile("current")[3], 7);
}

TEST_F(Presets, flushThreadRunsOnTheCardClock)
{
    // Undoes the manual clock set by SetUp(), so the thread sleeps in real time; this has to
    // happen before presetsInit().
    presetsSetSleep(nullptr);
    setenv("QRD_TIME_SCALE", "20", 1); // a tick of 50 ms, if nothing read the scale before
    ASSERT_EQ(presetsInit(), 0);
    EXPECT_EQ(parameterBlockSetByte(3, 0x44), 1);
    EXPECT_EQ(readFile("current"), factoryBytes());
    Bytes expected = factoryBytes();
    expected[3] = 0x44;
    // At 50 ms a tick the write is due after about half a second. The 30 s also cover an unscaled
    // clock, which needs about 10 s. Polling the file is sound because it is replaced by a rename
    // and cannot be seen half written.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (readFile("current") != expected && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(readFile("current"), expected);
}

TEST_F(Presets, flushNowWritesAPendingChangeAtOnce)
{
    ASSERT_EQ(presetsInit(), 0);
    ASSERT_EQ(parameterBlockSetListener(countingListener), 0);
    EXPECT_EQ(presetsFlushNow(), 0);
    EXPECT_EQ(listenerCalls.load(), 0) << "nothing pending, nothing to tell";

    EXPECT_EQ(parameterBlockSetByte(39, 1), 1);
    EXPECT_EQ(presetsFlushNow(), 0);
    Bytes expected = factoryBytes();
    expected[39] = 1;
    EXPECT_EQ(readFile("current"), expected);
    EXPECT_EQ(listenerCalls.load(), 1);
    // Twenty ticks are twice the normal wait, so a change still marked as pending would have
    // called the listener again.
    ASSERT_TRUE(clock_.advance(2 * PRESETS_FLUSH_TICKS));
    EXPECT_EQ(listenerCalls.load(), 1) << "the flushed change is no longer pending";
}

// A child process dies between writing the replacement and renaming it: the
// old block is still there, whole and valid, and the next start cleans up.
TEST_F(Presets, writerKilledBeforeRenameLeavesTheOldBlock)
{
    // Forked before this process calls presetsInit(), so no flush thread exists yet; a child would
    // inherit only the calling thread.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // SIGKILL cannot be caught, so no cleanup runs, much as in a power cut. The _exit() codes
        // mark a child that survived, and _exit() also skips the exit handlers copied from the
        // parent.
        presetsSetWriteHook([](const char*) { raise(SIGKILL); });
        if (presetsInit() == 0) // nothing to write at start: a fresh directory is created first
            _exit(3);
        _exit(4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the very first write is the crash point";
    EXPECT_TRUE(readFile("current").empty()) << "no torn file before the first rename";

    // Now with a complete block on disk, crash while replacing it.
    writeFile("current", factoryBytes());
    // With all six files whole and valid, the child's start has nothing to repair, and its later
    // crash concerns the current file alone.
    for (int n = 1; n <= 5; ++n)
        writeFile("user" + std::to_string(n), factoryBytes());
    child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (presetsInit() != 0 || parameterBlockSetByte(3, 0x42) != 1)
            _exit(5);
        // Installed only after the start and the change, so that the kill hits the replacement
        // made by the flush.
        presetsSetWriteHook([](const char*) { raise(SIGKILL); });
        presetsFlushNow();
        _exit(6);
    }
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(readFile("current"), factoryBytes());
    // Six presets and one temporary file; a leftover from the first crash as well would make
    // eight.
    EXPECT_EQ(directoryEntries().size(), 7u) << "the unfinished replacement is left over";

    ASSERT_EQ(presetsInit(), 0);
    EXPECT_EQ(live(), factoryBytes());
    EXPECT_EQ(directoryEntries().size(), 6u) << "and removed at the next start";
}

TEST_F(Presets, loadRefusesBadPresetsWithoutTouchingTheLiveBlock)
{
    ASSERT_EQ(presetsInit(), 0);
    // The value 0x77 differs from the factory byte and from the 0x55 of the presets tried below,
    // so even a partial load would show. The flush leaves nothing pending before the refused
    // loads.
    ASSERT_EQ(parameterBlockSetByte(3, 0x77), 1);
    ASSERT_EQ(presetsFlushNow(), 0);
    Bytes before = live();

    Bytes good = factoryBytes();
    good[3] = 0x55;
    Bytes badRule = good;
    // Offset 62 accepts only 12. Loading refuses such a file, whereas the start and presetWrite()
    // repair the byte.
    badRule[62] = 3;
    struct {
        const char* what;
        Bytes content; // empty: no file
    } cases[] = {
        {"104 bytes", Bytes(good.begin(), good.end() - 1)},
        {"106 bytes", [&] { Bytes b = good; b.push_back(0); return b; }()},
        {"a byte breaking its rule", badRule},
        {"no file", Bytes()},
    };
    for (auto& c : cases) {
        if (c.content.empty())
            unlink(path("user2").c_str());
        else
            writeFile("user2", c.content);
        EXPECT_EQ(presetLoad(1), -1) << c.what;
        EXPECT_EQ(live(), before) << c.what;
    }
    ASSERT_TRUE(clock_.advance(2 * PRESETS_FLUSH_TICKS));
    EXPECT_EQ(readFile("current"), before) << "a refused load schedules nothing";

    writeFile("user2", good);
    EXPECT_EQ(presetLoad(1), 0);
    EXPECT_EQ(live(), good);
    // A successful load counts as a change of the live block and reaches the disk after the usual
    // ten ticks.
    ASSERT_TRUE(clock_.advance(PRESETS_FLUSH_TICKS));
    EXPECT_EQ(readFile("current"), good);
}

TEST_F(Presets, rangeOperationsStayInsideTheBlock)
{
    ASSERT_EQ(presetsInit(), 0);
    const uint8_t two[3] = {0x89, 0x00, 0x00};
    uint8_t out[3];
    EXPECT_EQ(parameterBlockSetRange(104, two, 2), -1);
    EXPECT_EQ(parameterBlockSetRange(103, two, 3), -1);
    // An offset past the end is refused even with length 0, while the same empty write at offset
    // 50 gives 0.
    EXPECT_EQ(parameterBlockSetRange(105, two, 0), -1);
    EXPECT_EQ(parameterBlockSetRange(103, two, 2), 0) << "103-104 already hold 89 00";
    // Starting one byte later in the array writes 00 00, so offset 103 changes from 0x89 and one
    // changed byte is enough for the result 1.
    EXPECT_EQ(parameterBlockSetRange(103, two + 1, 2), 1);
    EXPECT_EQ(parameterBlockSetRange(50, two, 0), 0);
    EXPECT_EQ(parameterBlockGetRange(104, out, 2), -1);
    EXPECT_EQ(parameterBlockGetRange(103, out, 2), 0);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(parameterBlockGetByte(105, out), -1);
    EXPECT_EQ(parameterBlockSetByte(105, 1), -1);
    EXPECT_EQ(parameterBlockSetByte(44, 2), 1);
    EXPECT_EQ(parameterBlockSetByte(44, 2), 0);
    // Offsets 103 and 44 differ from the factory block at this point; the second reset finds
    // nothing to change and gives 0.
    EXPECT_EQ(parameterBlockFactoryReset(), 1);
    EXPECT_EQ(parameterBlockFactoryReset(), 0);
    EXPECT_EQ(live(), factoryBytes());
}

TEST_F(Presets, concurrentWritersOfOneByteReportOneChange)
{
    ASSERT_EQ(presetsInit(), 0);
    std::atomic<int> changes{0};
    std::vector<std::thread> writers;
    for (int i = 0; i < 8; ++i)
        writers.emplace_back([&] { changes += parameterBlockSetByte(43, 1); });
    for (auto& t : writers)
        t.join();
    EXPECT_EQ(changes.load(), 1);
}

TEST_F(Presets, writeSaveAndReadUserPresets)
{
    ASSERT_EQ(presetsInit(), 0);

    // Written bytes are validated in place first.
    Bytes block = factoryBytes();
    block[3] = 0x12;
    // Offset 0 accepts only 1, so the caller's own buffer is corrected from 9 to 1 before it is
    // written, and the live block then equals the corrected buffer.
    block[0] = 9;
    EXPECT_EQ(presetWrite(PRESETS_LIVE, block.data(), block.size()), int(PARAMETER_BLOCK_SIZE));
    EXPECT_EQ(block[0], 1);
    EXPECT_EQ(live(), block);
    Bytes tooLong(PARAMETER_BLOCK_SIZE + 1, 0);
    EXPECT_EQ(presetWrite(PRESETS_LIVE, tooLong.data(), tooLong.size()), -1) << "the live block never grows";
    EXPECT_EQ(presetWrite(7, block.data(), block.size()), -1);

    // Preset numbers start at 0 and file names at 1: number 4 is user5, and 5 is already out of
    // range.
    EXPECT_EQ(presetSave(4), 0);
    EXPECT_EQ(readFile("user5"), block);
    uint8_t out[PARAMETER_BLOCK_SIZE];
    EXPECT_EQ(presetRead(4, out), int(PARAMETER_BLOCK_SIZE));
    EXPECT_EQ(Bytes(out, out + PARAMETER_BLOCK_SIZE), block);
    EXPECT_EQ(presetRead(PRESETS_LIVE, out), int(PARAMETER_BLOCK_SIZE));
    EXPECT_EQ(presetRead(5, out), -1);

    // A short write replaces the start of a user file and keeps the rest.
    Bytes head = {1, 3, 0, 0x66};
    EXPECT_EQ(presetWrite(0, head.data(), head.size()), 4);
    Bytes expected = factoryBytes();
    expected[3] = 0x66;
    EXPECT_EQ(readFile("user1"), expected);

    unlink(path("user3").c_str());
    EXPECT_EQ(presetWrite(2, head.data(), head.size()), -1) << "user files are not created here";
    EXPECT_EQ(presetSave(2), -1);
    EXPECT_EQ(presetRead(2, out), -1);
    // The six files less the removed user3: neither refused write left a new or temporary file
    // behind.
    EXPECT_EQ(directoryEntries().size(), 5u);
}

} // namespace
