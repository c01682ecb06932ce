// FLAC through libFLAC: the raw frames encoded at the default level (5),
// with Vorbis comments (the GUANO text among them), a seek table every ten
// seconds and STREAMINFO's MD5 of the audio; and the check that decodes a
// written file and compares it with its raw source sample for sample.
#ifndef EXPORT_FLACOUTPUT_H
#define EXPORT_FLACOUTPUT_H

#include "Metadata.h"
#include "RawSource.h"

#include <cstdint>
#include <functional>
#include <string>

// Called with the frames done since the last call.
using Progress = std::function<void(uint64_t)>;
// Shown each run of frames [first, first + frames) of raw as a pass takes
// them in (the encoder's, or the verification's once they compared equal),
// while raw still holds them in memory; may be empty.
using FrameTap = std::function<void(const RawSource& raw, uint64_t first, uint32_t frames)>;

// Writes the FLAC stream to fd (a new, empty, seekable file). "" or why
// not; writeErrno is the errno of a failed write (0 for other failures).
std::string WriteFlac(int fd, const RawSource& raw, const ExportFacts& facts, const Progress& progress,
                      int& writeErrno, const FrameTap& tap = FrameTap());

// Decodes the file at path: "" when it holds exactly raw's frames as
// 2 x 16-bit at 48000 Hz, sample for sample, and STREAMINFO carries an MD5;
// else what differs. tap: shown every run of frames as decoded. md5Hex: the
// MD5 of the file's bytes as read, when given.
std::string VerifyFlac(const std::string& path, const RawSource& raw, const Progress& progress,
                       const FrameTap& tap = FrameTap(), std::string* md5Hex = nullptr);

// The GUANO Vorbis comment of a FLAC file; false when it has none.
bool ReadFlacGuano(const std::string& path, std::string& guano);

#endif
