#include "Uploader.h"

#include "Backlog.h"
#include "FlacCheck.h"
#include "FrameTime.h"
#include "OutputMd5.h"
#include "Rclone.h"
#include "UploadMetrics.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <sstream>

namespace {

bool holds(const std::string& text, const char* what)
{
    std::string a = text, b = what;
    std::transform(a.begin(), a.end(), a.begin(), [](unsigned char c) { return std::tolower(c); });
    std::transform(b.begin(), b.end(), b.begin(), [](unsigned char c) { return std::tolower(c); });
    return a.find(b) != std::string::npos;
}

bool holdsAny(const std::string& text, std::initializer_list<const char*> what)
{
    for (const char* w : what) {
        if (holds(text, w)) {
            return true;
        }
    }
    return false;
}

// The first word of "<md5>  <name>" lines, lowercase hex; "" when none.
std::string md5Of(const std::string& out)
{
    std::istringstream in(out);
    std::string hash;
    in >> hash;
    if (hash.size() != 32 || !std::all_of(hash.begin(), hash.end(), [](unsigned char c) { return std::isxdigit(c); })) {
        return "";
    }
    std::transform(hash.begin(), hash.end(), hash.begin(), [](unsigned char c) { return std::tolower(c); });
    return hash;
}

std::string isoOfUnix(int64_t unix)
{
    return IsoUtcZText(unix * 1000);
}

class Run {
public:
    Run(const UploadOptions& o, FILE* out, FILE* err)
        : m_O(o), m_Out(out), m_Err(err), m_Rclone(o.rclone, o.rcloneConfig, bwFlags(o.bwlimit))
    {
    }
    int go();

private:
    static std::vector<std::string> bwFlags(const std::string& bw)
    {
        return bw.empty() ? std::vector<std::string>{} : std::vector<std::string>{"--bwlimit", bw};
    }
    void say(const std::string& line) { std::fprintf(m_Err, "record-upload: %s\n", line.c_str()); std::fflush(m_Err); }
    void tell(const std::string& line) { std::fprintf(m_Out, "record-upload: %s\n", line.c_str()); std::fflush(m_Out); }
    bool archived(const LocalFile& f) const;
    struct Pending {
        const LocalFile* file = nullptr;
        std::string md5;         // what the store's copy must show
        bool fromRecord = false; // the export's record, not read now
    };
    bool expectedMd5(const LocalFile& f, Pending& p);
    void refuse(const LocalFile& f, const std::string& why);
    bool provenAfterAll(const Pending& p, const std::string& remoteMd5, const std::string& dest);
    // false when the store failed (m_StoreFailure set); true otherwise.
    bool sendDirectory(const std::vector<const LocalFile*>& batch);
    void storeFailed(const std::string& reason);
    void storeFailed(const RcloneResult& result);
    void keepSpace(std::vector<LocalFile>& files);
    void clearPendingParts();
    int64_t now() const { return static_cast<int64_t>(std::time(nullptr)); }

    const UploadOptions& m_O;
    FILE* m_Out;
    FILE* m_Err;
    Rclone m_Rclone;
    UploadState m_State;
    bool m_StoreFailed = false;
    bool m_StoreAnswered = false;
    bool m_LocalFailure = false;
    FailureReason m_Reason = FailureReason::Other;
    std::string m_ReasonText;
    uint64_t m_Proven = 0;
};

bool Run::archived(const LocalFile& f) const
{
    const auto p = m_State.proven.find(f.name);
    return p != m_State.proven.end() && p->second.bytes == f.stamp.bytes && p->second.mtimeNs == f.stamp.mtimeNs;
}

void Run::storeFailed(const std::string& reason)
{
    m_StoreFailed = true;
    m_ReasonText = reason.empty() ? "rclone failed without a reason" : reason;
    m_Reason = ClassifyStoreFailure(m_ReasonText);
}

void Run::storeFailed(const RcloneResult& result)
{
    storeFailed(Rclone::Reason(result.err));
    // Words of the attempts before the last may name the class the last
    // one's do not.
    if (m_Reason == FailureReason::Other) {
        m_Reason = ClassifyStoreFailure(result.err);
    }
}

// The remote directory of a file: its path up to its name.
std::string remoteDirOf(const LocalFile& f)
{
    return f.remotePath.substr(0, f.remotePath.size() - f.name.size());
}

bool isFlac(const std::string& name)
{
    return name.size() > 5 && name.compare(name.size() - 5, 5, ".flac") == 0;
}

// "<md5>  <name>" lines: name -> lowercase MD5 ("" for an object the store
// gives none for).
std::map<std::string, std::string> md5sByName(const std::string& out)
{
    std::map<std::string, std::string> byName;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() > 34 && line.compare(32, 2, "  ") == 0) {
            byName[line.substr(34)] = md5Of(line.substr(0, 32));
        }
    }
    return byName;
}

