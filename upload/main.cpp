// record-upload: the export's files sent to an object store through rclone,
// each counted archived once the store's checksum equals the local file's,
// and the export directory's free space kept by policy (see record-upload(1)).
#include "CommandLine.h"
#include "Credentials.h"
#include "Metadata.h"
#include "Uploader.h"

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

namespace {

const char* const Usage =
    "usage: record-upload [--state DIR] [--metrics DIR] [--keep-free SIZE] [--when-full keep|give-up-oldest]\n"
    "                     [--bwlimit LIMIT] [--hours HH:MM-HH:MM] [--parts-max-age AGE]\n"
    "                     [--rclone-config FILE] [--rclone PATH] <export-dir> <remote>\n";

const char* const Help =
    "Sends the export's files, oldest first, to <remote>/<station>/<YYYY>/<MM>/<DD>/ through\n"
    "rclone, each counted archived once the store's MD5 of it equals the local file's.\n"
    "<remote> is in rclone's terms (archive:bucket).\n"
    "\n"
    "  --state DIR           the ledger of proven files (default /var/lib/record-upload)\n"
    "  --metrics DIR         write record-upload.prom there (the node exporter's textfile directory)\n"
    "  --keep-free SIZE      free space to keep on the export's file system: 10% (default), 500M, 2G;\n"
    "                        archived files go, oldest first, only below it\n"
    "  --when-full keep|give-up-oldest\n"
    "                        below it with nothing archived left: keep every recorded minute\n"
    "                        (default; the recorder stops when the card is full) or delete the\n"
    "                        oldest exports never archived, each named on standard error\n"
    "  --bwlimit LIMIT       rclone's --bwlimit: a rate (1M) or a timetable (\"08:00,256k 20:00,off\")\n"
    "  --hours HH:MM-HH:MM   start files only in these hours of the local clock (a metered\n"
    "                        link); one under way when they end is finished\n"
    "  --parts-max-age AGE   parts of cut-off uploads older than this are removed from the\n"
    "                        store (default 24h; younger ones may be another board's)\n"
    "  --rclone-config FILE  the rclone config (default: systemd's credential rclone.conf, else\n"
    "                        $RCLONE_CONFIG); must be readable by its owner only\n"
    "  --rclone PATH         the rclone program (default /usr/bin/rclone)\n"
    "  -h, --help            this text\n"
    "      --version         the program's name and version\n"
    "\n"
    "Exit status: 0 every file archived; 1 a file refused or not proven, or a local failure;\n"
    "2 bad command line, directory or config (nothing done); 3 the store could not be reached\n"
    "or refused the files (said once per outage): they wait. See record-upload(1).\n";

int usageError(const std::string& why)
{
    std::fprintf(stderr, "record-upload: %s\n%s", why.c_str(), Usage);
    return ExitBadInput;
}

bool cleanBwlimit(const std::string& spec)
{
    if (spec.empty()) {
        return false;
    }
    for (unsigned char c : spec) {
        if (!(std::isalnum(c) || c == ':' || c == ',' || c == '.' || c == ' ' || c == '-' || c == '|')) {
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    UploadOptions options;
    std::string config;
    std::vector<std::string> positional;
    CommandLine args(argc, argv);
    while (args.Next()) {
        const std::string& arg = args.Arg();
        std::string v;
        if (args.Operand()) {
            positional.push_back(arg);
        } else if ((arg == "--help" || arg == "-h") && args.NoValue()) {
            std::fputs(Usage, stdout);
            std::fputs(Help, stdout);
            return ExitDone;
        } else if (arg == "--version" && args.NoValue()) {
            std::printf("record-upload %s\n", ProgramVersion.c_str());
            return ExitDone;
        } else if (arg == "--state") {
            if (!args.Value(options.stateDir) || options.stateDir.empty()) {
                return usageError("--state takes a directory");
            }
        } else if (arg == "--metrics") {
            if (!args.Value(options.metricsDir) || options.metricsDir.empty()) {
                return usageError("--metrics takes a directory");
            }
        } else if (arg == "--keep-free") {
            if (!args.Value(v)) {
                return usageError("--keep-free takes a size");
            }
            const std::string wrong = ParseKeepFree(v, options.space);
            if (!wrong.empty()) {
                return usageError("bad --keep-free '" + v + "': " + wrong);
            }
        } else if (arg == "--when-full") {
            if (!args.Value(v)) {
                return usageError("--when-full takes keep or give-up-oldest");
            }
            const std::string wrong = ParseWhenFull(v, options.space);
            if (!wrong.empty()) {
                return usageError("bad --when-full '" + v + "': " + wrong);
            }
        } else if (arg == "--bwlimit") {
            if (!args.Value(options.bwlimit) || !cleanBwlimit(options.bwlimit)) {
                return usageError("--bwlimit takes rclone's rate or timetable (1M, \"08:00,256k 20:00,off\")");
            }
        } else if (arg == "--hours") {
            if (!args.Value(v)) {
                return usageError("--hours takes HH:MM-HH:MM");
            }
            const std::string wrong = ParseHours(v, options.hoursFrom, options.hoursTo);
            if (!wrong.empty()) {
                return usageError("bad --hours '" + v + "': " + wrong);
            }
        } else if (arg == "--parts-max-age") {
            if (!args.Value(options.partsMaxAge) || !CheckDuration(options.partsMaxAge).empty()) {
                return usageError("--parts-max-age takes a number and s, m, h or d (24h)");
            }
        } else if (arg == "--rclone-config") {
            if (!args.Value(config) || config.empty()) {
                return usageError("--rclone-config takes a file");
            }
        } else if (arg == "--rclone") {
            if (!args.Value(options.rclone) || options.rclone.empty()) {
                return usageError("--rclone takes the rclone program");
            }
        } else if (arg == "--help" || arg == "--version") {
            return usageError(arg + " takes no value");
        } else {
            return usageError("unknown option " + arg);
        }
    }
    if (positional.size() != 2) {
        return usageError(positional.size() < 2 ? "an export directory and a remote are needed"
                                                : "too many arguments");
    }
    options.exportDir = positional[0];
    options.remote = positional[1];
    if (options.remote.find(':') == std::string::npos) {
        return usageError("bad remote '" + options.remote + "': rclone's name:path form is needed (archive:bucket)");
    }
    options.rcloneConfig = ChooseRcloneConfig(config);
    const std::string wrong = CheckRcloneConfig(options.rcloneConfig);
    if (!wrong.empty()) {
        std::fprintf(stderr, "record-upload: %s\n", wrong.c_str());
        return ExitBadInput;
    }
    return RunUpload(options, stdout, stderr);
}
