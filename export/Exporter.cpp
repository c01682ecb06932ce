/*
 * Exports raw recordings to FLAC or WAV, proves each output against its raw file and, when asked,
 * removes the raw file. The inputs are scanned and planned into jobs with settled output names on
 * one thread; workers then draw jobs from an atomic counter and carry each through writing,
 * verification, commit, sidecar and removal. Messages gather in the job and are printed in job
 * order, while the tally and the console share one lock. The summary and the update of the days
 * come after the workers have been joined.
 */
#include "Exporter.h"

#include "AudioFormat.h"
#include "DayFiles.h"
#include "FileSidecar.h"
#include "FlacOutput.h"
#include "Inputs.h"
#include "Metadata.h"
#include "OutputMd5.h"
#include "OutputNames.h"
#include "Progress.h"
#include "RawSource.h"
#include "SafeOutput.h"
#include "WavOutput.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace {

const unsigned MostSuffixes = 1000;
// The runs of frames a pass of the spectra's own takes the raw file in.
const uint32_t SpectraPassFrames = 8192;

// One listed file and what becomes of it. The plan fills all but the lines and ended; after that
// only the worker that drew the job changes it, until ended, set under m_Lock, releases its lines
// for printing.
struct Job {
    DataFile file;
    ExportFacts facts;
    std::string name;
    std::string prefix;
    // The output under name was made from this same source. It is not written again, but may still
    // get a sidecar or an MD5 record and have its raw file removed.
    bool already = false;
    bool replaces = false; // an earlier, shorter export of the file under name
    std::string refused;   // left out by the plan, and why
    // What the export of this file says, held until every earlier file's
    // is said: lines in recording order, whichever worker ends first.
    std::vector<std::pair<FILE*, std::string>> lines;
    bool ended = false;
};

#ifdef RECORD_EXPORT_TEST_HOOKS
// Tests' build only: the shell command in the variable named, run with the
// raw file's path as $1 at that point of a file's export.
void testHook(const char* variable, const std::string& rawPath)
{
    const char* command = std::getenv(variable);
    if (command == nullptr) {
        return;
    }
    // The export stands still here until the command ends, so a test can change files at an exact
    // step. _exit keeps a child whose exec failed from flushing the parent's stdio buffers a
    // second time.
    const pid_t child = fork();
    if (child == 0) {
        execl("/bin/sh", "sh", "-c", command, "sh", rawPath.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    while (child > 0 && waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}
#else
void testHook(const char*, const std::string&)
{
}
#endif

std::string errorText(int err)
{
    return std::strerror(err);
}

std::string extensionOf(OutputFormat format)
{
    return format == OutputFormat::Flac ? "flac" : "wav";
}

std::string formatName(OutputFormat format)
{
    return format == OutputFormat::Flac ? "FLAC" : "WAV";
}

// The cores this process may run on (taskset narrows them).
unsigned usableCores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
        return static_cast<unsigned>(CPU_COUNT(&set));
    }
    // Reached when the affinity call fails; hardware_concurrency may itself answer 0 for
    // "unknown", hence the 1.
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? n : 1;
}

bool readGuano(OutputFormat format, const std::string& path, std::string& guano)
{
    return format == OutputFormat::Flac ? ReadFlacGuano(path, guano) : ReadWavGuano(path, guano);
}

class Run {
public:
    Run(const ExportOptions& options, FILE* out, FILE* err)
        : m_Options(options), m_Out(out), m_Err(err), m_Terminal(isatty(fileno(out)) != 0)
    {
    }

    int Go();

private:
    void plan(const InputScan& scan);
    void work();
    void exportOne(Job& job);
    std::string writeAndVerify(Job& job, const RawSource& raw, FileSidecar* sidecar, bool& stopAll);
    bool writeSidecar(Job& job, FileSidecar& sidecar);
    bool sidecarMissing(const Job& job) const;
    void removeRaw(Job& job);
    // tap: shown the frames as verified; md5: the MD5 of the file's bytes, when given.
    std::string verify(const std::string& path, const RawSource& raw, const FrameTap& tap = FrameTap(),
                       std::string* md5 = nullptr);
    void say(FILE* to, const std::string& line);
    void note(Job& job, FILE* to, const std::string& line) { job.lines.emplace_back(to, line); }
    void fail(Job& job, const std::string& line, bool stopAll);
    void end(Job& job);
    void sayEnded(bool all);
    void progressLoop();
    double elapsed() const
    {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_Start).count();
    }

    // A reference, so the options must outlive the Run.
    const ExportOptions& m_Options;
    FILE* m_Out;
    FILE* m_Err;
    bool m_Terminal;
    OutputDir m_Dir;
    std::vector<Job> m_Jobs;
    uint64_t m_TotalFrames = 0;

    // Not recursive: say, fail and end take it themselves and must not be called with it held.
    // Where two locks are held together, m_SayLock or m_EndLock is taken first and m_Lock second;
    // the other order could deadlock.
    std::mutex m_Lock; // the tally, the console
    Tally m_Tally;
    bool m_LineShown = false;
    std::atomic<size_t> m_Next{0};
    std::mutex m_SayLock;   // one worker at a time says ended jobs' lines
    size_t m_NextToSay = 0; // under m_SayLock and m_Lock
    std::atomic<bool> m_Stop{false};
    std::atomic<uint64_t> m_WorkDone{0}; // frames encoded plus frames verified
    std::atomic<uint64_t> m_FilesDone{0};
    std::chrono::steady_clock::time_point m_Start = std::chrono::steady_clock::now();
    std::mutex m_EndLock;
    std::condition_variable m_Ended;
    bool m_AllEnded = false;
};

