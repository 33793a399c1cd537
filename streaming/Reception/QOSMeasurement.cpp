/*
 * Turns live555's running reception totals into figures per interval by subtracting the totals
 * kept from the check before. scheduleCheck() takes the starting totals and arms the first delayed
 * task; the scheduler then calls clientCheckStatsTask(), which leads to checkStats(), and that
 * broadcasts and arms the next one. Totals, extremes and times are plain members without a lock,
 * so these calls belong on the scheduler's thread. The source is held weakly, and its end stops
 * the chain.
 */
#include "QOSMeasurement.h"

#include "Assert.h"
#include "Logger4CXX.h"
#include "RTPEventSrcStats.h"
#include "TimeScale.h"
#include "createObject.h"

#include <BasicUsageEnvironment.hh>
#include <RTPSource.hh>

#include <cstdio>

namespace Veltora {

std::shared_ptr<Logger> QOSMeasurement::logger = Logger4CXX::create("Veltora.QOSMeasurement");

namespace {

const double NO_KBPS_MIN = 1e20;

timeval now()
{
    timeval t {};
    gettimeofday(&t, nullptr);
    return t;
}

// The microsecond part may be negative and still adds up: from 10 s 900000 us to 12 s 100000 us
// gives 2 - 0.8 = 1.2.
double secondsBetween(const timeval& from, const timeval& to)
{
    return static_cast<double>(to.tv_sec - from.tv_sec) + static_cast<double>(to.tv_usec - from.tv_usec) / 1000000.0;
}

} // namespace

// The minimums start high and the maximums at 0, so that the first measured interval can move
// them. The wrap's identity is copied because events and log lines need it even when the wrap is
// gone.
QOSMeasurement::QOSMeasurement(BasicUsageEnvironment* env, std::shared_ptr<RTPSourceWrap> wrap,
                               const std::string& session, unsigned intervalUs)
    : m_env(env), m_sourceWrap(wrap), m_session(session), m_relayId(0), m_sourceIndex(0), m_intervalUs(intervalUs),
      m_checkTask(nullptr), m_checkCount(0), m_startTime{0, 0}, m_lastTime{0, 0}, m_kbpsNow(0),
      m_kbpsMin(NO_KBPS_MIN), m_kbpsMax(0), m_kBytesTotal(0), m_lossFractionMin(1.0), m_lossFractionMax(0),
      m_packetsReceived(0), m_packetsExpected(0)
{
    VELTORA_ASSERT(wrap != nullptr);
    m_relayId = wrap->m_relayId;
    m_sourceIndex = wrap->m_index;
    m_codecName = wrap->m_codecName;
}

QOSMeasurement::~QOSMeasurement()
{
    if (m_checkTask != nullptr)
        m_env->taskScheduler().unscheduleDelayedTask(m_checkTask);
}

// The outputs stay untouched on false, so a caller's earlier values survive. The locked pointer
// keeps the wrap alive while its statistics are read.
bool QOSMeasurement::readTotals(double& kBytes, uint32_t& received, uint32_t& expected)
{
    std::shared_ptr<RTPSourceWrap> wrap = m_sourceWrap.lock();
    if (!wrap || wrap->m_rtpSource == nullptr)
        return false;
    RTPReceptionStatsDB::Iterator records(wrap->m_rtpSource->receptionStatsDB());
    RTPReceptionStats* first = records.next(True);
    if (first == nullptr)
        return false;
    kBytes = first->totNumKBytesReceived();
    received = first->totNumPacketsReceived();
    // Both ends count: base 100 and highest 109 give 10 packets expected.
    expected = first->highestExtSeqNumReceived() + 1 - first->baseExtSeqNumReceived();
    return true;
}

void QOSMeasurement::schedule()
{
    m_checkTask = m_env->taskScheduler().scheduleDelayedTask(scaledMicroseconds(m_intervalUs), clientCheckStatsTask,
                                                             this);
}

void QOSMeasurement::scheduleCheck()
{
    m_startTime = m_lastTime = now();
    if (m_sourceWrap.expired()) {
        VELTORA_LOG_ERROR(logger, "QOSMeasurement::scheduleCheck(" << m_session << ", " << m_sourceIndex
                                                                  << ") -> Monitored source is dead!");
        return;
    }
    // With no record yet the totals stay 0, and the first check that finds one counts everything
    // received so far.
    readTotals(m_kBytesTotal, m_packetsReceived, m_packetsExpected);
    VELTORA_LOG_DEBUG(logger, "QOSMeasurement::scheduleCheck(" << m_session << ", " << m_sourceIndex
                                                              << ") -> Next read in: " << m_intervalUs);
    schedule();
}

void QOSMeasurement::clientCheckStatsTask(void* data)
{
    auto* measurement = static_cast<QOSMeasurement*>(data);
    if (measurement == nullptr)
        return;
    // The task has fired and its token is spent; left in place, the destructor would try to
    // unschedule it.
    measurement->m_checkTask = nullptr;
    measurement->checkStats();
}

// A check that finds no reception record still broadcasts, repeating the former figures with a new
// m_lastTime, and still re-arms.
void QOSMeasurement::checkStats()
{
    const timeval current = now();
    const timeval previous = m_lastTime;
    m_lastTime = current;
    if (m_sourceWrap.expired()) {
        VELTORA_LOG_ERROR(logger, "QOSMeasurement::checkStats(" << m_session << ", " << m_sourceIndex
                                                               << ") -> Monitored source is dead!");
        return;
    }
    // The count rises at the end of a check, so checks 1 to 60 share a window and the 61st starts
    // the next.
    if (m_checkCount >= WINDOW_CHECKS) {
        m_kbpsMin = NO_KBPS_MIN;
        m_kbpsMax = 0;
        m_checkCount = 0;
    }
    double kBytes = 0;
    uint32_t received = 0, expected = 0;
    if (readTotals(kBytes, received, expected)) {
        const double delta = kBytes - m_kBytesTotal;
        m_kBytesTotal = kBytes;
        const double elapsed = secondsBetween(previous, current);
        // 625 kilobytes more in 5 s is 625 * 8 / 5 = 1000 kbit/s. The wall clock can be set back,
        // so an elapsed time of zero or less gives 0.
        double kbps = elapsed > 0 ? delta * 8 / elapsed : 0;
        if (kbps < 0)
            kbps = 0;
        if (kbps < m_kbpsMin)
            m_kbpsMin = kbps;
        if (kbps > m_kbpsMax)
            m_kbpsMax = kbps;
        m_kbpsNow = kbps;

        // Differences of running totals: 1000 to 1095 received and 1000 to 1100 expected give 95
        // and 100, a loss of 0.05.
        const uint32_t dReceived = received - m_packetsReceived;
        const uint32_t dExpected = expected - m_packetsExpected;
        m_packetsReceived = received;
        m_packetsExpected = expected;
        // Not clamped: duplicates can make it negative.
        const double loss = dExpected == 0 ? 0 : 1 - static_cast<double>(dReceived) / static_cast<double>(dExpected);
        if (loss < m_lossFractionMin)
            m_lossFractionMin = loss;
        if (loss > m_lossFractionMax)
            m_lossFractionMax = loss;
    }
    broadcastStats();
    schedule();
    ++m_checkCount;
}

void QOSMeasurement::broadcastStats()
{
    auto stats = createObject<RTPEventSrcStats>(m_session, m_relayId, m_sourceIndex, m_codecName);
    stats->m_startTime = m_startTime;
    stats->m_lastTime = m_lastTime;
    stats->m_kbpsNow = m_kbpsNow;
    stats->m_kbpsMin = m_kbpsMin;
    stats->m_kbpsMax = m_kbpsMax;
    stats->m_kBytesTotal = m_kBytesTotal;
    stats->m_lossFractionMin = m_lossFractionMin;
    stats->m_lossFractionMax = m_lossFractionMax;
    stats->m_packetsReceived = m_packetsReceived;
    stats->m_packetsExpected = m_packetsExpected;
    broadcast(stats);
}

void QOSMeasurement::printStats(std::shared_ptr<RTPSourceWrap> wrap)
{
    const double elapsed = secondsBetween(m_startTime, m_lastTime);
    // With nothing expected the average counts as total loss, and the maximum printed below is
    // then 100 as well.
    double averageLoss = 1;
    if (m_packetsExpected != 0) {
        averageLoss = 1 - static_cast<double>(m_packetsReceived) / static_cast<double>(m_packetsExpected);
        if (averageLoss < 0)
            averageLoss = 0;
    }
    if (wrap)
        printf("subsession\t%s/%s\n", wrap->m_mediumName.c_str(), wrap->m_codecName.c_str());
    printf("num_packets_received\t%u\n", m_packetsReceived);
    printf("num_packets_lost\t%u\n", m_packetsExpected - m_packetsReceived);
    printf("elapsed_measurement_time\t%g\n", elapsed);
    printf("kBytes_received_total\t%g\n", m_kBytesTotal);
    printf("measurement_sampling_interval_ms\t%u\n", m_intervalUs / 1000);
    // A maximum of 0 means the current window saw no rate above 0; m_kbpsMin may then still be
    // 1e20.
    if (m_kbpsMax == 0) {
        printf("kbits_per_second_min\tunavailable\nkbits_per_second_ave\tunavailable\nkbits_per_second_max\tunavailable\n");
    } else {
        printf("kbits_per_second_min\t%g\n", m_kbpsMin);
        printf("kbits_per_second_ave\t%g\n", elapsed == 0 ? 0 : m_kBytesTotal * 8 / elapsed);
        printf("kbits_per_second_max\t%g\n", m_kbpsMax);
    }
    printf("packet_loss_percentage_min\t%g\n", 100 * m_lossFractionMin);
    printf("packet_loss_percentage_ave\t%g\n", 100 * averageLoss);
    printf("packet_loss_percentage_max\t%g\n", averageLoss == 1 ? 100 : 100 * m_lossFractionMax);
}

} // namespace Veltora
