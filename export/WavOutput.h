// WAV through libsndfile: 16-bit PCM with a Broadcast-WAV 'bext' chunk
// (origination date and time in UTC, time reference in samples since
// midnight UTC, a description naming run and file) and a GUANO 'guan'
// chunk; and the check that reads a written file back and compares it with
// its raw source sample for sample.
#ifndef EXPORT_WAVOUTPUT_H
#define EXPORT_WAVOUTPUT_H

#include "FlacOutput.h"

#include <string>

// Writes the WAV file to fd (a new, empty, seekable file). "" or why not;
// writeErrno is the errno of a failed write (0 for other failures).
std::string WriteWav(int fd, const RawSource& raw, const ExportFacts& facts, const Progress& progress,
                     int& writeErrno, const FrameTap& tap = FrameTap());

// tap: shown every run of frames as read. md5Hex: the MD5 of the file's
// bytes, when given (libsndfile seeks about the header, so the file is
// summed apart).
std::string VerifyWav(const std::string& path, const RawSource& raw, const Progress& progress,
                      const FrameTap& tap = FrameTap(), std::string* md5Hex = nullptr);

// The text of a WAV file's 'guan' chunk; false when it has none.
bool ReadWavGuano(const std::string& path, std::string& guano);

#endif
