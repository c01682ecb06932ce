/*
 * Starts child processes for end-to-end tests, follows them until they are reaped, and builds a
 * private JACK server with a dummy driver on top of that. A child is forked, cleaned up,
 * redirected to files and exec'ed; a pipe tells the parent whether the exec worked. From then on a
 * polling check collects the exit status, and waiting, signalling and stopping go through it. The
 * server constructor launches jackd and repeatedly runs jack_lsp as a second, short-lived child
 * until the capture ports appear. Failures come back as text or an empty result.
 */
#include "JackHarness.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace jacktest {

namespace {

// Shared by capture file names and server names. Together with the pid it keeps names distinct
// within one process and between test processes running at the same time.
std::atomic<unsigned> sequence{0};

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The pointers refer into the strings of items, so items must outlive the result and stay
// unmodified. The closing nullptr is the end marker execve needs.
std::vector<char*> pointersTo(std::vector<std::string>& items)
{
    std::vector<char*> pointers;
    for (auto& item : items) {
        pointers.push_back(&item[0]);
    }
    pointers.push_back(nullptr);
    return pointers;
}

// Runs in the forked child, before exec: only async-signal-safe calls.
[[noreturn]] void becomeProgram(pid_t parent, char* const* argv, char* const* envp,
                                const char* outFile, const char* errFile, int reportFd)
{
    // A test process that dies (a crash, a ctest timeout) takes its
    // children with it; SIGTERM lets jackd clean up its shared memory.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died between fork and prctl, the death signal will never arrive. The changed
    // parent pid reveals that, and the child leaves by itself.
    if (getppid() != parent) {
        _exit(127);
    }
    // Ignored or blocked signals survive exec; a child must see SIGINT and
    // SIGTERM exactly as it would when started from a shell.
    struct sigaction dflt;
    std::memset(&dflt, 0, sizeof dflt);
    dflt.sa_handler = SIG_DFL;
    // The call fails for SIGKILL and SIGSTOP, whose action cannot be changed, so the results are
    // ignored.
    for (int signo = 1; signo < NSIG; ++signo) {
        sigaction(signo, &dflt, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);

    int in = open("/dev/null", O_RDONLY);
    int out = open(outFile, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // One file for both streams shares one offset, so neither overwrites the other.
    int err = std::strcmp(outFile, errFile) == 0 ? dup(out) : open(errFile, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) {
        // Saved before write, which may change errno.
        int e = errno;
        (void)!write(reportFd, &e, sizeof e);
        _exit(127);
    }
    // execve does not search PATH, so argv[0] must already be a usable path, such as one from
    // findProgram. It returns only on failure.
    execve(argv[0], argv, envp);
    int e = errno;
    (void)!write(reportFd, &e, sizeof e);
    _exit(127);
}

} // namespace

Child::~Child()
{
    // Zero grace means SIGKILL at once, so a destructor never waits for a polite exit.
    if (m_Pid > 0 && !m_Ended) {
        stop(std::chrono::milliseconds(0));
    }
}

// Returns an empty string once the program has been exec'ed, otherwise the reason for the failure.
// An empty file name sends that stream to /dev/null.
std::string Child::start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         const std::string& outFile, const std::string& errFile)
{
    // Copies, because execve wants non-const pointers. All strings and arrays are built before
    // fork, since allocating memory in the child is not async-signal-safe.
    std::vector<std::string> args = argv;
    std::vector<std::string> vars = env;
    std::vector<char*> argp = pointersTo(args);
    std::vector<char*> envp = pointersTo(vars);
    const std::string out = outFile.empty() ? "/dev/null" : outFile;
    const std::string err = errFile.empty() ? "/dev/null" : errFile;

    // The child reports a failed exec through this pipe; a successful exec
    // closes it (close-on-exec) with nothing written.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        return std::string("pipe2: ") + std::strerror(errno);
    }
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        const int e = errno;
        close(report[0]);
        close(report[1]);
        return std::string("fork: ") + std::strerror(e);
    }
    if (pid == 0) {
        close(report[0]);
        becomeProgram(parent, argp.data(), envp.data(), out.c_str(), err.c_str(), report[1]);
    }
    // The parent must drop its own write end first, or the read below would never see end of file.
    close(report[1]);
    int childErrno = 0;
    ssize_t got;
    do {
        // Blocks until exec succeeds or fails: 0 bytes means the pipe was closed by exec, more
        // means an errno arrived.
        got = read(report[0], &childErrno, sizeof childErrno);
    } while (got < 0 && errno == EINTR);
    close(report[0]);
    m_Pid = pid;
    m_Ended = false;
    if (got > 0) {
        // The child is already exiting; this reaps it so that no zombie remains.
        waitFor(std::chrono::seconds(5));
        return "cannot run " + argv[0] + ": " + std::strerror(childErrno);
    }
    return "";
}

