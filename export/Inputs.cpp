#include "Inputs.h"

#include "AudioFormat.h"
#include "LiveGuard.h"
#include "LogLayout.h"
#include "Settings.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace {

const size_t MostStateBytes = 64;
// A comments file of years of ten-minute files is a few MB.
const size_t MostListBytes = 64u << 20;

struct Entries {
    std::map<uint32_t, std::string> runs;  // R... directories
    std::map<uint32_t, std::string> files; // D... regular files
    std::vector<std::string> odd;          // what looks like one but is not: named, left alone
    std::set<uint32_t> oddNumbers;         // data file numbers taken by such an entry
    bool ok = false;
    int error = 0;
};

// A prefix and digits only: an entry that may have been meant as the
// recorder's.
bool looksNumbered(const std::string& name, char prefix)
{
    return name.size() > 1 && name[0] == prefix && name.find_first_not_of("0123456789", 1) == std::string::npos;
}

// The entries of a data directory (runs) or of a run (data files).
Entries listEntries(const std::string& dir, char prefix)
{
    Entries entries;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        entries.error = errno;
        return entries;
    }
    entries.ok = true;
    while (const dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (!looksNumbered(name, prefix)) {
            continue;
        }
        const std::string path = dir + "/" + name;
        uint32_t n = 0;
        struct stat st;
        const bool canonical = prefix == 'R' ? IsRunName(name, n) : IsDataFileName(name, n);
        if (!canonical) {
            entries.odd.push_back(path + ": not a name the recorder gives a " +
                                  (prefix == 'R' ? "run" : "data file") + "; left alone");
        } else if (lstat(path.c_str(), &st) != 0) {
            continue; // gone since it was listed
        } else if (prefix == 'R' && S_ISDIR(st.st_mode)) {
            entries.runs[n] = name;
        } else if (prefix == 'D' && S_ISREG(st.st_mode)) {
            entries.files[n] = name;
        } else {
            entries.odd.push_back(path + ": not a " + (prefix == 'R' ? "directory" : "regular file") + "; left alone");
            if (prefix == 'D') {
                entries.oddNumbers.insert(n);
            }
        }
    }
    closedir(d);
    std::sort(entries.odd.begin(), entries.odd.end());
    return entries;
}

// lstat also finds a link whose target is gone. Any failure to look, not just absence, gives
// false.
bool exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// A file the recorder or an export wrote, read only when it is a regular
// file (a symlink is not followed, a FIFO not waited on), and only up to
// most bytes. "" or what is wrong; ENOENT is said as errno.
std::string readSmall(const std::string& path, size_t most, std::string& content, bool& absent)
{
    absent = false;
    content.clear();
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        absent = err == ENOENT;
        return err == ELOOP ? "a symbolic link; not followed" : std::string("can't read (") + std::strerror(err) + ")";
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return "not a regular file; not read";
    }
    if (static_cast<uint64_t>(st.st_size) > most) {
        close(fd);
        return std::to_string(st.st_size) + " bytes, more than the recorder writes there (" + std::to_string(most) +
               "); not read";
    }
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            const int err = errno;
            close(fd);
            return std::string("can't read (") + std::strerror(err) + ")";
        }
        if (n == 0 || content.size() + static_cast<size_t>(n) > most) {
            break;
        }
        content.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return "";
}

// A state file's name ("R00003", "D000002"), a trailing newline let pass.
// False (and, for a file that is there but no state file, why) when it
// names nothing.
bool readStateName(const std::string& path, char prefix, uint32_t& n, std::string& why)
{
    std::string content;
    bool absent = false;
    why = readSmall(path, MostStateBytes, content, absent);
    if (absent) {
        why.clear();
    }
    if (!why.empty() || absent) {
        return false;
    }
    while (!content.empty() && (content.back() == '\n' || content.back() == '\r' || content.back() == ' ')) {
        content.pop_back();
    }
    if (prefix == 'R' ? IsRunName(content, n) : IsDataFileName(content, n)) {
        return true;
    }
    why = "names no " + std::string(prefix == 'R' ? "run" : "data file");
    return false;
}

std::string errorText(int err)
{
    return std::strerror(err);
}

