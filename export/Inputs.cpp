#include "Inputs.h"

#include "AudioFormat.h"
#include "LiveGuard.h"
#include "LogLayout.h"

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

struct Entries {
    std::map<uint32_t, std::string> runs;  // R... directories
    std::map<uint32_t, std::string> files; // D... regular files
    bool ok = false;
    int error = 0;
};

Entries listEntries(const std::string& dir)
{
    Entries entries;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        entries.error = errno;
        return entries;
    }
    entries.ok = true;
    while (const dirent* e = readdir(d)) {
        uint32_t n = 0;
        struct stat st;
        const std::string name = e->d_name;
        if (ParseNumberedName(name, 'R', 1, n) && stat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            entries.runs[n] = name;
        } else if (ParseNumberedName(name, 'D', 1, n) && lstat((dir + "/" + name).c_str(), &st) == 0 &&
                   S_ISREG(st.st_mode)) {
            entries.files[n] = name;
        }
    }
    closedir(d);
    return entries;
}

bool exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

bool readSmall(const std::string& path, std::string& content)
{
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) {
        return false;
    }
    std::ostringstream all;
    all << in.rdbuf();
    content = all.str();
    return !in.bad();
}

// A state file's name ("R00003", "D000002"), a trailing newline let pass.
bool readStateName(const std::string& path, char prefix, uint32_t& n)
{
    std::string content;
    if (!readSmall(path, content)) {
        return false;
    }
    while (!content.empty() && (content.back() == '\n' || content.back() == '\r' || content.back() == ' ')) {
        content.pop_back();
    }
    return ParseNumberedName(content, prefix, prefix == 'R' ? 5 : 6, n);
}

std::string errorText(int err)
{
    return std::strerror(err);
}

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

DataDirState judgeDataDir(const std::string& dataDir)
{
    DataDirState state;
    state.live = JudgeLiveGuard(dataDir).live;
    state.curRunKnown = readStateName(dataDir + "/" + CUR_RUN_FILE, 'R', state.curRun);
    const Entries entries = listEntries(dataDir);
    if (!entries.runs.empty()) {
        state.highestKnown = true;
        state.highestRun = entries.runs.rbegin()->first;
    }
    return state;
}

std::set<std::string> removedFiles(const std::string& runDir)
{
    std::set<std::string> removed;
    std::string content;
    if (readSmall(runDir + "/" + EXPORTED_FILE, content)) {
        std::istringstream lines(content);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            std::string name;
            uint32_t n = 0;
            if (words >> name && ParseNumberedName(name, 'D', 1, n)) {
                removed.insert(name);
            }
        }
    }
    return removed;
}

