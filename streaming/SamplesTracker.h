#pragma once
// The last N values of a measurement, with minimum, maximum and average over
// them and two lifetime counters of values beyond set thresholds.
//
// No lock: the owner serialises every call (one thread, or its own lock).

#include "ObjectBase.h"

#include <vector>

namespace Veltora {

class SamplesTracker : public ObjectBase {
public:
    // `capacity` slots, all 0.0. A tracker of capacity 0 holds nothing
    // (addSample throws "The tracker is already empty").
    explicit SamplesTracker(int capacity);

    // Samples held.
    int size() const;

    // Stores `value`, dropping the oldest sample first when every slot is
    // taken, and counts it against the thresholds (strictly above the
    // maximum, strictly below the minimum). Always true.
    bool addSample(double value);

    // The oldest sample, left in place / removed. Throw Exception ("The
    // tracker is already empty") when none is held.
    double get() const;
    double remove();

    // Forgets every sample; thresholds and counters stay.
    void clear();

    // Over the samples held; 0.0 when none. getMax is never below 0.0.
    double getAverage() const;
    double getMax() const;
    double getMin() const;

    // Setting a threshold restarts its counter at 0.
    void setMaxThreshold(double threshold);
    void setMinThreshold(double threshold);
    double getMaxThreshold() const;
    double getMinThreshold() const;
    int getAboveMaxCount() const;
    int getBelowMinCount() const;

protected:
    int m_capacity;
    int m_readIndex;  // slot of the oldest sample
    int m_writeIndex; // slot of the next sample
    bool m_full;      // every slot holds a sample (the indexes are then equal)
    int m_aboveMaxCount;
    int m_belowMinCount;
    double m_maxThreshold; // the largest finite double at construction
    double m_minThreshold; // the smallest positive normal double at construction
    std::vector<double> m_samples;
};

} // namespace Veltora
