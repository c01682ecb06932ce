#include "StaleGuard.h"

#include "FileDescriptor.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>
#include <utility>

namespace {

// A guard holds a process id and a newline; more than this is not a guard.
const size_t MostGuardBytes = 64;

// Two clock readings and the rounding of the kernel's boot time must not
// make a guard written just after boot look older than the boot.
const int64_t BootSlackNanoseconds = 1000000000;

const int64_t NanosecondsPerSecond = 1000000000;

int64_t nanoseconds(const timespec& t)
{
    return static_cast<int64_t>(t.tv_sec) * NanosecondsPerSecond + t.tv_nsec;
}

int64_t clock_now(clockid_t clock)
{
    timespec t{};
    clock_gettime(clock, &t);
    return nanoseconds(t);
}

// Wall-clock time of the last boot: now less the time since boot (which
// counts suspended time too).
int64_t boot_time()
{
    return clock_now(CLOCK_REALTIME) - clock_now(CLOCK_BOOTTIME);
}

bool read_link(const std::string& path, std::string& target)
{
    char buf[PATH_MAX];
    const ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) {
        return false;
    }
    target.assign(buf, static_cast<size_t>(n));
    return true;
}

// The executable a process runs. A program file replaced while it runs (an
// upgrade) shows as "<path> (deleted)"; it is still that program.
bool executable_of(const std::string& proc, std::string& exe)
{
    if (!read_link(proc + "/exe", exe)) {
        return false;
    }
    const std::string deleted = " (deleted)";
    if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0) {
        exe.erase(exe.size() - deleted.size());
    }
    return true;
}

// Up to limit bytes (a little more at most) from fd; false when a read fails.
bool read_up_to(int fd, size_t limit, std::string& content)
{
    content.clear();
    char buf[256];
    while (content.size() < limit) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            break;
        }
        content.append(buf, static_cast<size_t>(n));
    }
    return true;
}

bool read_small_file(const std::string& path, size_t limit, std::string& content)
{
    FileDescriptor fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    return fd.IsOpen() && read_up_to(fd.Get(), limit, content);
}

// The process's name from /proc (what the kernel keeps of its program's
// file name), without the newline.
bool name_of(const std::string& proc, std::string& name)
{
    if (!read_small_file(proc + "/comm", 64, name)) {
        return false;
    }
    while (!name.empty() && name.back() == '\n') {
        name.pop_back();
    }
    return true;
}

// A process name is anybody's choice: only printable ASCII is passed on.
std::string printable(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        out += c >= 0x20 && c < 0x7f ? c : '?';
    }
    return out;
}

// A zombie has ended; only its exit status is waiting for its parent.
bool is_zombie(const std::string& proc)
{
    std::string stat;
    if (!read_small_file(proc + "/stat", 4096, stat)) {
        return false;
    }
    // "<pid> (<name>) <state> ...": the name may hold anything, ")" too.
    const std::string::size_type end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'Z';
}

// The id as this program writes it: decimal digits, white space around
// them let pass. Nothing else is read from the file.
bool parse_owner(const std::string& content, std::string& digits)
{
    const char* const blanks = " \t\r\n";
    const std::string::size_type first = content.find_first_not_of(blanks);
    if (first == std::string::npos) {
        return false;
    }
    const std::string::size_type last = content.find_last_not_of(blanks);
    digits = content.substr(first, last - first + 1);
    if (digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string::npos) {
        digits.clear();
        return false;
    }
    return true;
}

void make_stale(GuardVerdict& verdict, std::string reason)
{
    verdict.stale = true;
    verdict.reason = std::move(reason);
}

// Whether the live process pid runs this program: the same executable, or
// (when that cannot be read, or it differs) the same process name, so that
// a recorder installed elsewhere or upgraded under a running one still
// counts. Only a process that is provably something else is not.
void judge_process(GuardVerdict& verdict, pid_t pid)
{
    const std::string proc = "/proc/" + std::to_string(pid);
    if (is_zombie(proc)) {
        make_stale(verdict, "process has ended");
        return;
    }
    std::string exe, own_exe, name, own_name;
    const bool exe_known = executable_of(proc, exe) && executable_of("/proc/self", own_exe);
    const bool name_known = name_of(proc, name) && name_of("/proc/self", own_name);
    if ((exe_known && exe == own_exe) || (name_known && name == own_name) || (!exe_known && !name_known)) {
        return;
    }
    make_stale(verdict, "process " + verdict.owner + " is " + printable(name_known ? name : exe) + ", not this program");
}

} // namespace

GuardVerdict JudgeGuard(const std::string& guard_path)
{
    GuardVerdict verdict;
    struct stat st;
    std::string content;
    FileDescriptor fd(open(guard_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.IsOpen() ? fstat(fd.Get(), &st) != 0 : lstat(guard_path.c_str(), &st) != 0) {
        // Gone, or out of reach: nothing to take over either way.
        return verdict;
    }
    verdict.present = true;
    verdict.device = st.st_dev;
    verdict.inode = st.st_ino;
    if (!S_ISREG(st.st_mode)) {
        return verdict;   // no recorder made that
    }
    const bool readable = fd.IsOpen() && read_up_to(fd.Get(), MostGuardBytes + 1, content);
    const bool has_owner = readable && content.size() <= MostGuardBytes && parse_owner(content, verdict.owner);

    const int64_t written = nanoseconds(st.st_mtim);
    if (written + BootSlackNanoseconds < boot_time()) {
        // Process ids start again at every boot: the id in it means nothing now.
        make_stale(verdict, "written before the last boot");
        return verdict;
    }
    if (!has_owner) {
        if (clock_now(CLOCK_REALTIME) - written < int64_t{GuardWriteSeconds} * NanosecondsPerSecond) {
            return verdict;
        }
        const char* what = !readable ? "unreadable" : content.find_first_not_of(" \t\r\n") == std::string::npos ? "empty" : "garbled";
        make_stale(verdict, std::string(what) + " guard older than " + std::to_string(GuardWriteSeconds) + " s");
        return verdict;
    }
    const unsigned long long id = std::stoull(verdict.owner);
    if (id == 0 || id > static_cast<unsigned long long>(INT_MAX)) {
        make_stale(verdict, "no such process");
        return verdict;
    }
    const pid_t pid = static_cast<pid_t>(id);
    if (pid == getpid()) {
        return verdict;   // a second Log of this very process
    }
    if (kill(pid, 0) != 0 && errno == ESRCH) {
        make_stale(verdict, "no such process");
        return verdict;
    }
    judge_process(verdict, pid);
    return verdict;
}

std::string TakeoverText(const GuardVerdict& verdict)
{
    std::string text = "stale guard";
    if (!verdict.owner.empty()) {
        text += " of process " + verdict.owner;
    }
    return text + " taken over (" + verdict.reason + ")";
}
