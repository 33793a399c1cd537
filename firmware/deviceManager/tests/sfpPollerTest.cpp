// The SFP poller against the hardware model's SFP module: insertion,
// identification, diagnostics, flag changes and removal, seen through the
// change masks its listeners get. Pauses run 50 times faster.
#include "deviceManager/sfp/sfpPoller.h"
#include "modelCard.h"

#include <cstdlib>
#include <thread>

namespace {

Completions masks; // (mask, OK) in notification order

// Widens the mask into the context field of a completion; next() narrows it back. The value is
// copied here, so the list does not depend on the caller's variable.
int recordMask(uint32_t* changes)
{
    masks.add(*changes, OK);
    return 0;
}

// Runs the poller as a service by hand: SetUp initialises it and registers the listener, and a
// test calls start() once it has put the module in the state the first poll should find.
class SfpPoller : public ModelCard {
protected:
    void SetUp() override
    {
        // Set before the model and the poller start, since setenv must not run while another
        // thread reads the environment.
        setenv("QRD_TIME_SCALE", "50", 1);
        ModelCard::SetUp();
        sfpPollerInit(&m_service);
        ASSERT_EQ(sfpRegisterChangeCallback(recordMask), OK);
    }
    void start()
    {
        // Stored before the thread exists, so sfpPollerRun cannot find the service in an earlier
        // state.
        m_service.state.store(srvcRunning);
        m_thread = std::thread([this] { sfpPollerRun(&m_service); });
    }
    void TearDown() override
    {
        // The poller must have ended before the model and the device table go away, hence the join
        // before ModelCard::TearDown. A test that did not call start() has no thread to join.
        m_service.state.store(srvcStopping);
        sfpPollerStop(&m_service);
        if (m_thread.joinable())
            m_thread.join();
        ModelCard::TearDown();
    }
    // Waits for the next notification; its mask.
    uint32_t next()
    {
        // 0xDEAD means that no notification came within the 15 s of waitCount; m_seen then stays
        // where it was.
        if (!masks.waitCount(m_seen + 1))
            return 0xDEAD;
        // m_seen counts the notifications already taken, so one that arrived before this call is
        // still returned, in order.
        return static_cast<uint32_t>(masks.list()[m_seen++].first);
    }
    // True when no notification comes for `ms`.
    bool quietFor(int ms)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        // Compares with everything recorded, so an earlier notification not yet taken by next()
        // also makes this false.
        return masks.list().size() == m_seen;
    }
    sfpState_t state()
    {
        sfpState_t snapshot;
        sfpPollerSnapshot(&snapshot);
        return snapshot;
    }

    service_t m_service{"go29xxHandler", "ryn.firmware.sfpSrvc", sfpPollerInit, nullptr, sfpPollerRun,
                        sfpPollerStop, 10, nullptr};
    std::thread m_thread;
    size_t m_seen = 0;
};

