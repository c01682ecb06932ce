/*
 * Reads the schedule text into rules and settings. ReadSchedule loads the file and hands it to
 * ParseSchedule, which strips comments line by line and treats a line with "=" as a setting and
 * others as windows. windowLine passes one Scanner through timeOfDay and extras, so each reader
 * goes on where the last one stopped. A reader's failure comes back as a reason, which
 * ParseSchedule prefixes with name and line number; it goes on to the next line, so one run
 * reports every bad line.
 */
#include "ScheduleFile.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <tuple>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const size_t MaxFileBytes = 64 * 1024;
// The index is the bit number in ScheduleRule::weekdays and matches tm_wday, which the planner
// tests it against, so the order must stay.
const char* const WeekdayNames[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

std::string trimmed(const std::string& s)
{
    // Including \r lets files with CRLF line ends parse like others.
    const char* space = " \t\r";
    const size_t b = s.find_first_not_of(space);
    if (b == std::string::npos) {
        return "";
    }
    return s.substr(b, s.find_last_not_of(space) - b + 1);
}

// A cursor over one line. Each read either takes what it reads and
// returns true, or leaves the cursor where it was.
class Scanner {
public:
    explicit Scanner(const std::string& text) : m_Text(text) {}

    void skipSpace()
    {
        while (m_At < m_Text.size() && (m_Text[m_At] == ' ' || m_Text[m_At] == '\t')) {
            ++m_At;
        }
    }
    bool atEnd()
    {
        skipSpace();
        return m_At == m_Text.size();
    }
    // '\0' stands for the end of the line, so callers can test the next character without a bounds
    // check.
    char peek() const { return m_At < m_Text.size() ? m_Text[m_At] : '\0'; }
    bool digitAt(size_t offset) const
    {
        return m_At + offset < m_Text.size() && std::isdigit(static_cast<unsigned char>(m_Text[m_At + offset]));
    }
    bool take(char c)
    {
        if (peek() != c) {
            return false;
        }
        ++m_At;
        return true;
    }
    // A word of letters, lower-cased; "" when none.
    std::string word()
    {
        // Blanks are passed even when no word follows, so a caller that may have to give the word
        // back saves at() first and calls seek().
        skipSpace();
        size_t end = m_At;
        while (end < m_Text.size() && std::isalpha(static_cast<unsigned char>(m_Text[end]))) {
            ++end;
        }
        std::string w = m_Text.substr(m_At, end - m_At);
        for (char& c : w) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        m_At = end;
        return w;
    }
    // Digits as a number, at most `most` of them; false when none.
    bool number(int& value, size_t most)
    {
        size_t end = m_At;
        value = 0;
        while (end < m_Text.size() && end - m_At < most && std::isdigit(static_cast<unsigned char>(m_Text[end]))) {
            value = value * 10 + (m_Text[end] - '0');
            ++end;
        }
        // A longer run of digits is refused, not split: with `most` 2, "123" fails instead of
        // giving 12 and leaving 3. The limit also keeps the value far from overflow. Unlike
        // word(), this does not skip blanks, so callers do that first where blanks are allowed.
        if (end == m_At || (end < m_Text.size() && std::isdigit(static_cast<unsigned char>(m_Text[end])))) {
            return false;
        }
        m_At = end;
        return true;
    }
    // H:MM or HH:MM as seconds; hours up to maxHours.
    bool hoursMinutes(int& seconds, int maxHours)
    {
        const size_t start = m_At;
        int h = 0, m = 0;
        if (!number(h, 2) || !take(':') || !number(m, 2) || m_At - start < 4 || m > 59 || h > maxHours ||
            (h == maxHours && m > 0)) {
            // number and take may have moved the cursor already; going back lets the caller's
            // message quote the time from its beginning.
            m_At = start;
            return false;
        }
        seconds = h * 3600 + m * 60;
        return true;
    }
    size_t at() const { return m_At; }
    void seek(size_t at) { m_At = at; }
    std::string rest() const { return m_Text.substr(m_At); }

private:
    // A reference, not a copy: the line must outlive the scanner.
    const std::string& m_Text;
    size_t m_At = 0;
};

bool sunEvent(Scanner& in, SunEvent& event)
{
    const size_t start = in.at();
    const std::string first = in.word();
    if (first == "sunrise" || first == "sunset") {
        event = first == "sunrise" ? SunEvent::Sunrise : SunEvent::Sunset;
        return true;
    }
    if (first == "civil" || first == "nautical" || first == "astronomical") {
        const std::string second = in.word();
        const bool dawn = second == "dawn";
        if (dawn || second == "dusk") {
            if (first == "civil") {
                event = dawn ? SunEvent::CivilDawn : SunEvent::CivilDusk;
            } else if (first == "nautical") {
                event = dawn ? SunEvent::NauticalDawn : SunEvent::NauticalDusk;
            } else {
                event = dawn ? SunEvent::AstronomicalDawn : SunEvent::AstronomicalDusk;
            }
            return true;
        }
    }
    // Gives back one or both words, so that the message in timeOfDay shows the whole text that was
    // not understood.
    in.seek(start);
    return false;
}

bool timeOfDay(Scanner& in, TimeOfDay& t, std::string& why)
{
    in.skipSpace();
    // The first character decides the kind: a digit can only begin a clock time, a sun event
    // begins with a letter.
    if (std::isdigit(static_cast<unsigned char>(in.peek()))) {
        t.bySun = false;
        // 24:00 is taken as 86400, the midnight that ends the day; 24:01 is refused.
        if (!in.hoursMinutes(t.clockSeconds, 24)) {
            why = "a clock time is HH:MM, from 00:00 to 24:00: " + in.rest();
            return false;
        }
        return true;
    }
    t.bySun = true;
    if (!sunEvent(in, t.event)) {
        why = "not a time (HH:MM) or a sun event (sunrise, sunset, civil, nautical or astronomical dawn or dusk): " +
              in.rest();
        return false;
    }
    // An offset is written against its sign: "sunrise-01:00", "sunrise - 01:00" is no offset.
    const size_t beforeSign = in.at();
    in.skipSpace();
    const char sign = in.peek();
    // The digit right after the sign tells an offset from the "-" between start and end. In
    // "sunset - sunrise" a blank follows, so the sign is left for windowLine; "sunset-06:00" reads
    // as six hours before sunset and still needs an end.
    if ((sign == '+' || sign == '-') && in.digitAt(1)) {
        in.take(sign);
        int seconds = 0;
        if (!in.hoursMinutes(seconds, 23)) {
            why = "an offset is HH:MM, less than 24 hours: " + in.rest();
            return false;
        }
        t.offsetSeconds = sign == '-' ? -seconds : seconds;
    } else {
        // No offset: the sign, if there is one, belongs to whoever reads next.
        in.seek(beforeSign);
    }
    return true;
}

bool date(Scanner& in, int& year, int& month, int& day)
{
    in.skipSpace();
    const size_t start = in.at();
    int a = 0, b = 0, c = 0;
    year = 0;
    // The form with a year is tried first and needs exactly four digits before the "-". "04-01"
    // stops at two, so the cursor goes back and it is read as month and day, with year 0 meaning
    // every year.
    if (in.number(a, 4) && in.at() - start == 4 && in.take('-') && in.number(b, 2) && in.take('-') &&
        in.number(c, 2)) {
        year = a;
        month = b;
        day = c;
    } else {
        in.seek(start);
        if (!(in.number(a, 2) && in.take('-') && in.number(b, 2))) {
            in.seek(start);
            return false;
        }
        month = a;
        day = b;
    }
    // February has 29 days whatever the year, since MM-DD has none to check. inDates only compares
    // numbers, so 02-29 works as a bound in any year.
    static const int monthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || day < 1 || day > monthDays[month - 1]) {
        in.seek(start);
        return false;
    }
    return true;
}