// What a file's store copy must show: the MD5 its export recorded beside
// it (no local read), or, for a file without a record, the file's own,
// read now (a FLAC file's audio checked against its STREAMINFO first).
// false when it is not to be sent now.
bool Run::expectedMd5(const LocalFile& f, Pending& p)
{
    p.file = &f;
    p.md5 = ReadMd5Record(m_O.exportDir + "/" + Md5RecordName(f.name), f.name);
    p.fromRecord = !p.md5.empty();
    if (p.fromRecord) {
        return true;
    }
    if (isFlac(f.name)) {
        const std::string wrong = CheckFlacAudio(f.path);
        FileStamp after;
        if (!StampOf(f.path, after) || !(after == f.stamp)) {
            return false; // changing under us: for a later run
        }
        if (!wrong.empty()) {
            refuse(f, wrong);
            return false;
        }
    }
    int err = 0;
    p.md5 = Md5OfFile(f.path, err);
    return !p.md5.empty();
}

void Run::refuse(const LocalFile& f, const std::string& why)
{
    say(f.path + ": changed since it was exported (" + why + "); not sent, kept");
    m_State.refused[f.name] = f.stamp;
    ++m_State.counters.failures[static_cast<int>(FailureReason::Changed)];
    m_LocalFailure = true;
}

// A record's MD5 the store's copy does not show: either the store holds
// other bytes than were sent, or the local file is no longer what its
// export wrote. Only then is the file read. A file whose audio still
// matches its STREAMINFO was edited in its tags (a GUANO tool): the store's
// copy of it as it is now counts.
bool Run::provenAfterAll(const Pending& p, const std::string& remoteMd5, const std::string& dest)
{
    const LocalFile& f = *p.file;
    int err = 0;
    const std::string local = Md5OfFile(f.path, err);
    FileStamp after;
    if (local.empty() || !StampOf(f.path, after) || !(after == f.stamp)) {
        return false; // changing under us: for a later run
    }
    if (local != remoteMd5) {
        say(dest + ": the store's MD5 " + remoteMd5 + " differs from " + f.path + "'s " + local +
            "; not archived, sent again next run");
        ++m_State.counters.failures[static_cast<int>(FailureReason::Other)];
        m_LocalFailure = true;
        return false;
    }
    const std::string wrong = isFlac(f.name) ? CheckFlacAudio(f.path) : "its MD5 is not the one its export recorded";
    if (wrong.empty()) {
        return true;
    }
    // The store's copy of a changed file is no archive of the recording.
    m_Rclone.Run({"deletefile", dest});
    say(f.path + ": changed since it was exported (" + wrong + "); not archived, kept");
    m_State.refused[f.name] = f.stamp;
    ++m_State.counters.failures[static_cast<int>(FailureReason::Changed)];
    m_LocalFailure = true;
    return false;
}

