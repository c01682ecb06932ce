#include "LiveGuard.h"

#include "FileDescriptor.h"
#include "Guard.h"
#include "LogLayout.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

GuardState JudgeLiveGuard(const std::string& dataDir)
{
    // A recorder makes and locks its guard, and a taker replaces a stale
    // one, while it holds an exclusive lock on the data directory: a shared
    // one here keeps this look from falling between the two, and keeps a
    // taker from meeting the guard's lock held by this look.
    const FileDescriptor dir(open(dataDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.IsOpen()) {
        while (flock(dir.Get(), LOCK_SH) != 0 && errno == EINTR) {
        }
    }
    const GuardVerdict verdict = JudgeGuard(dataDir + "/" + ACTIVE_FILE, ProbeGuardLock, RecorderBeside());
    GuardState state;
    state.live = verdict.present && !verdict.stale;
    if (!state.live) {
        state.why = verdict.reason;
    } else if (verdict.lock == GuardLock::Held) {
        state.why = "guard file locked";
    } else if (verdict.owner.empty()) {
        state.why = "guard file unreadable";
    } else if (verdict.lock == GuardLock::Free) {
        state.why = "process " + verdict.owner + " runs the recorder";
    } else {
        state.why = "process " + verdict.owner + " not proved gone";
    }
    return state;
}