TEST_F(SfpPoller, followsAModuleFromAbsenceThroughDiagnosticsToRemoval)
{
    control("sfp remove");
    start();
    EXPECT_EQ(next(), SFP_CHANGE_MODULE); // the first absence, once
    EXPECT_TRUE(quietFor(400));
    EXPECT_EQ(state().sfpAnswering, 0);

    control("sfp insert 0x80");
    EXPECT_EQ(next(), SFP_CHANGE_MODULE | SFP_CHANGE_LOSS_OF_SIGNAL);
    EXPECT_EQ(next(), SFP_CHANGE_IDENTIFICATION);
    sfpState_t identified = state();
    EXPECT_EQ(identified.sfpAnswering, 1);
    EXPECT_EQ(identified.sfpSupported, 1);
    EXPECT_EQ(identified.sfpHasReceiver, 1);
    EXPECT_EQ(identified.sfpHasTransmitter, 1);
    // The field has no terminator, so its length is given: 9 characters and 7 spaces of padding
    // make 16.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(identified.sfpA0) + 20, 16), "QRD MODEL       ");
    EXPECT_EQ(identified.sfpThresholds[0], 0x55); // temperature high alarm
    // The first diagnostics differ from nothing reported: every value group.
    EXPECT_EQ(next(), SFP_CHANGE_RECEIVER | SFP_CHANGE_TRANSMITTER | SFP_CHANGE_ENVIRONMENT);

    // The steps build on each other. After alarm bytes 80 00, the step to 80 40 changes only the
    // receiver's bit, and the step to 82 40 only the transmitter's. While loss of signal or a
    // transmitter fault is set, a new power value on that side brings no notification, but the
    // temperature still does.
    struct {
        const char* change;
        uint32_t mask;
    } steps[] = {
        {"sfp set rxpower 0x2000", SFP_CHANGE_RECEIVER},
        {"sfp set bias 0x1000", SFP_CHANGE_TRANSMITTER},
        {"sfp set vcc 0x8000", SFP_CHANGE_ENVIRONMENT},
        {"sfp set alarm 0x80 0x00", SFP_CHANGE_RECEIVER | SFP_CHANGE_TRANSMITTER}, // temperature high alarm
        {"sfp set alarm 0x80 0x40", SFP_CHANGE_RECEIVER},                        // receiver power alarm
        {"sfp set alarm 0x82 0x40", SFP_CHANGE_TRANSMITTER},                     // transmitter power alarm
        {"sfp set warning 0x80 0x00", 0},                                        // kept, not reported
        {"sfp set los 1", SFP_CHANGE_LOSS_OF_SIGNAL},                            // receiver side silenced
        {"sfp set rxpower 0x0001", 0},
        {"sfp set txfault 1", SFP_CHANGE_TX_FAULT},
        {"sfp set txpower 0x0002", 0},
        {"sfp set temp 0x2100", SFP_CHANGE_ENVIRONMENT},
        {"sfp set los 0", SFP_CHANGE_LOSS_OF_SIGNAL},
    };
    // A step without a notification has nothing to wait for, so it is given 500 ms to stay quiet.
    for (const auto& step : steps) {
        control(step.change);
        if (step.mask == 0)
            EXPECT_TRUE(quietFor(500)) << step.change;
        else
            EXPECT_EQ(next(), step.mask) << step.change;
    }
    sfpState_t polled = state();
    // The receiver power set during loss of signal was stored although no notification announced
    // it.
    EXPECT_EQ(polled.sfpReported[SFP_DIAG_RX_POWER], 0x00);
    EXPECT_EQ(polled.sfpReported[SFP_DIAG_RX_POWER + 1], 0x01);
    EXPECT_EQ(polled.sfpReported[SFP_DIAG_WARNINGS], 0x80);
    EXPECT_EQ(polled.sfpReported[SFP_DIAG_STATUS], SFP_STATUS_TX_FAULT);

    control("sfp remove");
    // Removing an identified module gives the reset mask alone, without a second
    // SFP_CHANGE_MODULE.
    EXPECT_EQ(next(), SFP_CHANGE_RESET);
    EXPECT_TRUE(quietFor(600)); // the absence was reported before
    sfpState_t removed = state();
    EXPECT_EQ(removed.sfpAnswering, 0);
    // This byte held the Q of the name checked above, so zero shows that the identification was
    // cleared.
    EXPECT_EQ(removed.sfpA0[20], 0);
}

TEST_F(SfpPoller, anUnsupportedModuleIsReportedOnceAndNotPolled)
{
    control("sfp insert 0x03");
    start();
    EXPECT_EQ(next(), SFP_CHANGE_MODULE | SFP_CHANGE_LOSS_OF_SIGNAL);
    EXPECT_TRUE(quietFor(500));
    sfpState_t seen = state();
    EXPECT_EQ(seen.sfpAnswering, 1);
    EXPECT_EQ(seen.sfpSupported, 0);
    // The bus log was cleared in SetUp: the module was read at sfpa0, and no transfer went to
    // sfpa2.
    EXPECT_TRUE(busLog("sfpa2").empty());
    EXPECT_FALSE(busLog("sfpa0").empty());
}

TEST_F(SfpPoller, aReceiverOnlyModuleNeverReportsItsTransmitter)
{
    control("sfp insert 0x82");
    start();
    EXPECT_EQ(next(), SFP_CHANGE_MODULE | SFP_CHANGE_LOSS_OF_SIGNAL);
    EXPECT_EQ(next(), SFP_CHANGE_IDENTIFICATION);
    EXPECT_EQ(next(), SFP_CHANGE_RECEIVER | SFP_CHANGE_ENVIRONMENT);
    EXPECT_EQ(state().sfpHasTransmitter, 0);
    // Both changes concern the transmitter and must stay silent. The receiver change after them
    // shows that the poller is still running and that nothing was held back.
    control("sfp set txpower 0x0100");
    control("sfp set txfault 1");
    EXPECT_TRUE(quietFor(500));
    control("sfp set rxpower 0x0100");
    EXPECT_EQ(next(), SFP_CHANGE_RECEIVER);
}

TEST_F(SfpPoller, aFourthListenerIsRefused)
{
    // SetUp has taken the first place and the null pointer takes none, so the next two calls fill
    // the second and third. The same function may be registered repeatedly.
    EXPECT_EQ(sfpRegisterChangeCallback(nullptr), OK); // accepted, not registered
    EXPECT_EQ(sfpRegisterChangeCallback(recordMask), OK);
    EXPECT_EQ(sfpRegisterChangeCallback(recordMask), OK);
    EXPECT_EQ(sfpRegisterChangeCallback(recordMask), noResources);
}

} // namespace
