/*
 * Runs a program in a forked child and checks what it leaves behind. A child's output goes to
 * files instead of pipes, so it can't block on a full pipe and the test can read the text while
 * the child still runs. Starting forks and execs, waiting polls through one reaping function that
 * records the end once, and finishing turns the wait status and both files into an outcome. The
 * remaining functions read data files, comment lines and device reports, and mostly return the
 * first departure found so that a test can print it.
 */
#include "E2eSupport.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace e2e {

// Scans hundreds of megabytes of a local buffer on one thread: sanitizers
// find nothing here and would only make it slow.
#if defined(__clang__) || (defined(__GNUC__) && __GNUC__ >= 8)
#define E2E_NO_SANITIZE __attribute__((no_sanitize("address", "thread", "undefined")))
#else
#define E2E_NO_SANITIZE
#endif

namespace {

// Serves as both the uid and the gid.
const uid_t NobodyId = 65534;

// A file that can't be opened gives an empty string, the same as an empty file.
std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

int openOutput(const std::string& path)
{
    // Truncation drops the output of an earlier child that used the same scratch directory.
    // Close-on-exec keeps this descriptor out of the new program; the copies that dup2 makes on 1
    // and 2 don't inherit the flag and stay open.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        throw std::runtime_error("open '" + path + "': " + std::strerror(errno));
    }
    return fd;
}

// TEST_RECORD_EMULATOR, e.g. "/usr/bin/qemu-arm-static -cpu cortex-a8": the
// words that start a program built for another CPU (the program's path
// follows them). Empty when programs run natively.
std::vector<std::string> emulatorWords()
{
    std::vector<std::string> words;
    if (const char* emulator = std::getenv("TEST_RECORD_EMULATOR")) {
        // Words are split at whitespace without any quoting, so neither the emulator's path nor an
        // option can contain a blank.
        std::istringstream in(emulator);
        for (std::string word; in >> word;) {
            words.push_back(word);
        }
    }
    return words;
}

// Frame numbers as the device wrote them: little-endian uint32.
E2E_NO_SANITIZE inline uint32_t frameAt(const unsigned char* p)
{
    uint32_t n;
    // Copying avoids a misaligned read, as p may point anywhere in a buffer.
    std::memcpy(&n, p, sizeof n);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    n = __builtin_bswap32(n);
#endif
    return n;
}

} // namespace

std::string Outcome::describe() const
{
    // Must come first: a child killed at its timeout normally also has its signal set and would
    // otherwise read as "signal 9".
    if (timedOut) {
        return "timed out";
    }
    if (exited) {
        return "exit status " + std::to_string(status);
    }
    return "signal " + std::to_string(signal);
}

Child::Child(std::string scratchDir) : m_Out(scratchDir + "/stdout"), m_Err(scratchDir + "/stderr") {}

Child::~Child()
{
    // A pid that was never started is -1, and kill would take that as every process it may signal.
    // Once the child is reaped, its pid may belong to another process, so it must not be signalled
    // either.
    if (m_Pid > 0 && !m_Ended) {
        ::kill(m_Pid, SIGKILL);
        reap(true);
    }
}

