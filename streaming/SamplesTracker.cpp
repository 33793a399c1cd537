/*
 * Keeps the latest samples in a ring of fixed size and computes its statistics afresh from them at
 * each call. addSample writes at the write index and, when the ring is full, first has remove()
 * free the oldest slot. Equal indexes can mean empty or full, and m_full tells the two apart, so
 * code that moves an index must keep that flag right. The threshold counters stand apart from the
 * ring: a sample that drops out is not subtracted.
 */
#include "SamplesTracker.h"

#include "Exception.h"

#include <cstddef>
#include <limits>

namespace Veltora {

// With these starting thresholds no finite sample counts as above the maximum, while 0.0 or a
// negative one counts as below the minimum.
SamplesTracker::SamplesTracker(int capacity)
    : m_capacity(capacity), m_readIndex(0), m_writeIndex(0), m_full(false), m_aboveMaxCount(0), m_belowMinCount(0),
      m_maxThreshold(std::numeric_limits<double>::max()), m_minThreshold(std::numeric_limits<double>::min()),
      m_samples(static_cast<std::size_t>(capacity), 0.0)
{
}

int SamplesTracker::size() const
{
    if (m_writeIndex > m_readIndex)
        return m_writeIndex - m_readIndex;
    // The held samples wrap past the end: with capacity 48, read index 40 and write index 5, there
    // are 48 + 5 - 40 = 13.
    if (m_writeIndex < m_readIndex)
        return m_capacity + m_writeIndex - m_readIndex;
    return m_full ? m_capacity : 0;
}

bool SamplesTracker::addSample(double value)
{
    if (size() == m_capacity)
        remove();
    m_samples[static_cast<std::size_t>(m_writeIndex)] = value;
    if (++m_writeIndex == m_capacity)
        m_writeIndex = 0;
    // A slot was free before the store, so indexes that meet here mean full, not empty.
    if (m_writeIndex == m_readIndex)
        m_full = true;
    if (value > m_maxThreshold)
        ++m_aboveMaxCount;
    if (value < m_minThreshold)
        ++m_belowMinCount;
    return true;
}

double SamplesTracker::get() const
{
    if (size() == 0)
        throw Exception("The tracker is already empty");
    return m_samples[static_cast<std::size_t>(m_readIndex)];
}

double SamplesTracker::remove()
{
    if (size() == 0)
        throw Exception("The tracker is already empty");
    double& slot = m_samples[static_cast<std::size_t>(m_readIndex)];
    const double value = slot;
    slot = 0.0;
    if (++m_readIndex == m_capacity)
        m_readIndex = 0;
    // Without this, taking the last sample of a one-slot ring would leave equal indexes that still
    // read as full.
    m_full = false;
    return value;
}

void SamplesTracker::clear()
{
    m_readIndex = 0;
    m_writeIndex = 0;
    m_full = false;
    for (double& slot : m_samples)
        slot = 0.0;
}

// The samples held, oldest first: `count` slots from the read index, round
// the ring. (While the tracker fills they are slots 0 .. size() - 1; after an
// explicit remove() they no longer start at slot 0.)
namespace {

// Callers pass size() as the count, so no slot is visited twice. With capacity 4, read index 3 and
// count 3 it visits slots 3, 0 and 1.
template <typename Visit>
void forEachSample(const std::vector<double>& samples, int readIndex, int capacity, int count, Visit visit)
{
    int slot = readIndex;
    for (int i = 0; i < count; ++i) {
        visit(samples[static_cast<std::size_t>(slot)]);
        if (++slot == capacity)
            slot = 0;
    }
}

} // namespace

double SamplesTracker::getAverage() const
{
    const int count = size();
    if (count == 0)
        return 0.0;
    double sum = 0.0;
    forEachSample(m_samples, m_readIndex, m_capacity, count, [&sum](double value) { sum += value; });
    return sum / count;
}

double SamplesTracker::getMax() const
{
    // Starting from 0.0 means samples of -5 and -2 give 0.0, not -2.
    double max = 0.0;
    forEachSample(m_samples, m_readIndex, m_capacity, size(), [&max](double value) {
        if (value > max)
            max = value;
    });
    return max;
}

double SamplesTracker::getMin() const
{
    // Without this check an empty tracker would return the largest double, the search's starting
    // value.
    const int count = size();
    if (count == 0)
        return 0.0;
    double min = std::numeric_limits<double>::max();
    forEachSample(m_samples, m_readIndex, m_capacity, count, [&min](double value) {
        if (value < min)
            min = value;
    });
    return min;
}

void SamplesTracker::setMaxThreshold(double threshold)
{
    m_maxThreshold = threshold;
    // Samples already held are not counted again against the new threshold.
    m_aboveMaxCount = 0;
}

void SamplesTracker::setMinThreshold(double threshold)
{
    m_minThreshold = threshold;
    m_belowMinCount = 0;
}

double SamplesTracker::getMaxThreshold() const
{
    return m_maxThreshold;
}

double SamplesTracker::getMinThreshold() const
{
    return m_minThreshold;
}

int SamplesTracker::getAboveMaxCount() const
{
    return m_aboveMaxCount;
}

int SamplesTracker::getBelowMinCount() const
{
    return m_belowMinCount;
}

} // namespace Veltora