// Also reaps: the first call after the child's end stores its status and sets m_Ended. Later calls
// must not reach waitpid, because the pid is free for reuse by then.
bool Child::running()
{
    if (m_Pid <= 0 || m_Ended) {
        return false;
    }
    int status = 0;
    pid_t r = waitpid(m_Pid, &status, WNOHANG);
    if (r == m_Pid) {
        m_Ended = true;
        m_Status = status;
        return false;
    }
    return r == 0;
}

// Polls every 10 ms. The child is checked before the clock, so even a zero timeout notices one
// that has already ended.
bool Child::waitFor(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return m_Ended;
}

void Child::signal(int signo)
{
    // A child not yet reaped keeps its pid, even as a zombie, so the signal cannot hit an
    // unrelated process.
    if (running()) {
        kill(m_Pid, signo);
    }
}

// With a positive grace, SIGTERM comes first and SIGKILL only after the grace runs out.
void Child::stop(std::chrono::milliseconds grace)
{
    if (!running()) {
        return;
    }
    if (grace.count() > 0) {
        kill(m_Pid, SIGTERM);
        if (waitFor(grace)) {
            return;
        }
    }
    kill(m_Pid, SIGKILL);
    int status = 0;
    // SIGKILL cannot be caught, so this waits without a timeout; only an interrupted call is
    // repeated.
    while (waitpid(m_Pid, &status, 0) < 0 && errno == EINTR) {
    }
    m_Ended = true;
    m_Status = status;
}

std::string Child::describeEnd() const
{
    if (!m_Ended) {
        return "still running";
    }
    if (WIFEXITED(m_Status)) {
        return "exit status " + std::to_string(WEXITSTATUS(m_Status));
    }
    if (WIFSIGNALED(m_Status)) {
        return "killed by signal " + std::to_string(WTERMSIG(m_Status)) + " (" +
               strsignal(WTERMSIG(m_Status)) + ")";
    }
    return "wait status " + std::to_string(m_Status);
}

// Values in set replace inherited ones. A name in both arguments ends up set, because set is
// appended after the filtering.
std::vector<std::string> environmentWith(const std::map<std::string, std::string>& set,
                                         const std::vector<std::string>& unset)
{
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string item = *entry;
        const std::string name = item.substr(0, item.find('='));
        bool drop = set.count(name) != 0;
        for (const auto& gone : unset) {
            drop = drop || name == gone;
        }
        if (!drop) {
            env.push_back(item);
        }
    }
    for (const auto& [name, value] : set) {
        env.push_back(name + "=" + value);
    }
    return env;
}

std::string findProgram(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path && *path ? path : "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        // An empty PATH element means the current directory: "/a::/b" tries /a, then ".", then /b.
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        struct stat st;
        // Directories usually pass the X_OK test too, hence the check for a regular file.
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return "";
}

