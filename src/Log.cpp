#include "Log.h"

#include "LogLayout.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>
#include <limits>
#include <utility>

namespace {

const uint32_t NoNumber = 4294967295u;   // + 1 gives 0: the first run or file

// Only message texts may leave the throwing operations; anything else (an
// allocation failure inside a string or stream, say) ends the process.
template <typename F>
auto messages_only(F&& f) -> decltype(f())
{
    try {
        return f();
    } catch (const std::string&) {
        throw;
    } catch (...) {
        std::terminate();
    }
}

std::string zero_filled(uint32_t n, std::string::size_type width)
{
    std::string digits = std::to_string(n);
    if (digits.size() < width) {
        digits.insert(0, width - digits.size(), '0');
    }
    return digits;
}

std::string error_text(int err)
{
    return std::strerror(err);
}

// The run-state file holds exactly a run name. A hand edit may have left a
// trailing newline, which is let pass; anything else (empty, a name cut
// short below five digits, garbage) is not a run name.
bool parse_run_state(std::string content, uint32_t& n)
{
    while (!content.empty() && (content.back() == '\n' || content.back() == '\r' ||
                                content.back() == ' ' || content.back() == '\t')) {
        content.pop_back();
    }
    return ParseNumberedName(content, 'R', 5, n);
}

// Number of the highest run directory (R followed by digits) in datadir, or
// NoNumber when there is none, so that numbering goes on after it.
uint32_t newest_run_directory(const std::string& datadir)
{
    uint32_t newest = NoNumber;
    DIR* dir = opendir(datadir.c_str());
    if (dir == nullptr) {
        return newest;
    }
    while (const dirent* entry = readdir(dir)) {
        uint32_t n = 0;
        struct stat st;
        if (ParseNumberedName(entry->d_name, 'R', 1, n) &&
            stat((datadir + "/" + entry->d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
            (newest == NoNumber || n > newest)) {
            newest = n;
        }
    }
    closedir(dir);
    return newest;
}

// fdatasync, except where the file cannot be synchronised at all (EINVAL,
// EROFS: a character device such as /dev/null, a pipe), which leaves nothing
// to bring to the medium. Returns 0 or the error.
int sync_data(int fd)
{
    while (fdatasync(fd) != 0) {
        const int err = errno;
        if (err != EINTR) {
            return err == EINVAL || err == EROFS ? 0 : err;
        }
    }
    return 0;
}

int write_all(int fd, const std::string& content)
{
    for (size_t done = 0; done < content.size();) {
        const ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return n < 0 ? errno : EIO;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

std::string failure(const char* what, const std::string& path, int err)
{
    return std::string(what) + " '" + path + "' (" + error_text(err) + ")";
}

// Replaces the state file dir/name by one holding content, so that it holds
// either the old content or the new one whatever happens meanwhile (a power
// cut, a full disk): the content goes into a temporary file beside it,
// which is fsync'ed and renamed over it. When durable, the directory is
// fsync'ed after the rename, which also makes every name made in the
// directory before (a new run directory, a new data file) durable. Returns "" or the failure ("can't open '<path>' (<error>)").
std::string replace_state_file(const std::string& dir, const std::string& name, const std::string& content,
                               bool durable)
{
    const std::string path = dir + "/" + name;
    // A state file that may not be written (read only, a directory) refuses
    // the change as it did when it was emptied and written in place.
    {
        FileDescriptor probe(open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        if (!probe.IsOpen() && errno != ENOENT) {
            return failure("can't open", path, errno);
        }
    }
    // A temporary file left by a power cut is stale: it goes first.
    const std::string temp = path + ".new";
    unlink(temp.c_str());
    FileDescriptor fd(open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd.IsOpen()) {
        return failure("can't open", path, errno);
    }
    const char* step = "can't write";
    int err = write_all(fd.Get(), content);
    // The content reaches the medium before the name does, in every mode:
    // after a power cut the file holds the old name or the new one, never
    // nothing (a rename is not ordered after unsynced data on every file
    // system). Durable mode also syncs the directory, which makes the
    // change itself survive.
    if (err == 0 && fsync(fd.Get()) != 0) {
        err = errno;
        step = "can't sync";
    }
    // close reports a write that failed late (a network file system).
    if (err == 0 && fd.Reset() != 0) {
        err = errno;
    }
    if (err == 0 && rename(temp.c_str(), path.c_str()) != 0) {
        err = errno;
    }
    if (err != 0) {
        unlink(temp.c_str());
        return failure(step, path, err);
    }
    if (durable) {
        FileDescriptor parent(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!parent.IsOpen() || fsync(parent.Get()) != 0) {
            return failure("can't sync", dir, errno);
        }
    }
    return "";
}

} // namespace

Log::Log(std::string datadir, uint32_t maxfilesize, bool do_default_comment, LogOptions options) try
    : m_Datadir(std::move(datadir)),
      m_Do_default_comment(do_default_comment),
      m_File(0),
      m_Filesize(0),
      m_Maxfilesize(maxfilesize),
      m_Run(0),
      m_Switch_data_files(true),
      m_TotalBytes(0),
      m_Durable(options.durable)
{
    struct stat st;
    if (stat(m_Datadir.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            const int err = errno;
            throw "Log: bad stat on datadir '" + m_Datadir + "' (" + error_text(err) + ") ";
        }
        if (mkdir(m_Datadir.c_str(), 0755) != 0) {
            const int err = errno;
            throw "Log: can't create datadir '" + m_Datadir + "' (" + error_text(err) + ") ";
        }
    } else if (!S_ISDIR(st.st_mode)) {
        throw "Log: datadir '" + m_Datadir + "' exists, but is not a directory!";
    }

    m_Active_file = m_Datadir + "/" + ACTIVE_FILE;
    m_Guard.Take(m_Datadir, m_Active_file, options.takeStaleGuard);

    m_Cur_run_name_file = m_Datadir + "/" + CUR_RUN_FILE;
    std::ifstream run_state(m_Cur_run_name_file, std::ios::binary);
    if (run_state.is_open()) {
        // istream::read turns a failed read (EISDIR, EIO) into a stream
        // state instead of an exception. More than this is no run name.
        char content[32];
        run_state.read(content, sizeof content);
        const std::streamsize got = run_state.gcount();
        run_state.close();
        if (got == sizeof content ||
            !parse_run_state(std::string(content, static_cast<std::string::size_type>(got)), m_Run)) {
            // A damaged state file must not keep the recorder from starting.
            m_Run = newest_run_directory(m_Datadir);
        }
    } else {
        m_Run = NoNumber;
    }

    NextRun();
    m_TotalBytes = 0;
    if (m_Do_default_comment) {
        Comment("init");
    }
    if (!m_Guard.Takeover().empty()) {
        Comment(m_Guard.Takeover());
    }
} catch (const std::string&) {
    throw;
} catch (...) {
    std::terminate();
}

Log::~Log()
{
    Close();
}

void Log::NextRun()
{
    messages_only([this] {
        const uint32_t n = m_Run + 1;
        const std::string name = RunName(n);
        m_Rundir = m_Datadir + "/" + name;
        if (mkdir(m_Rundir.c_str(), 0755) != 0) {
            const int err = errno;
            throw "Log: next_run: can't mkdir '" + m_Rundir + "' (" + error_text(err) + ")";
        }
        const std::string failed = replace_state_file(m_Datadir, CUR_RUN_FILE, name, m_Durable);
        if (!failed.empty()) {
            throw "Log: next_run: " + failed;
        }
        ++m_Run;
        m_File = NoNumber;
        NextFile();
    });
}

uint32_t Log::NextFile()
{
    return messages_only([this] {
        if (m_Filestream.is_open()) {
            m_Filestream.close();
            // The finished file is on the medium before its successor exists.
            const int err = sync_data(m_Datasync.Get());
            m_Datasync.Reset();
            if (err != 0) {
                throw "Log: next_file: bad sync: " + error_text(err);
            }
        }
        ++m_File;
        const std::string data_path = m_Rundir + "/" + DataFileName(m_File);
        // Unbuffered: each SaveData becomes one write(2) straight from the
        // caller's memory, so no byte waits in (or is copied into) a stream
        // buffer, and a failing write (a full disk) is reported by the call
        // that made it, with the errno of that write. Set before every open:
        // a file buffer takes this only while no file is open.
        m_Filestream.rdbuf()->pubsetbuf(nullptr, 0);
        m_Filestream.open(data_path, std::ios::out | std::ios::trunc | std::ios::binary);
        if (!m_Filestream.is_open()) {
            const int err = errno;
            --m_File;
            throw "Log: next_file: can't open '" + data_path + "' (" + error_text(err) + ")";
        }
        // The stream does not show its descriptor; one of our own on the
        // same file serves fdatasync, which flushes the file through any.
        const int sync_fd = open(data_path.c_str(), O_WRONLY | O_CLOEXEC);
        if (sync_fd < 0) {
            const int err = errno;
            m_Filestream.close();
            --m_File;
            throw "Log: next_file: can't open '" + data_path + "' (" + error_text(err) + ")";
        }
        m_Datasync.Reset(sync_fd);
        const std::string failed = replace_state_file(m_Rundir, CUR_DATA_FILE, DataFileName(m_File), m_Durable);
        if (!failed.empty()) {
            --m_File;
            throw "Log: next_file: " + failed;
        }
        m_Filesize = 0;
        m_Synced_bytes = 0;
        m_Close_synced = false;
        return m_File;
    });
}

int Log::SaveData(const char* dp, size_t amtb)
{
    return messages_only([this, dp, amtb] {
        if (amtb == 0) {
            return 0;
        }
        if (amtb > m_Maxfilesize) {
            throw "Log: save_data: amtb (" + std::to_string(amtb) + ") too big";
        }
        int result = 0;
        // In 64 bits: a 32-bit sum wraps once the maximum is above 2^31.
        if (m_Switch_data_files && uint64_t{m_Filesize} + amtb > m_Maxfilesize) {
            NextFile();
            result = 1;
        }
        errno = 0;
        // std::streamsize is 32 bits wide on a 32-bit target: hand over at
        // most its largest value per write.
        const size_t most = static_cast<size_t>(std::numeric_limits<std::streamsize>::max());
        for (size_t done = 0; done < amtb && m_Filestream;) {
            const size_t piece = std::min(amtb - done, most);
            m_Filestream.write(dp + done, static_cast<std::streamsize>(piece));
            done += piece;
        }
        if (!m_Filestream) {
            // No system call failed when no file is open (after Close, or
            // after a data file that could not be opened).
            const int err = errno != 0 ? errno : EBADF;
            throw "Log: save_data: bad write: " + error_text(err);
        }
        m_Filesize += static_cast<uint32_t>(amtb);
        m_TotalBytes += amtb;
        m_Close_synced = false;
        return result;
    });
}

void Log::Flush()
{
    messages_only([this] {
        m_Filestream.flush();
        if (m_Filestream.fail()) {
            const int err = errno;
            throw "Log: next_file: error: " + error_text(err);
        }
    });
}

void Log::Sync()
{
    messages_only([this] {
        const int err = m_Filestream.is_open() ? sync_data(m_Datasync.Get()) : EBADF;
        if (err != 0) {
            throw "Log: sync: bad sync: " + error_text(err);
        }
        m_Synced_bytes = m_Filesize;
    });
}

std::string Log::SyncForClose() noexcept
{
    if (!m_Filestream.is_open()) {
        return "";
    }
    if (!m_Close_synced) {
        m_Close_synced = true;
        m_Close_sync_failure.clear();
        const int err = sync_data(m_Datasync.Get());
        if (err == 0) {
            m_Synced_bytes = m_Filesize;
        } else {
            m_Close_sync_failure = "sync failed: " + error_text(err);
            Comment(m_Close_sync_failure);
        }
    }
    return m_Close_sync_failure;
}

uint64_t Log::KeepWholeUnits(uint32_t unit) noexcept
{
    struct stat st;
    if (unit == 0 || !m_Filestream.is_open() || fstat(m_Datasync.Get(), &st) != 0) {
        return m_Filesize;
    }
    const off_t keep = st.st_size - st.st_size % static_cast<off_t>(unit);
    if (keep != st.st_size && ftruncate(m_Datasync.Get(), keep) != 0) {
        return m_Filesize;
    }
    return static_cast<uint64_t>(keep);
}

void Log::Close() noexcept
{
    // A journal that says "close" means the data is on the medium.
    SyncForClose();
    if (m_Do_default_comment) {
        Comment("close");
    }
    m_Guard.Remove();
    m_Filestream.close();
    m_Datasync.Reset();
}

void Log::Comment(const char* s) noexcept
{
    std::string line = CommentTime(std::time(nullptr));
    line += ": ";
    line += m_Rundir;
    line += ": ";
    line += s != nullptr ? s : "";
    line += "\n";

    for (const std::string* dir : {&m_Datadir, &m_Rundir}) {
        const std::string path = *dir + "/" + COMMENT_FILE;
        if (m_Durable) {
            // Synced line by line: after a power cut, ext4 may keep the new
            // length of a file whose appended bytes never reached the disk,
            // and the comments would end in zero bytes (binary to grep).
            FileDescriptor fd(open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
            if (fd.IsOpen() && write_all(fd.Get(), line) == 0) {
                sync_data(fd.Get());
            }
            continue;
        }
        std::ofstream comments(path, std::ios::out | std::ios::app | std::ios::binary);
        if (comments.is_open()) {
            comments << line;
        }
    }
}

void Log::Comment(const std::string& s) noexcept
{
    Comment(s.c_str());
}

std::string Log::CurrentRunAsString() const
{
    return zero_filled(m_Run, 5);
}

std::string Log::CurrentFileAsString() const
{
    return zero_filled(m_File, 6);
}

std::string Log::CurrentFilePath() const
{
    return m_Rundir + "/" + zero_filled(m_File, 6);
}