// One remote directory's files: one rclone copy for them all (--checksum:
// an object already there with its MD5, sent by a run cut before its proof
// was noted, is not sent again), then one listing of the store's MD5s (a
// single part's ETag, or for a multipart object the MD5 rclone stored with
// it) to prove each against what it must be.
bool Run::sendDirectory(const std::vector<const LocalFile*>& batch)
{
    std::vector<Pending> todo;
    for (const LocalFile* f : batch) {
        const auto refused = m_State.refused.find(f->name);
        if (refused != m_State.refused.end() && refused->second == f->stamp) {
            m_LocalFailure = true;
            continue; // said before
        }
        Pending p;
        if (expectedMd5(*f, p)) {
            m_State.refused.erase(f->name);
            todo.push_back(p);
        }
    }
    if (todo.empty()) {
        return true;
    }
    const std::string listPath = m_O.stateDir + "/files-from";
    std::string list;
    for (const Pending& p : todo) {
        list += p.file->name + "\n";
    }
    const std::string listed = ReplaceFile(listPath, list, 0600);
    if (!listed.empty()) {
        say("state not written: " + listed);
        m_LocalFailure = true;
        return true;
    }
    const std::string dir = JoinRemote(m_O.remote, remoteDirOf(*todo.front().file));
    // Until the copy ends well, a cut (a kill, a power cut) may leave parts
    // in the store.
    const int64_t cutBefore = m_State.counters.partsCutUnix;
    if (cutBefore == 0) {
        m_State.counters.partsCutUnix = now();
        const std::string saved = m_State.Save();
        if (!saved.empty()) {
            say("state not written: " + saved);
            m_LocalFailure = true;
            return true;
        }
    }
    const RcloneResult copied = m_Rclone.Run(
        {"copy", "--checksum", "-v", "--stats", "0", "--files-from-raw", listPath, m_O.exportDir, dir});
    if (copied.status != 0) {
        storeFailed(copied);
        return false;
    }
    m_State.counters.partsCutUnix = cutBefore;
    m_StoreAnswered = true;
    const RcloneResult remote = m_Rclone.Run({"md5sum", "--files-from-raw", listPath, dir});
    if (remote.status != 0) {
        storeFailed(remote);
        return false;
    }
    const std::map<std::string, std::string> stored = md5sByName(remote.out);
    for (const Pending& p : todo) {
        const LocalFile& f = *p.file;
        if (copied.err.find(": " + f.name + ": Copied (") != std::string::npos ||
            copied.err.find(" " + f.name + ": Copied (") != std::string::npos) {
            m_State.counters.sentBytes += f.stamp.bytes;
        }
        const std::string dest = JoinRemote(m_O.remote, f.remotePath);
        const auto got = stored.find(f.name);
        const std::string remoteMd5 = got == stored.end() ? "" : got->second;
        FileStamp after;
        if (!StampOf(f.path, after) || !(after == f.stamp)) {
            continue; // changing under us: for a later run
        }
        if (remoteMd5.empty()) {
            say(dest + ": the store gives no MD5 for it, so it is not proven; " + f.path + " kept");
            ++m_State.counters.failures[static_cast<int>(FailureReason::Other)];
            m_LocalFailure = true;
            continue;
        }
        if (remoteMd5 != p.md5) {
            if (!p.fromRecord) {
                say(dest + ": the store's MD5 " + remoteMd5 + " differs from " + f.path + "'s " + p.md5 +
                    "; not archived, sent again next run");
                ++m_State.counters.failures[static_cast<int>(FailureReason::Other)];
                m_LocalFailure = true;
                continue;
            }
            if (!provenAfterAll(p, remoteMd5, dest)) {
                continue;
            }
        }
        m_State.proven[f.name] = ProvenFile{f.stamp.bytes, f.stamp.mtimeNs, remoteMd5};
        m_State.counters.lastProvenUnix = now();
        ++m_Proven;
        tell(f.path + " -> " + dest + " (MD5 " + remoteMd5 + " proven)");
        const std::string saved = m_State.Save();
        if (!saved.empty()) {
            say("state not written: " + saved);
            m_LocalFailure = true;
        }
    }
    return true;
}