void Child::start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, bool asNobody)
{
    // Everything the child needs is made before fork: between fork and exec
    // it may only make async-signal-safe calls.
    std::vector<std::string> entries;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        // The recorder's own settings and the device's come from the test
        // alone; the test harness's (TEST_RECORD_*) pass through, outside
        // the recorder's RECORD_* so that it takes none for a misspelt
        // setting.
        const bool recorderSetting = name.rfind("RECORD_", 0) == 0 || name.rfind("SIM_DEVICE_", 0) == 0;
        // A variable given in env replaces the inherited one; keeping both would leave two entries
        // of one name, and which one counts would be up to the reader.
        if (!recorderSetting && env.count(name) == 0) {
            entries.push_back(entry);
        }
    }
    for (const auto& setting : env) {
        entries.push_back(setting.first + "=" + setting.second);
    }
    // Pointers are taken only once entries is complete, because a later push_back could move the
    // strings. The same holds for args and argp below.
    std::vector<char*> envp;
    for (auto& entry : entries) {
        envp.push_back(&entry[0]);
    }
    envp.push_back(nullptr);
    // With an emulator set, its first word becomes argp[0] and the program's path turns into an
    // argument. execve searches no PATH, hence the need for a full path.
    std::vector<std::string> args = emulatorWords();
    args.insert(args.end(), argv.begin(), argv.end());
    std::vector<char*> argp;
    for (auto& arg : args) {
        argp.push_back(&arg[0]);
    }
    argp.push_back(nullptr);

    const int outFd = openOutput(m_Out);
    const int errFd = openOutput(m_Err);
    // Noted before the fork for the child's check: if the test process dies before prctl takes
    // effect, no death signal will come, but getppid then returns another pid and the child exits
    // by itself.
    const pid_t parent = ::getpid();
    m_Pid = ::fork();
    if (m_Pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) {
            ::_exit(125);
        }
        // The signal mask and ignored signals survive exec, so a test run started with SIGINT
        // ignored or blocked would otherwise pass that on, and stop signals would have no effect.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGTERM, SIG_DFL);
        int devNull = ::open("/dev/null", O_RDONLY);
        ::dup2(devNull, 0);
        ::dup2(outFd, 1);
        ::dup2(errFd, 2);
        // The order matters: after setuid the process no longer has the privilege to change its
        // groups or gid.
        if (asNobody && (::setgroups(0, nullptr) != 0 || ::setgid(NobodyId) != 0 || ::setuid(NobodyId) != 0)) {
            ::_exit(126);
        }
        ::execve(argp[0], argp.data(), envp.data());
        ::_exit(127);
    }
    ::close(outFd);
    ::close(errFd);
    // m_Pid is now -1, so the destructor and signal() do nothing.
    if (m_Pid < 0) {
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    }
    m_Ended = false;
}

std::string Child::out() const
{
    return slurp(m_Out);
}

std::string Child::err() const
{
    return slurp(m_Err);
}

// Returns true once the child has ended. The end is remembered, so later calls return at once and
// never wait again for a pid that may have been reused.
bool Child::reap(bool block)
{
    if (m_Ended) {
        return true;
    }
    for (;;) {
        const pid_t r = ::waitpid(m_Pid, &m_WaitStatus, block ? 0 : WNOHANG);
        if (r == m_Pid) {
            m_Ended = true;
            return true;
        }
        // Happens only with WNOHANG: the child is still running.
        if (r == 0) {
            return false;
        }
        if (errno != EINTR) {
            m_Ended = true; // nothing left to wait for
            return true;
        }
    }
}

