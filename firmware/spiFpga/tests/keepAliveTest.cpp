// The plug-in module's keep-alive as the module sees it: three single 0xFB
// bytes, then 0x82 0x81, 50 ms later 0xFF, then a 1 s pause (here 4 times
// faster).
#include "modelCard.h"
#include "spiFpga/cat55xHandler.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

namespace {

class KeepAlive : public ModelCard {
protected:
    void SetUp() override
    {
        setenv("QRD_TIME_SCALE", "4", 1);
        ModelCard::SetUp();
    }
};

TEST_F(KeepAlive, sendsItsSequenceWithItsTiming)
{
    service_t service{"cat55xHandler", "ryn.firmware.cat55xSrvc", cat55xInit, nullptr, cat55xRun, cat55xStop, 49,
                      nullptr};
    srvcInit(&service);
    service.state.store(srvcRunning);
    std::thread thread([&service] { cat55xRun(&service); });
    // Three whole cycles and the start of a fourth (about 950 ms; longer on
    // a loaded machine, which may run the thread late but never early).
    const size_t wanted = 3 * 5 + 1;
    for (int i = 0; i < 1000 && m_model->lines("bus log module").size() < wanted; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    service.state.store(srvcStopping);
    auto stopping = std::chrono::steady_clock::now();
    cat55xStop(&service);
    thread.join();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::milliseconds(200));

    std::vector<std::pair<double, std::string>> log = timedBusLog("module");
    const std::vector<std::string> cycle = {"module w:fb", "module w:fb", "module w:fb", "module w:8281", "module w:ff"};
    ASSERT_GE(log.size(), wanted);
    for (size_t i = 0; i < log.size(); i++)
        EXPECT_EQ(log[i].second, cycle[i % cycle.size()]) << i;
    // Every wait lasts at least its time; the shortest of each kind shows it
    // is that time and not a longer one.
    double shortestSettle = 1e9, shortestPause = 1e9;
    for (size_t start = 0; start + cycle.size() < log.size(); start += cycle.size()) {
        double settle = log[start + 4].first - log[start + 3].first;
        EXPECT_GE(settle, 0.050) << start;
        shortestSettle = std::min(shortestSettle, settle);
        double pause = log[start + 5].first - log[start + 4].first;
        EXPECT_GE(pause, 0.250) << start;
        shortestPause = std::min(shortestPause, pause);
    }
    EXPECT_LT(shortestSettle, 0.050 + 0.150);
    EXPECT_LT(shortestPause, 0.250 + 0.200);
}

} // namespace
