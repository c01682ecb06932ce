/*
 * Finds the days that an output directory's sidecars reach and writes a picture and a levels file
 * for each station of those days. UpdateDays scans the directory once, groups the sidecars by the
 * time in their names, then reads them day by day into one Day per station and hands each to the
 * drawing and CSV code. Names decide only which days to try; Day::Add decides from the contents
 * what really falls inside. The name builders and the name parsers here must agree, because the
 * age of the existing products is found through their names.
 */
#include "DayFiles.h"

#include "AudioFormat.h"
#include "Day.h"
#include "DayLevels.h"
#include "DayPicture.h"
#include "FrameTime.h"
#include "OutputNames.h"
#include "Sidecar.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

namespace {

const std::string SidecarExtension = ".spectra";
const std::string PictureSuffix = ".png";
const std::string LevelsSuffix = "_levels.csv";
// A file starting this long before midnight may reach past it: a whole
// data file, and a minute for the clock's drift and the name's rounding.
const int64_t LongestFileMs = static_cast<int64_t>(FramesPerFile) * 1000 / SamplesPerSecond + 60000;

bool endsWith(const std::string& s, const std::string& end)
{
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// The characters must exist and be ASCII digits, which is what lets field call std::stoi without
// it throwing. A count of 0 gives true, so callers that need a digit must check for one
// themselves.
bool digits(const std::string& s, size_t from, size_t count)
{
    if (from + count > s.size()) {
        return false;
    }
    for (size_t i = from; i < from + count; ++i) {
        if (s[i] < '0' || s[i] > '9') {
            return false;
        }
    }
    return true;
}

int field(const std::string& s, size_t from, size_t count)
{
    return std::stoi(s.substr(from, count));
}

// "_YYYYMMDD_HHMMSS" at s[at], as UTC ms.
bool stampAt(const std::string& s, size_t at, int64_t& utcMs)
{
    // The length is checked first, as the later tests index up to s[at + 9]. The stamp takes 16
    // characters: an underscore, 8 digits, an underscore and 6 digits.
    if (at + 16 > s.size() || s[at] != '_' || s[at + 9] != '_' || !digits(s, at + 1, 8) || !digits(s, at + 10, 6)) {
        return false;
    }
    const int y = field(s, at + 1, 4), mo = field(s, at + 5, 2), d = field(s, at + 7, 2);
    const int h = field(s, at + 10, 2), mi = field(s, at + 12, 2), sec = field(s, at + 14, 2);
    // Second 60 is let through, as a leap second can be written that way.
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) {
        return false;
    }
    utcMs = UtcMsFromCivil(y, mo, d, h, mi, sec, 0);
    return true;
}

// What a sidecar's name and directory entry tell, gathered before any is opened. nameStation
// stands in when the station inside the sidecar can't be used in a file name.
struct SidecarFile {
    std::string name;
    int64_t nameUtcMs = 0;
    std::string nameStation;
    struct timespec mtime {};
};

// Compares down to the nanosecond, and equal times are not older, so a sidecar with the same time
// as the product doesn't cause a redraw.
bool older(const struct timespec& a, const struct timespec& b)
{
    return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
}

// The day of a product's name, "<station>_YYYYMMDD.png" or "..._levels.csv".
bool productDay(const std::string& name, int64_t& dayStart)
{
    std::string stem;
    if (endsWith(name, LevelsSuffix)) {
        stem = name.substr(0, name.size() - LevelsSuffix.size());
    } else if (endsWith(name, PictureSuffix)) {
        stem = name.substr(0, name.size() - PictureSuffix.size());
    } else {
        return false;
    }
    // At least one character must come before the date. "buoy_20261215" has 13 characters, so the
    // underscore is looked for at index 4.
    if (stem.size() < 10 || stem[stem.size() - 9] != '_' || !digits(stem, stem.size() - 8, 8)) {
        return false;
    }
    int64_t utcMs;
    // Midnight is appended so that stampAt can check the date and turn it into the start of the
    // day.
    if (!stampAt(stem + "_000000", stem.size() - 9, utcMs)) {
        return false;
    }
    dayStart = utcMs;
    return true;
}

// Writes bytes under name: temporary file, sync, rename. "" or why not.
std::string writeProduct(const OutputDir& dir, const std::string& name, const std::string& bytes)
{
    int err = 0;
    const int fd = dir.CreateTemporary(name, err);
    if (fd < 0) {
        return std::strerror(err);
    }
    // write may take only part of the bytes, so the loop goes on from where it stopped; a call
    // broken off by a signal is simply repeated.
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // A write that takes nothing without an error is reported as a full disk; trying again
            // could loop forever. errno is saved before close, which may change it.
            err = n < 0 ? errno : ENOSPC;
            close(fd);
            dir.Discard(name);
            return std::strerror(err);
        }
        done += static_cast<size_t>(n);
    }
    // The order matters: the rename runs only if the sync succeeded, so a name never points to
    // bytes that failed to reach the disk.
    if ((err = OutputDir::SyncAndClose(fd)) != 0 || (err = dir.Commit(name)) != 0) {
        dir.Discard(name);
        return std::strerror(err);
    }
    return "";
}

} // namespace

