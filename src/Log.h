// The data log: one long stream of bytes stored under a data directory as
// numbered run directories (R00000, R00001, ...) holding numbered data files
// (D000000, D000001, ...), with state files naming the newest run and file,
// time-stamped comments files, and a guard file that keeps a second Log away
// from a data directory in use.
//
// A data file is flushed to the medium (fdatasync) when it is closed, and the
// state files are replaced whole (a new file renamed over the old), so that a
// power cut or a full disk never leaves one empty or cut short.
//
// Every failure leaves as a thrown std::string holding the whole message.
#ifndef LOG_H
#define LOG_H

#include "FileDescriptor.h"
#include "Guard.h"

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

struct LogOptions {
    // Makes every new name and state file survive a power cut as soon as it
    // is made: a state file's directory (which also holds the new run
    // directory or data file) is fsync'ed after the file is renamed into
    // place. Without it a power cut may leave the old state file, never an
    // empty one.
    bool durable = false;
    // Takes over a guard file whose recorder is provably gone (JudgeGuard:
    // nobody holds its lock) instead of refusing to start.
    bool takeStaleGuard = false;
};

class Log {
public:
    // Makes the data directory when absent (its parent must exist), takes
    // the guard, and begins a new run. Throws std::string.
    Log(std::string datadir, uint32_t maxfilesize, bool do_default_comment, LogOptions options = LogOptions());
    // Close(); never throws.
    ~Log();

    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

    // Begins a new run directory and its first data file. Throws std::string.
    void NextRun();
    // Closes the current data file and begins the next one of this run;
    // returns the new file number. Throws std::string.
    uint32_t NextFile();
    // Appends amtb bytes from dp; returns 1 when a new data file was begun
    // first, otherwise 0. Throws std::string.
    int SaveData(const char* dp, size_t amtb);
    // Throws std::string when the data stream is in a failed state.
    void Flush();
    // Flushes what the current data file holds to the medium (fdatasync).
    // Throws std::string, also when no data file is open.
    void Sync();
    // The data file's last sync, as Close makes it: "" when the file is on
    // the medium (or no file is open), else what failed ("sync failed:
    // <error>"), noted once as a comment. Close does not sync again unless
    // more is written. Never throws.
    std::string SyncForClose() noexcept;
    // After a failed write: cuts the current data file back to a whole
    // number of units (the recorder's frames), since a write that ran out of
    // room may have stored part of one, and returns the bytes the file keeps
    // (BytesInCurrentFile() when no data file is open). Never throws.
    uint64_t KeepWholeUnits(uint32_t unit) noexcept;
    // Data file flushed to the medium (SyncForClose), "close"
    // comment, guard removal, data file closed; never throws.
    void Close() noexcept;
    // Appends a time-stamped line to both comments files (synced to the
    // medium in durable mode); never throws.
    void Comment(const char* s) noexcept;
    void Comment(const std::string& s) noexcept;

    uint32_t CurrentRun() const { return m_Run; }
    uint32_t CurrentFile() const { return m_File; }
    uint32_t BytesInCurrentFile() const { return m_Filesize; }
    // How many of them a sync has brought to the medium.
    uint32_t SyncedBytes() const { return m_Synced_bytes; }
    // Bytes written since the constructor, all runs, counted past 4 GiB.
    uint64_t TotalBytes() const { return m_TotalBytes; }

    std::string CurrentRunAsString() const;
    std::string CurrentFileAsString() const;
    std::string CurrentFilePath() const;

    // What the constructor said about the stale guard it took over, e.g.
    // "stale guard of process 1234 taken over (no process holds it)"; empty
    // when it took none.
    const std::string& GuardTakeover() const { return m_Guard.Takeover(); }

private:
    // Lets the tests reach file numbers of seven digits without making a
    // million files first.
    friend struct LogTestAccess;

    std::string m_Active_file;
    std::string m_Cur_run_name_file;
    std::string m_Datadir;
    bool m_Do_default_comment;
    uint32_t m_File;
    std::ofstream m_Filestream;
    uint32_t m_Filesize;
    uint32_t m_Maxfilesize;
    uint32_t m_Run;
    std::string m_Rundir;
    bool m_Switch_data_files;
    uint64_t m_TotalBytes;
    // A second descriptor of the current data file, for fdatasync: open
    // exactly while the data stream is.
    FileDescriptor m_Datasync;
    uint32_t m_Synced_bytes = 0;
    // Whether SyncForClose has run since the last byte was written, and
    // what it said.
    bool m_Close_synced = false;
    std::string m_Close_sync_failure;
    bool m_Durable;
    Guard m_Guard;
};

#endif
