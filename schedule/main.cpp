// record-schedule: when the board records. `print` lists the next days'
// windows; `run` runs the recorder in them (see Scheduler.h).
#include "Clock.h"
#include "Deployment.h"
#include "Plan.h"
#include "ScheduleFile.h"
#include "Scheduler.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const char* const Usage =
    "Usage: record-schedule print [--days N] [--schedule FILE] [--deployment FILE]\n"
    "       record-schedule run [--schedule FILE] [--deployment FILE] [--metrics FILE.prom]\n"
    "                           [--record PROGRAM] <data directory>\n"
    "\n"
    "  print               list the windows of the next N days (default 3), one a line:\n"
    "                      UTC start and end (ISO 8601), local start and end, the rule\n"
    "  run                 run record in every window into the data directory, stopped\n"
    "                      with SIGTERM at each window's end\n"
    "  --schedule FILE     the schedule (default /etc/record/schedule)\n"
    "  --deployment FILE   the board's position for sun times (default /etc/record/deployment)\n"
    "  --metrics FILE.prom record_schedule_idle and the next window's start, for the node\n"
    "                      exporter's textfile collector\n"
    "  --record PROGRAM    the recorder (default: record beside this program)\n"
    "  --help              this text\n";

// Status 2 marks a wrong call; failures of the files, the zone or the run itself give 1.
int bad(const std::string& what)
{
    std::cerr << "record-schedule: " << what << "\n(record-schedule --help tells how to call it)" << std::endl;
    return 2;
}

// Follows the link to the running binary, so the recorder is found beside it whatever the working
// directory or PATH. If the link cannot be read, /usr/bin is assumed.
std::string besideMe(const std::string& name)
{
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        return "/usr/bin/" + name;
    }
    // readlink writes no terminating zero, so the length has to come from its result.
    std::string path(self, static_cast<size_t>(n));
    // The slash is kept: /opt/bin/record-schedule and "record" give /opt/bin/record.
    return path.substr(0, path.rfind('/') + 1) + name;
}

// Windows go out as plain lines and everything else behind a "#", so a reader of the output can
// tell them apart. Having no window is not an error: the status is 0 all the same.
int print(const Schedule& schedule, const std::optional<Position>& where, int days, int64_t now)
{
    // The long long factor makes the product 64 bits wide before it is added to now.
    const Plan plan = PlanWindows(schedule, where, now, now + days * 86400LL);
    for (const Window& w : plan.windows) {
        std::cout << IsoUtcText(w.start) << " " << IsoUtcText(w.end) << "  " << LocalText(w.start) << " - "
                  << LocalText(w.end) << "  " << w.rule << "\n";
    }
    for (const Omission& o : plan.omitted) {
        std::cout << "# " << o.day << ": no window of " << o.rule << ": " << o.why << "\n";
    }
    if (plan.windows.empty()) {
        std::cout << "# no window in the next " << days << " days\n";
    }
    return 0;
}

} // namespace

