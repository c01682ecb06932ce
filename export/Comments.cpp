/*
 * Turns a run's comment log into figures: each line is split into a ctime stamp and a text, and
 * the text is offered to one parser after another until one accepts it. Lines that do not split
 * are skipped uncounted; the others are numbered from 1, and starts, files, clock steps and alerts
 * keep that number as their place in the log.
 */
#include "Comments.h"

#include "FrameTime.h"

#include <sstream>

namespace {

const char* const MonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const DayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// ctime's own text is 24 characters for years 1000 to 9999.
const std::string::size_type CtimeLength = 24;

// On failure value may hold part of the number, so the result must be tested before value is used.
bool digits(const std::string& s, std::string::size_type at, std::string::size_type n, int& value)
{
    if (at + n > s.size()) {
        return false;
    }
    value = 0;
    for (std::string::size_type i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') {
            return false;
        }
        value = value * 10 + (s[i] - '0');
    }
    return true;
}

} // namespace

// Checks each field's range alone: "Feb 31" passes, and the weekday is not compared with the date.
// On false, some outputs may already be overwritten.
bool ParseCtime(const std::string& text, int& year, int& month, int& day, int& hour, int& minute, int& second)
{
    // "Thu Dec 14 11:02:00 2023"; a day below 10 is padded with a space.
    if (text.size() != CtimeLength || text[3] != ' ' || text[7] != ' ' || text[10] != ' ' || text[13] != ':' ||
        text[16] != ':' || text[19] != ' ') {
        return false;
    }
    bool weekday = false;
    for (const char* name : DayNames) {
        weekday = weekday || text.compare(0, 3, name) == 0;
    }
    month = 0;
    for (int m = 0; m < 12; ++m) {
        if (text.compare(4, 3, MonthNames[m]) == 0) {
            month = m + 1;
        }
    }
    // digits accepts no space, so a padded " 4" is first made "04".
    const std::string dayText = text[8] == ' ' ? "0" + text.substr(9, 1) : text.substr(8, 2);
    return weekday && month != 0 && digits(dayText, 0, 2, day) && day >= 1 && day <= 31 &&
           digits(text, 11, 2, hour) && hour <= 23 && digits(text, 14, 2, minute) && minute <= 59 &&
           digits(text, 17, 2, second) && second <= 60 && digits(text, 20, 4, year);
}

bool SplitCommentLine(const std::string& line, const std::string& runName, std::string& when, std::string& text)
{
    // The size test comes before compare, which throws when its start lies past the end of the
    // line.
    if (runName.empty() || line.size() < CtimeLength + 2 || line.compare(CtimeLength, 2, ": ") != 0) {
        return false;
    }
    // The run directory is the recorder's path, which may itself hold ": ":
    // the text begins after the first "<runName>: " that ends a path.
    const std::string::size_type dirStart = CtimeLength + 2;
    const std::string end = runName + ": ";
    for (std::string::size_type at = line.find(end, dirStart); at != std::string::npos;
         at = line.find(end, at + 1)) {
        // With runName "r1", the path "/a: b/r1: hi" yields "hi", while "/xr1: " is passed over
        // because no '/' precedes the name.
        if (at == dirStart || line[at - 1] == '/') {
            when = line.substr(0, CtimeLength);
            text = line.substr(at + end.size());
            return true;
        }
    }
    return false;
}

RunComments ParseComments(const std::string& content, const std::string& runName)
{
    RunComments run;
    std::istringstream lines(content);
    size_t order = 0;
    for (std::string line; std::getline(lines, line);) {
        std::string when, text;
        if (!SplitCommentLine(line, runName, when, text)) {
            continue;
        }
        ++order;
        FileFigures figures;
        ClockStepFigures step;
        std::string host;
        DeviceBufferFigures device;
        AlertFigures alert;
        if (text == "Start of recording" && !run.startKnown) {
            int y, mo, d, h, mi, s;
            // An unreadable time leaves startKnown false, so a later start line can still supply
            // it.
            if (ParseCtime(when, y, mo, d, h, mi, s)) {
                run.startKnown = LocalToUtcSeconds(y, mo, d, h, mi, s, run.startUtcSeconds, run.startUtcOffsetSeconds);
                run.startOrder = order;
            }
        } else if (ParseFileLine(text, figures)) {
            // A repeated file number replaces the earlier figures and their order.
            run.files[figures.file] = ReportedFile{figures, order};
        } else if (ParseClockStepLine(text, step)) {
            run.steps.push_back(ReportedStep{step, order});
        } else if (ParseAlertLine(text, alert)) {
            run.alerts.push_back(ReportedAlert{alert, order});
        } else if (ParseHostLine(text, host) && run.host.empty()) {
            run.host = host;
        } else if (ParseDeviceBufferLine(text, device) && run.device.periods == 0) {
            // Zero periods means no device is known yet; the first line with a nonzero count
            // stays.
            run.device = device;
        }
    }
    return run;
}
