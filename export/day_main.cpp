// record-day: the day's pictures and levels of a directory of exports,
// drawn again from the sidecars there (see record-day(1)).
#include "CommandLine.h"
#include "DayFiles.h"
#include "Deployment.h"
#include "Exporter.h"
#include "Metadata.h"
#include "SafeOutput.h"

#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

const char* const Usage = "usage: record-day [--changed] [--deployment FILE] <export-dir>...\n";

// Returns the exit status as well as printing, so that main can leave with one statement.
int usageError(const std::string& why)
{
    std::fprintf(stderr, "record-day: %s\n%s", why.c_str(), Usage);
    return ExitBadInput;
}

} // namespace

// Works in stages: command line, deployment file, opening of every directory, and only then the
// drawing. Each return of ExitBadInput comes before the first UpdateDays call, which keeps the
// help's promise that status 2 means nothing was done.
int main(int argc, char** argv)
{
    WhichDays which = WhichDays::All;
    std::string deploymentPath;
    bool deploymentGiven = false;
    std::vector<std::string> dirs;
    CommandLine args(argc, argv);
    while (args.Next()) {
        const std::string& arg = args.Arg();
        if (args.Operand()) {
            dirs.push_back(arg);
        } else if ((arg == "--help" || arg == "-h") && args.NoValue()) {
            std::printf("%s"
                        "Draws the picture (<station>_YYYYMMDD.png) and the levels\n"
                        "(<station>_YYYYMMDD_levels.csv) of every station and UTC day that the\n"
                        "sidecars (*.spectra) in each export directory reach, beside them, as\n"
                        "record-export does after an export.\n"
                        "\n"
                        "  --changed             only days with a sidecar newer than their products\n"
                        "  --deployment FILE     where the board stood, given to every day (default:\n"
                        "                        %s, for the days whose sidecars name its id)\n"
                        "  -h, --help            this text\n"
                        "      --version         the program's name and version\n"
                        "\n"
                        "Exit status: 0 done; 1 a product could not be written; 2 bad command line,\n"
                        "directory or deployment file (nothing done); 3 damaged sidecars named and\n"
                        "left out, the rest done. See record-day(1).\n",
                        Usage, DefaultDeploymentPath.c_str());
            // Acts as soon as it is met: arguments after it are not looked at, and a bad one
            // before it has already ended the run.
            return ExitDone;
        } else if (arg == "--version" && args.NoValue()) {
            std::printf("record-day %s\n", ProgramVersion.c_str());
            return ExitDone;
        } else if (arg == "--changed" && args.NoValue()) {
            which = WhichDays::Changed;
        } else if (arg == "--deployment") {
            if (!args.Value(deploymentPath) || deploymentPath.empty()) {
                return usageError("--deployment takes a file");
            }
            deploymentGiven = true;
        } else if (arg == "--changed" || arg == "--help" || arg == "--version") {
            // These options come here only when NoValue() refused them above, as with
            // --changed=yes; without this branch they would be called unknown.
            return usageError(arg + " takes no value");
        } else {
            return usageError("unknown option " + arg);
        }
    }
    if (dirs.empty()) {
        return usageError("no export directory given");
    }
    // The default file is this machine's place: it is given only to the
    // days recorded under its id.
    Deployment deployment;
    // Holds a pointer to the deployment above, so both must outlive the UpdateDays calls. With no
    // file named and no default present, it is passed on as constructed.
    DayDeployment given;
    struct stat st;
    // Only the default file is looked for first, as its absence is no error; a file named on the
    // command line goes straight to ReadDeployment.
    if (deploymentGiven || stat(DefaultDeploymentPath.c_str(), &st) == 0) {
        std::string why;
        if (!ReadDeployment(deploymentGiven ? deploymentPath : DefaultDeploymentPath, deployment, why)) {
            std::fprintf(stderr, "record-day: %s\n", why.c_str());
            return ExitBadInput;
        }
        given.deployment = &deployment;
        // True only for a file named by the option; this is what tells it from the default file,
        // which is meant for matching days alone.
        given.always = deploymentGiven;
    }
    // Every directory is opened before any is worked on, so a bad third one stops the run with the
    // first two untouched.
    std::vector<std::unique_ptr<OutputDir>> opened;
    for (const std::string& dir : dirs) {
        opened.push_back(std::make_unique<OutputDir>());
        const std::string problem = opened.back()->Open(dir);
        if (!problem.empty()) {
            std::fprintf(stderr, "record-day: %s: %s\n", dir.c_str(), problem.c_str());
            return ExitBadInput;
        }
    }
    DaysDone all;
    for (const auto& dir : opened) {
        // Failures are only counted here, so trouble in one directory does not keep the next from
        // its turn.
        const DaysDone done = UpdateDays(*dir, which, given, "record-day", stdout, stderr);
        all.drawn += done.drawn;
        all.damaged += done.damaged;
        all.failed += done.failed;
    }
    std::printf("record-day: %u days drawn, %u sidecars damaged, %u products failed\n", all.drawn, all.damaged,
                all.failed);
    // A failed product outranks damaged sidecars: with one failed and three damaged the status is
    // ExitFailed, and the line printed above still gives both counts.
    return all.failed != 0 ? ExitFailed : all.damaged != 0 ? ExitDamaged : ExitDone;
}