// Goes from the cheap checks to the ones that need files: the arguments first, then the schedule,
// the position if the schedule needs it, and the zone. The clock is made and a command carried out
// only when all of them have passed, so a bad setup ends before any recorder starts.
int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        return bad("give a command: print or run");
    }
    if (args[0] == "--help" || args[0] == "-h") {
        std::cout << Usage;
        return 0;
    }
    const std::string command = args[0];
    if (command != "print" && command != "run") {
        return bad("unknown command '" + command + "'");
    }
    std::string schedulePath = DefaultSchedulePath, deploymentPath = DefaultDeploymentPath, metrics, record;
    std::string dataDir;
    int days = 3;
    for (size_t i = 1; i < args.size(); ++i) {
        std::string option = args[i], value;
        const size_t equals = option.find('=');
        const bool isOption = option.rfind("--", 0) == 0;
        // Both spellings end up the same: "--days=5" is split at the first equals sign, and
        // "--days 5" takes the next argument. A later equals sign stays in the value.
        if (isOption && equals != std::string::npos) {
            value = option.substr(equals + 1);
            // Shortened only after the value has been cut out of the same string.
            option = option.substr(0, equals);
        } else if (isOption && option != "--help") {
            if (i + 1 >= args.size()) {
                return bad(option + " needs a value");
            }
            // Moves the loop's own index on, so the value is not read again as an argument of its
            // own.
            value = args[++i];
        }
        if (option == "--help") {
            std::cout << Usage;
            return 0;
        } else if (option == "--schedule") {
            schedulePath = value;
        } else if (option == "--deployment") {
            deploymentPath = value;
        } else if (option == "--days" && command == "print") {
            char* end = nullptr;
            const long n = std::strtol(value.c_str(), &end, 10);
            // The end pointer rejects trailing text such as "3d", and the empty value is tested
            // apart because strtol leaves the pointer at its terminating zero too. A number too
            // large for long comes back as LONG_MAX and fails the upper limit.
            if (value.empty() || *end != '\0' || n < 1 || n > 366) {
                return bad("bad --days '" + value + "': give a whole number of days from 1 to 366");
            }
            days = static_cast<int>(n);
        } else if (option == "--metrics" && command == "run") {
            // Six characters are the least that leave a name before ".prom"; the size is tested
            // first so that the subtraction cannot wrap around.
            if (value.size() < 6 || value.compare(value.size() - 5, 5, ".prom") != 0) {
                return bad("bad --metrics '" + value + "': give the path of a file whose name ends in .prom");
            }
            metrics = value;
        } else if (option == "--record" && command == "run") {
            record = value;
        } else if (!isOption && command == "run" && dataDir.empty()) {
            // Only the first bare argument is taken as the directory; a second one falls through
            // to the error.
            dataDir = option;
        } else {
            return bad("unexpected '" + args[i] + "' for " + command);
        }
    }
    if (command == "run" && dataDir.empty()) {
        return bad("run needs the data directory");
    }

    // The recorder keeps the board's zone for its comment times, whatever
    // zone the schedule's clock times are in.
    const char* tz = std::getenv("TZ");
    const bool tzSet = tz != nullptr;
    // Copied before UseZone is called, as the pointer from getenv may not outlive a change to the
    // environment. Unset and empty both give "" here, and tzSet keeps them apart for the recorder.
    const std::string childZone = tz ? tz : "";

    Schedule schedule;
    std::string error;
    if (!ReadSchedule(schedulePath, schedule, error)) {
        std::cerr << error << "\nrecord-schedule: nothing started: the schedule is not valid" << std::endl;
        return 1;
    }
    std::optional<Position> where;
    // A schedule made of clock times alone never opens the deployment file, so such a board needs
    // none.
    if (schedule.usesSun()) {
        Deployment deployment;
        if (!ReadDeployment(deploymentPath, deployment, error)) {
            std::cerr << error << "\nrecord-schedule: nothing started: the sun's times need the board's position"
                      << std::endl;
            return 1;
        }
        if (!deployment.position) {
            std::cerr << deploymentPath << ": no position (position = <latitude>, <longitude>)"
                      << "\nrecord-schedule: nothing started: the sun's times need the board's position" << std::endl;
            return 1;
        }
        where = deployment.position;
    }
    // Comes before any window is planned or printed, because the schedule's clock times are read
    // in this zone.
    if (!UseZone(schedule.zone, error)) {
        std::cerr << "record-schedule: " << error << std::endl;
        return 1;
    }
    // Failures to set up the timer or the signals, or to fork, are thrown as exceptions; here they
    // become a message and status 1.
    try {
        std::unique_ptr<Clock> clock = MakeClock();
        if (command == "print") {
            return print(schedule, where, days, clock->Now());
        }
        // The scheduler keeps only a reference to these options; they live until RunScheduler has
        // returned.
        SchedulerOptions options;
        options.schedule = schedule;
        options.where = where;
        options.recordProgram = record.empty() ? besideMe("record") : record;
        options.dataDir = dataDir;
        options.metricsPath = metrics;
        options.childTimeZone = childZone;
        options.childTimeZoneSet = tzSet;
        return RunScheduler(options, *clock);
    } catch (const std::exception& e) {
        std::cerr << "record-schedule: " << e.what() << std::endl;
        return 1;
    }
}
