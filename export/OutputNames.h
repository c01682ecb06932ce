// Output file names: <prefix>_YYYYMMDD_HHMMSS.<ext>, the UTC date and time
// of the file's first frame, so that names sort in time order and the
// analysis tools that read the time from the name find it.
//
// Two outputs that would get one name are kept apart by a suffix: the one
// first in recording order (as the command line lists the inputs) gets the
// plain name, the next "_2", then "_3" and so on, after the prefix and
// before the time stamp, so that a name's last 15 characters before the
// extension are always its time stamp, where the analysis tools look. An
// existing file under a name is either this very output from an earlier
// export (same source data file, first frame time and length) or another
// output, which moves this one on to the next suffix.
#ifndef EXPORT_OUTPUTNAMES_H
#define EXPORT_OUTPUTNAMES_H

#include <cstdint>
#include <string>

// "" when the prefix may start a file name, else what is wrong with it.
std::string CheckPrefix(const std::string& prefix);

// The host name, as the default prefix ("record" when there is none).
std::string DefaultPrefix();
// The default prefix of a run's outputs: the name of the machine it was
// recorded on, as its comments give it (a card read elsewhere keeps the
// board's name); DefaultPrefix() when they give none that may start a name.
std::string PrefixOf(const std::string& recordedHost);

// "<prefix>_20261215_081645"
std::string BaseName(const std::string& prefix, int64_t utcMs);

// The inverse of CandidateName(BaseName(...)) for the export's own names and
// the files it writes beside an output ("<base>.spectra"): the prefix and
// the first frame's UTC time (to the second). False for any other name.
bool ParseOutputName(const std::string& name, std::string& prefix, int64_t& utcMs);

// The name of the n-th output with that base: n = 1 plain, else with
// "_<n>" before the time stamp ("<prefix>_2_20261215_081645.flac").
std::string CandidateName(const std::string& base, unsigned n, const std::string& extension);
// The name earlier exports gave it, the suffix after the time stamp
// ("<prefix>_20261215_081645_2.flac"), for a rerun to find them by.
std::string EarlierCandidateName(const std::string& base, unsigned n, const std::string& extension);

// The temporary name an output is written under until it is verified and
// synced: hidden, and never taken for an output.
std::string TemporaryName(const std::string& finalName);
bool IsTemporaryName(const std::string& name);

#endif