int weekday(const std::string& name)
{
    // Expects lower case, which word() delivers; an empty word matches nothing and gives -1.
    for (int d = 0; d < 7; ++d) {
        if (name == WeekdayNames[d]) {
            return d;
        }
    }
    return -1;
}

bool weekdays(Scanner& in, unsigned& days, std::string& why)
{
    // Clears the default of all seven days, so that only the named ones count.
    days = 0;
    do {
        const int first = weekday(in.word());
        if (first < 0) {
            why = "days are mon, tue, wed, thu, fri, sat, sun, parted by commas, or a range such as mon-fri";
            return false;
        }
        int last = first;
        in.skipSpace();
        if (in.take('-')) {
            last = weekday(in.word());
            if (last < 0) {
                why = "a range of days ends in a day: mon-fri";
                return false;
            }
        }
        // Goes round the end of the week: fri-mon sets bits 5, 6, 0 and 1, which is 0x63. The test
        // comes after the bit is set, so a single day sets its own bit and stops; a plain d <=
        // last would set nothing for fri-mon.
        for (int d = first;; d = (d + 1) % 7) {
            days |= 1u << d;
            if (d == last) {
                break;
            }
        }
        in.skipSpace();
    } while (in.take(','));
    return true;
}

// The part after the two times: duty cycle, dates, days, in that order.
bool extras(Scanner& in, ScheduleRule& rule, std::string& why)
{
    // `before` marks the place ahead of the word being tried. Each clause that matches moves it
    // on, so a word no clause wanted can be given back at the end.
    size_t before = in.at();
    std::string w = in.word();
    if (w == "record") {
        int on = 0, every = 0;
        in.skipSpace();
        // The && chain reads strictly from left to right and stops at the first mismatch. The
        // comma expression is there because number() does not skip blanks itself.
        const bool ok = in.number(on, 4) && in.word() == "min" && in.word() == "every" &&
                        (in.skipSpace(), in.number(every, 4)) && in.word() == "min";
        if (!ok) {
            why = "a duty cycle reads \"record <n> min every <m> min\"";
            return false;
        }
        // Recording less than the stretch leaves a gap, so the pieces of one window do not merge
        // back together in PlanWindows. It also makes `every` at least 2, so everySeconds cannot
        // be 0, which means no duty cycle.
        if (on < 1 || on >= every || every > 1440) {
            why = "a duty cycle records 1 minute or more, less than its stretch of at most 1440 minutes";
            return false;
        }
        rule.recordSeconds = on * 60;
        rule.everySeconds = every * 60;
        before = in.at();
        w = in.word();
    }
    if (w == "from") {
        DateRange r;
        if (!date(in, r.fromYear, r.fromMonth, r.fromDay) || in.word() != "to" ||
            !date(in, r.toYear, r.toMonth, r.toDay)) {
            why = "dates read \"from YYYY-MM-DD to YYYY-MM-DD\" or \"from MM-DD to MM-DD\" (every year)";
            return false;
        }
        // Year 0 marks a date without one; inDates looks at fromYear alone to choose how it
        // compares, so a mixed pair has no meaning there.
        if ((r.fromYear == 0) != (r.toYear == 0)) {
            why = "both dates of a range have a year, or neither";
            return false;
        }
        // Only dates with years must be in order; without years, a first date after the last means
        // a range over the new year.
        if (r.fromYear != 0 && std::make_tuple(r.fromYear, r.fromMonth, r.fromDay) >
                                   std::make_tuple(r.toYear, r.toMonth, r.toDay)) {
            why = "the range's first date comes after its last";
            return false;
        }
        rule.dates = r;
        before = in.at();
        w = in.word();
    }
    if (w == "on") {
        if (!weekdays(in, rule.weekdays, why)) {
            return false;
        }
        before = in.at();
        w = in.word();
    }
    // Whatever is left is an unknown word, a repeated clause or one out of order, as each clause
    // is looked for once. Going back first puts that word into the message.
    in.seek(before);
    if (!in.atEnd()) {
        why = "unexpected: " + in.rest() + " (after the window come, in this order: record <n> min every <m> min, "
              "from <date> to <date>, on <days>)";
        return false;
    }
    return true;
}

