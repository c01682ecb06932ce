/*
 * Writes the recorder's report lines as text and reads them back into figures. A line is some
 * leading words followed by key=value fields; fields_after splits it, and small readers check each
 * value. File lines are driven by the Rules table, which FileLine, ParseFileLine and FileFieldText
 * share, so a field's text and its reader stand side by side. The line parsers fill a local result
 * and hand it over only when they return true, so a refused line leaves the caller's figures
 * alone. Rules and the leading words are built at start-up, so static initializers elsewhere must
 * not depend on them.
 */
#include "ReportLines.h"

#include "LogLayout.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>

namespace {

const char* const Unknown = "unknown";
const std::string FileWord = "file";
const std::string ClockStepWords = "clock step";
const std::string HostWord = "host";
const std::string DeviceBufferWords = "device";

std::string formatted(const char* format, double value)
{
    // Text longer than 63 characters is cut by snprintf, not written past the end.
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

std::string time_or_unknown(bool known, int64_t utcNs)
{
    return known ? UtcText(utcNs) : Unknown;
}

std::string pair_text(const std::string& left, const std::string& right)
{
    return left + "," + right;
}

bool read_unsigned(const std::string& s, uint64_t& value)
{
    // Nineteen digits are at most 9999999999999999999, which is below 2^64, so the sum below
    // cannot overflow. A number of twenty digits is refused even where it would fit.
    if (s.empty() || s.size() > 19) {
        return false;
    }
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') {
            return false;
        }
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    value = v;
    return true;
}

bool read_number(const std::string& s, double& value)
{
    if (s.empty()) {
        return false;
    }
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    // The whole text must be used up, so "1.5x" fails. strtod also accepts "inf" and "nan" and
    // turns "1e999" into infinity; isfinite refuses these.
    if (end != s.c_str() + s.size() || !std::isfinite(v)) {
        return false;
    }
    value = v;
    return true;
}

bool read_dbfs(const std::string& s, double& value)
{
    // Digital silence has no finite level, so this one spelling, the one DbfsText writes, is let
    // through ahead of read_number.
    if (s == "-inf") {
        value = -INFINITY;
        return true;
    }
    return read_number(s, value);
}

// "left,right"
bool split_pair(const std::string& s, std::string& left, std::string& right)
{
    const std::string::size_type comma = s.find(',');
    // Exactly one comma is allowed: "1,2,3" is refused here, while "1," gives an empty right half,
    // which the value readers refuse.
    if (comma == std::string::npos || s.find(',', comma + 1) != std::string::npos) {
        return false;
    }
    left = s.substr(0, comma);
    right = s.substr(comma + 1);
    return true;
}

// "left,right" read into both channels' values, which keep what they held
// unless both halves read.
template <typename T>
bool read_pair(const std::string& s, T (&values)[2], bool (*read)(const std::string&, T&))
{
    std::string l, r;
    T a{}, b{};
    if (!split_pair(s, l, r) || !read(l, a) || !read(r, b)) {
        return false;
    }
    values[0] = a;
    values[1] = b;
    return true;
}

// "<words> key=value key=value": the fields after the leading words, false
// when the text does not begin with them. A word without '=' is passed over.
bool fields_after(const std::string& text, const std::string& words, std::map<std::string, std::string>& fields)
{
    // The space is required after the words, so "files D000001" is no file line, and neither is
    // "file" on its own.
    if (text.compare(0, words.size(), words) != 0 || text.size() <= words.size() || text[words.size()] != ' ') {
        return false;
    }
    std::string::size_type at = words.size() + 1;
    while (at < text.size()) {
        std::string::size_type end = text.find(' ', at);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string word = text.substr(at, end - at);
        // The first '=' divides the word, so "a=b=c" is key "a" with value "b=c". Doubled spaces
        // give empty words, which have no '=' and are passed over.
        const std::string::size_type eq = word.find('=');
        if (eq != std::string::npos && eq != 0) {
            // emplace does not overwrite, so the first of two fields with the same key counts.
            fields.emplace(word.substr(0, eq), word.substr(eq + 1));
        }
        at = end + 1;
    }
    return true;
}

// The shown rule of fields that every file line carries, even when their value is "unknown".
bool always(const FileFigures&)
{
    return true;
}

// A kind's count, taken out of the unsorted total read before it.
bool read_lost(const std::string& v, FileFigures& f, LossKind kind)
{
    uint64_t n = 0;
    if (!read_unsigned(v, n)) {
        return false;
    }
    f.lost[LossIndex(kind)] = n;
    // The subtraction stops at zero, since kinds that add up to more than the total would
    // otherwise wrap it. With lost_frames=10 and lost_ring_full=4, 6 stay unsorted;
    // lost_overwritten=6 then takes the rest.
    f.lostUnsorted -= std::min(n, f.lostUnsorted);
    return true;
}

// The table. Each row writes exactly what its reader takes back.
const std::vector<FileFieldRule> Rules = {
    {FieldFrames, "frames", always, [](const FileFigures& f) { return std::to_string(f.frames); },
     [](const std::string& v, FileFigures& f) { return read_unsigned(v, f.frames); }},
    {FieldFirstFrameUtc, "first_frame_utc", always,
     [](const FileFigures& f) { return time_or_unknown(f.timeKnown, f.firstFrameUtcNs); },
     [](const std::string& v, FileFigures& f) {
         // "unknown" is a proper value and reads successfully, so the field counts as given and
         // not as garbled, with timeKnown false.
         if (v == Unknown) {
             f.timeKnown = false;
             return true;
         }
         f.timeKnown = ParseUtcText(v, f.firstFrameUtcNs);
         return f.timeKnown;
     }},
    {FieldClock, "clock", always,
     [](const FileFigures& f) { return std::string(f.synchronized ? "synchronized" : "unsynchronized"); },
     [](const std::string& v, FileFigures& f) {
         if (v != "synchronized" && v != "unsynchronized") {
             return false;
         }
         f.synchronized = v == "synchronized";
         return true;
     }},
    {FieldSteppedAfter, "stepped_after", [](const FileFigures& f) { return f.clockStepped; },
     [](const FileFigures& f) { return SignedSecondsText(f.steppedAfterNs); },
     [](const std::string& v, FileFigures& f) {
         f.clockStepped = ParseSignedSeconds(v, f.steppedAfterNs);
         return f.clockStepped;
     }},
    {FieldRatePpm, "rate_ppm", always,
     [](const FileFigures& f) { return f.rateKnown ? PpmText(f.ratePpm) : std::string(Unknown); },
     [](const std::string& v, FileFigures& f) {
         if (v == Unknown) {
             f.rateKnown = false;
             return true;
         }
         double ppm = 0.0;
         // An error of -1000000 ppm would mean a rate of zero, so the limits themselves are
         // excluded.
         if (!read_number(v, ppm) || ppm <= -1e6 || ppm >= 1e6) {
             return false;
         }
         f.rateKnown = true;
         f.ratePpm = ppm;
         return true;
     }},
    {FieldPeakDbfs, "peak_dbfs", always,
     [](const FileFigures& f) { return pair_text(DbfsText(f.peakDbfs[0]), DbfsText(f.peakDbfs[1])); },
     [](const std::string& v, FileFigures& f) { return read_pair(v, f.peakDbfs, read_dbfs); }},
    {FieldRmsDbfs, "rms_dbfs", always,
     [](const FileFigures& f) { return pair_text(DbfsText(f.rmsDbfs[0]), DbfsText(f.rmsDbfs[1])); },
     [](const std::string& v, FileFigures& f) { return read_pair(v, f.rmsDbfs, read_dbfs); }},
    {FieldClipped, "clipped", always,
     [](const FileFigures& f) { return pair_text(std::to_string(f.clipped[0]), std::to_string(f.clipped[1])); },
     [](const std::string& v, FileFigures& f) { return read_pair(v, f.clipped, read_unsigned); }},
    {FieldZeroFrames, "zero_frames", always, [](const FileFigures& f) { return std::to_string(f.zeroFrames); },
     [](const std::string& v, FileFigures& f) { return read_unsigned(v, f.zeroFrames); }},
    // The sum of the kinds that follow it. Read, it is held as unsorted
    // until each kind's own field takes its share.
    {FieldLostFrames, "lost_frames", always,
     [](const FileFigures& f) {
         // Frames without a known kind still count. A line with only lost_frames=10 keeps 10 in
         // lostUnsorted and is written with the same total.
         uint64_t all = f.lostUnsorted;
         for (uint64_t n : f.lost) {
             all += n;
         }
         return std::to_string(all);
     },
     [](const std::string& v, FileFigures& f) { return read_unsigned(v, f.lostUnsorted); }},
    {FieldLostRingFull, LossKinds[LossIndex(LossKind::RingFull)].field, always,
     [](const FileFigures& f) { return std::to_string(f.lost[LossIndex(LossKind::RingFull)]); },
     [](const std::string& v, FileFigures& f) { return read_lost(v, f, LossKind::RingFull); }},
    {FieldLostOverwritten, LossKinds[LossIndex(LossKind::Overwritten)].field, always,
     [](const FileFigures& f) { return std::to_string(f.lost[LossIndex(LossKind::Overwritten)]); },
     [](const std::string& v, FileFigures& f) { return read_lost(v, f, LossKind::Overwritten); }},
    {FieldOverflowBlocks, "overflow_blocks", always,
     [](const FileFigures& f) { return std::to_string(f.overflowBlocks); },
     [](const std::string& v, FileFigures& f) { return read_unsigned(v, f.overflowBlocks); }},
    {FieldFreeMinutes, "free_minutes", always,
     [](const FileFigures& f) { return f.freeKnown ? std::to_string(f.freeMinutes) : std::string(Unknown); },
     [](const std::string& v, FileFigures& f) {
         if (v == Unknown) {
             f.freeKnown = false;
             return true;
         }
         f.freeKnown = read_unsigned(v, f.freeMinutes);
         return f.freeKnown;
     }},
};

const FileFieldRule* rule_of(FileField field)
{
    for (const FileFieldRule& r : Rules) {
        if (r.field == field) {
            return &r;
        }
    }
    return nullptr;
}

} // namespace