// A multipart upload cut off leaves its parts in the store, unseen and
// paid for; rclone removes those older than the age given (a few times a
// day is enough), as long as a transfer since the last clearing did not
// end cleanly.
void Run::clearPendingParts()
{
    const int64_t t = now();
    const int64_t cut = m_State.counters.partsCutUnix;
    if (cut == 0 ||
        (t - m_State.counters.lastPartsCleanupUnix < 6 * 3600 && m_State.counters.lastPartsCleanupUnix <= t)) {
        return;
    }
    // The bucket: the remote up to the first '/' after its name.
    const size_t colon = m_O.remote.find(':');
    const std::string bucket = m_O.remote.substr(0, m_O.remote.find('/', colon));
    if (bucket.size() <= colon + 1) {
        return;
    }
    const RcloneResult cleaned = m_Rclone.Run({"backend", "cleanup", bucket, "-o", "max-age=" + m_O.partsMaxAge});
    if (cleaned.status != 0) {
        tell("pending parts in the store not cleared: " + Rclone::Reason(cleaned.err));
    } else if (t - cut > DurationSeconds(m_O.partsMaxAge)) {
        m_State.counters.partsCutUnix = 0; // the cut transfer's parts were old enough to go
    }
    m_State.counters.lastPartsCleanupUnix = t;
}

void Run::keepSpace(std::vector<LocalFile>& files)
{
    uint64_t freeBytes = 0, total = 0;
    if (!FileSystemBytes(m_O.exportDir, freeBytes, total)) {
        say(m_O.exportDir + ": can't read its free space: " + std::strerror(errno));
        m_LocalFailure = true;
        return;
    }
    const uint64_t keep = KeepFreeBytes(m_O.space, total);
    uint64_t removed = 0;
    std::string oldestRemoved;
    // Archived copies first, oldest first; never a file that is not proven
    // unless the board chose to give up its oldest recordings.
    for (int pass = 0; pass < 2 && freeBytes < keep; ++pass) {
        if (pass == 1 && m_O.space.whenFull != WhenFull::GiveUpOldest) {
            break;
        }
        for (auto& f : files) {
            if (freeBytes >= keep) {
                break;
            }
            if (f.path.empty() || archived(f) != (pass == 0)) {
                continue;
            }
            FileStamp nowStamp;
            if (!StampOf(f.path, nowStamp) || !(nowStamp == f.stamp)) {
                continue;
            }
            if (unlink(f.path.c_str()) != 0) {
                say(f.path + ": can't remove it to keep space: " + std::strerror(errno));
                m_LocalFailure = true;
                continue;
            }
            if (pass == 0) {
                ++m_State.counters.deletedByPolicy;
                ++removed;
                if (oldestRemoved.empty()) {
                    oldestRemoved = f.name;
                }
                m_State.proven.erase(f.name);
            } else {
                ++m_State.counters.givenUp;
                say(f.path + ": given up to keep recording (recorded from " + IsoUtcZText(f.utcMs) +
                    ", never archived): free space was below " + KeepFreeText(m_O.space));
            }
            m_State.refused.erase(f.name);
            f.path.clear();
            if (!FileSystemBytes(m_O.exportDir, freeBytes, total)) {
                break;
            }
        }
    }
    if (removed != 0) {
        tell("removed " + std::to_string(removed) + " archived file" + (removed == 1 ? "" : "s") + " from " +
             oldestRemoved + " on to keep " + KeepFreeText(m_O.space) + " free");
    }
    if (freeBytes < keep && m_O.space.whenFull == WhenFull::Keep) {
        bool unarchived = false;
        for (const auto& f : files) {
            unarchived = unarchived || (!f.path.empty() && !archived(f));
        }
        if (unarchived && !m_State.outage.on) {
            // The store's outage line says why they wait; without one, say it here.
            say("free space below " + KeepFreeText(m_O.space) + " and only files not yet archived are left; kept");
        }
    }
    const std::string saved = m_State.Save();
    if (!saved.empty()) {
        say("state not written: " + saved);
        m_LocalFailure = true;
    }
}