// status stays -1 if the program fails to start, times out or dies from a signal; otherwise it is
// the exit code. Output written before a timeout is still returned, while stderr is discarded.
std::string runAndCapture(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          const std::string& scratchDir, std::chrono::milliseconds timeout,
                          int& status)
{
    const std::string outFile = scratchDir + "/capture-" + std::to_string(getpid()) + "-" +
                                std::to_string(sequence++) + ".out";
    Child child;
    status = -1;
    if (!child.start(argv, env, outFile, "").empty()) {
        return "";
    }
    if (child.waitFor(timeout) && WIFEXITED(child.waitStatus())) {
        status = WEXITSTATUS(child.waitStatus());
    }
    // Ends a child that timed out before its file is read and removed; does nothing if it was
    // already reaped.
    child.stop(std::chrono::milliseconds(0));
    std::string text = slurp(outFile);
    unlink(outFile.c_str());
    return text;
}

// Returns with m_Unavailable set when the server cannot be used, and otherwise only once both
// capture ports are listed.
JackServer::JackServer(unsigned rate, unsigned period, const std::string& logDir)
    : m_Name("record-e2e-" + std::to_string(getpid()) + "-" + std::to_string(sequence++)),
      m_LogDir(logDir)
{
    const std::string jackd = findProgram("jackd");
    m_Lsp = findProgram("jack_lsp");
    if (jackd.empty() || m_Lsp.empty()) {
        m_Unavailable = "jackd or jack_lsp not found on PATH (Debian package jackd2)";
        return;
    }
    // --no-realtime: as root (and in most containers) realtime scheduling is
    // refused or pointless for the dummy driver. The long client timeout
    // keeps a busy test machine from throwing the recorder's client out.
    const std::vector<std::string> argv = {
        jackd, "--no-realtime", "-n", m_Name, "-t", "5000",
        "-d", "dummy", "-r", std::to_string(rate), "-p", std::to_string(period), "-C", "2", "-P", "2"};
    const std::string failed =
        m_Server.start(argv,
                       environmentWith({{"JACK_DEFAULT_SERVER", m_Name}, {"JACK_NO_AUDIO_RESERVATION", "1"}},
                                       {"JACK_PROMISCUOUS_SERVER"}),
                       m_LogDir + "/jackd.log", m_LogDir + "/jackd.log");
    if (!failed.empty()) {
        m_Unavailable = failed;
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (true) {
        // Checked first, so a jackd that died is reported at once with its log instead of after
        // the full 20 s.
        if (!m_Server.running()) {
            m_Unavailable = "jackd ended while starting (" + m_Server.describeEnd() + "):\n" + log();
            return;
        }
        if (portsReady()) {
            return;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            m_Unavailable = "jackd did not offer system:capture_1/2 within 20 s:\n" + log();
            m_Server.stop(std::chrono::seconds(5));
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

JackServer::~JackServer()
{
    // A server whose client died mid-cycle can take several seconds (up to
    // its client timeout) to wind down; SIGKILL would leave its files behind.
    m_Server.stop(std::chrono::seconds(30));
}

std::vector<std::string> JackServer::clientEnvironment() const
{
    // JACK_NO_START_SERVER keeps a client from launching a server of its own when this one is not
    // reachable.
    return environmentWith({{"JACK_DEFAULT_SERVER", m_Name}, {"JACK_NO_START_SERVER", "1"}},
                           {"JACK_PROMISCUOUS_SERVER"});
}

std::string JackServer::ports(bool connections) const
{
    std::vector<std::string> argv = {m_Lsp, "-s", m_Name};
    if (connections) {
        argv.push_back("-c");
    }
    // Required by runAndCapture but not looked at: a failed jack_lsp shows up as missing text,
    // which portsReady treats as not ready yet.
    int status = -1;
    return runAndCapture(argv, clientEnvironment(), m_LogDir, std::chrono::seconds(10), status);
}

bool JackServer::portsReady() const
{
    const std::string list = ports(false);
    // The newline makes the match exact at the end; without it "system:capture_10" would count as
    // capture_1.
    return list.find("system:capture_1\n") != std::string::npos &&
           list.find("system:capture_2\n") != std::string::npos;
}

std::string JackServer::log() const
{
    return slurp(m_LogDir + "/jackd.log");
}

} // namespace jacktest