bool windowLine(const std::string& line, ScheduleRule& rule, std::string& why)
{
    Scanner in(line);
    if (!timeOfDay(in, rule.start, why)) {
        return false;
    }
    in.skipSpace();
    if (!in.take('-')) {
        why = "start and end are parted by \"-\": " + in.rest();
        return false;
    }
    if (!timeOfDay(in, rule.end, why)) {
        return false;
    }
    // Equal clock times would otherwise become a window to the same time next day, because
    // ruleWindow moves an end that is not after its start to the next date. Sun times change from
    // day to day, so they can't be compared here.
    if (!rule.start.bySun && !rule.end.bySun && rule.start.clockSeconds % 86400 == rule.end.clockSeconds % 86400) {
        why = "start and end are the same time";
        return false;
    }
    return extras(in, rule, why);
}

bool zoneExists(const std::string& zone)
{
    // UTC is accepted without a look at the zone files, so it works on a board that has none
    // installed.
    if (zone == "UTC") {
        return true;
    }
    // The name is appended to a directory path below, so an absolute path or ".." is refused to
    // keep the lookup inside that directory.
    if (zone.empty() || zone[0] == '/' || zone.find("..") != std::string::npos) {
        return false;
    }
    struct stat st {};
    // Asking for a regular file turns down a bare region such as Europe, which is a directory.
    // stat follows links, so zone names that are links to others count.
    return stat(("/usr/share/zoneinfo/" + zone).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

bool Schedule::usesSun() const
{
    for (const ScheduleRule& r : rules) {
        if (r.usesSun()) {
            return true;
        }
    }
    return false;
}

bool ParseSchedule(const std::string& text, const std::string& name, Schedule& out, std::string& error)
{
    // Everything is gathered here and copied to `out` only at the end, which leaves the caller's
    // schedule untouched on any error.
    Schedule s;
    error.clear();
    bool zoneSeen = false, unsyncSeen = false;
    size_t lineNumber = 0;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(at, end - at);
        // For a last line without a newline this goes past the end of the text, which ends the
        // loop.
        at = end + 1;
        ++lineNumber;
        const size_t hash = line.find('#');
        line = trimmed(hash == std::string::npos ? line : line.substr(0, hash));
        auto bad = [&](const std::string& why) {
            error += (error.empty() ? "" : "\n") + name + ": line " + std::to_string(lineNumber) + ": " + why;
        };
        if (line.empty()) {
            continue;
        }
        bool control = false;
        // As unsigned char, bytes of 0x80 and above are not negative and so pass the < 0x20 test;
        // UTF-8 text is not mistaken for control characters.
        for (unsigned char c : line) {
            control = control || (c < 0x20 && c != '\t') || c == 0x7f;
        }
        if (control) {
            bad("a control character");
            continue;
        }
        const size_t equals = line.find('=');
        // No form of window line contains "=", so it is enough to tell settings apart.
        if (equals != std::string::npos) {
            const std::string key = trimmed(line.substr(0, equals));
            const std::string value = trimmed(line.substr(equals + 1));
            if (key == "zone") {
                if (zoneSeen) {
                    bad("zone given twice");
                } else if (!zoneExists(value)) {
                    bad("no such time zone: '" + value + "' (give a name such as Europe/Berlin or UTC)");
                }
                // Set even when the value was bad, so a second zone line is reported as a repeat.
                // The bad value stored here goes nowhere, since any error keeps `s` from being
                // copied out.
                zoneSeen = true;
                s.zone = value;
            } else if (key == "unsynchronized") {
                if (unsyncSeen) {
                    bad("unsynchronized given twice");
                } else if (value != "record" && value != "follow") {
                    bad("unsynchronized is record or follow: '" + value + "'");
                }
                unsyncSeen = true;
                s.unsynchronized = value == "follow" ? Unsynchronized::Follow : Unsynchronized::Record;
            } else {
                bad("unknown setting '" + key + "' (zone, unsynchronized)");
            }
            continue;
        }
        ScheduleRule rule;
        rule.line = static_cast<int>(lineNumber);
        rule.text = line;
        std::string why;
        if (!windowLine(line, rule, why)) {
            bad(why);
            continue;
        }
        s.rules.push_back(rule);
    }
    // Comes before the check for no rules: when every window line was bad, those errors are
    // reported and not a missing window.
    if (!error.empty()) {
        return false;
    }
    if (s.rules.empty()) {
        error = name + ": no window: give one a line, such as 06:00-09:30 or sunrise-01:00 - sunrise+03:00";
        return false;
    }
    out = s;
    return true;
}

bool ReadSchedule(const std::string& path, Schedule& out, std::string& error)
{
    // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link. O_NONBLOCK
    // keeps it from hanging on a FIFO without a writer, which the check for a regular file then
    // refuses.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    // Asks about the open descriptor, not the path, so the file checked is the one that is read
    // even if the path is replaced meanwhile.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > MaxFileBytes) {
        close(fd);
        error = path + ": not a regular file of at most 64 KiB";
        return false;
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        // A signal interrupted the read before any data came; this is no error, so it is tried
        // again.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            // The message is built before close, which may change errno.
            error = path + ": " + std::strerror(errno);
            close(fd);
            return false;
        }
        if (n == 0 || text.size() + static_cast<size_t>(n) > MaxFileBytes) {
            break;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return ParseSchedule(text, path, out, error);
}