int Run::go()
{
    struct stat st;
    if (stat(m_O.exportDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        say(m_O.exportDir + ": no export directory");
        return ExitBadInput;
    }
    if (mkdir(m_O.stateDir.c_str(), 0700) != 0 && errno != EEXIST) {
        say(m_O.stateDir + ": can't make the state directory: " + std::strerror(errno));
        return ExitBadInput;
    }
    const std::string lockPath = m_O.stateDir + "/lock";
    const int lock = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0) {
        say(lockPath + ": " + std::strerror(errno));
        return ExitBadInput;
    }
    if (flock(lock, LOCK_EX | LOCK_NB) != 0) {
        say("another record-upload is running with " + m_O.stateDir + "; this one leaves it alone");
        close(lock);
        return ExitFailed;
    }
    const std::string loaded = m_State.Load(m_O.stateDir);
    if (!loaded.empty()) {
        say("state not read: " + loaded);
        return ExitFailed;
    }
    std::vector<LocalFile> files;
    const std::string scanned = ScanExportDir(m_O.exportDir, files);
    if (!scanned.empty()) {
        say(scanned);
        return ExitBadInput;
    }
    // Proofs and refusals of files no longer here are of no use.
    std::set<std::string> present;
    for (const auto& f : files) {
        present.insert(f.name);
    }
    for (auto* ledger : {&m_State.proven}) {
        for (auto i = ledger->begin(); i != ledger->end();) {
            i = present.count(i->first) ? std::next(i) : ledger->erase(i);
        }
    }
    for (auto i = m_State.refused.begin(); i != m_State.refused.end();) {
        i = present.count(i->first) ? std::next(i) : m_State.refused.erase(i);
    }

    // Outside the sending hours no new file starts; one under way when
    // they end is finished.
    const auto inHours = [this] {
        if (m_O.hoursFrom < 0) {
            return true;
        }
        const time_t t = std::time(nullptr);
        struct tm local;
        localtime_r(&t, &local);
        return SecondsLeftInWindow(m_O.hoursFrom, m_O.hoursTo,
                                   local.tm_hour * 3600L + local.tm_min * 60L + local.tm_sec) > 0;
    };
    bool outsideHours = false;
    for (size_t i = 0; i < files.size() && !m_StoreFailed;) {
        // The next files of one remote directory, oldest first.
        std::vector<const LocalFile*> batch;
        const std::string dir = remoteDirOf(files[i]);
        for (; i < files.size() && remoteDirOf(files[i]) == dir; ++i) {
            if (!archived(files[i])) {
                batch.push_back(&files[i]);
            }
        }
        if (batch.empty()) {
            continue;
        }
        if (!inHours()) {
            outsideHours = true;
            break;
        }
        sendDirectory(batch);
    }
    if (outsideHours) {
        tell("outside the sending hours: the rest waits");
    }

    if (m_StoreFailed) {
        ++m_State.counters.failures[static_cast<int>(m_Reason)];
        if (!m_State.outage.on || m_State.outage.reason != m_Reason) {
            uint64_t waiting = 0;
            for (const auto& f : files) {
                waiting += archived(f) ? 0 : 1;
            }
            say("the store at " + m_O.remote + " fails (" + FailureReasonName(m_Reason) + "): " + m_ReasonText +
                "; " + std::to_string(waiting) + " file" + (waiting == 1 ? "" : "s") +
                " wait, tried again each run, said again when the store answers or fails otherwise");
            m_State.outage.on = true;
            m_State.outage.reason = m_Reason;
            m_State.outage.sinceUnix = now();
        }
    } else if (m_StoreAnswered && m_State.outage.on) {
        say("the store at " + m_O.remote + " answers again (failing since " + isoOfUnix(m_State.outage.sinceUnix) +
            ")");
        m_State.outage.on = false;
    }

    if (m_StoreAnswered && !m_StoreFailed) {
        clearPendingParts();
    }
    keepSpace(files);

    Backlog waiting;
    for (const auto& f : files) {
        if (f.path.empty() || archived(f)) {
            continue;
        }
        if (waiting.files == 0 || f.utcMs < waiting.oldestUtcMs) {
            waiting.oldestUtcMs = f.utcMs;
        }
        ++waiting.files;
        waiting.bytes += f.stamp.bytes;
    }
    if (!m_O.metricsDir.empty()) {
        const std::string written = ReplaceFile(m_O.metricsDir + "/" + UploadMetricsFile,
                                                UploadMetricsText(waiting, m_State.counters, now()), 0644);
        if (!written.empty()) {
            say("metrics not written: " + written);
            m_LocalFailure = true;
        }
    }
    tell(std::to_string(m_Proven) + " proven now, " + std::to_string(waiting.files) + " waiting (" +
         std::to_string(waiting.bytes) + " bytes)");
    close(lock);
    if (m_StoreFailed) {
        return ExitStoreAway;
    }
    return m_LocalFailure ? ExitFailed : ExitDone;
}

} // namespace