// Expects no trailing slash: "data/R00003" gives "data", "/R00003" gives "/", and a bare "R00003"
// gives ".".
std::string parentOf(const std::string& path)
{
    const std::string::size_type slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseOf(const std::string& path)
{
    const std::string::size_type slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Keeps a lone "/" as the root. Without this step "data/R00003/" would have an empty base name and
// not be known as a run.
std::string withoutTrailingSlashes(std::string path)
{
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

// The data directory around a run: which of its runs a live recorder may
// be writing.
struct DataDirState {
    bool live = false;
    bool curRunKnown = false;
    uint32_t curRun = 0;
    bool highestKnown = false;
    uint32_t highestRun = 0;
};

DataDirState judgeDataDir(const std::string& dataDir, InputScan& scan)
{
    DataDirState state;
    state.live = JudgeLiveGuard(dataDir).live;
    std::string why;
    state.curRunKnown = readStateName(dataDir + "/" + CUR_RUN_FILE, 'R', state.curRun, why);
    if (!why.empty()) {
        scan.damaged.push_back(dataDir + "/" + CUR_RUN_FILE + ": " + why);
    }
    const Entries entries = listEntries(dataDir, 'R');
    if (!entries.runs.empty()) {
        state.highestKnown = true;
        state.highestRun = entries.runs.rbegin()->first;
    }
    return state;
}

std::set<uint32_t> removedFiles(const std::string& runDir, InputScan& scan)
{
    std::set<uint32_t> removed;
    std::string content;
    bool absent = false;
    const std::string why = readSmall(runDir + "/" + EXPORTED_FILE, MostListBytes, content, absent);
    if (!why.empty() && !absent) {
        scan.damaged.push_back(runDir + "/" + EXPORTED_FILE + ": " + why);
    }
    std::istringstream lines(content);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string name;
        uint32_t n = 0;
        if (words >> name && IsDataFileName(name, n)) {
            removed.insert(n);
        }
    }
    return removed;
}

// Whether the run's comments say its health report was on: then every
// closed data file gets its line about a second after the next one began.
bool reportOn(const std::string& content, const std::string& runName, const RunComments& comments)
{
    std::istringstream lines(content);
    for (std::string line; std::getline(lines, line);) {
        std::string when;
        std::string text;
        bool on = false;
        if (SplitCommentLine(line, runName, when, text) && ReportOnInComment(text, on)) {
            return on;
        }
    }
    return !comments.files.empty();
}

// One line for a stretch of data files that are not there.
std::string missingLine(const std::string& runDir, uint32_t first, uint32_t last, uint32_t highest)
{
    const std::string which =
        runDir + "/" + DataFileName(first) + (last != first ? " to " + DataFileName(last) : std::string());
    return which + ": missing (the run's data files go up to " + DataFileName(highest) + ")";
}

void scanRun(const std::string& runDir, uint32_t runNumber, const DataDirState& dataDir, InputScan& scan)
{
    const Entries entries = listEntries(runDir, 'D');
    if (!entries.ok) {
        scan.damaged.push_back(runDir + ": can't read the run directory (" + errorText(entries.error) + ")");
        return;
    }
    scan.damaged.insert(scan.damaged.end(), entries.odd.begin(), entries.odd.end());
    const std::string runName = baseOf(runDir);
    const bool liveRun = dataDir.live && ((dataDir.curRunKnown && dataDir.curRun == runNumber) ||
                                          (dataDir.highestKnown && dataDir.highestRun == runNumber) ||
                                          !dataDir.curRunKnown || !dataDir.highestKnown);
    uint32_t curFile = 0;
    std::string stateWhy;
    const bool curFileKnown = readStateName(runDir + "/" + CUR_DATA_FILE, 'D', curFile, stateWhy);
    if (!stateWhy.empty()) {
        scan.damaged.push_back(runDir + "/" + CUR_DATA_FILE + ": " + stateWhy);
    }
    const std::set<uint32_t> removed = removedFiles(runDir, scan);

    // Every number the run reached: a data file, an odd entry in its
    // place, one an export removed; the highest may be the state file's.
    std::set<uint32_t> reached = removed;
    for (const auto& f : entries.files) {
        reached.insert(f.first);
    }
    reached.insert(entries.oddNumbers.begin(), entries.oddNumbers.end());
    if (reached.empty() && !curFileKnown) {
        return; // a run that never got its first data file
    }
    const uint32_t highest = std::max(reached.empty() ? 0 : *reached.rbegin(), curFileKnown ? curFile : 0);
    scan.removedBefore += removed.size() - std::count_if(removed.begin(), removed.end(), [&](uint32_t n) {
                              return entries.files.count(n) != 0;
                          });

    // The gaps, a line each however long: the numbers are the files'
    // names, not a count to walk.
    uint64_t next = 0;
    auto gapTo = [&](uint64_t upTo) { // [next, upTo) are missing
        if (upTo > next) {
            scan.damaged.push_back(missingLine(runDir, static_cast<uint32_t>(next), static_cast<uint32_t>(upTo - 1),
                                               highest));
        }
    };
    for (const uint32_t n : reached) {
        gapTo(n);
        next = uint64_t{n} + 1;
    }
    // The state file's file may not be made yet by a live recorder.
    gapTo(uint64_t{highest} + (reached.empty() || *reached.rbegin() < highest ? (liveRun ? 0 : 1) : 0));

    std::string commentsContent;
    RunComments comments;
    std::vector<Stretch> alerts;
    bool commentsRead = false;
    std::string commentsWhy;
    bool timeProblemSaid = false;
    bool runReports = false;
    auto readComments = [&] {
        if (commentsRead) {
            return;
        }
        commentsRead = true;
        bool absent = false;
        commentsWhy = readSmall(runDir + "/" + COMMENT_FILE, MostListBytes, commentsContent, absent);
        if (!commentsWhy.empty()) {
            scan.damaged.push_back(runDir + "/" + COMMENT_FILE + ": " + commentsWhy);
        }
        comments = ParseComments(commentsContent, runName);
        alerts = AlertStretches(comments);
        runReports = reportOn(commentsContent, runName, comments);
    };

    for (const auto& entry : entries.files) {
        const uint32_t n = entry.first;
        DataFile file;
        file.path = runDir + "/" + entry.second;
        file.runDir = runDir;
        file.runName = runName;
        file.name = entry.second;
        file.number = n;
        const std::string& path = file.path;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            scan.damaged.push_back(path + ": can't read (" + errorText(errno) + ")");
            continue;
        }
        file.bytes = static_cast<uint64_t>(st.st_size);
        file.device = st.st_dev;
        file.inode = st.st_ino;
        file.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        file.frames = file.bytes / FrameBytes;
        file.partialBytes = static_cast<uint32_t>(file.bytes % FrameBytes);
        // The newest file of a run a recorder may be writing, and the one
        // its state file names, are left alone; so is the file before
        // them while its report line is still to come.
        file.live = liveRun && (n == highest || !curFileKnown || n >= curFile);
        if (!file.live && liveRun && uint64_t{n} + 1 == highest) {
            readComments();
            file.lineDue = runReports && comments.files.count(n) == 0;
            file.live = file.lineDue;
        }
        if (file.live) {
            scan.files.push_back(file);
            continue;
        }
        const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            scan.damaged.push_back(path + ": can't read (" + errorText(errno) + "); kept");
            continue;
        }
        close(fd);
        if (file.bytes > FileSize) {
            scan.damaged.push_back(path + ": " + std::to_string(file.bytes) + " bytes, more than a data file holds (" +
                                   std::to_string(FileSize) + "); kept");
            continue;
        }
        readComments();
        if (!commentsWhy.empty()) {
            continue; // said once for the run
        }
        std::string why;
        if (!FirstFrameTime(comments, n, file.time, why)) {
            // Said once for the run: its later files lack the same lines.
            if (!timeProblemSaid) {
                scan.damaged.push_back(runDir + "/" + COMMENT_FILE + ": " + why + " (" + file.name + "); kept");
                timeProblemSaid = true;
            }
            continue;
        }
        // How many frames it should hold: its line's count, else a full
        // file's where a later file follows.
        bool expectKnown = false;
        uint64_t expected = 0;
        const auto line = comments.files.find(n);
        if (line != comments.files.end()) {
            file.line = line->second.figures;
            file.hasLine = true;
            if (file.line.Gives(FieldFrames)) {
                expectKnown = true;
                expected = file.line.frames;
            }
        }
        if (!expectKnown && n < highest) {
            expectKnown = true;
            expected = FileSize / FrameBytes;
        }
        const bool byLine = file.hasLine && file.line.Gives(FieldFrames);
        const std::string says = byLine ? "the report's line says " + std::to_string(expected)
                                        : "a full data file holds " + std::to_string(expected);
        if (expectKnown && file.frames > expected) {
            scan.damaged.push_back(path + ": holds " + std::to_string(file.frames) + " frames, " + says + "; kept");
            continue;
        }
        if (file.frames == 0) {
            if (expectKnown && expected != 0) {
                scan.damaged.push_back(path + ": holds no frame, " + says + "; kept");
            } else {
                ++scan.emptyFiles;
            }
            continue;
        }
        if (expectKnown && file.frames < expected) {
            file.missingFrames = expected - file.frames;
            const std::string what = byLine ? "holds " + std::to_string(file.frames) + " frames, " + says
                                            : std::to_string(file.bytes) + " of " + std::to_string(FileSize) +
                                                  " bytes, and a later data file follows";
            scan.damaged.push_back(path + ": truncated: " + what + "; exported as far as it goes, " +
                                   std::to_string(file.missingFrames) + " frames missing; kept");
        }
        file.zoneOffsetSeconds = comments.startUtcOffsetSeconds;
        file.host = comments.host;
        const int64_t fileEnd = file.time.utcMs + static_cast<int64_t>(file.frames * 1000 / SamplesPerSecond);
        for (const Stretch& alert : alerts) {
            if (alert.startUtcMs < fileEnd && alert.endUtcMs > file.time.utcMs) {
                file.alerts.push_back(alert);
            }
        }
        scan.files.push_back(file);
    }
}

