#include "FreeSpace.h"

#include <sys/statvfs.h>

bool FreeMinutes(const std::string& path, uint64_t bytesPerMinute, uint64_t& minutes)
{
    struct statvfs fs {};
    if (statvfs(path.c_str(), &fs) != 0 || bytesPerMinute == 0) {
        return false;
    }
    // In 64 bits: on the 32-bit board the block count times the block size
    // overflows an unsigned long beyond 4 GiB.
    const uint64_t bytes = uint64_t{fs.f_bavail} * uint64_t{fs.f_frsize};
    minutes = bytes / bytesPerMinute;
    return true;
}