std::string CheckDuration(const std::string& text)
{
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
        ++digits;
    }
    if (digits == 0 || digits > 6 || text.size() != digits + 1 || std::string("smhd").find(text.back()) == std::string::npos) {
        return "it takes a number and s, m, h or d (24h)";
    }
    return "";
}

int64_t DurationSeconds(const std::string& text)
{
    if (!CheckDuration(text).empty()) {
        return 0;
    }
    const int64_t n = std::stoll(text.substr(0, text.size() - 1));
    switch (text.back()) {
    case 'd': return n * 86400;
    case 'h': return n * 3600;
    case 'm': return n * 60;
    default: return n;
    }
}

std::string ParseHours(const std::string& text, int& from, int& to)
{
    int h1, m1, h2, m2;
    char rest;
    if (std::sscanf(text.c_str(), "%2d:%2d-%2d:%2d%c", &h1, &m1, &h2, &m2, &rest) != 4 || text.size() != 11 ||
        h1 > 24 || h2 > 24 || m1 > 59 || m2 > 59 || h1 < 0 || h2 < 0 || m1 < 0 || m2 < 0 ||
        (h1 == 24 && m1 != 0) || (h2 == 24 && m2 != 0)) {
        return "it takes HH:MM-HH:MM (22:00-06:00)";
    }
    from = h1 * 60 + m1;
    to = h2 * 60 + m2;
    if (from == to) {
        return "the hours are empty";
    }
    return "";
}

long SecondsLeftInWindow(int from, int to, long secondOfDay)
{
    const long f = from * 60L, t = to * 60L, day = 86400;
    if (f < t) {
        return secondOfDay >= f && secondOfDay < t ? t - secondOfDay : 0;
    }
    if (secondOfDay >= f) {
        return day - secondOfDay + t;
    }
    return secondOfDay < t ? t - secondOfDay : 0;
}

FailureReason ClassifyStoreFailure(const std::string& reason)
{
    if (holdsAny(reason, {"NoSuchBucket", "InvalidBucketName", "bucket does not exist", "directory not found",
                          "container not found"})) {
        return FailureReason::Bucket;
    }
    if (holdsAny(reason, {"InvalidAccessKeyId", "SignatureDoesNotMatch", "AccessDenied", "Unauthorized",
                          "Forbidden", "status code: 401", "status code: 403", "InvalidToken", "ExpiredToken"})) {
        return FailureReason::Auth;
    }
    if (holdsAny(reason, {"QuotaExceeded", "Insufficient Storage", "status code: 507", "no space left",
                          "EntityTooLarge", "quota"})) {
        return FailureReason::Space;
    }
    if (holdsAny(reason, {"status code: 5", "InternalError", "ServiceUnavailable", "SlowDown", "Bad Gateway",
                          "Gateway Timeout", "Service Unavailable", "Internal Server Error"})) {
        return FailureReason::Server;
    }
    if (holdsAny(reason, {"connection refused", "RequestError", "send request failed", "no such host", "timeout", "connection reset", "EOF",
                          "network is unreachable", "dial tcp", "no route to host", "broken pipe",
                          "TLS handshake"})) {
        return FailureReason::Network;
    }
    return FailureReason::Other;
}

int RunUpload(const UploadOptions& options, FILE* out, FILE* err)
{
    Run run(options, out, err);
    return run.go();
}