const std::vector<FileFieldRule>& FileFieldRules()
{
    return Rules;
}

std::string UtcText(int64_t utcNs)
{
    // Floor division, so that instants before 1970 still truncate downwards.
    int64_t seconds = utcNs / 1000000000;
    int64_t remainder = utcNs % 1000000000;
    // C++ division rounds toward zero. For -1 ns it gives 0 s and -1 ns, which becomes -1 s and
    // 999999999 ns, so the text ends in 23:59:59.999 of 1969-12-31.
    if (remainder < 0) {
        remainder += 1000000000;
        --seconds;
    }
    const time_t whole = static_cast<time_t>(seconds);
    struct tm parts {};
    if (gmtime_r(&whole, &parts) == nullptr) {
        return Unknown;
    }
    char text[48];
    // The division cuts the fraction and does not round it, so 999999999 ns is .999 and never
    // spills into the next second. What is below a millisecond does not survive writing and
    // reading back.
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, static_cast<int>(remainder / 1000000));
    return text;
}

bool ParseUtcText(const std::string& text, int64_t& utcNs)
{
    // 2026-12-15T08:16:45.123Z
    if (text.size() != 24 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':' || text[19] != '.' || text[23] != 'Z') {
        return false;
    }
    auto digits = [&text](std::string::size_type at, std::string::size_type n, int& value) {
        value = 0;
        for (std::string::size_type i = at; i < at + n; ++i) {
            if (text[i] < '0' || text[i] > '9') {
                return false;
            }
            value = value * 10 + (text[i] - '0');
        }
        return true;
    };
    int y, mo, d, h, mi, s, ms;
    if (!digits(0, 4, y) || !digits(5, 2, mo) || !digits(8, 2, d) || !digits(11, 2, h) || !digits(14, 2, mi) ||
        !digits(17, 2, s) || !digits(20, 3, ms) || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 ||
        s > 60) {
        return false;
    }
    struct tm parts {};
    parts.tm_year = y - 1900;
    parts.tm_mon = mo - 1;
    parts.tm_mday = d;
    parts.tm_hour = h;
    parts.tm_min = mi;
    parts.tm_sec = s;
    const time_t whole = timegm(&parts);
    // timegm returns -1 for failure, but also for 1969-12-31T23:59:59, so on that one day -1 is
    // taken as a time.
    if (whole == static_cast<time_t>(-1) && !(y == 1969 && mo == 12 && d == 31)) {
        return false;
    }
    utcNs = static_cast<int64_t>(whole) * 1000000000 + int64_t{ms} * 1000000;
    return true;
}