void scanRun(const std::string& runDir, uint32_t runNumber, const DataDirState& dataDir, InputScan& scan)
{
    const Entries entries = listEntries(runDir);
    if (!entries.ok) {
        scan.problems.push_back(runDir + ": can't read the run directory (" + errorText(entries.error) + ")");
        return;
    }
    const std::string runName = baseOf(runDir);
    const bool liveRun = dataDir.live && ((dataDir.curRunKnown && dataDir.curRun == runNumber) ||
                                          (dataDir.highestKnown && dataDir.highestRun == runNumber) ||
                                          !dataDir.curRunKnown || !dataDir.highestKnown);
    uint32_t curFile = 0;
    const bool curFileKnown = readStateName(runDir + "/" + CUR_DATA_FILE, 'D', curFile);
    const std::set<std::string> removed = removedFiles(runDir);

    // The highest number the run reached: a data file, the state file's, or
    // one an export removed.
    bool any = false;
    uint32_t highest = 0;
    auto reach = [&](uint32_t n) {
        highest = any ? std::max(highest, n) : n;
        any = true;
    };
    for (const auto& f : entries.files) {
        reach(f.first);
    }
    if (curFileKnown) {
        reach(curFile);
    }
    for (const std::string& name : removed) {
        uint32_t n = 0;
        ParseNumberedName(name, 'D', 1, n);
        reach(n);
    }
    if (!any) {
        return; // a run that never got its first data file
    }

    RunComments comments;
    bool commentsRead = false;
    bool commentsMissing = false;
    bool timeProblemSaid = false;
    for (uint32_t n = 0; n <= highest; ++n) {
        const std::string name = DataFileName(n);
        const auto present = entries.files.find(n);
        const std::string path = runDir + "/" + (present != entries.files.end() ? present->second : name);
        if (present == entries.files.end()) {
            if (removed.count(name) != 0) {
                ++scan.removedBefore;
                continue;
            }
            if (!(liveRun && n == highest)) {
                scan.problems.push_back(path + ": missing (the run's data files go up to " + DataFileName(highest) + ")");
            }
            continue;
        }
        DataFile file;
        file.path = path;
        file.runDir = runDir;
        file.runName = runName;
        file.name = present->second;
        file.number = n;
        // The newest file of a run a recorder may be writing, and the one
        // its state file names, are left alone.
        file.live = liveRun && (n == highest || !curFileKnown || n >= curFile);
        struct stat st;
        if (stat(path.c_str(), &st) != 0) {
            scan.problems.push_back(path + ": can't read (" + errorText(errno) + ")");
            continue;
        }
        file.bytes = static_cast<uint64_t>(st.st_size);
        file.device = st.st_dev;
        file.inode = st.st_ino;
        file.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        file.frames = file.bytes / FrameBytes;
        file.partialBytes = static_cast<uint32_t>(file.bytes % FrameBytes);
        if (file.live) {
            scan.files.push_back(file);
            continue;
        }
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            scan.problems.push_back(path + ": can't read (" + errorText(errno) + ")");
            continue;
        }
        close(fd);
        if (file.bytes > FileSize) {
            scan.problems.push_back(path + ": " + std::to_string(file.bytes) + " bytes, more than a data file holds (" +
                                    std::to_string(FileSize) + ")");
            continue;
        }
        if (n < highest && file.bytes != FileSize) {
            scan.problems.push_back(path + ": truncated: " + std::to_string(file.bytes) + " of " +
                                    std::to_string(FileSize) + " bytes, and a later data file follows");
            continue;
        }
        if (file.frames == 0) {
            ++scan.emptyFiles;
            continue;
        }
        if (!commentsRead) {
            commentsRead = true;
            std::string content;
            commentsMissing = !readSmall(runDir + "/" + COMMENT_FILE, content);
            if (commentsMissing) {
                scan.problems.push_back(runDir + "/" + COMMENT_FILE + ": can't read (" + errorText(errno) + ")");
            }
            comments = ParseComments(content, runName);
        }
        if (commentsMissing) {
            continue;
        }
        const auto line = comments.files.find(n);
        if (line != comments.files.end()) {
            file.line = line->second.figures;
            file.hasLine = true;
            if (file.line.Gives(FieldFrames) && file.line.frames != file.frames) {
                scan.problems.push_back(path + ": truncated: holds " + std::to_string(file.frames) +
                                        " frames, the report's line says " + std::to_string(file.line.frames));
                continue;
            }
        }
        std::string why;
        if (!FirstFrameTime(comments, n, file.time, why)) {
            // Said once for the run: its later files lack the same lines.
            if (!timeProblemSaid) {
                scan.problems.push_back(runDir + "/" + COMMENT_FILE + ": " + why + " (" + file.name + ")");
                timeProblemSaid = true;
            }
            continue;
        }
        file.zoneOffsetSeconds = comments.startUtcOffsetSeconds;
        file.host = comments.host;
        scan.files.push_back(file);
    }
}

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
        const Entries entries = listEntries(path);
        if (!entries.ok) {
            scan.problems.push_back(path + ": can't read (" + errorText(entries.error) + ")");
            continue;
        }
        uint32_t runNumber = 0;
        const bool namedLikeRun = ParseNumberedName(baseOf(path), 'R', 1, runNumber);
        if (!entries.runs.empty() || exists(path + "/" + CUR_RUN_FILE)) {
            const DataDirState state = judgeDataDir(path);
            for (const auto& run : entries.runs) {
                const std::string runDir = path + "/" + run.second;
                if (seen.insert(realPath(runDir)).second) {
                    scanRun(runDir, run.first, state, scan);
                }
            }
        } else if (namedLikeRun && (!entries.files.empty() || exists(path + "/" + CUR_DATA_FILE) ||
                                    exists(path + "/" + COMMENT_FILE) || exists(path + "/" + EXPORTED_FILE))) {
            const std::string parent = parentOf(realPath(path));
            const DataDirState state = judgeDataDir(parent);
            if (seen.insert(realPath(path)).second) {
                scanRun(path, runNumber, state, scan);
            }
        } else {
            scan.problems.push_back(path + ": not a data or run directory");
        }
    }
    return scan;
}