// Wipes the progress line first, if one is showing, so that the message does not run into it;
// progressLoop draws it again at its next turn. The wipe goes to m_Out even when the message goes
// to m_Err, since the line was drawn there.
void Run::say(FILE* to, const std::string& line)
{
    std::lock_guard<std::mutex> hold(m_Lock);
    if (m_LineShown) {
        std::fputs("\r\033[K", m_Out);
        std::fflush(m_Out);
        m_LineShown = false;
    }
    std::fputs((line + "\n").c_str(), to);
    std::fflush(to);
}

// Counts the file as failed. With stopAll the workers draw no further jobs, though those already
// under way run to their end.
void Run::fail(Job& job, const std::string& line, bool stopAll)
{
    note(job, m_Err, "record-export: " + line);
    std::lock_guard<std::mutex> hold(m_Lock);
    ++m_Tally.failed;
    if (stopAll) {
        m_Stop = true;
    }
}

void Run::end(Job& job)
{
    {
        // Setting ended under the lock also makes the job's lines visible to whichever worker
        // prints them. The lock has to be released before sayEnded, which takes it again.
        std::lock_guard<std::mutex> hold(m_Lock);
        job.ended = true;
    }
    sayEnded(false);
}

// The lines of the ended jobs that no earlier job still holds back; at the
// end (all) those of every job, ended or not.
void Run::sayEnded(bool all)
{
    // Held through the whole loop, so two workers cannot mix the lines of their jobs; m_Lock is
    // held only for the pick, because say takes it too. If jobs 1 and 2 end before job 0, nothing
    // is printed until job 0 ends, and its worker then prints 0, 1 and 2.
    std::lock_guard<std::mutex> order(m_SayLock);
    for (;;) {
        Job* next = nullptr;
        {
            std::lock_guard<std::mutex> hold(m_Lock);
            if (m_NextToSay < m_Jobs.size() && (all || m_Jobs[m_NextToSay].ended)) {
                next = &m_Jobs[m_NextToSay++];
            }
        }
        if (next == nullptr) {
            return;
        }
        for (const auto& line : next->lines) {
            say(line.first, line.second);
        }
    }
}