std::string DbfsText(double dbfs)
{
    if (std::isinf(dbfs) && dbfs < 0) {
        return "-inf";
    }
    const std::string text = formatted("%.1f", dbfs);
    // A small negative level such as -0.04 rounds to "-0.0", which would differ in text from the
    // same level written as zero.
    return text == "-0.0" ? "0.0" : text;
}

std::string PpmText(double ppm)
{
    const std::string text = formatted("%+.1f", ppm);
    return text == "-0.0" ? "+0.0" : text;
}

std::string SignedSecondsText(int64_t ns)
{
    const std::string text = formatted("%+.3f", static_cast<double>(ns) / 1e9);
    // At most half a millisecond below zero prints as "-0.000"; it is written with a plus, so that
    // zero has one spelling.
    return text == "-0.000" ? "+0.000" : text;
}

bool ParseSignedSeconds(const std::string& text, int64_t& ns)
{
    // +3600.123: a sign, whole seconds, a point and three digits.
    const std::string::size_type point = text.find('.');
    // The shortest text is "+0.000", six characters. A point at index 2 or later leaves at least
    // one digit after the sign, and a rest of four characters is the point and three digits.
    if (text.size() < 6 || (text[0] != '+' && text[0] != '-') || point == std::string::npos || point < 2 ||
        text.size() - point != 4) {
        return false;
    }
    uint64_t whole = 0, ms = 0;
    if (!read_unsigned(text.substr(1, point - 1), whole) || !read_unsigned(text.substr(point + 1), ms) ||
        whole > 9000000000u) {
        return false;
    }
    // The sign is applied to the sum, so "-1.500" is -1500000000 ns and not -1 s plus 500 ms.
    const int64_t magnitude = static_cast<int64_t>(whole) * 1000000000 + static_cast<int64_t>(ms) * 1000000;
    ns = text[0] == '-' ? -magnitude : magnitude;
    return true;
}

