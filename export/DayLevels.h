// The numbers behind the day's picture: a CSV file with a row for every
// minute of the UTC day, in time order, first column the minute's ISO 8601
// time, then the seconds of audio the minute holds and, per channel, the
// RMS level and the standard octave-band levels (63 Hz to 16 kHz) in dBFS
// of the input:
//
//   # ... what the numbers are, the deployment ...
//   time,audio_seconds,left_rms,left_63Hz,...,left_16000Hz,right_rms,...
//   2026-12-15T08:16:00Z,60.000,-43.21,...
//
// A minute without audio has its row with every level empty (never 0); a
// minute of digital silence reads -inf. With the microphone's sensitivity
// (dBFS for 94 dB SPL at 1 kHz) the same levels follow again as dB SPL,
// columns ending in _dBSPL. The lines before the header start with '#'.
#ifndef EXPORT_DAYLEVELS_H
#define EXPORT_DAYLEVELS_H

#include "Day.h"
#include "Deployment.h"

#include <string>

std::string DayLevelsCsv(const Day& day, const Deployment* deployment);

#endif
