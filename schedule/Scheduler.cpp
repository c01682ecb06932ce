/*
 * Keeps at most one recorder process, running while a window is open and stopped between windows.
 * One loop reads the clock, plans on that time, starts or stops the child to match, then sleeps
 * until the next edge, a step of the clock or a signal. Since each pass decides from the current
 * time, a step or an ended child only has to lead back to the top. Signals are blocked and arrive
 * through a descriptor that the clock waits on beside its timer. The child's pid and its window
 * carry over from pass to pass.
 */
#include "Scheduler.h"

#include "Metrics.h"
#include "Plan.h"
#include "ScheduleMetrics.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const int64_t Day = 86400;
// How far ahead a window is looked for: a year covers any date range.
const int64_t LookAhead = 366 * Day;
// How often the clock's state is read while it is not synchronized (a
// slewed first synchronization sets no step).
const int64_t SyncPoll = 60;
const int64_t Never = INT64_MAX / 2;

void say(const std::string& text)
{
    std::cout << "record-schedule: " << text << std::endl;
}

std::string windowText(const Window& w)
{
    return "window " + IsoUtcText(w.start) + " - " + IsoUtcText(w.end) + " (" + LocalText(w.start) + " - " +
           LocalText(w.end) + ", " + w.rule + ")";
}

std::string statusText(int status)
{
    if (WIFEXITED(status)) {
        return "status " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        return std::string("signal ") + strsignal(WTERMSIG(status));
    }
    return "an unknown end";
}

class Scheduler {
public:
    Scheduler(const SchedulerOptions& options, Clock& clock) : m_Options(options), m_Clock(clock)
    {
        sigset_t signals;
        sigemptyset(&signals);
        sigaddset(&signals, SIGTERM);
        sigaddset(&signals, SIGINT);
        sigaddset(&signals, SIGCHLD);
        // Blocked before any fork: a signal that comes while the loop is busy stays pending and
        // makes the next wait return at once. An unblocked SIGTERM would end the scheduler without
        // stopping its recorder.
        sigprocmask(SIG_BLOCK, &signals, &m_OldMask);
        m_Signals = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
        if (m_Signals < 0) {
            throw std::runtime_error(std::string("signalfd: ") + std::strerror(errno));
        }
        if (!options.metricsPath.empty()) {
            m_Metrics = std::make_unique<MetricsFile>(options.metricsPath);
        }
    }
    ~Scheduler() { close(m_Signals); }

