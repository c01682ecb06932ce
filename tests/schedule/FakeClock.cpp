// The tests' clock for record-schedule: days in seconds. It stands still
// while the scheduler works and jumps to the time it waits for after a
// short real pause (in which the recorder it started records), so every
// start and stop falls on the planned second. Before time moves on, a
// recorder just started is waited for until it catches SIGTERM, so that
// the stop at the window's end finds it ready to close its run cleanly
// however slowly a loaded machine starts it. Set by
// TEST_RECORD_SCHEDULE_CLOCK, words of key=value:
//   start=<unix s>              the time at the start
//   end=<unix s>                at this time the clock sends the scheduler SIGTERM
//   pause_ms=<n>                real time spent in each wait (default 500)
//   synchronized_from=<unix s>  unsynchronized before (default: always synchronized)
//   steps=<at>:<by>[,...]       at time <at> the clock is set by <by> seconds
#include "Clock.h"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

class FakeClock : public Clock {
public:
    explicit FakeClock(const std::string& settings)
    {
        std::istringstream words(settings);
        std::string word;
        while (words >> word) {
            const size_t equals = word.find('=');
            const std::string key = word.substr(0, equals), value = word.substr(equals + 1);
            if (key == "start") {
                m_Now = std::stoll(value);
            } else if (key == "end") {
                m_End = std::stoll(value);
            } else if (key == "pause_ms") {
                m_PauseMs = std::stoi(value);
            } else if (key == "synchronized_from") {
                m_SynchronizedFrom = std::stoll(value);
            } else if (key == "steps") {
                std::istringstream steps(value);
                std::string step;
                while (std::getline(steps, step, ',')) {
                    const size_t colon = step.find(':');
                    m_Steps.push_back({std::stoll(step.substr(0, colon)), std::stoll(step.substr(colon + 1))});
                }
            } else {
                throw std::runtime_error("TEST_RECORD_SCHEDULE_CLOCK: unknown " + key);
            }
        }
    }

    int64_t Now() override { return m_Now; }
    bool Synchronized() override { return m_Now >= m_SynchronizedFrom; }

    Woke WaitUntil(int64_t until, int fd) override
    {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, m_PauseMs) > 0 || !childrenCatchSigterm(fd)) {
            return Woke::Ready;
        }
        for (auto step = m_Steps.begin(); step != m_Steps.end(); ++step) {
            if (step->first <= until && step->first >= m_Now) {
                m_Now = step->first + step->second;
                m_Steps.erase(step);
                return Woke::Stepped;
            }
        }
        if (m_End <= until) {
            m_Now = m_End;
            m_End = INT64_MAX;
            kill(getpid(), SIGTERM);
            return Woke::Ready;
        }
        m_Now = std::max(m_Now, until);
        return Woke::Reached;
    }

private:
    // Waits (a minute at most) until every child of this process catches
    // SIGTERM (its SigCgt mask in /proc); false when fd became readable
    // meanwhile (a child ended).
    static bool childrenCatchSigterm(int fd)
    {
        const std::string self = std::to_string(getpid());
        std::ifstream children("/proc/" + self + "/task/" + self + "/children");
        long long pid = 0;
        while (children >> pid) {
            for (int tries = 0; tries < 600; ++tries) {
                std::ifstream status("/proc/" + std::to_string(pid) + "/status");
                std::string line;
                unsigned long long caught = 0;
                bool gone = !status;
                while (std::getline(status, line)) {
                    if (line.rfind("State:", 0) == 0 && line.find("zombie") != std::string::npos) {
                        gone = true;
                    }
                    if (line.rfind("SigCgt:", 0) == 0) {
                        caught = std::stoull(line.substr(7), nullptr, 16);
                    }
                }
                if (gone || (caught & (1ull << (SIGTERM - 1))) != 0) {
                    break;
                }
                struct pollfd p = {fd, POLLIN, 0};
                if (poll(&p, 1, 100) > 0) {
                    return false;
                }
            }
        }
        return true;
    }

    int64_t m_Now = 0;
    int64_t m_End = INT64_MAX;
    int m_PauseMs = 500;
    int64_t m_SynchronizedFrom = 0;
    std::vector<std::pair<int64_t, int64_t>> m_Steps;
};

} // namespace

std::unique_ptr<Clock> MakeClock()
{
    const char* settings = std::getenv("TEST_RECORD_SCHEDULE_CLOCK");
    if (settings == nullptr) {
        throw std::runtime_error("TEST_RECORD_SCHEDULE_CLOCK is not set");
    }
    return std::make_unique<FakeClock>(settings);
}
