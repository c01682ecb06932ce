// record-export: the recorder's raw data files as FLAC or WAV files named by
// the UTC time of their first frame, with their metadata, each verified
// against its source before it counts (see record-export(1)).
#include "Exporter.h"
#include "Metadata.h"
#include "OutputNames.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

const char* const Usage =
    "usage: record-export [--format flac|wav] [--prefix NAME] [--remove-raw] -o <output-dir> <data-dir or run-dir>...\n";

// Prints the reason and the usage to stderr and hands back the exit code, so that main can return
// it directly.
int usageError(const std::string& why)
{
    std::fprintf(stderr, "record-export: %s\n%s", why.c_str(), Usage);
    return ExitBadInput;
}

} // namespace

int main(int argc, char** argv)
{
    ExportOptions options;
    bool outputGiven = false;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument as the option's value and moves i past it, so the loop does not
        // read it again as an option or input. It is taken as it stands, even with a leading dash:
        // "--prefix --remove-raw" tries "--remove-raw" as the prefix. False, with into unchanged,
        // when the option came last.
        auto value = [&](std::string& into) {
            if (i + 1 >= argc) {
                return false;
            }
            into = argv[++i];
            return true;
        };
        // After "--" a name such as "-run1" counts as an input. An empty argument is an input too.
        if (optionsEnded || arg.empty() || arg[0] != '-') {
            options.inputs.push_back(arg);
        } else if (arg == "--") {
            optionsEnded = true;
        } else if (arg == "--help" || arg == "-h") {
            std::fputs(Usage, stdout);
            // Ends at once: later arguments are not looked at, while an error before this one has
            // already ended the run.
            return ExitDone;
        } else if (arg == "--version") {
            std::printf("%s %s\n", ProgramName.c_str(), ProgramVersion.c_str());
            return ExitDone;
        } else if (arg == "--format") {
            std::string format;
            if (!value(format) || (format != "flac" && format != "wav")) {
                return usageError("--format takes flac or wav");
            }
            options.format = format == "flac" ? OutputFormat::Flac : OutputFormat::Wav;
        } else if (arg == "--prefix") {
            if (!value(options.prefix)) {
                return usageError("--prefix takes a name");
            }
            // Checked here, so a bad prefix ends the run before RunExport starts.
            const std::string wrong = CheckPrefix(options.prefix);
            if (!wrong.empty()) {
                return usageError("bad --prefix '" + options.prefix + "': " + wrong);
            }
        } else if (arg == "--remove-raw") {
            options.removeRaw = true;
        } else if (arg == "-o" || arg == "--output") {
            if (!value(options.outputDir) || options.outputDir.empty()) {
                return usageError(arg + " takes the output directory");
            }
            outputGiven = true;
        } else {
            return usageError("unknown option " + arg);
        }
    }
    // Judged only after the loop, since options and inputs may come in any order.
    if (!outputGiven) {
        return usageError("no output directory (-o)");
    }
    if (options.inputs.empty()) {
        return usageError("no data or run directory given");
    }
    return RunExport(options, stdout, stderr);
}
