// The system clock, waited on with a timerfd on CLOCK_REALTIME: an absolute
// timer wakes at the window's edge however the clock is slewed meanwhile,
// and TFD_TIMER_CANCEL_ON_SET ends the wait when the clock is set (NTP's
// step of a board that booted without a battery clock, a person's date -s),
// so that the plan is made again on the new time.
#include "Clock.h"
#include "FrameClock.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <stdexcept>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

namespace {

class SystemClock : public Clock {
public:
    SystemClock() : m_Timer(timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC | TFD_NONBLOCK))
    {
        if (m_Timer < 0) {
            throw std::runtime_error(std::string("timerfd_create: ") + std::strerror(errno));
        }
    }
    ~SystemClock() override { close(m_Timer); }

    int64_t Now() override
    {
        struct timespec ts {};
        clock_gettime(CLOCK_REALTIME, &ts);
        return static_cast<int64_t>(ts.tv_sec);
    }

    bool Synchronized() override { return FrameClock::ClockSynchronized(); }

    Woke WaitUntil(int64_t until, int fd) override
    {
        struct itimerspec spec {};
        spec.it_value.tv_sec = static_cast<time_t>(until);
        if (timerfd_settime(m_Timer, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &spec, nullptr) != 0) {
            throw std::runtime_error(std::string("timerfd_settime: ") + std::strerror(errno));
        }
        for (;;) {
            struct pollfd fds[2] = {{m_Timer, POLLIN, 0}, {fd, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
            }
            if (fds[1].revents != 0) {
                return Woke::Ready;
            }
            uint64_t expirations = 0;
            if (read(m_Timer, &expirations, sizeof expirations) < 0) {
                if (errno == ECANCELED) {
                    return Woke::Stepped;
                }
                if (errno == EAGAIN || errno == EINTR) {
                    continue;
                }
                throw std::runtime_error(std::string("timerfd read: ") + std::strerror(errno));
            }
            return Woke::Reached;
        }
    }

private:
    int m_Timer;
};

} // namespace

std::unique_ptr<Clock> MakeClock()
{
    return std::make_unique<SystemClock>();
}
