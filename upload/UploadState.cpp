/*
 * Keeps the upload's memory in four small text files and replaces each one whole. Load reads them
 * into the public maps, outage and counters; the caller changes those directly and calls Save to
 * write them all back. Load also notes the directory, so it must come before Save. Save and Load
 * share the line formats and the reason words, and a change to one needs the same change in the
 * other.
 */
#include "UploadState.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

// In the order of FailureReason, whose values index this table. The words are also stored in the
// outage and counters files: a renamed one no longer matches what earlier runs saved.
const char* const Names[FailureReasonCount] = {"auth", "bucket", "space", "server", "network", "changed", "other"};

// A missing file counts as empty and succeeds, which is what a first run finds; other failures to
// open are errors.
bool readWhole(const std::string& path, std::string& text, std::string& error)
{
    std::ifstream in(path);
    if (!in) {
        if (errno != ENOENT) {
            error = path + ": " + std::strerror(errno);
            return false;
        }
        // Load passes the same string for each file, so the previous file's text must go.
        text.clear();
        return true;
    }
    std::ostringstream all;
    all << in.rdbuf();
    text = all.str();
    return true;
}

} // namespace

const char* FailureReasonName(FailureReason reason)
{
    return Names[static_cast<int>(reason)];
}

// Readers of path find either the old text or the new, never a part: everything is written to a
// neighbour first, and the rename comes last.
std::string ReplaceFile(const std::string& path, const std::string& text, mode_t mode)
{
    // In the same directory, because rename can't cross file systems.
    const std::string temporary = path + ".tmp";
    // A leftover from a cut run is truncated and used again; a symbolic link in its place makes
    // open fail. The mode counts only when the file is created, and the umask applies to it.
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) {
        return "can't create " + temporary + ": " + std::strerror(errno);
    }
    std::string failure;
    // write may take less than asked: of 10000 bytes it may take 4096, and the next turn offers
    // the other 5904. An interrupted call leaves done alone and is tried again.
    for (size_t done = 0; done < text.size() && failure.empty();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno != EINTR) {
            failure = "can't write " + temporary + ": " + std::strerror(errno);
        } else if (n > 0) {
            done += static_cast<size_t>(n);
        }
    }
    // The data must be on disk before the rename, or a power cut could leave the new name on an
    // incomplete file.
    if (failure.empty() && fsync(fd) != 0) {
        failure = "can't sync " + temporary + ": " + std::strerror(errno);
    }
    // Closed after a failure too, but the first failure is the one reported.
    if (close(fd) != 0 && failure.empty()) {
        failure = "can't write " + temporary + ": " + std::strerror(errno);
    }
    if (failure.empty() && rename(temporary.c_str(), path.c_str()) != 0) {
        failure = "can't rename " + temporary + ": " + std::strerror(errno);
    }
    if (!failure.empty()) {
        unlink(temporary.c_str());
        return failure;
    }
    // "state/proven" gives "state", a bare name gives ".", and "/proven" gives "", opened as "/"
    // below.
    const std::string dir = path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/'));
    const int dfd = open(dir.empty() ? "/" : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        // Makes the rename itself last through a power cut. Its result is not looked at, as the
        // new text is already in place.
        fsync(dfd);
        close(dfd);
    }
    return "";
}

