#include "Guard.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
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

// An exclusive flock on the data directory for as long as it lives, taken
// by everyone who makes, replaces or removes a guard there. Locked() is
// false where the directory cannot be opened or locked.
class DirectoryLock {
public:
    explicit DirectoryLock(const std::string& dir) noexcept
        : m_Dir(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
        m_Locked = m_Dir.IsOpen();
        while (m_Locked && flock(m_Dir.Get(), LOCK_EX) != 0) {
            m_Locked = errno == EINTR;
        }
    }
    bool Locked() const { return m_Locked; }

private:
    FileDescriptor m_Dir;   // closing it releases the lock
    bool m_Locked = false;
};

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

// Whether the id is a thread's rather than a process's: the kernel answers
// for a thread's id too (signals, /proc), but a guard holds its writer's
// process id. Ids start again at every boot, so after a power cut the id in
// the guard may well be that of one of the new recorder's own threads.
bool is_thread(const std::string& proc, pid_t pid)
{
    std::string status;
    if (!read_small_file(proc + "/status", 4096, status)) {
        return false;
    }
    const std::string::size_type at = status.find("\nTgid:");
    return at != std::string::npos && std::strtoll(status.c_str() + at + 7, nullptr, 10) != pid;
}

// The id as the recorder writes it: decimal digits, white space around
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

enum class Process {
    Gone,          // no such process (or an id no process can have)
    Ended,         // a zombie, waiting for its parent
    Recorder,      // runs the recorder
    Unseen,        // lives, but what it runs cannot be read (another user's
                   // process under hidepid or the unit's ProtectProc=)
    OtherProgram
};

// Whether pid runs the recorder: the same executable, or (when that cannot
// be read, or it differs) the same process name, so that a recorder
// installed elsewhere or upgraded under a running one still counts. A
// process neither can be read of is Unseen; callers decide what that means.
Process process_of(const std::string& owner, const RecorderProgram& recorder)
{
    const unsigned long long id = std::stoull(owner);
    if (id == 0 || id > static_cast<unsigned long long>(INT_MAX)) {
        return Process::Gone;
    }
    const pid_t pid = static_cast<pid_t>(id);
    if (kill(pid, 0) != 0 && errno == ESRCH) {
        return Process::Gone;
    }
    const std::string proc = "/proc/" + std::to_string(pid);
    if (is_thread(proc, pid)) {
        return Process::Gone;
    }
    if (is_zombie(proc)) {
        return Process::Ended;
    }
    std::string exe, name;
    const bool exe_known = executable_of(proc, exe);
    const bool name_known = name_of(proc, name);
    if ((exe_known && !recorder.exe.empty() && exe == recorder.exe) ||
        (name_known && !recorder.name.empty() && name == recorder.name)) {
        return Process::Recorder;
    }
    return exe_known || name_known ? Process::OtherProgram : Process::Unseen;
}

bool is_own(const std::string& owner)
{
    return owner == std::to_string(getpid());
}

void make_stale(GuardVerdict& verdict, std::string reason)
{
    verdict.stale = true;
    verdict.reason = std::move(reason);
}

// Where the lock cannot tell: the file's time and the process it names
// decide, and only what is provably gone is stale. Process ids start again
// at every boot, so a guard written before the last boot may name a process
// of today; that rule is used only for a process that is not the recorder,
// since a stepped wall clock can make a guard of today look older too.
void judge_without_lock(GuardVerdict& verdict, bool has_owner, const std::string& content, int64_t written,
                        const RecorderProgram& recorder)
{
    const bool before_boot = written + BootSlackNanoseconds < boot_time();
    if (!has_owner) {
        if (before_boot) {
            make_stale(verdict, "written before the last boot");
        } else if (clock_now(CLOCK_REALTIME) - written >= int64_t{GuardWriteSeconds} * NanosecondsPerSecond) {
            const char* what = content.find_first_not_of(" \t\r\n") == std::string::npos ? "empty" : "garbled";
            make_stale(verdict, std::string(what) + " guard older than " + std::to_string(GuardWriteSeconds) + " s");
        }
        return;
    }
    if (is_own(verdict.owner)) {
        return;   // a second Log of this very process
    }
    switch (process_of(verdict.owner, recorder)) {
    case Process::Gone:
        make_stale(verdict, "no such process");
        break;
    case Process::Ended:
        make_stale(verdict, "process has ended");
        break;
    case Process::Recorder:
    case Process::Unseen:
        break;
    case Process::OtherProgram:
        if (before_boot) {
            make_stale(verdict, "written before the last boot");
        }
        break;
    }
}