std::string SecondsText(double seconds)
{
    return formatted("%.1f", seconds);
}

std::string FileLine(const FileFigures& f)
{
    std::string line = FileWord + " " + DataFileName(f.file);
    for (const FileFieldRule& r : Rules) {
        if (r.shown(f)) {
            line += std::string(" ") + r.key + "=" + r.write(f);
        }
    }
    return line;
}

bool ParseFileLine(const std::string& text, FileFigures& figures)
{
    std::map<std::string, std::string> fields;
    if (!fields_after(text, FileWord, fields)) {
        return false;
    }
    // The file's name is the first word after "file".
    const std::string::size_type start = FileWord.size() + 1;
    // When no space follows the name, find returns npos and substr takes the rest, so "file
    // D000003" with no fields still reads.
    const std::string name = text.substr(start, text.find(' ', start) - start);
    FileFigures f;
    if (!ParseNumberedName(name, 'D', 6, f.file)) {
        return false;
    }
    for (const FileFieldRule& r : Rules) {
        const auto value = fields.find(r.key);
        if (value == fields.end()) {
            // A field that is not in the line gets neither bit, which tells it apart from one
            // whose value could not be read. Keys without a row in the table are never looked up,
            // so they do no harm.
            continue;
        }
        const uint32_t bit = 1u << r.field;
        if (r.read(value->second, f)) {
            f.given |= bit;
        } else {
            // A bad value does not refuse the line; the other fields are still read and only this
            // one is marked.
            f.garbled |= bit;
        }
    }
    figures = f;
    return true;
}

