// Plumbing for the end-to-end tests of the recorder built against the
// simulated audio device: a child process with its own environment and
// captured output, and readers for what a run leaves in a data directory.
#ifndef E2ESUPPORT_H
#define E2ESUPPORT_H

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace e2e {

// How a child ended, with everything it wrote.
struct Outcome {
    bool exited = false;   // ended through exit; status is valid
    int status = -1;       // exit status
    int signal = 0;        // the signal that ended it, or 0
    bool timedOut = false; // it had to be killed
    std::string out;
    std::string err;

    std::string describe() const; // "exit status 0", "signal 6", "timed out"
};

// One program run in a child. Standard output and standard error go to files
// in scratchDir; the child starts with default stop-signal dispositions and
// an empty signal mask, is killed when the test process dies, and is killed
// and reaped when the object goes away still running.
class Child {
public:
    explicit Child(std::string scratchDir);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Starts argv[0] (a path) with the test's environment less every
    // RECORD_* and SIM_DEVICE_* variable, plus env. asNobody: the child gives up root for
    // the uid and gid of "nobody" before exec (exit status 126 when it cannot,
    // 127 when exec fails). When TEST_RECORD_EMULATOR is set (an absolute
    // path and its options), argv runs through that emulator.
    void start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
               bool asNobody = false);

    pid_t pid() const { return m_Pid; }
    std::string out() const;
    std::string err() const;
    // Waits at most timeout for text to appear on standard output; false
    // when it did not (or the child ended without writing it).
    bool waitForOut(const std::string& text, std::chrono::milliseconds timeout);
    void signal(int signo);
    // Waits for the end (killing the child after timeout) and collects.
    Outcome finish(std::chrono::milliseconds timeout);

private:
    bool reap(bool block);

    std::string m_Out;
    std::string m_Err;
    pid_t m_Pid = -1;
    bool m_Ended = false;
    int m_WaitStatus = 0;
};

// Runs argv to its end (at most timeout) with outputs kept in scratchDir.
Outcome run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const std::string& scratchDir, std::chrono::milliseconds timeout, bool asNobody = false);

// The simulated device's pattern: frame n reads as the little-endian uint32 n.
// Where data, taken to start at frame firstFrame, first departs from the
// pattern: a byte offset, or -1 when it matches all the way (a partial frame
// at the end is compared byte by byte).
long long patternMismatch(const std::string& data, uint64_t firstFrame);

// A whole file in one read (data files run to 115 MB).
std::string readWhole(const std::string& path);

// For data that lost frames: whole frames whose numbers rise strictly from
// frame 0 on, fed piece by piece in stream order.
struct RisingFrames {
    uint64_t frames = 0;
    uint64_t gaps = 0; // places where numbers were skipped
    uint64_t last = 0;

    // "" or what is wrong with this piece.
    std::string feed(const std::string& data);
};

// The texts of the comment lines of a comments file, in order. Every line
// must read "<24-character ctime text>: <rundir>: <text>"; a line that does
// not goes into bad (with its number) and not into the result.
std::vector<std::string> commentTexts(const std::string& path, const std::string& rundir, std::string& bad);

// Names of the entries of a directory, sorted; hidden ones included.
std::vector<std::string> listDir(const std::string& dir);

// Total of the numbers in comment texts of the form "<prefix><n><suffix>";
// count receives how many such texts there were.
uint64_t sumCounts(const std::vector<std::string>& texts, const std::string& prefix, const std::string& suffix,
                   int& count);

// The simulated device's CLOCK_REALTIME reading when frame 0 arrived, from
// the report it writes (SIM_DEVICE_REPORT); -1, with a test failure, when
// the report has none.
int64_t deviceStartNs(const std::string& simReport);
// How far CLOCK_REALTIME moved against CLOCK_MONOTONIC while the simulated
// device ran (a step or slew by NTP, a simulated step): from its report.
int64_t deviceClockMovedNs(const std::string& simReport);
// How far, in ms, the system-clock time realNs lies from expectedNs, an
// instant of the device's schedule on the clock as it read at the start,
// when that clock moved by movedNs during the run: before or after the move,
// anything from expectedNs to expectedNs + movedNs is right (0).
double msOffSchedule(int64_t realNs, double expectedNs, int64_t movedNs);

} // namespace e2e

#endif
