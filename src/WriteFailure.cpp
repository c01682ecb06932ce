#include "WriteFailure.h"

#include <iostream>
#include <sstream>

std::string UnwrittenAudio(uint64_t frames, uint32_t framesPerSecond)
{
    std::ostringstream seconds;
    seconds.setf(std::ios::fixed);
    seconds.precision(2);
    seconds << static_cast<double>(frames) / framesPerSecond;
    return std::to_string(frames) + (frames == 1 ? " frame" : " frames") + " (" + seconds.str() +
           " s) of captured audio not written";
}

void ReportWriteFailure(Log& aLog, const std::string& aFailure, uint64_t capturedFrames, uint32_t frameBytes,
                        uint32_t framesPerSecond)
{
    // The log counts only pieces it wrote whole; of a piece that failed
    // part way, whatever the data file keeps in whole frames counts too.
    const uint64_t kept = aLog.KeepWholeUnits(frameBytes);
    // What the file keeps goes to the medium before the comment: syncing
    // the comments commits the file system's journal, which on a nearly
    // full ext4 (blocks allocated as they are written) would make the data
    // file's new length durable before its last blocks, which a power cut
    // would then leave as zeros.
    aLog.SyncForClose();
    const uint64_t counted = aLog.BytesInCurrentFile();
    const uint64_t written = (aLog.TotalBytes() + (kept > counted ? kept - counted : 0)) / frameBytes;
    const uint64_t unwritten = capturedFrames > written ? capturedFrames - written : 0;
    const std::string cost = UnwrittenAudio(unwritten, framesPerSecond);
    aLog.Comment("write failed: " + aFailure + "; " + cost);
    std::cerr << aFailure << std::endl;
    std::cerr << "record: " << cost << std::endl;
}