FileField LostField(LossKind kind)
{
    return kind == LossKind::RingFull ? FieldLostRingFull : FieldLostOverwritten;
}

std::string FileFieldText(const FileFigures& figures, FileField field)
{
    const FileFieldRule* r = rule_of(field);
    // The value is written anew from the figures and not copied from the line, so it comes out in
    // the form FileLine uses.
    return r != nullptr && figures.Gives(field) ? r->write(figures) : std::string(Unknown);
}

std::string SteppedAfterField(bool shown, int64_t steppedAfterNs)
{
    // The leading space lets a caller append the result to a finished line as it is, whether the
    // field is shown or empty.
    return shown ? " stepped_after=" + SignedSecondsText(steppedAfterNs) : std::string();
}

std::string ClockStepLine(int64_t byNs, int64_t atUtcNs, bool synchronized)
{
    return ClockStepWords + " by=" + SignedSecondsText(byNs) + " at=" + UtcText(atUtcNs) +
           " clock=" + (synchronized ? "synchronized" : "unsynchronized");
}

bool ParseClockStepLine(const std::string& text, ClockStepFigures& step)
{
    std::map<std::string, std::string> fields;
    if (!fields_after(text, ClockStepWords, fields)) {
        return false;
    }
    ClockStepFigures s;
    const auto by = fields.find("by");
    const auto at = fields.find("at");
    // A line with the right words is accepted even when by or at is missing or wrong. byNs and
    // atUtcNs count only when readable is true, since the first may have been set before the
    // second failed.
    s.readable = by != fields.end() && at != fields.end() && ParseSignedSeconds(by->second, s.byNs) &&
                 ParseUtcText(at->second, s.atUtcNs);
    const auto clock = fields.find("clock");
    // A missing or unknown clock word leaves clockGiven false, so it is not mistaken for
    // "unsynchronized".
    if (clock != fields.end() && (clock->second == "synchronized" || clock->second == "unsynchronized")) {
        s.clockGiven = true;
        s.synchronized = clock->second == "synchronized";
    }
    step = s;
    return true;
}

std::string HostLine(const std::string& hostName)
{
    if (hostName.empty()) {
        return "";
    }
    // The bytes are compared as unsigned, so those from 0x80 up, as in UTF-8 names, pass. A space
    // would end the field early when the line is read back, so such a name gets no line at all.
    for (unsigned char c : hostName) {
        if (c <= 0x20 || c == 0x7f || c == '=') {
            return "";
        }
    }
    return HostWord + " name=" + hostName;
}

bool ParseHostLine(const std::string& text, std::string& hostName)
{
    std::map<std::string, std::string> fields;
    if (!fields_after(text, HostWord, fields)) {
        return false;
    }
    const auto name = fields.find("name");
    if (name == fields.end() || name->second.empty()) {
        return false;
    }
    hostName = name->second;
    return true;
}

std::string DeviceBufferLine(const DeviceBufferFigures& device)
{
    return DeviceBufferWords + " buffer=" + std::to_string(device.BufferFrames()) +
           " periods=" + std::to_string(device.periods) + " period=" + std::to_string(device.periodFrames);
}

