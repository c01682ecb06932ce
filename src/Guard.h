// The guard file ".Log_active" that keeps a second Log away from a data
// directory in use: created only where none exists, holding the owner's
// process id, and held for the owner's whole life under an advisory lock
// (flock) that the kernel drops when the owner ends, however it ends. So a
// guard whose lock is held belongs to a recorder that runs, whatever the
// clock, the process names or the ids say, and one whose lock is free was
// left behind.
//
// Making a guard (create, lock, write the id), judging and replacing one,
// and removing one all happen under an exclusive flock on the data
// directory: a judge never meets a guard that exists but is not locked yet,
// of several takers exactly one replaces a stale guard, and an owner removes
// only its own guard, never one made since by a taker.
//
// flock locks belong to the open file description: a child made by fork
// (the audio library may make one) shares the lock without being able to
// drop it by closing its copy, and the descriptor is O_CLOEXEC so that no
// program run by exec inherits it. A fork can only make a guard look live
// for longer, never free it early.
#ifndef GUARD_H
#define GUARD_H

#include "FileDescriptor.h"

#include <sys/types.h>

#include <string>

// Where the lock cannot tell, a guard that holds no process id is taken for
// one still being written until it is this many seconds old.
constexpr int GuardWriteSeconds = 5;

// The recorder's program, as installed.
constexpr const char* RecorderProgramName = "record";

// What a recorder runs, to tell its process from any other: its executable
// and its process name (the kernel's short name of the program's file).
struct RecorderProgram {
    std::string exe;
    std::string name;
};

// The program of the running process: how a recorder knows another one,
// installed anywhere or upgraded under it.
RecorderProgram ThisProgram();
// The recorder installed beside the running program: how another program
// of the package (the exporter) knows a recorder.
RecorderProgram RecorderBeside();

// What the lock of a guard file says.
enum class GuardLock {
    Held,      // a process holds it: its recorder runs
    Free,      // nobody holds it: its recorder is gone
    Unknown    // it cannot say: flock is not supported there
};

struct GuardVerdict {
    bool present = false;   // a guard file was found
    bool stale = false;     // its recorder is provably gone
    GuardLock lock = GuardLock::Unknown;
    std::string owner;      // the process id it holds (decimal digits only), or empty
    std::string reason;     // why it is stale, e.g. "no process holds it"
    dev_t device = 0;       // which file was judged
    ino_t inode = 0;
};

// Tries the lock of an open guard file; while it is free, the caller holds
// it until the descriptor is closed.
GuardLock ProbeGuardLock(int fd);

// Judges the guard file at guard_path; the one judgement of every program
// that reads a data directory. A held lock means live; a free one stale,
// unless the id in the file names a live process running the recorder (a
// guard written by hand, or by a recorder that held no lock). Where the
// lock cannot tell, the file's time and the process it names decide, and
// what cannot be proved gone counts as live. probe stands in for the lock
// where a test shows how a file system without flock is met.
GuardVerdict JudgeGuard(const std::string& guard_path, GuardLock (*probe)(int fd) = ProbeGuardLock,
                        const RecorderProgram& recorder = ThisProgram());

// The line that tells of a takeover, e.g.
// "stale guard of process 1234 taken over (no process holds it)".
std::string TakeoverText(const GuardVerdict& verdict);

// One Log's guard.
class Guard {
public:
    Guard() = default;
    // Remove(): a Log whose construction failed after taking the guard
    // leaves none behind to refuse the next start.
    ~Guard() { Remove(); }

    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    // Creates the guard file guard_path, locked and holding this process's
    // id; with take_stale, first removes a guard there that JudgeGuard finds
    // stale. datadir serves the refusal message. A guard it made but could
    // not lock or write is removed again. Throws std::string.
    void Take(const std::string& datadir, const std::string& guard_path, bool take_stale);
    // What Take said about the stale guard it took over; empty when none.
    const std::string& Takeover() const { return m_Takeover; }
    // Removes the guard file if it is still the one Take made (same device
    // and inode), then releases the lock. A second call does nothing.
    // Never throws.
    void Remove() noexcept;

private:
    FileDescriptor m_File;
    std::string m_Datadir;
    std::string m_Path;
    dev_t m_Device = 0;
    ino_t m_Inode = 0;
    std::string m_Takeover;
};

#endif
