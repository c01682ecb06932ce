// record-export: the recorder's raw data files as FLAC or WAV files named by
// the UTC time of their first frame, with their metadata, each verified
// against its source before it counts (see record-export(1)).
#include "CommandLine.h"
#include "Deployment.h"
#include "Exporter.h"
#include "Metadata.h"
#include "OutputNames.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

const char* const Usage =
    "usage: record-export [--format flac|wav] [--prefix NAME] [--remove-raw] [--no-spectra] [--no-day]\n"
    "                     [--deployment FILE] -o <output-dir> <data-dir or run-dir>...\n";

// Kept apart from the usage lines because a command-line error prints those alone, while --help
// prints both.
const char* const Help =
    "Exports the recorder's closed raw data files as FLAC or WAV files named by the UTC\n"
    "time of their first frame, each verified against its source.\n"
    "\n"
    "  --format flac|wav     output format (default flac)\n"
    "  --prefix NAME         first part of every output name (default: the name of the\n"
    "                        machine that recorded the run, else this one's host name)\n"
    "  --remove-raw          remove each raw data file once its output is verified and synced\n"
    "  --no-spectra          no sidecar of spectra and levels (<output>.spectra) beside each output\n"
    "  --deployment FILE     where the board stood (id, position, elevation, microphone,\n"
    "                        sensitivity, notes), into every output's metadata\n"
    "                        (default /etc/record/deployment when it exists)\n"
    "  --no-day              leave the day's picture and levels (<prefix>_YYYYMMDD.png and\n"
    "                        _levels.csv, redrawn from the sidecars by default) alone\n"
    "  -o, --output DIR      where the outputs go (must exist and be writable)\n"
    "  -h, --help            this text\n"
    "      --version         the program's name and version\n"
    "\n"
    "An option's value may also follow an equals sign (--format=wav).\n"
    "Exit status: 0 done; 1 an output or removal failed; 2 bad command line, input\n"
    "path or output directory (nothing done); 3 damaged inputs named and kept, the\n"
    "rest done. See record-export(1).\n";

// Goes to stderr, leaving stdout to the help, the version and the export's own output.
int usageError(const std::string& why)
{
    std::fprintf(stderr, "record-export: %s\n%s", why.c_str(), Usage);
    return ExitBadInput;
}

} // namespace

// Fills one ExportOptions from the command line and the deployment file, then hands it to
// RunExport. Everything checked here ends the program before RunExport is called, so a mistake in
// the last argument still leaves the inputs and outputs alone.
int main(int argc, char** argv)
{
    // An option not given leaves its field as ExportOptions sets it; the switches below only ever
    // change a field one way.
    ExportOptions options;
    bool outputGiven = false;
    std::string deploymentPath;
    CommandLine args(argc, argv);
    while (args.Next()) {
        const std::string& arg = args.Arg();
        if (args.Operand()) {
            options.inputs.push_back(arg);
        } else if ((arg == "--help" || arg == "-h") && args.NoValue()) {
            // Printed on stdout with ExitDone, since help was asked for; later arguments are not
            // checked.
            std::fputs(Usage, stdout);
            std::fputs(Help, stdout);
            return ExitDone;
        } else if (arg == "--version" && args.NoValue()) {
            std::printf("%s %s\n", ProgramName.c_str(), ProgramVersion.c_str());
            return ExitDone;
        } else if (arg == "--format") {
            std::string format;
            // The match is exact, so "FLAC" or an empty value is refused, and the choice below has
            // only two cases to tell apart.
            if (!args.Value(format) || (format != "flac" && format != "wav")) {
                return usageError("--format takes flac or wav");
            }
            options.format = format == "flac" ? OutputFormat::Flac : OutputFormat::Wav;
        } else if (arg == "--prefix") {
            if (!args.Value(options.prefix)) {
                return usageError("--prefix takes a name");
            }
            // Checked while parsing because the name becomes the first part of every output's
            // name; the reason CheckPrefix gives is passed on to the user.
            const std::string wrong = CheckPrefix(options.prefix);
            if (!wrong.empty()) {
                return usageError("bad --prefix '" + options.prefix + "': " + wrong);
            }
        } else if (arg == "--remove-raw" && args.NoValue()) {
            options.removeRaw = true;
        } else if (arg == "--no-spectra" && args.NoValue()) {
            options.spectra = false;
        } else if (arg == "--deployment") {
            // An empty value must be refused here: further down an empty path means that the
            // option was not given, and the default file would quietly take its place.
            if (!args.Value(deploymentPath) || deploymentPath.empty()) {
                return usageError("--deployment takes the deployment file");
            }
        } else if (arg == "--no-day" && args.NoValue()) {
            options.days = false;
        } else if (arg == "-o" || arg == "--output") {
            // Accepts either spelling, and the message repeats the one the user typed.
            if (!args.Value(options.outputDir) || options.outputDir.empty()) {
                return usageError(arg + " takes the output directory");
            }
            outputGiven = true;
        } else if (arg == "--remove-raw" || arg == "--no-spectra" || arg == "--no-day" || arg == "--help" ||
                   arg == "--version") {
            // Reached when one of these switches came with a value, as in --no-day=1, which
            // NoValue() turned down above.
            return usageError(arg + " takes no value");
        } else {
            return usageError("unknown option " + arg);
        }
    }
    // These two checks wait for the end of the loop, as options and operands are gathered one at a
    // time and either may still come.
    if (!outputGiven) {
        return usageError("no output directory (-o)");
    }
    if (options.inputs.empty()) {
        return usageError("no data or run directory given");
    }
    // A bad deployment stops the export before anything is touched: every
    // output would carry it.
    struct stat st;
    // The default file is used only if it exists and no other was named, so a machine without one
    // exports with no deployment and no complaint.
    if (deploymentPath.empty() && stat(DefaultDeploymentPath.c_str(), &st) == 0) {
        deploymentPath = DefaultDeploymentPath;
    }
    std::string error;
    // Skipped when there is no path, which leaves options.deployment as it was constructed. A
    // default file that exists but can't be read stops the export just as a named one does.
    if (!deploymentPath.empty() && !ReadDeployment(deploymentPath, options.deployment, error)) {
        std::fprintf(stderr, "record-export: %s\n", error.c_str());
        return ExitBadInput;
    }
    // The exit status from here on is RunExport's own; it gets the streams as arguments and so
    // reports through them.
    return RunExport(options, stdout, stderr);
}