int Run::Go()
{
    // Opened before the plan, which looks in this directory for outputs of earlier exports.
    const std::string dirProblem = m_Dir.Open(m_Options.outputDir);
    if (!dirProblem.empty()) {
        say(m_Err, "record-export: " + m_Options.outputDir + ": " + dirProblem);
        return ExitBadInput;
    }
    const InputScan scan = ScanInputs(m_Options.inputs);
    for (const std::string& problem : scan.problems) {
        say(m_Err, "record-export: " + problem);
    }
    // The whole list of problems is printed before giving up, and no file has been exported by
    // then.
    if (!scan.problems.empty()) {
        return ExitBadInput;
    }
    // A damaged run stops nothing: each damaged or odd thing is named, left
    // as it is and counted in the status; every sound file is exported.
    for (const std::string& damage : scan.damaged) {
        say(m_Err, "record-export: " + damage);
    }
    m_Tally.damaged = scan.damaged.size();
    plan(scan);
    m_Tally.empty = scan.emptyFiles;

    // No more workers than jobs: 8 cores and 3 jobs give 3 threads. With no jobs the count is
    // still 1, and the loop's own test keeps that thread from starting.
    const unsigned workers = std::max(1u, std::min<unsigned>(usableCores(), static_cast<unsigned>(m_Jobs.size())));
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < workers && !m_Jobs.empty(); ++i) {
        threads.emplace_back([this] { work(); });
    }
    std::thread progress;
    if (m_Terminal) {
        progress = std::thread([this] { progressLoop(); });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    // After a stop, a job that was never run has not ended and would hold back any ended job
    // behind it. With all set it is passed over, having no lines.
    sayEnded(true);
    {
        // Set under m_EndLock, because otherwise progressLoop could test the flag just before the
        // change, miss the notice and sleep out its 500 ms. It is joined before the summary, so no
        // progress line can follow that.
        std::lock_guard<std::mutex> hold(m_EndLock);
        m_AllEnded = true;
    }
    m_Ended.notify_all();
    if (progress.joinable()) {
        progress.join();
    }
    say(m_Out, SummaryLine(m_Tally, formatName(m_Options.format), elapsed()));
    // The day's picture and levels where a sidecar of the day is new; the
    // deployment goes only to days recorded under its id.
    const DaysDone days = m_Options.days ? UpdateDays(m_Dir, WhichDays::Changed, {&m_Options.deployment, false},
                                                      ProgramName, m_Out, m_Err)
                                         : DaysDone{};
    // A failure outranks damage: 1 failed and 2 damaged gives ExitFailed, 0 failed and 2 damaged
    // gives ExitDamaged.
    return m_Tally.failed + days.failed != 0 ? ExitFailed : m_Tally.damaged + days.damaged != 0 ? ExitDamaged : ExitDone;
}

// Settles the output name of each file that is not live before a worker runs, so two jobs cannot
// pick the same one. A name given out in this run is skipped; an output of the same source is
// adopted; a shorter export of the same file is marked to be replaced; a name free in the
// directory is taken.
void Run::plan(const InputScan& scan)
{
    const std::string extension = extensionOf(m_Options.format);
    std::set<std::string> taken;
    for (const DataFile& file : scan.files) {
        Job job;
        job.file = file;
        if (file.live) {
            m_Jobs.push_back(job);
            continue;
        }
        job.facts = FactsOf(file);
        job.facts.deployment = m_Options.deployment;
        job.prefix = m_Options.prefix.empty() ? PrefixOf(file.host) : m_Options.prefix;
        const std::string base = BaseName(job.prefix, file.time.utcMs);
        // Setting job.name ends the search through this condition, also after a continue. If
        // another source's output holds the name for n = 1 and the name for n = 2 is free, the
        // file gets the second.
        for (unsigned n = 1; job.name.empty() && job.refused.empty(); ++n) {
            if (n > MostSuffixes) {
                job.refused = file.path + ": more than " + std::to_string(MostSuffixes) + " outputs named " + base +
                              "; kept";
                break;
            }
            const std::string candidate = CandidateName(base, n, extension);
            if (taken.count(candidate) != 0) {
                continue;
            }
            // An earlier export's name for it, with the suffix last.
            const std::string earlier = EarlierCandidateName(base, n, extension);
            std::string earlierGuano;
            if (n > 1 && taken.count(earlier) == 0 && m_Dir.Exists(earlier) &&
                readGuano(m_Options.format, m_Dir.PathOf(earlier), earlierGuano) &&
                SameSource(ParseGuano(earlierGuano), job.facts)) {
                job.name = earlier;
                job.already = true;
                continue;
            }
            if (m_Dir.Exists(candidate)) {
                std::string guano;
                if (readGuano(m_Options.format, m_Dir.PathOf(candidate), guano)) {
                    const auto fields = ParseGuano(guano);
                    if (SameSource(fields, job.facts)) {
                        job.name = candidate;
                        job.already = true;
                    } else if (ShorterExportOf(fields, job.facts, file.path)) {
                        job.name = candidate;
                        job.replaces = true;
                    }
                }
                // Also reached when the metadata of the file there can't be read or names another
                // source. The name is then left alone and the next number tried.
                continue;
            }
            job.name = candidate;
        }
        if (job.refused.empty()) {
            // Live and refused files add nothing to the total, since no work on them will ever be
            // counted against it.
            taken.insert(job.name);
            m_TotalFrames += file.frames;
        }
        m_Jobs.push_back(job);
    }
}