bool ParseDeviceBufferLine(const std::string& text, DeviceBufferFigures& device)
{
    std::map<std::string, std::string> fields;
    if (!fields_after(text, DeviceBufferWords, fields)) {
        return false;
    }
    uint64_t buffer = 0;
    DeviceBufferFigures d;
    const auto value = [&fields](const char* key, uint64_t& v) {
        // The product of two values of at most UINT32_MAX still fits in 64 bits. Zero is refused
        // as well, since a buffer without periods or frames says nothing.
        const auto found = fields.find(key);
        return found != fields.end() && read_unsigned(found->second, v) && v != 0 && v <= UINT32_MAX;
    };
    if (!value("buffer", buffer) || !value("periods", d.periods) || !value("period", d.periodFrames) ||
        d.BufferFrames() != buffer) {
        return false;
    }
    device = d;
    return true;
}

std::string SilentLine(bool timeKnown, int64_t sinceUtcNs)
{
    // An unknown time is written as since=unknown, which ParseUtcText refuses, so ParseAlertLine
    // returns the alert with timeKnown false.
    return "input silent since=" + time_or_unknown(timeKnown, sinceUtcNs);
}

std::string BackLine(double seconds)
{
    // ParseAlertLine accepts a single digit after the point, so writing more decimals in
    // SecondsText would make the duration unreadable.
    return "input back after=" + SecondsText(seconds);
}

std::string ClippingLine(bool timeKnown, int64_t sinceUtcNs)
{
    return "input clipping since=" + time_or_unknown(timeKnown, sinceUtcNs);
}

std::string UnclippedLine(double seconds)
{
    return "input unclipped after=" + SecondsText(seconds);
}

std::string DiskLowLine(uint64_t freeMinutes)
{
    // ParseAlertLine has no entry for these words and returns false for this line.
    return "disk low free_minutes=" + std::to_string(freeMinutes);
}

bool ParseAlertLine(const std::string& text, AlertFigures& alert)
{
    // Beginnings carry since and perhaps stepped_after, ends carry after. None of the words begins
    // another entry, so the order of the entries does not matter.
    static const struct {
        const char* words;
        AlertFigures::Kind kind;
        bool begins;
    } Alerts[] = {
        {"input silent", AlertFigures::Silent, true},
        {"input back", AlertFigures::Back, false},
        {"input clipping", AlertFigures::Clipping, true},
        {"input unclipped", AlertFigures::Unclipped, false},
    };
    for (const auto& a : Alerts) {
        std::map<std::string, std::string> fields;
        if (!fields_after(text, a.words, fields)) {
            continue;
        }
        AlertFigures f;
        f.kind = a.kind;
        if (a.begins) {
            const auto since = fields.find("since");
            // The words alone decide the kind; a missing or unreadable time leaves timeKnown false
            // and the alert still counts.
            f.timeKnown = since != fields.end() && ParseUtcText(since->second, f.sinceUtcNs);
            const auto stepped = fields.find("stepped_after");
            f.stepped = stepped != fields.end() && ParseSignedSeconds(stepped->second, f.steppedAfterNs);
        } else {
            // Seconds and tenths, as SecondsText writes them.
            const auto after = fields.find("after");
            if (after != fields.end()) {
                const std::string& v = after->second;
                const std::string::size_type dot = v.find('.');
                const std::string whole = v.substr(0, dot);
                // Whole seconds without a point read as zero tenths, so "12" is 12.0 s.
                const std::string tenth = dot == std::string::npos ? "0" : v.substr(dot + 1);
                if (!whole.empty() && whole.size() <= 12 && whole.find_first_not_of("0123456789") == std::string::npos &&
                    tenth.size() == 1 && tenth[0] >= '0' && tenth[0] <= '9') {
                    f.durationKnown = true;
                    // Integers keep the value exact: "12.5" is 12 * 1000000000 + 5 * 100000000 =
                    // 12500000000 ns.
                    f.durationNs = std::stoll(whole) * 1000000000 + (tenth[0] - '0') * 100000000;
                }
            }
        }
        alert = f;
        return true;
    }
    return false;
}