bool Child::waitForOut(const std::string& text, std::chrono::milliseconds timeout)
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (out().find(text) != std::string::npos) {
            return true;
        }
        if (reap(false) || std::chrono::steady_clock::now() > until) {
            // Looks once more, because the child may have written the text after the check above
            // and ended before reap.
            return out().find(text) != std::string::npos;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void Child::signal(int signo)
{
    if (m_Pid > 0 && !m_Ended) {
        ::kill(m_Pid, signo);
    }
}

Outcome Child::finish(std::chrono::milliseconds timeout)
{
    Outcome outcome;
    // The steady clock keeps the timeout right even when the system clock is stepped during a run.
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!reap(false)) {
        if (std::chrono::steady_clock::now() > until) {
            ::kill(m_Pid, SIGKILL);
            // Blocks until the kill has taken effect, so that the wait status is set and the
            // output files are final before they are read below.
            reap(true);
            outcome.timedOut = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (WIFEXITED(m_WaitStatus)) {
        outcome.exited = true;
        outcome.status = WEXITSTATUS(m_WaitStatus);
    } else if (WIFSIGNALED(m_WaitStatus)) {
        outcome.signal = WTERMSIG(m_WaitStatus);
    }
    outcome.out = out();
    outcome.err = err();
    return outcome;
}

Outcome run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const std::string& scratchDir, std::chrono::milliseconds timeout, bool asNobody)
{
    Child child(scratchDir);
    child.start(argv, env, asNobody);
    return child.finish(timeout);
}

E2E_NO_SANITIZE long long patternMismatch(const std::string& data, uint64_t firstFrame)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    // Whole frames are compared as numbers, which is fast; the byte loop then takes over at the
    // frame that differs or at the partial one. With 10 bytes, whole is 8, and bytes 8 and 9 are
    // checked against the low two bytes of frame firstFrame + 2.
    const size_t whole = data.size() - data.size() % 4;
    size_t i = 0;
    for (; i < whole; i += 4) {
        // The cast wraps at 2^32, as the 32-bit numbers in the data do.
        const uint32_t n = static_cast<uint32_t>(firstFrame + i / 4);
        if (frameAt(bytes + i) != n) {
            break;
        }
    }
    for (; i < data.size(); ++i) {
        const uint32_t n = static_cast<uint32_t>(firstFrame + i / 4);
        // Picks the expected byte, lowest first: frame 258 is stored as 2, 1, 0, 0, so at i % 4 ==
        // 1 the shift by 8 gives 1.
        if (bytes[i] != static_cast<unsigned char>(n >> (8 * (i % 4)))) {
            return static_cast<long long>(i);
        }
    }
    return -1;
}

// Gives an empty string when the file can't be opened, and reads no further than the size found at
// the start.
std::string readWhole(const std::string& path)
{
    std::string content;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return content;
    }
    struct stat st;
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
        content.resize(static_cast<size_t>(st.st_size));
        size_t done = 0;
        while (done < content.size()) {
            // One read may return less than asked for, so it goes on from done until the buffer is
            // full, the file ends or an error comes.
            const ssize_t n = ::read(fd, &content[done], content.size() - done);
            if (n <= 0) {
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                break;
            }
            done += static_cast<size_t>(n);
        }
        // Cuts off the zero bytes that resize put in and no read replaced; they would look like
        // data.
        content.resize(done);
    }
    ::close(fd);
    return content;
}

// The counters carry over from piece to piece, so a skip across two files is noticed as well. When
// a frame is refused, they stay at the last good one.
E2E_NO_SANITIZE std::string RisingFrames::feed(const std::string& data)
{
    if (data.size() % 4 != 0) {
        return "not whole 4-byte frames: " + std::to_string(data.size()) + " bytes";
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    for (size_t i = 0; i < data.size(); i += 4) {
        const uint64_t n = frameAt(bytes + i);
        // last is also 0 before any frame, so frames tells the start of the stream from a repeated
        // frame 0.
        if (frames == 0 && n != 0) {
            return "the first frame is " + std::to_string(n) + ", not 0";
        }
        if (frames != 0 && n <= last) {
            return "frame " + std::to_string(n) + " at byte " + std::to_string(i) + " follows frame " +
                   std::to_string(last);
        }
        // Counts places, not missing frames: 5 followed by 9 adds one gap, though 6, 7 and 8 are
        // absent.
        if (frames != 0 && n != last + 1) {
            ++gaps;
        }
        last = n;
        ++frames;
    }
    return "";
}

namespace {

// The 24 characters of a ctime text without its newline, such as
// "Thu Dec 14 11:02:00 2023" (the day of the month padded with a space).
bool isCtimeText(const std::string& s)
{
    // A, a, 9 and _ stand for classes of characters; blanks and colons must match themselves. Only
    // the form is checked, not whether the date exists. sizeof counts the closing NUL, hence the -
    // 1.
    static const char Shape[] = "Aaa Aaa _9 99:99:99 9999";
    if (s.size() != sizeof Shape - 1) {
        return false;
    }
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        bool fits = false;
        switch (Shape[i]) {
        case 'A': fits = c >= 'A' && c <= 'Z'; break;
        case 'a': fits = c >= 'a' && c <= 'z'; break;
        case '9': fits = c >= '0' && c <= '9'; break;
        case '_': fits = c == ' ' || (c >= '1' && c <= '3'); break;
        default: fits = c == Shape[i]; break;
        }
        if (!fits) {
            return false;
        }
    }
    return true;
}

} // namespace

