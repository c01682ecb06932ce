// Data directories as the recorder leaves them, made by the exporter's tests:
// state files, comments files in the journal's own form, and data files of
// a known signal (a tone under low-level noise, different in each file and
// channel), so that every exported sample can be checked against its source.
#ifndef EXPORTFIXTURE_H
#define EXPORTFIXTURE_H

#include "ReportLines.h"

#include <cstdint>
#include <string>
#include <vector>

namespace exportfixture {

// The bytes of `frames` frames of the signal, starting at frame `first`
// of a stream with seed `seed`.
std::string signal(uint64_t frames, uint64_t first, uint32_t seed);

// A comments line: "<ctime of utcSeconds read as UTC>: <rundir>: <text>".
std::string commentLine(int64_t utcSeconds, const std::string& runDir, const std::string& text);

// The figures of a data file's health report line: a quiet tone, nothing
// lost, the clock synchronized; firstFrameUtc and ratePpm as the line
// writes them, or "unknown".
FileFigures fileFigures(uint32_t file, uint64_t frames, const std::string& firstFrameUtc, const std::string& ratePpm);
// Their line, as the recorder writes it.
std::string fileLine(uint32_t file, uint64_t frames, const std::string& firstFrameUtc, const std::string& ratePpm);

struct Run {
    std::vector<uint64_t> fileBytes;     // one data file each
    std::vector<std::string> comments;   // texts after "<ctime>: <rundir>: "
    int64_t startUtcSeconds = 1797322800; // the comments' time stamps: 2026-12-15 08:20:00 UTC
    uint32_t seed = 1;
    bool sparse = false; // data files of zeros, made without writing them
};

// Makes <dataDir>/R0000n (n from 0) for each run, with .Log_cur_file
// naming its last file, Log_comments in the run and the data directory,
// and .Log_cur_run naming the last run. Returns the data files' paths.
std::vector<std::string> makeDataDir(const std::string& dataDir, const std::vector<Run>& runs);

void writeFile(const std::string& path, const std::string& content);
std::string readFile(const std::string& path);

} // namespace exportfixture

#endif
