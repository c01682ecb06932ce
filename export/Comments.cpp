#include "Comments.h"

#include "FrameTime.h"
#include "LogLayout.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>

namespace {

const char* const MonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const DayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// ctime's own text is 24 characters for years 1000 to 9999.
const std::string::size_type CtimeLength = 24;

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

bool unsignedNumber(const std::string& s, uint64_t& value)
{
    if (s.empty() || s.size() > 19) {
        return false;
    }
    value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
}

} // namespace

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
    const std::string dayText = text[8] == ' ' ? "0" + text.substr(9, 1) : text.substr(8, 2);
    return weekday && month != 0 && digits(dayText, 0, 2, day) && day >= 1 && day <= 31 &&
           digits(text, 11, 2, hour) && hour <= 23 && digits(text, 14, 2, minute) && minute <= 59 &&
           digits(text, 17, 2, second) && second <= 60 && digits(text, 20, 4, year);
}

bool ParseUtcMs(const std::string& text, int64_t& ms)
{
    // 2026-12-15T08:16:45.123Z
    int y, mo, d, h, mi, s, milli;
    if (text.size() != 24 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':' || text[19] != '.' || text[23] != 'Z' || !digits(text, 0, 4, y) || !digits(text, 5, 2, mo) ||
        !digits(text, 8, 2, d) || !digits(text, 11, 2, h) || !digits(text, 14, 2, mi) || !digits(text, 17, 2, s) ||
        !digits(text, 20, 3, milli) || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) {
        return false;
    }
    ms = UtcMsFromCivil(y, mo, d, h, mi, s, milli);
    return true;
}

bool SplitCommentLine(const std::string& line, std::string& when, std::string& text)
{
    if (line.size() < CtimeLength + 2 || line.compare(CtimeLength, 2, ": ") != 0) {
        return false;
    }
    const std::string::size_type afterDir = line.find(": ", CtimeLength + 2);
    if (afterDir == std::string::npos) {
        return false;
    }
    when = line.substr(0, CtimeLength);
    text = line.substr(afterDir + 2);
    return true;
}

bool ParseFileLine(const std::string& text, uint32_t& file, FileLine& line)
{
    std::istringstream words(text);
    std::string word, name;
    if (!(words >> word >> name) || word != "file" || !ParseNumberedName(name, 'D', 6, file)) {
        return false;
    }
    FileLine parsed;
    while (words >> word) {
        const std::string::size_type eq = word.find('=');
        if (eq == std::string::npos) {
            continue;
        }
        const std::string key = word.substr(0, eq);
        const std::string value = word.substr(eq + 1);
        if (key == "frames") {
            parsed.framesKnown = unsignedNumber(value, parsed.frames);
        } else if (key == "first_frame_utc") {
            parsed.timeKnown = ParseUtcMs(value, parsed.firstFrameUtcMs);
        } else if (key == "clock" && (value == "synchronized" || value == "unsynchronized")) {
            parsed.clock = value;
        } else if (key == "rate_ppm" && value != "unknown") {
            char* end = nullptr;
            const double ppm = std::strtod(value.c_str(), &end);
            if (end != value.c_str() && *end == '\0' && ppm > -1e6 && ppm < 1e6) {
                parsed.rateKnown = true;
                parsed.ratePpm = ppm;
                parsed.rateText = value;
            }
        } else if (key == "lost_frames") {
            uint64_t lost = 0;
            if (unsignedNumber(value, lost)) {
                parsed.lostFrames = value;
            }
        }
        for (const LossKindName& kind : LossKinds) {
            uint64_t lost = 0;
            if (key == kind.field && unsignedNumber(value, lost)) {
                parsed.lostByKind[LossIndex(kind.kind)] = value;
            }
        }
    }
    line = parsed;
    return true;
}

RunComments ParseComments(const std::string& content)
{
    RunComments run;
    std::istringstream lines(content);
    for (std::string line; std::getline(lines, line);) {
        std::string when, text;
        if (!SplitCommentLine(line, when, text)) {
            continue;
        }
        uint32_t file = 0;
        FileLine figures;
        if (text == "Start of recording" && !run.startKnown) {
            int y, mo, d, h, mi, s;
            if (ParseCtime(when, y, mo, d, h, mi, s)) {
                run.startKnown = LocalToUtcSeconds(y, mo, d, h, mi, s, run.startUtcSeconds, run.startUtcOffsetSeconds);
            }
        } else if (ParseFileLine(text, file, figures)) {
            run.files[file] = figures;
        }
    }
    return run;
}
