// Tests of the single-instance guard: the file ".Log_active" that keeps a
// second Log away from a data directory in use.
#include "Log.h"
#include "Guard.h"
#include "DataDirTest.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <future>
#include <ostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace testsupport;

std::string refusal(const std::string& pidText, const std::string& datadir)
{
    return "Log: another Log instance (process " + pidText + ") appears to be using '" + datadir + "' to save data.";
}

std::string ownPid()
{
    return std::to_string(getpid());
}

// A child running another program, sleep, returned once it has run exec
// (end of file on the close-on-exec pipe); -1 when it cannot be made.
pid_t sleepingChild()
{
    int execed[2];
    if (pipe2(execed, O_CLOEXEC) != 0) {
        return -1;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        execlp("sleep", "sleep", "600", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(execed[1]);
    char c;
    while (read(execed[0], &c, 1) < 0 && errno == EINTR) {
    }
    close(execed[0]);
    return pid;
}

// Every name in a directory tree with the content of each file, to show
// that a refused start changed nothing.
std::string snapshot(const std::string& path)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(path.c_str())) {
        while (const dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") {
                names.push_back(name);
            }
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    std::string out;
    for (const std::string& name : names) {
        const std::string full = path + "/" + name;
        struct stat st;
        lstat(full.c_str(), &st);
        out += name;
        if (S_ISDIR(st.st_mode)) {
            out += "/{" + snapshot(full) + "}";
        } else {
            out += "=" + readFile(full) + ";";
        }
    }
    return out;
}

// Waits for every racer, noting each one's exit status (128 + the signal
// for one that was killed); returns the one racer that ended with 0, or -1
// when none or several did.
pid_t reapRacers(std::map<pid_t, int>& racers)
{
    pid_t winner = -1;
    int winners = 0;
    for (auto& r : racers) {
        int status = 0;
        if (waitpid(r.first, &status, 0) != r.first) {
            ADD_FAILURE() << "waitpid " << r.first << ": " << std::strerror(errno);
            return -1;
        }
        r.second = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (r.second == 0) {
            winner = r.first;
            ++winners;
        }
    }
    return winners == 1 ? winner : -1;
}

class GuardTest : public DataDirTest {
};

TEST_F(GuardTest, HoldsThePidAndANewlineWhileOpen)
{
    {
        Log log(dir, 1000, false);
        EXPECT_EQ(ownPid() + "\n", readFile(dir + "/.Log_active"));
        struct stat st;
        ASSERT_EQ(0, stat((dir + "/.Log_active").c_str(), &st));
        EXPECT_EQ(0644u, st.st_mode & 07777);
    }
    EXPECT_FALSE(exists(dir + "/.Log_active"));
}

TEST_F(GuardTest, HoldsTheIdOfTheProcessThatOpened)
{
    std::string report;
    ASSERT_EQ(0, runReporting(
                     [&] {
                         new Log(dir, 1000, false);   // left open: the child ends without closing it
                         return std::to_string(getpid());
                     },
                     report, false));
    EXPECT_EQ(report + "\n", readFile(dir + "/.Log_active"));
    EXPECT_NE(ownPid(), report);
    // Left behind by a process that never closed: every later start is refused.
    EXPECT_EQ(refusal(report, dir), thrownBy([&] { Log log(dir, 1000, false); }));
}

struct HeldCase {
    const char* name;
    bool unprivileged;                                     // refusals of access need a user without root's rights
    std::function<void(const std::string& datadir)> setup;
    std::string pidText;
};
void PrintTo(const HeldCase& c, std::ostream* os) { *os << c.name; }

class GuardHeld : public GuardTest, public ::testing::WithParamInterface<HeldCase> {};

TEST_P(GuardHeld, RefusesAndTouchesNothing)
{
    const HeldCase& c = GetParam();
    if (c.unprivileged && geteuid() == 0 && !canDropPrivileges()) {
        GTEST_SKIP() << "running as root without a way to drop to an unprivileged user, so permission bits refuse nothing";
    }
    ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
    writeFile(dir + "/.Log_cur_run", "R00002");
    c.setup(dir);
    const std::string before = snapshot(dir);
    std::string report;
    ASSERT_EQ(0, runReporting([&] { return thrownBy([&] { Log log(dir, 1000, true); }); }, report, c.unprivileged));
    EXPECT_EQ(refusal(c.pidText, dir), report);
    EXPECT_EQ(before, snapshot(dir));
}

INSTANTIATE_TEST_SUITE_P(
    Guards, GuardHeld,
    ::testing::Values(
        HeldCase{"Pid", false, [](const std::string& d) { writeFile(d + "/.Log_active", "4242\n"); }, "4242"},
        HeldCase{"Empty", false, [](const std::string& d) { writeFile(d + "/.Log_active", ""); }, ""},
        HeldCase{"FirstWordOnly", false,
                 [](const std::string& d) { writeFile(d + "/.Log_active", " \n 77 and more\n"); }, "77"},
        HeldCase{"NotANumber", false, [](const std::string& d) { writeFile(d + "/.Log_active", "abc"); }, "abc"},
        HeldCase{"Unreadable", true,
                 [](const std::string& d) {
                     writeFile(d + "/.Log_active", "4242\n");
                     chmod((d + "/.Log_active").c_str(), 0);
                 },
                 "????"}),
    [](const ::testing::TestParamInfo<HeldCase>& info) { return std::string(info.param.name); });

TEST_F(GuardTest, SecondLogInTheSameProcessIsRefused)
{
    Log first(dir, 1000, false);
    EXPECT_EQ(refusal(ownPid(), dir), thrownBy([&] { Log second(dir, 1000, false); }));
    EXPECT_EQ(ownPid() + "\n", readFile(dir + "/.Log_active")) << "the refused Log removed the guard";
    EXPECT_FALSE(exists(dir + "/R00001"));
}

TEST_F(GuardTest, GoneAfterDestructionAndTheNextRunBegins)
{
    {
        Log log(dir, 1000, false);
    }
    EXPECT_FALSE(exists(dir + "/.Log_active"));
    {
        Log log(dir, 1000, true);
        EXPECT_EQ(1u, log.CurrentRun());
        log.Close();
        EXPECT_FALSE(exists(dir + "/.Log_active"));
    }   // the second removal finds nothing and says nothing
    Log log(dir, 1000, false);
    EXPECT_EQ(2u, log.CurrentRun());
}

// A start that fails after making its guard removes it again: the next
// start, once the cause is gone, needs nobody to delete a guard by hand.
struct FailedStartCase {
    const char* name;
    int error;   // ENOSPC and EFBIG: the guard is made, its id cannot be written
};
void PrintTo(const FailedStartCase& c, std::ostream* os) { *os << c.name; }

class GuardFailedStart : public GuardTest, public ::testing::WithParamInterface<FailedStartCase> {};

TEST_P(GuardFailedStart, RemovesItsOwnGuard)
{
    const FailedStartCase& c = GetParam();
    std::string datadir = dir;
    const std::string filler = tmp / "mnt/filler";
    std::unique_ptr<ScopedTmpfs> disk;
    if (c.error == ENOSPC) {
        // A tmpfs whose blocks are all taken still has inodes: the guard
        // file is made, the pid cannot be written into it.
        datadir = tmp / "mnt";
        ASSERT_EQ(0, mkdir(datadir.c_str(), 0755));
        disk.reset(new ScopedTmpfs(datadir, 64 * 1024));
        if (!disk->refused().empty()) {
            GTEST_SKIP() << "cannot mount a small tmpfs to fill: " << disk->refused();
        }
        const int fd = open(filler.c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_LE(0, fd);
        const std::string block(4096, 'x');
        while (write(fd, block.data(), block.size()) > 0) {
        }
        close(fd);
    } else {
        ASSERT_EQ(0, mkdir(datadir.c_str(), 0755));
    }
    if (c.error == EEXIST) {
        // The next run's name is taken by a plain file.
        writeFile(datadir + "/R00000", "");
    }
    std::string report;
    const int status = runReporting(
        [&] {
            if (c.error == EFBIG) {
                // A file-size limit of 0: any write to a regular file fails.
                signal(SIGXFSZ, SIG_IGN);
                const rlimit none{0, 0};
                setrlimit(RLIMIT_FSIZE, &none);
            }
            return thrownBy([&] { Log log(datadir, 1000, true); });
        },
        report, false);
    EXPECT_EQ(0, status);
    if (c.error == EEXIST) {
        EXPECT_EQ("Log: next_run: can't mkdir '" + datadir + "/R00000' (" + err(EEXIST) + ")", report);
    } else {
        EXPECT_EQ("Log: try_opening_active_file: bad write to '" + datadir + "/.Log_active' (" + err(c.error) + ")",
                  report);
        EXPECT_FALSE(exists(datadir + "/R00000"));
    }
    EXPECT_FALSE(exists(datadir + "/.Log_active"));
    // The cause removed, the next start begins the first run.
    unlink((datadir + "/R00000").c_str());
    unlink(filler.c_str());
    Log log(datadir, 1000, true);
    EXPECT_EQ(0u, log.CurrentRun());
}

INSTANTIATE_TEST_SUITE_P(Causes, GuardFailedStart,
                         ::testing::Values(FailedStartCase{"NextRunTaken", EEXIST},
                                           FailedStartCase{"FullDisk", ENOSPC},
                                           FailedStartCase{"FileSizeLimit", EFBIG}),
                         [](const ::testing::TestParamInfo<FailedStartCase>& info) {
                             return std::string(info.param.name);
                         });

// A guard that someone else made in the meantime is not the failed start's
// to remove.
TEST_F(GuardTest, FailedTakeLeavesAGuardThatIsNotItsOwn)
{
    ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
    const std::string guard = dir + "/.Log_active";
    {
        Guard taken;
        taken.Take(dir, guard, false);
        ASSERT_EQ(0, unlink(guard.c_str()));
        writeFile(guard, "4242\n");
    }
    EXPECT_EQ("4242\n", readFile(guard));
}

// From now on flock fails in this process with error, as where the kernel
// has no lock left to give; false when no seccomp filter can be set.
bool failFlock(int error)
{
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_flock, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// A guard whose lock is free is stale to every judge, and would be taken
// over while its recorder runs: one that cannot be locked is not kept.
TEST_F(GuardTest, GuardThatCannotBeLockedIsNotKept)
{
    std::string report;
    ASSERT_EQ(0, runReporting(
                     [&] {
                         if (!failFlock(ENOLCK)) {
                             return std::string("no seccomp");
                         }
                         return thrownBy([&] { Log log(dir, 1000, true); });
                     },
                     report, false));
    if (report == "no seccomp") {
        GTEST_SKIP() << "cannot make flock fail here";
    }
    EXPECT_EQ("Log: try_opening_active_file: can't lock '" + dir + "/.Log_active' (" + err(ENOLCK) + ")", report);
    EXPECT_FALSE(exists(dir + "/.Log_active"));
    EXPECT_FALSE(exists(dir + "/R00000"));
}

// Where no guard exists and none can be made, the system's reason is told,
// not a refusal that sends a person looking for a process that is not there.
struct CannotCreateCase {
    const char* name;
    bool unprivileged;
    const char* mountOptions;   // a tmpfs mounted on the data directory, or null
    int error;
};
void PrintTo(const CannotCreateCase& c, std::ostream* os) { *os << c.name; }

class GuardCannotBeCreated : public GuardTest, public ::testing::WithParamInterface<CannotCreateCase> {};

TEST_P(GuardCannotBeCreated, SaysWhy)
{
    const CannotCreateCase& c = GetParam();
    if (c.unprivileged && !canDropPrivileges()) {
        GTEST_SKIP() << "needs root that can drop to an unprivileged user, for whom permission bits bite";
    }
    ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
    bool mounted = false;
    if (c.mountOptions != nullptr) {
        if (mount("tmpfs", dir.c_str(), "tmpfs", 0, c.mountOptions) != 0) {
            GTEST_SKIP() << "cannot mount a tmpfs: " << err(errno);
        }
        mounted = true;
    }
    if (c.error == ENOSPC) {
        // Every inode taken.
        for (int i = 0; open((dir + "/f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644) >= 0;
             ++i) {
        }
    }
    writeFile(dir + "/.Log_cur_run", "R00002");
    if (c.error == EROFS) {
        ASSERT_EQ(0, mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr)) << err(errno);
    }
    if (c.error == EACCES) {
        ASSERT_EQ(0, chmod(dir.c_str(), 0555));
    }
    const std::string before = snapshot(dir);
    std::string report;
    ASSERT_EQ(0, runReporting([&] { return thrownBy([&] { Log log(dir, 1000, true); }); }, report, c.unprivileged));
    EXPECT_EQ("Log: try_opening_active_file: can't create '" + dir + "/.Log_active' (" + err(c.error) + ")", report);
    EXPECT_EQ(before, snapshot(dir));
    if (mounted) {
        unmount(dir);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Causes, GuardCannotBeCreated,
    ::testing::Values(CannotCreateCase{"Permission", true, nullptr, EACCES},
                      CannotCreateCase{"ReadOnlyFileSystem", false, "size=64k,mode=0755", EROFS},
                      CannotCreateCase{"NoInodeLeft", false, "size=64k,nr_inodes=8,mode=0755", ENOSPC}),
    [](const ::testing::TestParamInfo<CannotCreateCase>& info) { return std::string(info.param.name); });

// Many processes released together on one data directory: one wins, every
// other one is refused, round after round.
TEST_F(GuardTest, ExactlyOneOfManyWins)
{
    const int Rounds = 60;
    const int Racers = 6;
    const std::string msgs = tmp / "messages";
    ASSERT_EQ(0, mkdir(msgs.c_str(), 0755));
    for (int round = 0; round < Rounds; ++round) {
        const std::string datadir = tmp / ("race" + std::to_string(round));
        ASSERT_EQ(0, mkdir(datadir.c_str(), 0755));
        int go[2];
        ASSERT_EQ(0, pipe(go));
        std::map<pid_t, int> racers;
        for (int i = 0; i < Racers; ++i) {
            const pid_t pid = fork();
            ASSERT_LE(0, pid);
            if (pid == 0) {
                close(go[1]);
                char c;
                while (read(go[0], &c, 1) < 0 && errno == EINTR) {
                }
                std::string message;
                try {
                    new Log(datadir, 1000, false);   // the winner keeps the guard until it ends
                    _exit(0);
                } catch (const std::string& m) {
                    message = m;
                }
                const int fd = open((msgs + "/" + std::to_string(getpid())).c_str(), O_WRONLY | O_CREAT, 0644);
                const bool whole = write(fd, message.data(), message.size()) == static_cast<ssize_t>(message.size());
                close(fd);
                _exit(whole ? 1 : 2);
            }
            racers[pid] = -1;
        }
        close(go[0]);
        close(go[1]);   // end of file releases them all at once
        const pid_t winner = reapRacers(racers);
        ASSERT_GT(winner, 0) << "round " << round << ": not exactly one racer won";
        EXPECT_EQ(std::to_string(winner) + "\n", readFile(datadir + "/.Log_active")) << "round " << round;
        EXPECT_TRUE(exists(datadir + "/R00000/D000000"));
        EXPECT_FALSE(exists(datadir + "/R00001"));
        for (const auto& r : racers) {
            if (r.first == winner) {
                continue;
            }
            EXPECT_EQ(1, r.second) << "round " << round;
            // The winner made its guard and wrote its id under the data
            // directory's lock: a loser never reads it half made.
            EXPECT_EQ(refusal(std::to_string(winner), datadir), readFile(msgs + "/" + std::to_string(r.first)))
                << "round " << round;
        }
    }
}

// ------------------------------------------------------------ stale guards

LogOptions takingOver()
{
    LogOptions options;
    options.takeStaleGuard = true;
    return options;
}

// An id no process can have: ids stay below the kernel's pid_max.
std::string idOfNoProcess()
{
    std::string max = readFile("/proc/sys/kernel/pid_max");
    while (!max.empty() && max.back() == '\n') {
        max.pop_back();
    }
    return max.empty() ? "2147483647" : max;
}

// A guard left by a Log whose process was killed. Returns the id it holds.
std::string guardLeftByAKilledLog(const std::string& datadir)
{
    int ready[2];
    if (pipe(ready) != 0) {
        return "";
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        new Log(datadir, 1000, false);
        if (write(ready[1], "x", 1) != 1) {
            _exit(1);
        }
        for (;;) {
            pause();
        }
    }
    close(ready[1]);
    char c;
    while (read(ready[0], &c, 1) < 0 && errno == EINTR) {
    }
    close(ready[0]);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return std::to_string(pid);
}

enum class Owner {
    Dead,           // a process that has ended and been reaped
    Zombie,         // a process that has ended, not yet reaped by its parent
    OtherProgram,   // a live process of another program
    SameProgram,    // a live copy of this program, as a running recorder
    Own,            // this very process
    OwnThread,      // a thread of this very process: ids start again at
                    // every boot, and the recorder's threads may get the
                    // id of the one that wrote the guard before a power cut
    Text            // no process: the case's text is the guard's content
};

const time_t BeforeBoot = -1;

struct StaleCase {
    const char* name;
    Owner owner;
    const char* text;     // the content when owner is Text
    time_t age;           // seconds since the guard was written, or BeforeBoot
    GuardLock lock;       // Held: another process holds the guard's lock;
                          // Unknown: judged as where flock is not supported
    bool stale;
    const char* reason;   // "%" stands for the process id
};
void PrintTo(const StaleCase& c, std::ostream* os) { *os << c.name; }

// Guards written by hand: with the lock free, held by another process, or
// judged as where flock cannot tell.
class GuardFiles : public GuardTest {
protected:
    void TearDown() override
    {
        if (thread.joinable()) {
            release.set_value();
            thread.join();
        }
        for (const pid_t pid : children) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        GuardTest::TearDown();
    }

    // A child that runs until the test ends; ready is called in it first,
    // and the child is known to have run it when this returns.
    pid_t liveChild(const std::function<void()>& ready)
    {
        int done[2];
        if (pipe(done) != 0) {
            return -1;
        }
        const pid_t pid = fork();
        if (pid == 0) {
            close(done[0]);
            ready();
            close(done[1]);
            for (;;) {
                pause();
            }
        }
        close(done[1]);
        char c;
        while (read(done[0], &c, 1) < 0 && errno == EINTR) {
        }
        close(done[0]);
        children.push_back(pid);
        return pid;
    }

    pid_t process(Owner owner)
    {
        pid_t pid = -1;
        switch (owner) {
        case Owner::Dead:
            pid = fork();
            if (pid == 0) {
                _exit(0);
            }
            waitpid(pid, nullptr, 0);
            return pid;
        case Owner::Zombie: {
            pid = fork();
            if (pid == 0) {
                _exit(0);
            }
            siginfo_t info;
            waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);   // ended, left unreaped
            break;
        }
        case Owner::OtherProgram:
            pid = sleepingChild();
            if (pid < 0) {
                return -1;
            }
            break;
        case Owner::SameProgram:
            return liveChild([] {});
        case Owner::Own:
            return getpid();
        case Owner::OwnThread: {
            std::promise<pid_t> id;
            std::future<pid_t> started = id.get_future();
            std::shared_future<void> go = release.get_future().share();
            thread = std::thread([&id, go] {
                id.set_value(static_cast<pid_t>(syscall(SYS_gettid)));
                go.wait();
            });
            return started.get();
        }
        case Owner::Text:
            return -1;
        }
        children.push_back(pid);
        return pid;
    }

    // Writes the case's guard, and has another process hold its lock when
    // the case says so; returns the process id it names ("" when it names
    // none).
    std::string writeGuard(const StaleCase& c)
    {
        std::string id;
        if (c.owner == Owner::Text) {
            const std::string word = firstWord(c, "");
            id = !word.empty() && word.find_first_not_of("0123456789") == std::string::npos ? word : "";
            writeFile(guard, c.text);
        } else {
            id = std::to_string(process(c.owner));
            writeFile(guard, id + "\n");
        }
        timespec times[2];
        clock_gettime(CLOCK_REALTIME, &times[0]);
        times[0].tv_sec = c.age == BeforeBoot ? 86400 : times[0].tv_sec - c.age;
        times[1] = times[0];
        EXPECT_EQ(0, utimensat(AT_FDCWD, guard.c_str(), times, 0)) << err(errno);
        if (c.lock == GuardLock::Held) {
            const std::string path = guard;
            liveChild([path] {
                const int fd = open(path.c_str(), O_RDONLY);
                if (fd < 0 || flock(fd, LOCK_EX) != 0) {
                    _exit(1);
                }
            });
        }
        return id;
    }

    static std::string withId(std::string text, const std::string& id)
    {
        const std::string::size_type at = text.find('%');
        return at == std::string::npos ? text : text.replace(at, 1, id);
    }

    // The first word of the guard, as a refusal shows it.
    std::string firstWord(const StaleCase& c, const std::string& id) const
    {
        if (c.owner != Owner::Text) {
            return id;
        }
        std::istringstream in(c.text);
        std::string word;
        in >> word;
        return word;
    }

    const std::string guard = dir + "/.Log_active";
    std::vector<pid_t> children;
    std::thread thread;
    std::promise<void> release;
};

class StaleGuard : public GuardFiles, public ::testing::WithParamInterface<StaleCase> {
protected:
    // Writes the case's guard and judges it as the case says.
    void judged(const StaleCase& c, GuardLock (*probe)(int))
    {
        ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
        const std::string id = writeGuard(c);
        const GuardVerdict verdict = JudgeGuard(guard, probe);
        EXPECT_TRUE(verdict.present);
        EXPECT_EQ(c.lock, verdict.lock);
        EXPECT_EQ(c.stale, verdict.stale);
        EXPECT_EQ(c.stale ? withId(c.reason, id) : "", verdict.reason);
        EXPECT_EQ(id, verdict.owner);
    }
};

// Judged as on a file system where flock is not supported.
class GuardWithoutFlock : public StaleGuard {};

GuardLock cannotTell(int)
{
    return GuardLock::Unknown;
}

TEST_P(StaleGuard, Judged)
{
    judged(GetParam(), ProbeGuardLock);
}

TEST_P(GuardWithoutFlock, Judged)
{
    judged(GetParam(), cannotTell);
}

TEST_P(StaleGuard, TakenOverOnlyWhenAskedAndStale)
{
    const StaleCase& c = GetParam();
    ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
    writeFile(dir + "/.Log_cur_run", "R00002");
    const std::string id = writeGuard(c);
    const std::string before = snapshot(dir);
    const std::string refused = refusal(firstWord(c, id), dir);

    EXPECT_EQ(refused, thrownBy([&] { Log log(dir, 1000, true); })) << "without the option";
    EXPECT_EQ(before, snapshot(dir));

    if (!c.stale) {
        EXPECT_EQ(refused, thrownBy([&] { Log log(dir, 1000, true, takingOver()); }));
        EXPECT_EQ(before, snapshot(dir));
        return;
    }
    const std::string said =
        "stale guard" + (id.empty() ? "" : " of process " + id) + " taken over (" + withId(c.reason, id) + ")";
    {
        Log log(dir, 1000, true, takingOver());
        EXPECT_EQ(said, log.GuardTakeover());
        EXPECT_EQ(ownPid() + "\n", readFile(guard));
        EXPECT_EQ(3u, log.CurrentRun());
    }
    for (const std::string& comments : {dir + "/Log_comments", dir + "/R00003/Log_comments"}) {
        const std::string lines = readFile(comments);
        const std::string::size_type init = lines.find(": init\n");
        const std::string::size_type told = lines.find(": " + said + "\n");
        EXPECT_TRUE(init != std::string::npos && told != std::string::npos && init < told) << comments << ":\n" << lines;
    }
    EXPECT_FALSE(exists(guard));
}

const char* const NoHolder = "no process holds it";

INSTANTIATE_TEST_SUITE_P(
    Guards, StaleGuard,
    ::testing::Values(
        // Nobody holds the lock: the recorder that wrote it is gone, whatever
        // the file says, unless it names a running recorder.
        StaleCase{"DeadProcess", Owner::Dead, "", 0, GuardLock::Free, true, NoHolder},
        StaleCase{"UnreapedProcess", Owner::Zombie, "", 0, GuardLock::Free, true, NoHolder},
        StaleCase{"OtherProgram", Owner::OtherProgram, "", 0, GuardLock::Free, true, NoHolder},
        StaleCase{"OwnProcess", Owner::Own, "", 0, GuardLock::Free, true, NoHolder},
        StaleCase{"ThreadOfThisProcess", Owner::OwnThread, "", BeforeBoot, GuardLock::Free, true, NoHolder},
        StaleCase{"Empty", Owner::Text, "", 0, GuardLock::Free, true, NoHolder},
        StaleCase{"Garbled", Owner::Text, "12ab\n", 0, GuardLock::Free, true, NoHolder},
        StaleCase{"ZeroIsNoProcess", Owner::Text, "0\n", 0, GuardLock::Free, true, NoHolder},
        // Written by hand or by a recorder that held no lock, for a recorder
        // that runs: kept, whatever the clock says.
        StaleCase{"UnlockedOfALiveRecorder", Owner::SameProgram, "", 0, GuardLock::Free, false, ""},
        StaleCase{"UnlockedOfALiveRecorderBeforeBoot", Owner::SameProgram, "", BeforeBoot, GuardLock::Free, false,
                  ""},
        // A process holds the lock: live, whatever the file, its time or the
        // process named in it.
        StaleCase{"HeldBeforeBoot", Owner::SameProgram, "", BeforeBoot, GuardLock::Held, false, ""},
        StaleCase{"HeldNamingADeadProcess", Owner::Dead, "", 0, GuardLock::Held, false, ""},
        StaleCase{"HeldNamingAnotherProgramBeforeBoot", Owner::OtherProgram, "", BeforeBoot, GuardLock::Held, false,
                  ""},
        StaleCase{"HeldEmptyAndOld", Owner::Text, "", 10, GuardLock::Held, false, ""}),
    [](const ::testing::TestParamInfo<StaleCase>& info) { return std::string(info.param.name); });

// Where flock cannot tell, only what is provably gone is stale.
INSTANTIATE_TEST_SUITE_P(
    Guards, GuardWithoutFlock,
    ::testing::Values(
        StaleCase{"DeadProcess", Owner::Dead, "", 0, GuardLock::Unknown, true, "no such process"},
        StaleCase{"UnreapedProcess", Owner::Zombie, "", 0, GuardLock::Unknown, true, "process has ended"},
        StaleCase{"ZeroIsNoProcess", Owner::Text, "0\n", 0, GuardLock::Unknown, true, "no such process"},
        StaleCase{"LiveRecorder", Owner::SameProgram, "", 0, GuardLock::Unknown, false, ""},
        StaleCase{"LiveRecorderBeforeBoot", Owner::SameProgram, "", BeforeBoot, GuardLock::Unknown, false, ""},
        StaleCase{"OwnProcessBeforeBoot", Owner::Own, "", BeforeBoot, GuardLock::Unknown, false, ""},
        StaleCase{"OtherProgram", Owner::OtherProgram, "", 0, GuardLock::Unknown, false, ""},
        // A process writes its own id: a thread's id names no such process.
        StaleCase{"ThreadOfThisProcess", Owner::OwnThread, "", 0, GuardLock::Unknown, true, "no such process"},
        // Ids start again at every boot: another program may have it now.
        StaleCase{"OtherProgramBeforeBoot", Owner::OtherProgram, "", BeforeBoot, GuardLock::Unknown, true,
                  "written before the last boot"},
        StaleCase{"EmptyBeingWritten", Owner::Text, "", 0, GuardLock::Unknown, false, ""},
        StaleCase{"EmptyOld", Owner::Text, "", 10, GuardLock::Unknown, true, "empty guard older than 5 s"},
        StaleCase{"EmptyBeforeBoot", Owner::Text, "", BeforeBoot, GuardLock::Unknown, true,
                  "written before the last boot"},
        StaleCase{"GarbledBeingWritten", Owner::Text, "12ab\n", 1, GuardLock::Unknown, false, ""},
        StaleCase{"GarbledOld", Owner::Text, "12ab\n", 10, GuardLock::Unknown, true,
                  "garbled guard older than 5 s"}),
    [](const ::testing::TestParamInfo<StaleCase>& info) { return std::string(info.param.name); });

// Another program of the package (the exporter) judges with the same rules,
// knowing the recorder by its program instead of by itself. Here `sleep`
// stands for the recorder. With the lock free, only a process running the
// recorder keeps the guard: after a battery died, the old id may be any
// process of the new boot (pid 2, a kernel thread, on every Linux host).
TEST_F(GuardTest, JudgedAlikeFromBesideTheRecorder)
{
    ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
    const std::string guard = dir + "/.Log_active";
    const pid_t sleeper = sleepingChild();
    ASSERT_LE(0, sleeper);
    char exe[4096];
    const ssize_t n = readlink(("/proc/" + std::to_string(sleeper) + "/exe").c_str(), exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    const RecorderProgram recorder{std::string(exe, static_cast<size_t>(n)), "sleep"};
    const RecorderProgram elsewhere{"/nowhere/sleep", "sleep"};

    struct Row {
        const char* what;
        std::string content;
        const RecorderProgram& recorder;
        bool stale;
    };
    std::vector<Row> rows = {
        {"a running recorder", std::to_string(sleeper) + "\n", recorder, false},
        {"a running recorder installed elsewhere", std::to_string(sleeper) + "\n", elsewhere, false},
        {"the judge itself, no recorder", ownPid() + "\n", recorder, true},
        {"an id no process has", idOfNoProcess() + "\n", recorder, true},
        {"no id", "", recorder, true},
    };
    if (readFile("/proc/2/comm") == "kthreadd\n") {
        rows.push_back({"a kernel thread", "2\n", recorder, true});
    }
    for (const Row& row : rows) {
        writeFile(guard, row.content);
        const GuardVerdict verdict = JudgeGuard(guard, ProbeGuardLock, row.recorder);
        EXPECT_EQ(row.stale, verdict.stale) << row.what;
        EXPECT_EQ(GuardLock::Free, verdict.lock) << row.what;
    }
    // A held lock is live whatever the file names.
    writeFile(guard, "2\n");
    const int holder = open(guard.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_LE(0, holder);
    ASSERT_EQ(0, flock(holder, LOCK_EX));
    const GuardVerdict held = JudgeGuard(guard, ProbeGuardLock, recorder);
    EXPECT_EQ(GuardLock::Held, held.lock);
    EXPECT_FALSE(held.stale);
    close(holder);
    kill(sleeper, SIGKILL);
    waitpid(sleeper, nullptr, 0);
}

// A guard that cannot be opened tells nothing, neither its lock nor its id:
// it stays, however old it looks. Root reads every file: the judge runs as
// an unprivileged user here.
TEST_F(GuardTest, UnreadableGuardIsLiveWhateverItsTime)
{
    if (!canDropPrivileges()) {
        GTEST_SKIP() << "needs root that can drop to an unprivileged user, for whom the guard is unreadable";
    }
    ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
    const std::string guard = dir + "/.Log_active";
    writeFile(guard, "4242\n");
    ASSERT_EQ(0, chmod(guard.c_str(), 0));
    const auto judged = [&] {
        const GuardVerdict verdict = JudgeGuard(guard);
        return std::string(verdict.stale ? "stale: " : "live: ") + verdict.reason;
    };
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    for (const time_t written : {now.tv_sec, now.tv_sec - 10, time_t{86400}}) {
        const timespec times[2] = {{written, 0}, {written, 0}};
        ASSERT_EQ(0, utimensat(AT_FDCWD, guard.c_str(), times, 0));
        std::string report;
        ASSERT_EQ(0, runReporting(judged, report, true));
        EXPECT_EQ("live: ", report) << "written at " << written;
    }
}

// The packaged unit runs the recorder as its own user with ProtectProc=
// invisible: after a power cut the id in the guard may be a process of
// another user, which that recorder can neither see nor signal. The free
// lock decides: stale, as for any process not seen to run this program.
TEST_F(GuardTest, FreeGuardNamingAProcessOutOfSightIsStale)
{
    if (!canDropPrivileges()) {
        GTEST_SKIP() << "needs root that can drop to an unprivileged user";
    }
    ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
    const std::string guard = dir + "/.Log_active";
    writeFile(guard, ownPid() + "\n");   // this root process: out of the judge's sight
    const int status = runInChild([&guard] {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, "hidepid=invisible") != 0) {
            return 77;
        }
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) {
            return 125;
        }
        if (access(("/proc/" + std::to_string(getppid())).c_str(), F_OK) == 0) {
            return 78;   // hidepid had no effect
        }
        const GuardVerdict verdict = JudgeGuard(guard);
        return verdict.stale && verdict.reason == "no process holds it" ? 0 : 1;
    });
    if (status == 77 || status == 78) {
        GTEST_SKIP() << "cannot mount a /proc that hides other users' processes here";
    }
    EXPECT_EQ(0, status);
}

TEST_F(GuardTest, TakeoverWithoutAGuardIsAPlainStart)
{
    {
        Log log(dir, 1000, true, takingOver());
        EXPECT_EQ("", log.GuardTakeover());
        EXPECT_EQ(ownPid() + "\n", readFile(dir + "/.Log_active"));
    }
    EXPECT_EQ(std::string::npos, readFile(dir + "/Log_comments").find("stale"));
    EXPECT_FALSE(JudgeGuard(dir + "/.Log_active").present);
}

// The lock goes with the process however it ends: a guard left by a Log
// whose process was killed is free, and taken over.
TEST_F(GuardTest, GuardLeftBehindIsFreeAndTakenOver)
{
    ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
    const std::string id = guardLeftByAKilledLog(dir);
    ASSERT_EQ(id + "\n", readFile(dir + "/.Log_active"));
    const GuardVerdict verdict = JudgeGuard(dir + "/.Log_active");
    EXPECT_EQ(GuardLock::Free, verdict.lock);
    EXPECT_TRUE(verdict.stale);
    EXPECT_EQ(refusal(id, dir), thrownBy([&] { Log log(dir, 1000, false); }));
    Log log(dir, 1000, false, takingOver());
    EXPECT_EQ("stale guard of process " + id + " taken over (no process holds it)", log.GuardTakeover());
}

// The lock is held from the constructor to Close, on a descriptor that no
// program run by exec inherits; a forked child that ends (closing its copy
// of the descriptor) does not release it.
TEST_F(GuardTest, LockHeldForTheLogsLifeAndNotInherited)
{
    const std::string guard = dir + "/.Log_active";
    Log log(dir, 1000, false);
    EXPECT_EQ(GuardLock::Held, JudgeGuard(guard).lock);

    int guardDescriptors = 0;
    DIR* fds = opendir("/proc/self/fd");
    ASSERT_NE(nullptr, fds);
    while (const dirent* e = readdir(fds)) {
        char target[4096];
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<size_t>(n)) == guard) {
            ++guardDescriptors;
            EXPECT_NE(0, fcntl(std::atoi(e->d_name), F_GETFD) & FD_CLOEXEC) << "descriptor " << e->d_name;
        }
    }
    closedir(fds);
    EXPECT_EQ(1, guardDescriptors);

    ASSERT_EQ(0, runInChild([] {
        for (int fd = 3; fd < 1024; ++fd) {
            close(fd);
        }
        return 0;
    }));
    EXPECT_EQ(GuardLock::Held, JudgeGuard(guard).lock) << "a child's end released the lock";
    EXPECT_FALSE(JudgeGuard(guard).stale);
    log.Close();
    EXPECT_FALSE(exists(guard));
}

// A Log whose guard was replaced while it ran (taken over by mistake, or
// by hand) leaves the new owner's guard alone when it closes.
TEST_F(GuardTest, CloseLeavesAGuardThatIsNoLongerItsOwn)
{
    const std::string guard = dir + "/.Log_active";
    Log log(dir, 1000, false);
    ASSERT_EQ(0, unlink(guard.c_str()));
    writeFile(guard, "4242\n");
    struct stat before;
    ASSERT_EQ(0, stat(guard.c_str(), &before));
    log.Close();
    struct stat after;
    ASSERT_EQ(0, stat(guard.c_str(), &after));
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ("4242\n", readFile(guard));
    EXPECT_EQ(refusal("4242", dir), thrownBy([&] { Log again(dir, 1000, false); }));
}

// Many processes released together on one data directory that holds a
// stale guard, some taking it over and some not: one wins, every other one
// is refused, round after round. The winner stays alive until all have
// tried, as a recorder would. Guards are made and judged under the data
// directory's lock, so a refusal always reads a whole guard.
TEST_F(GuardTest, ExactlyOneOfManyTakesAStaleGuard)
{
    const int Rounds = 50;
    const int Racers = 6;
    const std::string msgs = tmp / "messages";
    const std::string gone = idOfNoProcess();
    ASSERT_EQ(0, mkdir(msgs.c_str(), 0755));
    for (int round = 0; round < Rounds; ++round) {
        const std::string datadir = tmp / ("race" + std::to_string(round));
        ASSERT_EQ(0, mkdir(datadir.c_str(), 0755));
        // Half the rounds a guard left by a killed Log, half one written by
        // hand before the last boot.
        std::string stale = gone;
        if (round % 2 == 0) {
            stale = guardLeftByAKilledLog(datadir);
        } else {
            writeFile(datadir + "/.Log_active", gone + "\n");
            const timespec longAgo[2] = {{86400, 0}, {86400, 0}};
            ASSERT_EQ(0, utimensat(AT_FDCWD, (datadir + "/.Log_active").c_str(), longAgo, 0));
        }
        int go[2], done[2], release[2];
        ASSERT_EQ(0, pipe(go));
        ASSERT_EQ(0, pipe(done));
        ASSERT_EQ(0, pipe(release));
        std::map<pid_t, int> racers;
        for (int i = 0; i < Racers; ++i) {
            const bool takes = i % 3 != 2;
            const pid_t pid = fork();
            ASSERT_LE(0, pid);
            if (pid == 0) {
                close(go[1]);
                close(done[0]);
                close(release[1]);
                char c;
                while (read(go[0], &c, 1) < 0 && errno == EINTR) {
                }
                std::string message;
                bool won = false;
                try {
                    LogOptions options;
                    options.takeStaleGuard = takes;
                    const Log* log = new Log(datadir, 1000, false, options);   // kept until the process ends
                    message = log->GuardTakeover();
                    won = true;
                } catch (const std::string& m) {
                    message = m;
                }
                const int fd = open((msgs + "/" + std::to_string(getpid())).c_str(), O_WRONLY | O_CREAT, 0644);
                const bool whole = write(fd, message.data(), message.size()) == static_cast<ssize_t>(message.size());
                close(fd);
                const bool told = write(done[1], "x", 1) == 1;
                if (won) {
                    while (read(release[0], &c, 1) < 0 && errno == EINTR) {
                    }
                }
                _exit(!whole || !told ? 2 : won ? 0 : 1);
            }
            racers[pid] = -1;
        }
        close(go[0]);
        close(done[1]);
        close(release[0]);
        close(go[1]);   // end of file releases them all at once
        char c;
        for (int finished = 0; finished < Racers;) {
            const ssize_t n = read(done[0], &c, 1);
            if (n == 1) {
                ++finished;
            } else if (n == 0 || errno != EINTR) {
                break;
            }
        }
        close(done[0]);
        close(release[1]);   // the winner may end now
        const pid_t winner = reapRacers(racers);
        ASSERT_GT(winner, 0) << "round " << round << ": not exactly one racer won";
        EXPECT_EQ(std::to_string(winner) + "\n", readFile(datadir + "/.Log_active")) << "round " << round;
        // The killed Log had begun run R00000.
        const bool killed = round % 2 == 0;
        EXPECT_TRUE(exists(datadir + (killed ? "/R00001/D000000" : "/R00000/D000000")));
        EXPECT_FALSE(exists(datadir + (killed ? "/R00002" : "/R00001")));
        const std::string said = readFile(msgs + "/" + std::to_string(winner));
        EXPECT_EQ("stale guard of process " + stale + " taken over (no process holds it)", said)
            << "round " << round;
        for (const auto& r : racers) {
            if (r.first == winner) {
                continue;
            }
            EXPECT_EQ(1, r.second) << "round " << round;
            // Refused by the stale guard (before the winner took it) or by
            // the winner's.
            const std::string message = readFile(msgs + "/" + std::to_string(r.first));
            EXPECT_TRUE(message == refusal(stale, datadir) || message == refusal(std::to_string(winner), datadir))
                << "round " << round << ": " << message;
        }
    }
}

} // namespace