    int run()
    {
        for (;;) {
            const int64_t now = m_Clock.Now();
            const bool synchronized = m_Clock.Synchronized();
            const bool followClock = synchronized || m_Options.schedule.unsynchronized == Unsynchronized::Follow;
            // m_Said forces the line on the first pass; later it comes only when the answer
            // changes. Under Follow the answer is true from the start, so a later synchronization
            // is not announced.
            if (followClock != m_Following || !m_Said) {
                say(followClock ? (synchronized ? "clock synchronized: following the schedule"
                                                : "clock not synchronized: following the schedule on it as it reads")
                                : "clock not synchronized: recording until it is, then following the schedule");
                m_Following = followClock;
                m_Said = true;
            }
            // The near plan is cheap enough to make on each pass; the year-long one is consulted
            // only when these eight days hold no next window.
            Plan plan = PlanWindows(m_Options.schedule, m_Options.where, now, now + 8 * Day);
            std::optional<Window> current = WindowAt(plan.windows, now);
            std::optional<Window> next = NextWindow(plan.windows, now);
            if (!next) {
                // A year of sun times costs seconds on a board: made again
                // once a day, or after a step.
                if (m_Stepped || !m_FarPlanned || now < m_FarPlannedAt || now >= m_FarPlannedAt + Day) {
                    // The result is kept even when it is empty, so a schedule with nothing in the
                    // coming year is not searched again on each pass.
                    m_Far = NextWindow(PlanWindows(m_Options.schedule, m_Options.where, now, now + LookAhead).windows,
                                       now);
                    m_FarPlanned = true;
                    m_FarPlannedAt = now;
                }
                if (m_Far && m_Far->start > now) {
                    next = m_Far;
                }
            }
            if (!followClock) {
                // Replaces whatever window the plan gave. next stays as planned, so the metrics
                // still carry the next window's start.
                current = Window{now, Never, "clock not synchronized"};
            }
            // Said before the recorder starts or stops, so that the file
            // never lags behind what the journal says.
            writeMetrics(!current, next ? next->start : 0);
            if (current) {
                if (m_Child < 0) {
                    startRecorder(*current, now);
                } else if (current->end < Never && (current->start != m_Window.start || current->end != m_Window.end)) {
                    // A new plan can put a running recorder into another window, for instance once
                    // the clock is synchronized. The process is kept and only m_Window moves on.
                    say(windowText(*current) + ": the running recorder goes on in it");
                }
                m_Window = *current;
                m_IdleUntil = -1;
            } else {
                if (m_Child >= 0) {
                    // m_Window still holds the window the recorder ran in, since it is set only
                    // while a window is open; the reason is read from it.
                    stopRecorder(m_Window.end >= Never ? "the clock is synchronized and no window is open"
                                 : m_Stepped            ? "the clock was set out of it"
                                                        : "its end");
                }
                // 0 stands for no window planned and -1 for nothing said yet, so an idle stretch
                // is announced once and again only if its end changes.
                const int64_t until = next ? next->start : 0;
                if (until != m_IdleUntil) {
                    say(next ? "idle by schedule until " + IsoUtcText(next->start) + " (" + LocalText(next->start) +
                                   ", " + next->rule + ")"
                             : "idle by schedule: no window in the next 366 days");
                    m_IdleUntil = until;
                }
            }

            int64_t wake = current ? current->end : (next ? next->start : now + Day);
            if (!synchronized) {
                // At now = 1000 the wait ends by 1060. This also keeps Never away from the timer,
                // as a window with that end exists only while the clock is not synchronized.
                wake = std::min(wake, now + SyncPoll);
            }
            // Cleared only here, after the planning and the stop reason above have used it.
            m_Stepped = false;
            switch (m_Clock.WaitUntil(wake, m_Signals)) {
            case Clock::Woke::Reached:
                break;
            case Clock::Woke::Stepped:
                m_Stepped = true;
                say("clock set to " + IsoUtcText(m_Clock.Now()) + ": planned again");
                break;
            case Clock::Woke::Ready: {
                const int status = takeSignals();
                if (status >= 0) {
                    return status;
                }
                break;
            }
            }
        }
    }

private:
    // -1: go on; else the status to end with.
    int takeSignals()
    {
        struct signalfd_siginfo info {};
        bool stop = false;
        // The descriptor does not block, so the read fails once nothing is pending. Equal signals
        // can merge into one, which is why waitpid below, and not the count of SIGCHLD, tells
        // whether the child has ended.
        while (read(m_Signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            if (info.ssi_signo == SIGTERM || info.ssi_signo == SIGINT) {
                stop = true;
            }
        }
        if (stop) {
            if (m_Child >= 0) {
                stopRecorder("the schedule was stopped");
            }
            say("stopped");
            return 0;
        }
        if (m_Child >= 0) {
            int status = 0;
            // Gives 0 while the recorder still runs, as when the SIGCHLD belongs to an earlier one
            // that stopRecorder has already reaped.
            const pid_t ended = waitpid(m_Child, &status, WNOHANG);
            if (ended == m_Child) {
                // With status 0 the loop goes on without a child, and its next pass starts another
                // recorder if a window is open.
                m_Child = -1;
                const bool failed = !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
                say(windowText(m_Window) + ": record ended by itself with " + statusText(status) +
                    (failed ? "; ending for a restart" : ""));
                if (failed) {
                    return 1;
                }
            }
        }
        return -1;
    }

    void startRecorder(const Window& w, int64_t now)
    {
        // The recorder's own duration ends it a minute after the window's
        // end should the scheduler be gone by then.
        const int64_t left = w.end >= Never ? Day : w.end - now;
        // Dividing drops the odd seconds, and the 2 makes up for them: 3590 s left give 59 + 2 =
        // 61 minutes, 70 s past the end; 3600 s give 62, 120 s past it.
        const std::string minutes = std::to_string(left / 60 + 2);
        // std::cerr is tied to std::cout, so text still buffered at the fork would be printed a
        // second time by the child's error message.
        std::cout.flush();
        const pid_t pid = fork();
        if (pid < 0) {
            throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
        }
        if (pid == 0) {
            // A blocked mask survives exec: without this the recorder would start with SIGTERM
            // blocked, and stopRecorder could wait for it forever.
            sigprocmask(SIG_SETMASK, &m_OldMask, nullptr);
            if (m_Options.childTimeZoneSet) {
                setenv("TZ", m_Options.childTimeZone.c_str(), 1);
            } else {
                unsetenv("TZ");
            }
            execl(m_Options.recordProgram.c_str(), m_Options.recordProgram.c_str(), minutes.c_str(),
                  m_Options.dataDir.c_str(), static_cast<char*>(nullptr));
            std::cerr << "record-schedule: cannot run " << m_Options.recordProgram << ": " << std::strerror(errno)
                      << std::endl;
            // Leaves without running the parent's exit handlers in the copy. The scheduler then
            // sees status 127, a failure, and ends with 1.
            _exit(127);
        }
        m_Child = pid;
        if (w.end >= Never) {
            say("record started, pid " + std::to_string(pid) + " (clock not synchronized)");
        } else if (now > w.start) {
            say(windowText(w) + ": record started, pid " + std::to_string(pid) + ", joined at " + IsoUtcText(now) +
                " for its remainder");
        } else {
            say(windowText(w) + ": record started, pid " + std::to_string(pid));
        }
    }

    void stopRecorder(const std::string& why)
    {
        // Waits without a limit until the recorder has ended, so two never overlap. A SIGTERM to
        // the scheduler meanwhile stays pending for the next wait.
        kill(m_Child, SIGTERM);
        int status = 0;
        while (waitpid(m_Child, &status, 0) < 0 && errno == EINTR) {
        }
        say((m_Window.end >= Never ? std::string("record") : windowText(m_Window) + ": record") + " stopped at " +
            IsoUtcText(m_Clock.Now()) + ": " + why + ", " + statusText(status));
        m_Child = -1;
    }

    void writeMetrics(bool idle, int64_t nextStart)
    {
        if (!m_Metrics || (m_MetricsWritten && idle == m_LastIdle && nextStart == m_LastNext)) {
            return;
        }
        // Only an empty result counts as written; after any other, the same values are tried again
        // on the next pass.
        m_MetricsWritten = m_Metrics->Write(ScheduleMetricsText(idle, nextStart)).empty();
        m_LastIdle = idle;
        m_LastNext = nextStart;
    }

    // A reference, so the caller's options must outlive the scheduler.
    const SchedulerOptions& m_Options;
    Clock& m_Clock;
    sigset_t m_OldMask{};
    int m_Signals = -1;
    pid_t m_Child = -1;
    Window m_Window;
    int64_t m_IdleUntil = -1;
    bool m_Following = false;
    bool m_Stepped = false; // the last wait ended in a step of the clock
    std::optional<Window> m_Far; // the next window beyond the near plan
    bool m_FarPlanned = false;
    int64_t m_FarPlannedAt = 0;
    bool m_Said = false;
    std::unique_ptr<MetricsFile> m_Metrics;
    bool m_MetricsWritten = false;
    bool m_LastIdle = false;
    int64_t m_LastNext = 0;
};

} // namespace

int RunScheduler(const SchedulerOptions& options, Clock& clock)
{
    Scheduler scheduler(options, clock);
    return scheduler.run();
}
