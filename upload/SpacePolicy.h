// How much room the board keeps free on the export's file system, and what
// may go to keep it: archived local copies, oldest first, always; the
// oldest exports never archived only when the board says that recording
// the present matters more than keeping every recorded minute.
#ifndef UPLOAD_SPACEPOLICY_H
#define UPLOAD_SPACEPOLICY_H

#include <cstdint>
#include <string>

enum class WhenFull { Keep, GiveUpOldest };

struct SpacePolicy {
    bool percent = true;
    double value = 10;  // percent of the file system, or bytes
    WhenFull whenFull = WhenFull::Keep;
};

// "10%", "500M", "2G", "1048576": "" or what is wrong.
std::string ParseKeepFree(const std::string& text, SpacePolicy& policy);
// "keep" or "give-up-oldest": "" or what is wrong.
std::string ParseWhenFull(const std::string& text, SpacePolicy& policy);

// The bytes to keep free on a file system of totalBytes.
uint64_t KeepFreeBytes(const SpacePolicy& policy, uint64_t totalBytes);

// Free bytes (for an unprivileged writer, as the recorder counts them) and
// the size of the file system holding path; false when statvfs fails.
bool FileSystemBytes(const std::string& path, uint64_t& freeBytes, uint64_t& totalBytes);

// "10 %" or "500.0 MB", for the journal.
std::string KeepFreeText(const SpacePolicy& policy);

#endif
