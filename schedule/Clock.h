// The clock the scheduler plans on: the system clock, woken at a window's
// edge and at every step of the clock. The tests link a clock of their own
// (days in seconds) in place of SystemClock.cpp.
#ifndef SCHEDULE_CLOCK_H
#define SCHEDULE_CLOCK_H

#include <cstdint>
#include <memory>

class Clock {
public:
    virtual ~Clock() = default;

    // Unix seconds.
    virtual int64_t Now() = 0;
    // Whether the kernel considers the clock synchronized (NTP).
    virtual bool Synchronized() = 0;

    enum class Woke { Reached, Stepped, Ready };
    // Waits until the clock reads `until` (Reached), the clock is set
    // (Stepped) or fd is readable (Ready), whichever comes first.
    virtual Woke WaitUntil(int64_t until, int fd) = 0;
};

std::unique_ptr<Clock> MakeClock();

#endif
