// The data log: one long stream of bytes stored under a data directory as
// numbered run directories (R00000, R00001, ...) holding numbered data files
// (D000000, D000001, ...), with state files naming the newest run and file,
// time-stamped comments files, and a guard file that keeps a second Log away
// from a data directory in use.
//
// Every failure leaves as a thrown std::string holding the whole message.
#ifndef LOG_H
#define LOG_H

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

// What the recorder switches on beyond the plain data log.
struct LogOptions {
    bool durable = false;
    bool takeStaleGuard = false;
};

class Log {
public:
    // Makes the data directory when absent (its parent must exist), takes
    // the guard, and begins a new run. Throws std::string.
    Log(std::string datadir, uint32_t maxfilesize, bool do_default_comment,
        const LogOptions& options = LogOptions());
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
    // fdatasync of the current data file. Throws std::string.
    void Sync();
    const std::string& GuardTakeover() const { return m_Guard_takeover; }
    // "close" comment, guard removal, data file closed; never throws.
    void Close() noexcept;
    // Appends a time-stamped line to both comments files; never throws.
    void Comment(const char* s) noexcept;
    void Comment(const std::string& s) noexcept;

    uint32_t CurrentRun() const { return m_Run; }
    uint32_t CurrentFile() const { return m_File; }
    uint32_t BytesInCurrentFile() const { return m_Filesize; }
    uint32_t TotalBytes() const { return m_TotalBytes; }

    std::string CurrentRunAsString() const;
    std::string CurrentFileAsString() const;
    std::string CurrentFilePath() const;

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
    uint32_t m_TotalBytes;
    std::string m_Guard_takeover;
};

#endif
