// The local and simulated forms of the frame shared-memory interface and the
// frame/slot header. The local form's System V objects live in an IPC
// namespace of this process's own, so that keys 5680, 1000 and 1234 are
// private to the test.
#include "firmwareTestRoot.h"
#include "receivedPcodes.h"
#include "pvzInterface/pvzFrameCardHandler.h"
#include "pvzInterface/pvzInterface.h"
#include "pvzInterface/pvzInterfaceLocalSharedMemory.h"
#include "pvzInterface/pvzInterfaceSim.h"
#include "qrdBytes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sched.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <thread>
#include <vector>

namespace {

Bytes be32(uint32_t value)
{
    // Most significant byte first whatever the host's byte order: 0x400 becomes 00 00 04 00.
    return {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 8),
            static_cast<uint8_t>(value)};
}

// A slot entry: present flag, card id, card index.
Bytes slot(uint8_t flags, uint32_t cardId, uint32_t cardIndex)
{
    // An entry is 16 bytes: flags at 0, card id at 6 to 9, card index at 10 to 13, zeros
    // elsewhere.
    Bytes entry = {flags, 0, 0, 0, 0, 0};
    Bytes id = be32(cardId), index = be32(cardIndex);
    entry.insert(entry.end(), id.begin(), id.end());
    entry.insert(entry.end(), index.begin(), index.end());
    entry.insert(entry.end(), {0, 0});
    return entry;
}

class FrameSharedMemory : public ::testing::Test {
protected:
    // Each test moves to a fresh namespace, so objects left by the test before it are out of
    // sight. Threads started later inherit it, which lets them reach the same queue and semaphore.
    void SetUp() override { ASSERT_EQ(unshare(CLONE_NEWIPC), 0) << "needs root for a private IPC namespace"; }
    // The environment outlives the fixture, so a later test would otherwise still find this test's
    // header path.
    void TearDown() override { unsetenv(SHM_HEADER_ENVIRONMENT); }

    // The header file: frame header, then the slots.
    void writeHeader(const std::vector<Bytes>& slots)
    {
        // The frame header takes 16 bytes: 0x52594E21, the slot count, then zeros up to the first
        // slot.
        Bytes file = be32(0x52594E21);
        Bytes frames = be32(static_cast<uint32_t>(slots.size()));
        file.insert(file.end(), frames.begin(), frames.end());
        file.resize(16, 0);
        for (const Bytes& entry : slots)
            file.insert(file.end(), entry.begin(), entry.end());
        std::string path = m_root.path() + "/header.dat";
        // The temporary stream closes at the end of this statement, so the file is complete before
        // its path is put in the environment.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), file.size());
        setenv(SHM_HEADER_ENVIRONMENT, path.c_str(), 1);
    }

    FirmwareTestRoot m_root;
};

TEST_F(FrameSharedMemory, localFormLoadsTheHeaderAndMarksTheCards)
{
    setPvzInterface(PVZ_LOCAL, nullptr);
    EXPECT_EQ(getSharedMemory(RYN_INPUTCARD_ID), nullptr); // no header loaded yet
    EXPECT_NE(getSharedMemory(0), nullptr);
    // The last two slots sit on either side of the limit for a 20-byte record: from SHMSZ - 20 it
    // ends exactly at the end of the memory, from SHMSZ - 19 it would run one byte over. Flags of
    // 3 must still count as present.
    writeHeader({slot(1, RYN_INPUTCARD_ID, 0x400), slot(0, RYN_OUTPUTCARD_ID, 0x800), slot(1, 7, 0x1000),
                 slot(1, RYN_GPIOCARD_ID, SHMSZ - 19), slot(3, RYN_ROUTERCARD_ID, SHMSZ - 20)});
    uint8_t* memory = initPvzInterface(nullptr, pcodeProcessor);
    ASSERT_NE(memory, nullptr);
    EXPECT_EQ(getSharedMemorySize(), SHMSZ);
    EXPECT_EQ(getSharedMemory(0), memory);
    // An id that no slot names gives the start of the memory, as id 0 does, while a known card
    // that is absent gives null further down.
    EXPECT_EQ(getSharedMemory(1234), memory);
    EXPECT_EQ(getBe32(memory), 0x52594E21u);

    struct Case {
        const char* name;
        uint32_t at;
        uint8_t flags;     // byte 3 of the card record
        Bytes package;     // bytes 4-7
        uint32_t cardId;   // bytes 8-11
    } const cases[] = {
        {"input card", 0x400, 0x01, {0, 0, 0xCA, 0xFE}, RYN_INPUTCARD_ID},
        {"absent output card untouched", 0x800, 0x00, {0, 0, 0, 0}, 0},
        {"unknown card id, written but not valid", 0x1000, 0x00, {0, 0, 0xCA, 0xFE}, 7},
        {"router card at the very end", SHMSZ - 20, 0x01, {0, 0, 0xCA, 0xFE}, RYN_ROUTERCARD_ID},
    };
    // The unknown id 7 shows that the record's contents and its valid flag are separate: package
    // and id are filled in, yet byte 3 stays 0.
    for (const Case& c : cases) {
        const uint8_t* record = memory + c.at;
        EXPECT_EQ(record[3], c.flags) << c.name;
        EXPECT_EQ(Bytes(record + 4, record + 8), c.package) << c.name;
        EXPECT_EQ(getBe32(record + 8), c.cardId) << c.name;
    }
    EXPECT_EQ(getSharedMemory(RYN_INPUTCARD_ID), memory + 0x400);
    EXPECT_EQ(pvzVideo0, memory + 0x400 + PVZ_VIDEO0_OFFSET);
    EXPECT_EQ(getSharedMemory(RYN_OUTPUTCARD_ID), nullptr);
    EXPECT_EQ(getSharedMemory(RYN_GPIOCARD_ID), nullptr); // its record would not fit: skipped
    EXPECT_EQ(getSharedMemory(RYN_ROUTERCARD_ID), memory + SHMSZ - 20);
}

