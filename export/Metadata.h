// What an output says about itself, the same facts in every format: GUANO
// text (WAV 'guan' chunk; a FLAC Vorbis comment), Vorbis comments, and the
// Broadcast-WAV description. The recorder's own fields live in GUANO's
// "RECORD|" namespace.
#ifndef EXPORT_METADATA_H
#define EXPORT_METADATA_H

#include "Deployment.h"
#include "Inputs.h"

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

const std::string ProgramName = "record-export";
const std::string ProgramVersion = RECORDER_VERSION;

struct ExportFacts {
    std::string run;         // "R00003"
    std::string dataFile;    // "D000002"
    uint64_t frames = 0;
    uint32_t partialBytes = 0;
    uint64_t missingFrames = 0; // the data file ends this many frames early
    DataFileTime time;
    std::string ratePpm = "unknown";
    std::string lostFrames = "unknown";
    std::string lostByKind[LossKindCount] = {"unknown", "unknown"}; // LossKinds.h
    long zoneOffsetSeconds = 0;
    std::string fingerprint; // Fingerprint() of the raw file
    Deployment deployment;   // where the board stood, what it listened with
};

// Facts of a data file; its fingerprint is read from the file.
ExportFacts FactsOf(const DataFile& file);

// 16 hex digits: a hash of the first and last 64 KiB of the whole frames
// and their count. Two recordings whose run, file, time and length agree
// still differ here, so a rerun does not take one's output for the other's.
std::string Fingerprint(const std::string& path, uint64_t frames);

// "R00003/D000002": GUANO's Original Filename.
std::string OriginalName(const ExportFacts& facts);

// GUANO 1.0: "GUANO|Version: 1.0" first, then "key: value" lines, UTF-8,
// each line ending in a newline; padded with blank lines to a multiple of
// four bytes (an even length, as a RIFF chunk wants, with no zero bytes).
std::string GuanoText(const ExportFacts& facts);

// The "key: value" lines of a GUANO text (keys with their namespace), as
// any GUANO tool may write them back: white space around key and value,
// CR LF line ends and blank lines let pass.
std::map<std::string, std::string> ParseGuano(const std::string& text);

// Vorbis comments, NAME=value, GUANO=<the GUANO text> among them.
std::vector<std::pair<std::string, std::string>> VorbisComments(const ExportFacts& facts);

// Broadcast-WAV: description, and the samples since midnight UTC.
std::string BextDescription(const ExportFacts& facts);
uint64_t SamplesSinceMidnight(int64_t utcMs);

// Whether an existing output's GUANO text says it holds this file's audio
// as this export would write it (same source, time, length and fingerprint;
// the time in any form GUANO allows).
bool SameSource(const std::map<std::string, std::string>& guano, const ExportFacts& facts);

// Whether it is an earlier export of this data file taken while the file
// was shorter (a copy made while it was being recorded): the same source,
// fewer frames, and the fingerprint of the raw file's first frames as
// many as it holds.
bool ShorterExportOf(const std::map<std::string, std::string>& guano, const ExportFacts& facts,
                     const std::string& rawPath);

#endif
