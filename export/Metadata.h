// What an output says about itself, the same facts in every format: GUANO
// text (WAV 'guan' chunk; a FLAC Vorbis comment), Vorbis comments, and the
// Broadcast-WAV description. The recorder's own fields live in GUANO's
// "RECORD|" namespace.
#ifndef EXPORT_METADATA_H
#define EXPORT_METADATA_H

#include "Inputs.h"

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

const std::string ProgramName = "record-export";
const std::string ProgramVersion = RECORD_VERSION;

struct ExportFacts {
    std::string run;         // "R00003"
    std::string dataFile;    // "D000002"
    uint64_t frames = 0;
    uint32_t partialBytes = 0;
    FrameTime time;
    std::string ratePpm = "unknown";
    std::string lostFrames = "unknown";
    long zoneOffsetSeconds = 0;
};

ExportFacts FactsOf(const DataFile& file);

// "R00003/D000002": GUANO's Original Filename.
std::string OriginalName(const ExportFacts& facts);

// GUANO 1.0: "GUANO|Version: 1.0" first, then "key: value" lines, UTF-8,
// each line ending in a newline; padded with a newline to an even length,
// as a RIFF chunk wants.
std::string GuanoText(const ExportFacts& facts);

// The "key: value" lines of a GUANO text (keys with their namespace).
std::map<std::string, std::string> ParseGuano(const std::string& text);

// Vorbis comments, NAME=value, GUANO=<the GUANO text> among them.
std::vector<std::pair<std::string, std::string>> VorbisComments(const ExportFacts& facts);

// Broadcast-WAV: description, and the samples since midnight UTC.
std::string BextDescription(const ExportFacts& facts);
uint64_t SamplesSinceMidnight(int64_t utcMs);

// Whether an existing output's GUANO text says it holds this file's audio
// as this export would write it (same source, time and length).
bool SameSource(const std::map<std::string, std::string>& guano, const ExportFacts& facts);

#endif
