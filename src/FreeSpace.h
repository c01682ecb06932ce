// Room left on a file system, counted in minutes of the recorder's audio.
#ifndef FREESPACE_H
#define FREESPACE_H

#include <cstdint>
#include <string>

// Minutes of audio at bytesPerMinute that still fit on the file system
// holding path, counting only the blocks an unprivileged writer may use.
// False when statvfs fails.
bool FreeMinutes(const std::string& path, uint64_t bytesPerMinute, uint64_t& minutes);

#endif
