// One export from start to end: the inputs checked, the outputs named and
// planned, the data files encoded and verified on all cores, the raw files
// removed where asked and safe, and the summary. Returns the exit status.
#ifndef EXPORT_EXPORTER_H
#define EXPORT_EXPORTER_H

#include "Deployment.h"

#include <cstdio>
#include <string>
#include <vector>

enum class OutputFormat { Flac, Wav };

struct ExportOptions {
    OutputFormat format = OutputFormat::Flac;
    std::string prefix;     // empty: each run's recording host, else this host's name
    bool removeRaw = false;
    bool spectra = true;   // a sidecar beside each output
    Deployment deployment; // into every output's metadata and sidecar
    bool days = true;      // the day's picture and levels, redrawn where their sidecars changed
    std::string outputDir;
    std::vector<std::string> inputs;
};

// Exit statuses.
const int ExitDone = 0;     // every file exported and verified (or already there)
const int ExitFailed = 1;   // an output could not be written, synced or verified, or a raw file not removed
const int ExitBadInput = 2; // a bad command line, input path or output directory: nothing written, nothing removed
const int ExitDamaged = 3;  // every sound file done, but damaged or odd inputs were named on stderr and kept

// Messages go to err, one line each; per-file lines and the summary to out,
// and the progress line too when out is a terminal.
int RunExport(const ExportOptions& options, FILE* out, FILE* err);

#endif