TEST_F(FrameSharedMemory, writesStayInsideTheMemoryInBothForms)
{
    // Offsets and counts are in 16-bit words: 33792 bytes make 16896 words, the last at 16895. The
    // final two cases would wrap in 32 bits, 0xFFFFFFFF + 2 to 1 and 1 + 0xFFFFFFFF to 0, and so
    // pass a plain check of the sum. An offset of 16896 is refused even with a count of 0.
    struct Case {
        uint32_t offset, count;
        int result;
    } const cases[] = {{0, 1, 1}, {16895, 1, 1}, {16895, 2, -1}, {16896, 0, -1}, {0, 16896, 16896},
                       {0xFFFFFFFFu, 2, -1}, {1, 0xFFFFFFFFu, -1}};
    std::vector<uint16_t> words(16896, 0xA55A);
    for (PVZInterface form : {PVZ_LOCAL, PVZ_LOCAL_SIM}) {
        setPvzInterface(form, nullptr);
        uint8_t* memory = initPvzInterface(nullptr, nullptr);
        ASSERT_NE(memory, nullptr);
        EXPECT_EQ(getSharedMemorySize(), 33792);
        for (const Case& c : cases)
            EXPECT_EQ(writePvzSharedMem(c.offset, words.data(), c.count), c.result)
                << form << ": " << c.offset << " x " << c.count;
        // Differs from the 0xA55A fill, so a match proves this write landed. Word 16895 starts at
        // byte 33790, and the comparison expects the bytes in host order, unswapped.
        const uint16_t last = 0x1234;
        ASSERT_EQ(writePvzSharedMem(16895, &last, 1), 1);
        EXPECT_EQ(memcmp(memory + 33790, &last, 2), 0);
        notifyPvz();
    }
}

TEST_F(FrameSharedMemory, queueHandsPcodesOnAndEndsOnQuit)
{
    setPvzInterface(PVZ_LOCAL, nullptr);
    ASSERT_NE(initPvzInterface(nullptr, pcodeProcessor), nullptr);
    // Without IPC_CREAT this finds the queue only if initPvzInterface has already created it.
    int queue = msgget(MSQKEY, 0);
    ASSERT_GE(queue, 0);
    // The size stated in the body and the length given to msgsnd are separate, so a message can
    // claim more than it carries. The length leaves out mtype, as msgsnd requires.
    auto send = [queue](long type, int size, const Bytes& value, size_t length) {
        msqbuf message{};
        message.mtype = type;
        message.body.size = size;
        if (!value.empty())
            memcpy(message.body.value, value.data(), value.size());
        ASSERT_EQ(msgsnd(queue, &message, length, 0), 0);
    };
    const Bytes apply = {10, 3, 0, 0};
    send(M_WRITE_BYTE, 4, apply, sizeof(int) + 4);      // ignored
    send(M_WRITE, 4000, apply, sizeof(int) + 4);        // says more than it carries: dropped
    send(M_WRITE, 4, apply, sizeof(int) + 4);
    // The whole list is compared, so neither of the two messages sent earlier may have been handed
    // on.
    EXPECT_EQ(received.waitFor(1), std::vector<Bytes>{apply});
    EXPECT_TRUE(pvzQueueHandlerRunning());
    send(M_QUIT, 0, {}, sizeof(int));
    // Polls for at most about 5 seconds, 1000 times 5 ms, so a handler that ignores M_QUIT fails
    // the test instead of hanging it.
    for (int i = 0; i < 1000 && pvzQueueHandlerRunning(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(pvzQueueHandlerRunning());
    EXPECT_EQ(received.waitFor(1).size(), 1u);
}

TEST_F(FrameSharedMemory, notifyReleasesEachWaitingReaderOnce)
{
    setPvzInterface(PVZ_LOCAL, nullptr);
    ASSERT_NE(initPvzInterface(nullptr, nullptr), nullptr);
    int semaphore = semget(SEMKEY, 1, 0);
    ASSERT_GE(semaphore, 0);
    // A unit added here would stay in the semaphore and let a later reader through without a new
    // notification.
    notifyPvz(); // nobody waits: nothing changes
    EXPECT_EQ(semctl(semaphore, 0, GETVAL), 0);
    std::vector<std::thread> readers;
    for (int i = 0; i < 2; i++)
        readers.emplace_back([semaphore] {
            // Taking 1 from a semaphore at 0 blocks until a notification adds a unit.
            struct sembuf take = {0, -1, 0};
            semop(semaphore, &take, 1);
        });
    // Both readers must be blocked before the notification; one arriving late could find no unit
    // left, and its join would never return.
    for (int i = 0; i < 1000 && semctl(semaphore, 0, GETNCNT) < 2; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(semctl(semaphore, 0, GETNCNT), 2);
    notifyPvz();
    for (std::thread& reader : readers)
        reader.join();
    // Both joins returned and the value is back at 0, so two waiting readers received two units
    // and none was left over.
    EXPECT_EQ(semctl(semaphore, 0, GETVAL), 0);
}

} // namespace