// Falls back to the path as given when it can't be resolved, so there is still a key for spotting
// repeats. The resolved string is allocated by realpath and must be freed here.
std::string realPath(const std::string& path)
{
    char* resolved = realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
        return path;
    }
    std::string result = resolved;
    std::free(resolved);
    return result;
}

} // namespace

InputScan ScanInputs(const std::vector<std::string>& paths)
{
    InputScan scan;
    std::set<std::string> seen;
    for (const std::string& given : paths) {
        const std::string path = withoutTrailingSlashes(given);
        struct stat st;
        if (stat(path.c_str(), &st) != 0) {
            scan.problems.push_back(path + ": " + errorText(errno));
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            scan.problems.push_back(path + ": not a data or run directory");
            continue;
        }
        const Entries entries = listEntries(path, 'R');
        const Entries files = listEntries(path, 'D');
        if (!entries.ok) {
            scan.problems.push_back(path + ": can't read (" + errorText(entries.error) + ")");
            continue;
        }
        uint32_t runNumber = 0;
        const bool namedLikeRun = IsRunName(baseOf(realPath(path)), runNumber);
        if (!entries.runs.empty() || exists(path + "/" + CUR_RUN_FILE)) {
            scan.damaged.insert(scan.damaged.end(), entries.odd.begin(), entries.odd.end());
            const DataDirState state = judgeDataDir(path, scan);
            for (const auto& run : entries.runs) {
                const std::string runDir = path + "/" + run.second;
                if (seen.insert(realPath(runDir)).second) {
                    scanRun(runDir, run.first, state, scan);
                }
            }
        } else if (namedLikeRun && (!files.files.empty() || !files.odd.empty() || exists(path + "/" + CUR_DATA_FILE) ||
                                    exists(path + "/" + COMMENT_FILE) || exists(path + "/" + EXPORTED_FILE))) {
            const std::string parent = parentOf(realPath(path));
            InputScan ignored; // the data directory's own oddities are not this run's
            const DataDirState state = judgeDataDir(parent, ignored);
            if (seen.insert(realPath(path)).second) {
                scanRun(path, runNumber, state, scan);
            }
        } else {
            scan.problems.push_back(path + ": not a data or run directory");
        }
    }
    return scan;
}