void Run::work()
{
    // The increment gives each index to one worker. m_Stop is looked at only between jobs, so a
    // file once begun is carried to its end.
    for (size_t i = m_Next++; i < m_Jobs.size() && !m_Stop; i = m_Next++) {
        exportOne(m_Jobs[i]);
        end(m_Jobs[i]);
        ++m_FilesDone;
    }
}

// An empty result means the output matches the raw file; otherwise the text says how it differs.
// Callers look at raw.Failure() as well, to tell a raw file that can't be read from an output that
// is wrong.
std::string Run::verify(const std::string& path, const RawSource& raw, const FrameTap& tap, std::string* md5)
{
    const Progress count = [this](uint64_t n) { m_WorkDone += n; };
    raw.Reread();
    return m_Options.format == OutputFormat::Flac ? VerifyFlac(path, raw, count, tap, md5)
                                                  : VerifyWav(path, raw, count, tap, md5);
}

bool Run::sidecarMissing(const Job& job) const
{
    return m_Options.spectra && !m_Dir.Exists(SidecarPath(job.name));
}

// A sidecar that cannot be written fails the file: its output stays, and
// its raw file too, so that a later export can make the sidecar.
bool Run::writeSidecar(Job& job, FileSidecar& sidecar)
{
    std::string error;
    if (!sidecar.Write(m_Dir.PathOf(SidecarPath(job.name)), error)) {
        fail(job, error + "; " + job.file.path + " kept", false);
        return false;
    }
    return true;
}