// The guard: creating the file only if it is absent lets exactly one Log
// at a time own the data directory; the file names the owner's process id
// and stays open, locked, in fd. device and inode name the file made, so
// that one made but not finished can be removed again.
void try_opening_active_file(const std::string& datadir, const std::string& active_file, FileDescriptor& fd,
                             dev_t& device, ino_t& inode)
{
    fd.Reset(open(active_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!fd.IsOpen()) {
        const int err = errno;
        if (err != EEXIST) {
            // No guard is there: the refusal would send a person looking for
            // a process that does not exist.
            throw "Log: try_opening_active_file: can't create '" + active_file + "' (" + std::strerror(err) + ")";
        }
        std::string pid_text = "????";
        std::ifstream in(active_file);
        if (in.is_open()) {
            pid_text.clear();
            in >> pid_text;
        }
        throw "Log: another Log instance (process " + pid_text + ") appears to be using '" +
            datadir + "' to save data.";
    }
    struct stat st;
    if (fstat(fd.Get(), &st) == 0) {
        device = st.st_dev;
        inode = st.st_ino;
    }
    // A guard whose lock is free is stale to every judge: one this recorder
    // could not lock would be taken over while it runs. A judge that does
    // not hold the data directory's lock (where it cannot be had) may be
    // trying the new file's lock this moment; it lets go at once.
    int locked = flock(fd.Get(), LOCK_EX | LOCK_NB);
    while (locked != 0 && (errno == EINTR || errno == EWOULDBLOCK)) {
        locked = flock(fd.Get(), LOCK_EX);
    }
    if (locked != 0) {
        const int err = errno;
        throw "Log: try_opening_active_file: can't lock '" + active_file + "' (" + std::strerror(err) + ")";
    }
    const std::string content = std::to_string(getpid()) + "\n";
    const ssize_t written = write(fd.Get(), content.data(), content.size());
    if (written < 0 || static_cast<size_t>(written) != content.size()) {
        // A short write leaves errno as it was; report what the system says.
        const int err = errno;
        throw "Log: try_opening_active_file: bad write to '" + active_file + "' (" +
            std::strerror(err) + ")";
    }
}

bool same_file(const std::string& path, dev_t device, ino_t inode)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && st.st_dev == device && st.st_ino == inode;
}

} // namespace

GuardLock ProbeGuardLock(int fd)
{
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        return GuardLock::Free;
    }
    return errno == EWOULDBLOCK ? GuardLock::Held : GuardLock::Unknown;
}

GuardVerdict JudgeGuard(const std::string& guard_path, GuardLock (*probe)(int fd), const RecorderProgram& recorder)
{
    GuardVerdict verdict;
    struct stat st;
    FileDescriptor fd(open(guard_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.IsOpen() ? fstat(fd.Get(), &st) != 0 : lstat(guard_path.c_str(), &st) != 0) {
        // Gone, or out of reach: nothing to take over either way.
        return verdict;
    }
    verdict.present = true;
    verdict.device = st.st_dev;
    verdict.inode = st.st_ino;
    std::string content;
    if (!S_ISREG(st.st_mode) || !fd.IsOpen() || !read_up_to(fd.Get(), MostGuardBytes + 1, content)) {
        return verdict;   // no recorder made that, or nothing can be known of it
    }
    const bool has_owner = content.size() <= MostGuardBytes && parse_owner(content, verdict.owner);
    verdict.lock = probe(fd.Get());
    switch (verdict.lock) {
    case GuardLock::Held:
        break;
    case GuardLock::Free:
        // Every recorder holds its guard's lock while it runs. A live
        // recorder named in an unlocked guard may be one that held none (a
        // guard written by hand, or by an older recorder): it keeps it.
        // Only one seen to run the recorder: after a power cut the old id
        // may belong to any process of the new boot, one this user cannot
        // look into among them.
        if (!has_owner || is_own(verdict.owner) || process_of(verdict.owner, recorder) != Process::Recorder) {
            make_stale(verdict, "no process holds it");
        }
        break;
    case GuardLock::Unknown:
        judge_without_lock(verdict, has_owner, content, nanoseconds(st.st_mtim), recorder);
        break;
    }
    return verdict;
}

RecorderProgram ThisProgram()
{
    RecorderProgram self;
    if (!executable_of("/proc/self", self.exe)) {
        self.exe.clear();
    }
    if (!name_of("/proc/self", self.name)) {
        self.name.clear();
    }
    return self;
}

RecorderProgram RecorderBeside()
{
    RecorderProgram recorder;
    std::string own;
    if (executable_of("/proc/self", own) && own.rfind('/') != std::string::npos) {
        recorder.exe = own.substr(0, own.rfind('/') + 1) + RecorderProgramName;
    }
    recorder.name = RecorderProgramName;
    return recorder;
}

std::string TakeoverText(const GuardVerdict& verdict)
{
    std::string text = "stale guard";
    if (!verdict.owner.empty()) {
        text += " of process " + verdict.owner;
    }
    return text + " taken over (" + verdict.reason + ")";
}

// Everything happens under the data directory's lock: a taker judges and
// removes the stale guard and makes its own before the next one may judge,
// and a recorder that does not take over makes its guard and locks it
// before any taker may look at it. Where the directory cannot be locked
// nothing is taken over, and the guard is made as the file alone.
void Guard::Take(const std::string& datadir, const std::string& guard_path, bool take_stale)
{
    m_Datadir = datadir;
    m_Path = guard_path;
    const DirectoryLock lock(datadir);
    std::string text;
    if (take_stale && lock.Locked()) {
        const GuardVerdict verdict = JudgeGuard(guard_path);
        if (verdict.stale && same_file(guard_path, verdict.device, verdict.inode) &&
            unlink(guard_path.c_str()) == 0) {
            text = TakeoverText(verdict);
        }
    }
    try_opening_active_file(datadir, guard_path, m_File, m_Device, m_Inode);
    m_Takeover = text;
}

// The descriptor stays open until the check is done, so the inode cannot be
// freed and given to a new guard that would then pass for this one.
void Guard::Remove() noexcept
{
    if (!m_File.IsOpen()) {
        return;
    }
    {
        const DirectoryLock lock(m_Datadir);
        if (same_file(m_Path, m_Device, m_Inode)) {
            unlink(m_Path.c_str());
        }
    }
    m_File.Reset();
}
