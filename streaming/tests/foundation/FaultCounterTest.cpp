// The data-fault counter: one WARN line with every count, at most once per
// period, on an injected clock.
#include "CapturingLogger.h"
#include "FaultCounter.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace Veltora;

namespace {

struct Step {
    long long atUs;    // the clock when the step runs
    size_t kind;       // the kind counted (none when n is 0)
    uint64_t n;        // faults counted before asking for a report
    std::string wanted; // the report logged, or "" for none
};

TEST(FaultCounter, reportsEveryCountAtMostOncePerPeriodAndHoldsTheRestForTheNextInput)
{
    const std::vector<Step> steps = {
        {1000000, 0, 0, ""},                                       // nothing counted: nothing to say
        {1000000, 1, 2, "SESSION[r] IN: 0 BYTES DROPPED, 2 CONTINUITY ERRORS"}, // the first fault at once
        {2000000, 0, 188, ""},                                     // inside the period: held
        {5999999, 1, 1, ""},
        {6000000, 0, 0, "SESSION[r] IN: 188 BYTES DROPPED, 1 CONTINUITY ERRORS"}, // the next input after it
        {7000000, 0, 0, ""},                                       // counts were zeroed
        {20000000, 0, 0, ""},                                      // nothing pending, however long
        {20000000, 0, 5, "SESSION[r] IN: 5 BYTES DROPPED, 0 CONTINUITY ERRORS"},
        {19000000, 1, 1, "SESSION[r] IN: 0 BYTES DROPPED, 1 CONTINUITY ERRORS"}, // the clock went back
    };
    long long now = 0;
    FaultCounter faults("SESSION[r] IN: ", {"BYTES DROPPED", "CONTINUITY ERRORS"},
                        [&now] { return timeval{static_cast<time_t>(now / 1000000), static_cast<suseconds_t>(now % 1000000)}; });
    auto capture = std::make_shared<CapturingLogger>();
    std::shared_ptr<Logger> logger = capture;
    size_t reports = 0;
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        now = steps[i].atUs;
        faults.count(steps[i].kind, steps[i].n);
        EXPECT_EQ(!steps[i].wanted.empty(), faults.reportIfDue(logger));
        const auto warnings = capture->messages(Logger::WARN);
        if (!steps[i].wanted.empty()) {
            ++reports;
            ASSERT_EQ(reports, warnings.size());
            EXPECT_EQ(steps[i].wanted, warnings.back());
        }
        EXPECT_EQ(reports, warnings.size());
    }
    EXPECT_EQ(reports, capture->entries().size()) << "WARN only";
}

} // namespace
