// The output directory's side of an export: one exporter at a time (a lock
// on the directory), temporary files of a killed export cleared away, every
// output written under a temporary name, synced, renamed to its final name
// and the directory synced, so that a final name only ever shows a whole,
// verified file; and raw data files removed only after that.
#ifndef EXPORT_SAFEOUTPUT_H
#define EXPORT_SAFEOUTPUT_H

#include <string>

class OutputDir {
public:
    OutputDir() = default;
    ~OutputDir();
    OutputDir(const OutputDir&) = delete;
    OutputDir& operator=(const OutputDir&) = delete;

    // Checks the directory (present, a directory, writable), takes its lock
    // and removes temporary files left behind. "" or what is wrong.
    std::string Open(const std::string& path);

    const std::string& Path() const { return m_Path; }
    std::string PathOf(const std::string& name) const { return m_Path + "/" + name; }
    bool Exists(const std::string& name) const;

    // A new temporary file for finalName, opened for writing; -1 and err
    // when it cannot be made.
    int CreateTemporary(const std::string& finalName, int& err) const;
    // Syncs and closes fd (the temporary file's); 0 or the errno.
    static int SyncAndClose(int fd);
    // Renames the temporary file to its final name (over what is there) and
    // syncs the directory.
    // 0 or the errno.
    int Commit(const std::string& finalName) const;
    // Removes the temporary file of finalName, if any.
    void Discard(const std::string& finalName) const;
    // Syncs an existing output and the directory: 0 or the errno.
    int SyncExisting(const std::string& finalName) const;

private:
    std::string m_Path;
    int m_Fd = -1;
};

// Syncs a directory: 0 or the errno.
int SyncDirectory(const std::string& dir);

#endif
