// Judging a guard file found in a data directory: is the recorder that wrote
// it provably gone, so that a new one may take its place? Anything that
// cannot be proved gone counts as live.
#ifndef STALEGUARD_H
#define STALEGUARD_H

#include <sys/types.h>

#include <string>

// A guard that holds no process id is taken for one still being written
// (created, the id not yet in it) until it is this many seconds old. The
// window between the two steps is a few microseconds; seconds more cover a
// recorder held up by a loaded board or a slow card, and a restart after a
// crash still gets in within a few tries.
constexpr int GuardWriteSeconds = 5;

struct GuardVerdict {
    bool present = false;   // a guard file was found
    bool stale = false;     // its recorder is provably gone
    std::string owner;      // the process id it holds (decimal digits only), or empty
    std::string reason;     // why it is stale, e.g. "no such process"
    dev_t device = 0;       // which file was judged
    ino_t inode = 0;
};

// Looks at the guard file at guard_path and at the process it names.
GuardVerdict JudgeGuard(const std::string& guard_path);

// The line that tells of a takeover, e.g.
// "stale guard of process 1234 taken over (no such process)".
std::string TakeoverText(const GuardVerdict& verdict);

#endif