std::string DayPictureName(const std::string& station, int64_t dayStartUtcMs)
{
    // productDay reads this form back; a change here must be made there too, or each run will find
    // no product and redraw the day.
    return station + "_" + DayCompactDate(dayStartUtcMs) + PictureSuffix;
}

std::string DayLevelsName(const std::string& station, int64_t dayStartUtcMs)
{
    return station + "_" + DayCompactDate(dayStartUtcMs) + LevelsSuffix;
}

bool TimeOfOutputName(const std::string& name, int64_t& utcMs, std::string& before)
{
    const size_t dot = name.rfind('.');
    const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    // 17 is the 16 of the stamp and at least one character before it. "buoy_20261215_081600" has
    // 20 characters: the stamp starts at 4 and before becomes "buoy".
    if (stem.size() >= 17 && stampAt(stem, stem.size() - 16, utcMs)) {
        before = stem.substr(0, stem.size() - 16);
        return true;
    }
    // Older exports: the suffix that keeps two outputs apart after the stamp.
    const size_t underscore = stem.rfind('_');
    // In "buoy_20261215_081600_2" the last underscore is at 20 and the stamp again starts at 4.
    // The size test rejects a name that ends in the underscore, which digits would accept with a
    // count of 0.
    if (underscore != std::string::npos && underscore >= 17 && digits(stem, underscore + 1, stem.size() - underscore - 1) &&
        stem.size() > underscore + 1 && stampAt(stem, underscore - 16, utcMs)) {
        before = stem.substr(0, underscore - 16);
        return true;
    }
    return false;
}

