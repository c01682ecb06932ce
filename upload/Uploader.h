// One upload run: the export directory's files sent oldest first, each
// counted archived only once the store's checksum of it equals the local
// file's; the store's failures said once per outage; free space kept by
// the policy; the state and the metrics written. Returns the exit status.
#ifndef UPLOAD_UPLOADER_H
#define UPLOAD_UPLOADER_H

#include "SpacePolicy.h"
#include "UploadState.h"

#include <cstdint>
#include <cstdio>
#include <string>

struct UploadOptions {
    std::string exportDir;
    std::string remote;
    std::string stateDir = "/var/lib/record-upload";
    std::string metricsDir;   // "" for none
    std::string rclone = "/usr/bin/rclone";
    std::string rcloneConfig; // "" for rclone's own (RCLONE_CONFIG_* variables)
    std::string bwlimit;      // rclone's --bwlimit, timetable and all; "" for none
    // Pending parts of uploads cut off (a killed run, a cut link) older than
    // this are removed from the store (rclone's duration: 24h, 90m, 30s).
    // Younger ones may be another board's upload under way.
    std::string partsMaxAge = "24h";
    SpacePolicy space;
    // Hours of the board's local clock in which files are sent ([from, to)
    // in minutes of the day, across midnight when from > to); -1: always.
    int hoursFrom = -1;
    int hoursTo = -1;
};

// "24h", "90m", "30s", "2d": "" or what is wrong.
std::string CheckDuration(const std::string& text);

// The seconds of a duration CheckDuration takes; 0 for one it refuses.
int64_t DurationSeconds(const std::string& text);

// "22:00-06:00": "" or what is wrong.
std::string ParseHours(const std::string& text, int& from, int& to);
// Seconds left in the window at secondOfDay, 0 when outside it.
long SecondsLeftInWindow(int from, int to, long secondOfDay);

const int ExitDone = 0;      // every file archived (or nothing to send)
const int ExitFailed = 1;    // a file refused or not proven, or the state, a deletion or the metrics failed
const int ExitBadInput = 2;  // bad command line, directory or config: nothing done
const int ExitStoreAway = 3; // the store could not be reached or refused the files: they wait

// The class of a store's failure from rclone's words.
FailureReason ClassifyStoreFailure(const std::string& reason);

int RunUpload(const UploadOptions& options, FILE* out, FILE* err);

#endif