// Adds to the maps without emptying them, so it expects a fresh object. Lines that don't parse are
// skipped; only a file that can't be opened stops the load, leaving what was read before it.
std::string UploadState::Load(const std::string& dir)
{
    m_Dir = dir;
    std::string text, error;
    // "<bytes> <mtime ns> <md5> <name>", the name last: it may hold spaces.
    if (!readWhole(dir + "/proven", text, error)) {
        return error;
    }
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        ProvenFile p;
        std::string name;
        // get takes the single space after the MD5, so getline receives the name exactly, inner
        // spaces included.
        if (fields >> p.bytes >> p.mtimeNs >> p.md5 && fields.get() == ' ' && std::getline(fields, name) &&
            !name.empty()) {
            proven[name] = p;
        }
    }
    if (!readWhole(dir + "/refused", text, error)) {
        return error;
    }
    // str() replaces the text but not the end-of-file flag left by the loop above; without clear()
    // no line would be read.
    lines.clear();
    lines.str(text);
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        FileStamp s;
        std::string name;
        if (fields >> s.bytes >> s.mtimeNs && fields.get() == ' ' && std::getline(fields, name) && !name.empty()) {
            refused[name] = s;
        }
    }
    if (!readWhole(dir + "/outage", text, error)) {
        return error;
    }
    {
        std::istringstream fields(text);
        std::string reason;
        int64_t since = 0;
        // An empty file means no outage. A reason not in Names also leaves outage.on false.
        if (fields >> reason >> since) {
            for (int i = 0; i < FailureReasonCount; ++i) {
                if (reason == Names[i]) {
                    outage.on = true;
                    outage.reason = static_cast<FailureReason>(i);
                    outage.sinceUnix = since;
                }
            }
        }
    }
    if (!readWhole(dir + "/counters", text, error)) {
        return error;
    }
    lines.clear();
    lines.str(text);
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string key;
        int64_t value = 0;
        // Negative values are dropped before the cast to unsigned, which would make them huge. A
        // counter whose line is skipped or absent keeps its default of 0.
        if (!(fields >> key >> value) || value < 0) {
            continue;
        }
        const auto u = static_cast<uint64_t>(value);
        if (key == "sent_bytes") {
            counters.sentBytes = u;
        } else if (key == "deleted_by_policy") {
            counters.deletedByPolicy = u;
        } else if (key == "given_up") {
            counters.givenUp = u;
        } else if (key == "last_proven") {
            counters.lastProvenUnix = value;
        } else if (key == "last_parts_cleanup") {
            counters.lastPartsCleanupUnix = value;
        } else if (key == "parts_cut") {
            counters.partsCutUnix = value;
        }
        for (int i = 0; i < FailureReasonCount; ++i) {
            // "failures_bucket" matches Names[1] and so fills failures[1].
            if (key == std::string("failures_") + Names[i]) {
                counters.failures[i] = u;
            }
        }
    }
    return "";
}

// Each file is replaced whole, but the four are not replaced together: the first failure ends the
// loop, and the files after it keep their earlier contents.
std::string UploadState::Save() const
{
    std::ostringstream p;
    for (const auto& e : proven) {
        p << e.second.bytes << ' ' << e.second.mtimeNs << ' ' << e.second.md5 << ' ' << e.first << '\n';
    }
    std::ostringstream r;
    for (const auto& e : refused) {
        r << e.second.bytes << ' ' << e.second.mtimeNs << ' ' << e.first << '\n';
    }
    std::ostringstream o;
    // When no outage is on, the text stays empty and still replaces the file, which clears an
    // outage saved before.
    if (outage.on) {
        o << FailureReasonName(outage.reason) << ' ' << outage.sinceUnix << '\n';
    }
    std::ostringstream c;
    c << "sent_bytes " << counters.sentBytes << "\ndeleted_by_policy " << counters.deletedByPolicy << "\ngiven_up "
      << counters.givenUp << "\nlast_proven " << counters.lastProvenUnix << "\nlast_parts_cleanup "
      << counters.lastPartsCleanupUnix << "\nparts_cut " << counters.partsCutUnix << '\n';
    for (int i = 0; i < FailureReasonCount; ++i) {
        c << "failures_" << Names[i] << ' ' << counters.failures[i] << '\n';
    }
    for (const auto& f : {std::make_pair("proven", p.str()), std::make_pair("refused", r.str()),
                          std::make_pair("outage", o.str()), std::make_pair("counters", c.str())}) {
        const std::string failed = ReplaceFile(m_Dir + "/" + f.first, f.second);
        if (!failed.empty()) {
            return failed;
        }
    }
    return "";
}
