// Sample trackers and stream statistics: the last N samples, their minimum,
// maximum and average, the threshold counters.
#include "Exception.h"
#include "SamplesTracker.h"
#include "StreamStats.h"
#include "createObject.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

using namespace Veltora;

namespace {

// Drives a fixed-capacity sample tracker, and the stream statistics built on one, through their
// public calls and compares the results with values worked out by hand. Samples go in one at a
// time, and once the capacity is reached the oldest makes way. Size, minimum, average and maximum
// describe only the samples still held, while the threshold counters run on past drops and
// clearing. Each test builds its own objects, so none depends on another having run.
TEST(SamplesTracker, keepsTheLastSamplesAndDescribesThem)
{
    struct Case {
        const char* what;
        int capacity;
        std::vector<double> fed;
        int size;
        double min, average, max;
    };
    const std::vector<Case> cases = {
        {"empty", 3, {}, 0, 0.0, 0.0, 0.0},
        {"filling", 3, {5, 1}, 2, 1.0, 3.0, 5.0},
        {"the oldest drops out", 3, {1, 2, 3, 4}, 3, 2.0, 3.0, 4.0},
        {"wrapped twice", 3, {9, 9, 9, 1, 2, 3, 4, 5}, 3, 3.0, 4.0, 5.0},
        {"only negative values: maximum 0", 4, {-3, -1, -2}, 3, -3.0, -2.0, 0.0},
        {"one slot", 1, {7, 8}, 1, 8.0, 8.0, 8.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto tracker = createObject<SamplesTracker>(c.capacity);
        for (double value : c.fed)
            EXPECT_TRUE(tracker->addSample(value));
        EXPECT_EQ(c.size, tracker->size());
        EXPECT_DOUBLE_EQ(c.min, tracker->getMin());
        EXPECT_DOUBLE_EQ(c.average, tracker->getAverage());
        EXPECT_DOUBLE_EQ(c.max, tracker->getMax());
    }
}

TEST(SamplesTracker, removesOldestFirstAndRefusesWhenEmpty)
{
    auto tracker = createObject<SamplesTracker>(3);
    for (double value : {1.0, 2.0, 3.0, 4.0})
        tracker->addSample(value);
    // Reading leaves the sample in place, so the removal that follows returns the same 2.
    EXPECT_DOUBLE_EQ(2.0, tracker->get());
    EXPECT_DOUBLE_EQ(2.0, tracker->remove());
    // The statistics follow the samples held, wherever they sit.
    EXPECT_EQ(2, tracker->size());
    EXPECT_DOUBLE_EQ(3.0, tracker->getMin());
    EXPECT_DOUBLE_EQ(3.5, tracker->getAverage());
    // Goes into the slot the removal freed: 3, 4 and 10 are held, which sum to 17.
    tracker->addSample(10.0);
    EXPECT_DOUBLE_EQ(17.0 / 3, tracker->getAverage());

    tracker->clear();
    EXPECT_EQ(0, tracker->size());
    // The unary plus turns each lambda into a plain function pointer; without it the two would
    // have different types and the list could not be deduced.
    for (auto call : {+[](SamplesTracker& t) { t.get(); }, +[](SamplesTracker& t) { t.remove(); }}) {
        try {
            call(*tracker);
            FAIL() << "empty tracker answered";
        } catch (const Exception& e) {
            EXPECT_STREQ("The tracker is already empty", e.what());
        }
    }
    auto none = createObject<SamplesTracker>(0);
    EXPECT_THROW(none->addSample(1.0), Exception);
}

TEST(SamplesTracker, countsSamplesBeyondTheThresholds)
{
    auto tracker = createObject<SamplesTracker>(4);
    EXPECT_DOUBLE_EQ(std::numeric_limits<double>::max(), tracker->getMaxThreshold());
    // For double this is the smallest positive normal value, not the most negative one, so a
    // sample of 0.0 already counts as below the default minimum.
    EXPECT_DOUBLE_EQ(std::numeric_limits<double>::min(), tracker->getMinThreshold());
    for (int i = 0; i < 3; ++i)
        tracker->addSample(0.0);
    EXPECT_EQ(3, tracker->getBelowMinCount());
    EXPECT_EQ(0, tracker->getAboveMaxCount());
    tracker->clear();
    EXPECT_EQ(3, tracker->getBelowMinCount()) << "clear keeps the counters";

    tracker->setMinThreshold(100);
    tracker->setMaxThreshold(200);
    // Setting the thresholds dropped the earlier count of 3.
    EXPECT_EQ(0, tracker->getBelowMinCount());
    for (double value : {50.0, 100.0, 200.0, 250.0, 300.0, 150.0})
        tracker->addSample(value); // strict on both sides; counted for life
    // Only 50 is below 100. Six samples went through four slots, so 50 is no longer held but still
    // counts.
    EXPECT_EQ(1, tracker->getBelowMinCount());
    EXPECT_EQ(2, tracker->getAboveMaxCount());
}

TEST(StreamStats, keepsTheLast48BitRates)
{
    auto stats = createObject<StreamStats>("video");
    EXPECT_EQ("video", stats->m_name);
    EXPECT_EQ(0, stats->m_packetLost);
    EXPECT_DOUBLE_EQ(0.0, stats->getBitRateAvg());
    // Of 60 samples the last 48 stay, numbers 13 to 60: 1300 to 6000 in even steps, hence the
    // average (1300 + 6000) / 2 = 3650.
    for (int i = 1; i <= 60; ++i)
        EXPECT_TRUE(stats->addBitRateSample(100.0 * i));
    EXPECT_EQ(48, stats->m_tracker->size());
    EXPECT_DOUBLE_EQ(1300.0, stats->getBitRateMin());
    EXPECT_DOUBLE_EQ(6000.0, stats->getBitRateMax());
    EXPECT_DOUBLE_EQ(3650.0, stats->getBitRateAvg());
}

} // namespace