DaysDone UpdateDays(const OutputDir& dir, WhichDays which, const DayDeployment& deployment,
                    const std::string& program, FILE* out, FILE* err)
{
    DaysDone done;
    std::vector<SidecarFile> sidecars;
    std::map<int64_t, struct timespec> oldestProduct;
    DIR* d = opendir(dir.Path().c_str());
    if (d == nullptr) {
        std::fprintf(err, "%s: %s: %s\n", program.c_str(), dir.Path().c_str(), std::strerror(errno));
        ++done.failed;
        return done;
    }
    while (const dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (IsTemporaryName(name) || name[0] == '.') {
            continue;
        }
        struct stat st;
        // Links are not followed, so a symbolic link fails the regular-file test and is passed
        // over.
        if (fstatat(dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
            continue;
        }
        int64_t dayStart;
        SidecarFile file;
        if (endsWith(name, SidecarExtension) && TimeOfOutputName(name, file.nameUtcMs, file.nameStation)) {
            file.name = name;
            file.mtime = st.st_mtim;
            sidecars.push_back(file);
        } else if (productDay(name, dayStart)) {
            // Keeps the oldest time among a day's products. The key is the day without the
            // station, so a newer sidecar of one station redraws the others of that day too.
            auto [at, fresh] = oldestProduct.emplace(dayStart, st.st_mtim);
            if (!fresh && older(st.st_mtim, at->second)) {
                at->second = st.st_mtim;
            }
        }
    }
    closedir(d);
    // readdir gives no fixed order; sorting makes the order in which files are added the same on
    // each run, with the name settling equal times.
    std::sort(sidecars.begin(), sidecars.end(), [](const SidecarFile& a, const SidecarFile& b) {
        return a.nameUtcMs != b.nameUtcMs ? a.nameUtcMs < b.nameUtcMs : a.name < b.name;
    });

    // Each day and the sidecars that may reach into it.
    std::map<int64_t, std::vector<const SidecarFile*>> days;
    // The map holds pointers into sidecars, so that vector must not grow or be reordered from here
    // on.
    for (const SidecarFile& file : sidecars) {
        const int64_t day = DayStartOf(file.nameUtcMs);
        days[day].push_back(&file);
        // Judged by the longest a file can be: one that starts a minute before midnight is listed
        // under both days, even if it turns out to end before the second.
        if (file.nameUtcMs + LongestFileMs > day + DayMs) {
            days[day + DayMs].push_back(&file);
        }
    }
    for (const auto& [dayStart, files] : days) {
        // A day without products is always made. With WhichDays::All the ages aren't looked at.
        if (which == WhichDays::Changed) {
            const auto product = oldestProduct.find(dayStart);
            const bool newer = product == oldestProduct.end() ||
                               std::any_of(files.begin(), files.end(), [&](const SidecarFile* f) {
                                   return older(product->second, f->mtime);
                               });
            if (!newer) {
                continue;
            }
        }
        // Lives for one day of the loop, so the grids of a finished day are freed before the next
        // is built.
        std::map<std::string, std::unique_ptr<Day>> stations;
        for (const SidecarFile* file : files) {
            Sidecar sidecar;
            std::string why;
            if (!ReadSidecar(dir.PathOf(file->name), sidecar, why)) {
                // Named once, on the day its name gives.
                if (DayStartOf(file->nameUtcMs) == dayStart) {
                    std::fprintf(err, "%s: %s; left out of the day\n", program.c_str(), why.c_str());
                    ++done.damaged;
                }
                continue;
            }
            // An empty text from CheckPrefix means the station can serve as the start of a file
            // name. Otherwise the part before the stamp in the sidecar's own name is used.
            const std::string station = CheckPrefix(sidecar.station).empty() ? sidecar.station : file->nameStation;
            std::unique_ptr<Day>& day = stations[station];
            if (!day) {
                day = std::make_unique<Day>(station, dayStart);
            }
            day->Add(sidecar);
        }
        for (const auto& [station, day] : stations) {
            // Drops a day that was listed only because a file might have crossed midnight, which
            // would give an empty picture.
            if (day->Files() == 0 || !CheckPrefix(station).empty()) {
                continue;
            }
            const Deployment* given = deployment.deployment;
            // Without always, the deployment is withheld unless a sidecar of this station's day
            // names its id; the products then list the ids found in the sidecars.
            if (given != nullptr && !deployment.always && day->DeploymentIds().count(given->id) == 0) {
                given = nullptr;
            }
            std::string png, why;
            DayPictureLayout layout;
            const std::string pictureName = DayPictureName(station, dayStart);
            const std::string levelsName = DayLevelsName(station, dayStart);
            // The picture is written only if it was drawn, and either step leaves its reason in
            // why. A failure skips the levels file as well.
            if (!DrawDayPicture(*day, given, png, layout, why) || !(why = writeProduct(dir, pictureName, png)).empty()) {
                std::fprintf(err, "%s: %s: %s\n", program.c_str(), dir.PathOf(pictureName).c_str(), why.c_str());
                ++done.failed;
                continue;
            }
            why = writeProduct(dir, levelsName, DayLevelsCsv(*day, given));
            if (!why.empty()) {
                std::fprintf(err, "%s: %s: %s\n", program.c_str(), dir.PathOf(levelsName).c_str(), why.c_str());
                ++done.failed;
                continue;
            }
            // Counted once both files are in place.
            ++done.drawn;
            std::fprintf(out, "%s, %s: %s from %u files, %.1f h recorded\n", dir.PathOf(pictureName).c_str(),
                         levelsName.c_str(), DayDateText(dayStart).c_str(), day->Files(),
                         day->RecordedSeconds() / 3600);
        }
    }
    // Runs after the last picture, since the drawing libraries' caches serve all the days of this
    // call.
    ReleaseDrawing();
    std::fflush(out);
    std::fflush(err);
    return done;
}