// Carries one job from start to end in a worker. Live and refused files only leave a line; an
// output already there is completed with what it lacks; otherwise a new one is written and
// verified. Removal of the raw file comes last on both paths, so a failure before it returns with
// the raw file still in place.
void Run::exportOne(Job& job)
{
    const DataFile& file = job.file;
    if (file.live) {
        note(job, m_Out,
             file.path + (file.lineDue ? ": its report line is still to come, left for a later export"
                                       : ": being recorded, left for a later export"));
        std::lock_guard<std::mutex> hold(m_Lock);
        ++m_Tally.live;
        return;
    }
    if (!job.refused.empty()) {
        fail(job, job.refused, false);
        return;
    }
    RawSource raw;
    const std::string opened = raw.Open(file.path, file.frames);
    if (!opened.empty()) {
        fail(job, file.path + ": " + opened + "; nothing exported from it", false);
        return;
    }
    // A file that ends early is exported as far as it goes; its raw file
    // stays for a person to look at.
    const bool keep = file.missingFrames != 0;
    // An output verified before this record was kept lacks it: verified
    // again, it gets one.
    const bool noRecord = job.already && !m_Dir.Exists(Md5RecordName(job.name));
    if (job.already) {
        // Each file counts its frames twice, once for encoding and once for verifying. Nothing is
        // encoded here, so that half is added at once; the other half comes from verify, or from
        // the next addition when no verification is needed.
        m_WorkDone += file.frames;
        // An output without its sidecar (an export killed between the two,
        // or one with the spectra off) gets it now: from the verification's
        // pass where the raw file is to go, else from a pass of its own.
        std::unique_ptr<FileSidecar> sidecar;
        if (sidecarMissing(job)) {
            sidecar.reset(new FileSidecar(file, job.prefix, job.name, m_Options.deployment.id));
        }
        if ((!m_Options.removeRaw || keep) && !noRecord) {
            m_WorkDone += file.frames;
            if (sidecar) {
                const FrameTap tap = sidecar->Tap();
                // A file of 20000 frames is shown in runs of 8192, 8192 and 3616.
                for (uint64_t at = 0; at < file.frames; at += SpectraPassFrames) {
                    tap(raw, at, static_cast<uint32_t>(std::min<uint64_t>(SpectraPassFrames, file.frames - at)));
                }
                // The tap returns nothing, so a read error shows only here. It has to be asked for
                // before writing, or a sidecar of incomplete spectra would be put in place.
                if (!raw.Failure().empty()) {
                    fail(job, file.path + ": " + raw.Failure() + "; no sidecar made, kept", false);
                    return;
                }
                if (!writeSidecar(job, *sidecar)) {
                    return;
                }
            }
            std::lock_guard<std::mutex> hold(m_Lock);
            ++m_Tally.alreadyThere;
            return;
        }
        // Its raw file goes only once the output is proven again.
        std::string md5;
        const std::string differs =
            verify(m_Dir.PathOf(job.name), raw, sidecar ? sidecar->Tap() : FrameTap(), &md5);
        // Asked before differs, so that trouble reading the raw file is not reported as a fault of
        // the output.
        if (!raw.Failure().empty()) {
            fail(job, file.path + ": " + raw.Failure() + "; kept", false);
            return;
        }
        if (!differs.empty()) {
            fail(job, m_Dir.PathOf(job.name) + ": exported before but " + differs + "; " + file.path + " kept", false);
            return;
        }
        if (sidecar && !writeSidecar(job, *sidecar)) {
            return;
        }
        // The record is placed only after verify has passed, with the MD5 taken in that same pass.
        // One that is already there is not written again.
        const int noted = noRecord ? PlaceMd5Record(m_Dir, job.name, md5) : 0;
        if (noted != 0) {
            fail(job, m_Dir.PathOf(Md5RecordName(job.name)) + ": can't write (" + errorText(noted) + "); " + file.path + " kept", false);
            return;
        }
        {
            std::lock_guard<std::mutex> hold(m_Lock);
            ++m_Tally.alreadyThere;
        }
        if (m_Options.removeRaw && !keep) {
            removeRaw(job);
        }
        return;
    }
    bool stopAll = false;
    std::unique_ptr<FileSidecar> sidecar;
    if (m_Options.spectra) {
        sidecar.reset(new FileSidecar(file, job.prefix, job.name, m_Options.deployment.id));
    }
    const std::string failed = writeAndVerify(job, raw, sidecar.get(), stopAll);
    // Comes first so that the message names the raw file. It does not stop the run: one unreadable
    // input says nothing about the output directory, so the other files go on.
    if (!raw.Failure().empty()) {
        m_Dir.Discard(job.name);
        fail(job, file.path + ": " + raw.Failure() + "; nothing exported from it, kept", false);
        return;
    }
    if (!failed.empty()) {
        m_Dir.Discard(job.name);
        fail(job, m_Dir.PathOf(job.name) + ": " + failed + "; partial output removed, " + file.path + " kept",
             stopAll);
        return;
    }
    if (sidecar && !writeSidecar(job, *sidecar)) {
        return;
    }
    struct stat st;
    // If the size can't be had, the output adds 0 bytes to the tally and the file still counts as
    // exported.
    const uint64_t outBytes = stat(m_Dir.PathOf(job.name).c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    std::string line = file.path + " -> " + m_Dir.PathOf(job.name) + " (first frame " +
                       IsoUtcZText(file.time.utcMs) + ", " + SourceText(file.time.source) + ", " +
                       AccuracyPhrase(file.time) + ")";
    if (job.replaces) {
        line += "; replaces its shorter earlier export";
    }
    if (file.partialBytes != 0) {
        line += "; a trailing partial frame of " + std::to_string(file.partialBytes) + " bytes left out";
    }
    if (keep) {
        line += "; " + std::to_string(file.missingFrames) + " frames missing at its end, the raw file kept";
    }
    note(job, m_Out, line);
    {
        std::lock_guard<std::mutex> hold(m_Lock);
        ++m_Tally.exported;
        m_Tally.audioFrames += file.frames;
        m_Tally.rawBytes += file.bytes;
        m_Tally.outputBytes += outBytes;
    }
    if (m_Options.removeRaw && !keep) {
        removeRaw(job);
    }
}

// Writes under a temporary name, syncs, reads the result back against the raw file and only then
// commits it with its MD5 record, so a half-written or wrong output does not get as far as
// job.name. Returns an empty string on success, else what went wrong. stopAll is set when
// creating, writing, syncing or committing fails, since a full disk, for one, would fail the next
// file too.
std::string Run::writeAndVerify(Job& job, const RawSource& raw, FileSidecar* sidecar, bool& stopAll)
{
    int err = 0;
    const int fd = m_Dir.CreateTemporary(job.name, err);
    if (fd < 0) {
        stopAll = true;
        return "can't create (" + errorText(err) + ")";
    }
    const Progress count = [this](uint64_t n) { m_WorkDone += n; };
    int writeErrno = 0;
    const FrameTap tap = sidecar != nullptr ? sidecar->Tap() : FrameTap();
    const std::string written = m_Options.format == OutputFormat::Flac
                                    ? WriteFlac(fd, raw, job.facts, count, writeErrno, tap)
                                    : WriteWav(fd, raw, job.facts, count, writeErrno, tap);
    if (!written.empty()) {
        close(fd);
        // With writeErrno at 0 the trouble was not in writing the output, so only this file fails
        // and the run goes on.
        stopAll = writeErrno != 0;
        return writeErrno != 0 ? written + " (" + errorText(writeErrno) + ")" : written;
    }
    err = OutputDir::SyncAndClose(fd);
    if (err != 0) {
        stopAll = true;
        return "sync failed (" + errorText(err) + ")";
    }
    testHook("RECORD_EXPORT_TEST_BEFORE_VERIFY", job.file.path);
    std::string md5;
    // No tap here: the sidecar saw the frames while they were written, and a second showing would
    // count each of them twice.
    const std::string differs = verify(m_Dir.Path() + "/" + TemporaryName(job.name), raw, FrameTap(), &md5);
    if (!differs.empty()) {
        return "verification failed: " + differs;
    }
    err = CommitWithMd5Record(m_Dir, job.name, md5);
    if (err != 0) {
        stopAll = true;
        return "can't put it in place (" + errorText(err) + ")";
    }
    return "";
}

// The order is what protects the audio: check that the raw file is still the one listed, sync the
// output, note the removal, sync the note and its directory, then unlink. A failure at a step
// before the unlink leaves the raw file where it is and counts the file as failed.
void Run::removeRaw(Job& job)
{
    const DataFile& file = job.file;
    testHook("RECORD_EXPORT_TEST_BEFORE_REMOVE", file.path);
    struct stat st;
    // A file that grew or was replaced under the same path since the scan could hold audio the
    // output lacks. The time is compared in nanoseconds: 12 s and 5 ns make 12000000005.
    if (stat(file.path.c_str(), &st) != 0 || st.st_dev != file.device || st.st_ino != file.inode ||
        static_cast<uint64_t>(st.st_size) != file.bytes ||
        static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec != file.mtimeNs) {
        fail(job, file.path + ": changed since it was listed; kept", false);
        return;
    }
    // The output may come from an earlier run, so it is synced here as well before its source
    // goes.
    int err = m_Dir.SyncExisting(job.name);
    if (err != 0) {
        fail(job, m_Dir.PathOf(job.name) + ": sync failed (" + errorText(err) + "); " + file.path + " kept", false);
        return;
    }
    // The run's list of removed files says the gap is meant before it is
    // there: a crash between the two leaves a listed file, which the next
    // export exports (finds) again and removes.
    const std::string listPath = file.runDir + "/" + EXPORTED_FILE;
    // O_APPEND keeps the earlier entries and lets workers that remove files of the same run each
    // add their own line. O_NOFOLLOW makes the open fail if the list is a symbolic link.
    const int list = open(listPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    const std::string entry = file.name + " " + job.name + "\n";
    err = 0;
    if (list < 0) {
        err = errno;
    } else {
        if (write(list, entry.data(), entry.size()) != static_cast<ssize_t>(entry.size()) || fsync(list) != 0) {
            // A short write need not set errno. Without EIO for that case err would stay 0 and the
            // raw file would go without its entry.
            err = errno != 0 ? errno : EIO;
        }
        close(list);
    }
    if (err == 0) {
        // fsync on the list does not cover its name in the directory, which matters when the list
        // has just been created.
        err = SyncDirectory(file.runDir);
    }
    if (err != 0) {
        fail(job, listPath + ": can't note the removal (" + errorText(err) + "); " + file.path + " kept", false);
        return;
    }
    if (unlink(file.path.c_str()) != 0) {
        fail(job, file.path + ": can't remove (" + errorText(errno) + ")", false);
        return;
    }
    SyncDirectory(file.runDir);
    std::lock_guard<std::mutex> hold(m_Lock);
    ++m_Tally.removed;
}

void Run::progressLoop()
{
    std::unique_lock<std::mutex> hold(m_EndLock);
    // The wait gives up m_EndLock while it sleeps and ends as soon as m_AllEnded is announced. A
    // run shorter than 500 ms therefore draws no line at all.
    while (!m_Ended.wait_for(hold, std::chrono::milliseconds(500), [this] { return m_AllEnded; })) {
        // Halved because each frame is counted twice: 1000000 frames encoded and 500000 of them
        // verified show as 750000 done.
        const std::string line = ProgressLine(m_FilesDone, m_Jobs.size(), static_cast<double>(m_WorkDone) / 2.0,
                                              m_TotalFrames, elapsed());
        std::lock_guard<std::mutex> console(m_Lock);
        std::fputs(("\r\033[K" + line).c_str(), m_Out);
        std::fflush(m_Out);
        m_LineShown = true;
    }
}

} // namespace

int RunExport(const ExportOptions& options, FILE* out, FILE* err)
{
    Run run(options, out, err);
    return run.Go();
}