std::vector<std::string> commentTexts(const std::string& path, const std::string& rundir, std::string& bad)
{
    std::vector<std::string> texts;
    const std::string content = slurp(path);
    // Checked on the raw content, since getline returns a last line the same way with or without
    // its newline. Messages are appended to bad, which is never cleared here.
    if (!content.empty() && content.back() != '\n') {
        bad += "the last line has no newline\n";
    }
    std::istringstream in(content);
    std::string line;
    int number = 0;
    const std::string where = ": " + rundir + ": ";
    while (std::getline(in, line)) {
        ++number;
        // The length test comes first: on a line shorter than 24 characters, compare at position
        // 24 would throw.
        if (line.size() < 24 + where.size() || !isCtimeText(line.substr(0, 24)) ||
            line.compare(24, where.size(), where) != 0) {
            bad += "line " + std::to_string(number) + ": '" + line + "'\n";
            continue;
        }
        texts.push_back(line.substr(24 + where.size()));
    }
    return texts;
}

// A directory that can't be opened gives an empty list, just like an empty one.
std::vector<std::string> listDir(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* entry = ::readdir(d)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") {
                names.push_back(name);
            }
        }
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

uint64_t sumCounts(const std::vector<std::string>& texts, const std::string& prefix, const std::string& suffix,
                   int& count)
{
    uint64_t total = 0;
    count = 0;
    for (const auto& text : texts) {
        // At least one character must remain between prefix and suffix; this keeps the two from
        // overlapping and stoull from getting an empty string. "dropped 5 frames: ring buffer
        // full" leaves "5".
        if (text.size() <= prefix.size() + suffix.size() || text.compare(0, prefix.size(), prefix) != 0 ||
            text.compare(text.size() - suffix.size(), suffix.size(), suffix) != 0) {
            continue;
        }
        const std::string number = text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
        // stoull would accept leading blanks, a sign or trailing text, so anything but digits is
        // passed over.
        if (number.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        total += std::stoull(number);
        ++count;
    }
    return total;
}

namespace {

int64_t reported(const std::string& simReport, const std::string& wanted)
{
    std::istringstream in(readWhole(simReport));
    std::string key;
    long long value = -1;
    // Reads pairs of a word and a number, and stops at the first pair that doesn't fit.
    while (in >> key >> value) {
        if (key == wanted) {
            return value;
        }
    }
    // A non-fatal failure: the test goes on with -1 but can't pass.
    ADD_FAILURE() << "no " << wanted << " in the device's report";
    return -1;
}

} // namespace

int64_t deviceStartNs(const std::string& simReport)
{
    return reported(simReport, "start_realtime_ns");
}

int64_t deviceClockMovedNs(const std::string& simReport)
{
    return reported(simReport, "clock_moved_ns");
}

double msOffSchedule(int64_t realNs, double expectedNs, int64_t movedNs)
{
    // The accepted range runs from low to high whichever way the clock moved. With 1000 ms
    // expected and a move of -5 ms it is 995 to 1000 ms: a time of 993 ms gives -2, 1003 ms gives
    // 3 and 997 ms gives 0.
    const double low = expectedNs + static_cast<double>(std::min<int64_t>(movedNs, 0));
    const double high = expectedNs + static_cast<double>(std::max<int64_t>(movedNs, 0));
    const double at = static_cast<double>(realNs);
    return at < low ? (at - low) / 1e6 : at > high ? (at - high) / 1e6 : 0.0;
}

} // namespace e2e
