/*
 * Turns what is known of one data file into the text an output carries, and reads such text back
 * to tell where an existing output came from. FactsOf gathers the facts, fingerprint included;
 * guanoFields lays them out once, GuanoText writes them as lines, and VorbisComments carries that
 * text whole beside its own names. In the other direction ParseGuano makes a map that SameSource
 * and ShorterExportOf compare with fresh facts. They look fields up by the very names guanoFields
 * writes, so a renamed key must change in both places or earlier outputs stop matching.
 */
#include "Metadata.h"

#include "AudioFormat.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <sstream>
#include <vector>

namespace {

// Works in integers, so a long recording loses no precision; the last digit is cut, not rounded.
// The remainder is taken before the multiplication, which keeps the product small. At 48000
// samples a second, 72000 frames give 1 and 24000 * 1000000 / 48000, so "1.500000".
std::string secondsText(uint64_t frames)
{
    char text[48];
    std::snprintf(text, sizeof text, "%llu.%06llu", static_cast<unsigned long long>(frames / SamplesPerSecond),
                  static_cast<unsigned long long>(frames % SamplesPerSecond * 1000000 / SamplesPerSecond));
    return text;
}

// Decimal degrees and metres as a person wrote them: no trailing zeros.
std::string numberText(double v)
{
    char text[32];
    // %g drops trailing zeros and keeps ten significant digits: 51.50 becomes "51.5", and 120.0
    // becomes "120".
    std::snprintf(text, sizeof text, "%.10g", v);
    return text;
}

// The order of the list is the order of the lines in the output: GUANO wants its version first, so
// new fields go after it. A fact that may be absent gets a field only when it is there, except the
// rate and the losses, which say "unknown".
std::vector<std::pair<std::string, std::string>> guanoFields(const ExportFacts& f)
{
    std::vector<std::pair<std::string, std::string>> fields = {
        {"GUANO|Version", "1.0"},
        {"Timestamp", IsoUtcText(f.time.utcMs)},
        {"Samplerate", std::to_string(SamplesPerSecond)},
        {"Length", secondsText(f.frames)},
        {"Original Filename", OriginalName(f)},
        {"RECORD|Exporter", ProgramName + " " + ProgramVersion},
        {"RECORD|Run", f.run},
        {"RECORD|Data File", f.dataFile},
        {"RECORD|Frames", std::to_string(f.frames)},
        {"RECORD|Channels", std::to_string(Channels)},
        {"RECORD|Fingerprint", f.fingerprint},
        {"RECORD|Clock", f.time.clock},
        {"RECORD|Rate ppm", f.ratePpm},
        {"RECORD|Lost Frames", f.lostFrames},
        {"RECORD|Time Source", SourceText(f.time.source)},
        {"RECORD|Time Accuracy", AccuracyText(f.time)},
    };
    for (const LossKindName& kind : LossKinds) {
        fields.push_back({std::string("RECORD|Lost Frames ") + kind.title, f.lostByKind[LossIndex(kind.kind)]});
    }
    if (f.time.runStepped) {
        fields.push_back({"RECORD|Clock Stepped By", MovedText(f.time.movedMs)});
        fields.push_back({"RECORD|Time Before Step", IsoUtcZText(f.time.beforeStepUtcMs)});
    }
    // The zone is told only when the time was worked out from a start line; with another source
    // the offset has no bearing on it.
    if (f.time.source == TimeSource::StartLine) {
        fields.push_back({"RECORD|Start Line Zone", "UTC" + OffsetText(f.zoneOffsetSeconds)});
    }
    if (f.partialBytes != 0) {
        fields.push_back({"RECORD|Partial Frame Left Out", std::to_string(f.partialBytes) + " bytes"});
    }
    if (f.missingFrames != 0) {
        fields.push_back({"RECORD|Missing Frames", std::to_string(f.missingFrames) + " at the end (" +
                                                       secondsText(f.missingFrames) + " s, the data file ends early)"});
    }
    // GUANO's own location fields (WGS84 "latitude longitude" in decimal
    // degrees, metres above sea level); the rest of the deployment in ours.
    const Deployment& d = f.deployment;
    if (d.position) {
        fields.push_back({"Loc Position", numberText(d.position->latitude) + " " + numberText(d.position->longitude)});
    }
    if (d.elevation) {
        fields.push_back({"Loc Elevation", numberText(*d.elevation)});
    }
    if (!d.id.empty()) {
        fields.push_back({"RECORD|Deployment", d.id});
    }
    if (!d.microphone.empty()) {
        fields.push_back({"RECORD|Microphone", d.microphone});
    }
    if (d.sensitivity) {
        fields.push_back({"RECORD|Microphone Sensitivity", numberText(*d.sensitivity) + " dBFS at 94 dB SPL, 1 kHz"});
    }
    if (!d.notes.empty()) {
        fields.push_back({"RECORD|Notes", d.notes});
    }
    return fields;
}

// "; lost frames: ring_full 5, overwritten 2" when the line gave losses.
std::string lostText(const ExportFacts& f)
{
    std::string text;
    bool any = false;
    for (const LossKindName& kind : LossKinds) {
        const std::string& n = f.lostByKind[LossIndex(kind.kind)];
        text += std::string(text.empty() ? "; lost frames: " : ", ") + kind.cause + " " + n;
        // The text is built for each kind but returned only if one count is a real loss. With 5
        // and 0 both are listed, the zero too; with "0" and "unknown" the result is empty.
        any = any || (n != "0" && n != "unknown");
    }
    return any ? text : std::string();
}

} // namespace

ExportFacts FactsOf(const DataFile& file)
{
    ExportFacts facts;
    facts.run = file.runName;
    facts.dataFile = file.name;
    facts.frames = file.frames;
    facts.partialBytes = file.partialBytes;
    facts.missingFrames = file.missingFrames;
    facts.time = file.time;
    // Without a report line the rate and loss texts keep the "unknown" they are declared with,
    // which keeps "not known" apart from a count of 0.
    if (file.hasLine) {
        facts.ratePpm = FileFieldText(file.line, FieldRatePpm);
        facts.lostFrames = FileFieldText(file.line, FieldLostFrames);
        for (const LossKindName& kind : LossKinds) {
            facts.lostByKind[LossIndex(kind.kind)] = FileFieldText(file.line, LostField(kind.kind));
        }
    }
    facts.zoneOffsetSeconds = file.zoneOffsetSeconds;
    // This reads the data file from disk, so FactsOf costs up to two reads of 64 KiB for each
    // call.
    facts.fingerprint = Fingerprint(file.path, file.frames);
    return facts;
}

std::string Fingerprint(const std::string& path, uint64_t frames)
{
    const uint64_t Span = 65536;
    // Only whole frames count, so a trailing partial frame does not change the result. A smaller
    // frame count than the file holds gives the fingerprint the file had at that length, which
    // ShorterExportOf relies on.
    const uint64_t bytes = frames * FrameBytes;
    uint64_t hash = 14695981039346656037ull; // FNV-1a
    auto mix = [&hash](const unsigned char* p, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            hash = (hash ^ p[i]) * 1099511628211ull;
        }
    };
    std::vector<unsigned char> buffer(Span);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        // Reads the first and the last 64 KiB. The two overlap in a short file: 100000 bytes are
        // read from 0 and from 34464. At 65536 bytes or fewer both reads start at 0 and the same
        // bytes are mixed twice; changing that would change the fingerprints stored in earlier
        // outputs.
        for (uint64_t at : {uint64_t{0}, bytes > Span ? bytes - Span : uint64_t{0}}) {
            const ssize_t n = pread(fd, buffer.data(), static_cast<size_t>(std::min(Span, bytes)), static_cast<off_t>(at));
            if (n > 0) {
                mix(buffer.data(), static_cast<size_t>(n));
            }
        }
        close(fd);
    }
    // The count goes in as decimal digits, so it does not depend on the machine's byte order. It
    // tells apart files whose two ends agree but whose lengths differ.
    const std::string count = std::to_string(frames);
    mix(reinterpret_cast<const unsigned char*>(count.data()), count.size());
    char text[24];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

std::string OriginalName(const ExportFacts& facts)
{
    return facts.run + "/" + facts.dataFile;
}

std::string GuanoText(const ExportFacts& facts)
{
    std::string text;
    for (const auto& field : guanoFields(facts)) {
        text += field.first + ": " + field.second + "\n";
    }
    // RIFF wants chunks of even length, and libsndfile keeps a custom chunk
    // in 4-byte units, padding it with zero bytes that a GUANO reader would
    // take for text: blank lines make it a multiple of four.
    while (text.size() % 4 != 0) {
        // A text of 101 bytes gets three newlines to reach 104. ParseGuano passes over them, as
        // they hold no colon.
        text += "\n";
    }
    return text;
}

std::map<std::string, std::string> ParseGuano(const std::string& text)
{
    std::map<std::string, std::string> fields;
    std::istringstream lines(text);
    const char* const blank = " \t\r";
    auto trim = [blank](const std::string& s) {
        const std::string::size_type first = s.find_first_not_of(blank);
        return first == std::string::npos ? std::string() : s.substr(first, s.find_last_not_of(blank) - first + 1);
    };
    for (std::string line; std::getline(lines, line);) {
        // Splits at the first colon only, since values hold colons themselves, as the time in a
        // Timestamp does. Lines without a colon are skipped, and when a key comes twice the later
        // value wins.
        const std::string::size_type colon = line.find(':');
        if (colon != std::string::npos) {
            fields[trim(line.substr(0, colon))] = trim(line.substr(colon + 1));
        }
    }
    return fields;
}

std::vector<std::pair<std::string, std::string>> VorbisComments(const ExportFacts& f)
{
    std::vector<std::pair<std::string, std::string>> comments = {
        {"TITLE", OriginalName(f) + " " + IsoUtcZText(f.time.utcMs)},
        {"DATE", IsoUtcZText(f.time.utcMs)},
        {"DESCRIPTION", BextDescription(f)},
        {"ENCODER", ProgramName + " " + ProgramVersion},
        {"RECORD_RUN", f.run},
        {"RECORD_DATA_FILE", f.dataFile},
        {"RECORD_FRAMES", std::to_string(f.frames)},
        {"RECORD_FIRST_FRAME_UTC", IsoUtcZText(f.time.utcMs)},
        {"RECORD_TIME_SOURCE", SourceText(f.time.source)},
        {"RECORD_TIME_ACCURACY", AccuracyText(f.time)},
        {"RECORD_CLOCK", f.time.clock},
        {"RECORD_RATE_PPM", f.ratePpm},
        {"RECORD_LOST_FRAMES", f.lostFrames},
        {"RECORD_MISSING_FRAMES", std::to_string(f.missingFrames)},
    };
    for (const LossKindName& kind : LossKinds) {
        std::string name = "RECORD_";
        for (const char* c = kind.field; *c != '\0'; ++c) {
            // The cast to unsigned char is needed because toupper is undefined for negative
            // values, which a plain char may hold.
            name += static_cast<char>(std::toupper(static_cast<unsigned char>(*c)));
        }
        comments.push_back({name, f.lostByKind[LossIndex(kind.kind)]});
    }
    if (f.time.runStepped) {
        comments.push_back({"RECORD_CLOCK_STEPPED_BY", MovedText(f.time.movedMs)});
        comments.push_back({"RECORD_TIME_BEFORE_STEP", IsoUtcZText(f.time.beforeStepUtcMs)});
    }
    // The fingerprint, the deployment and the partial bytes reach the Vorbis comments only inside
    // this text, and SameSource needs the fingerprint from it.
    comments.push_back({"GUANO", GuanoText(f)});
    return comments;
}

// Also serves as the Vorbis DESCRIPTION. Run, file and first frame time lead and the losses come
// last, so a cut at the 256 characters of a bext description takes the losses first.
std::string BextDescription(const ExportFacts& f)
{
    std::string text = "record run " + f.run + " data file " + f.dataFile + "; first frame " +
                       IsoUtcZText(f.time.utcMs) + " UTC (" + SourceText(f.time.source) + ", " +
                       AccuracyPhrase(f.time) + ")";
    if (f.time.runStepped) {
        text += "; clock stepped, time moved by " + MovedText(f.time.movedMs);
    }
    return text + lostText(f);
}

uint64_t SamplesSinceMidnight(int64_t utcMs)
{
    // The remainder is negative for times before 1970, so a day is added: -1000 becomes 86399000,
    // one second before midnight.
    int64_t ms = utcMs % 86400000;
    if (ms < 0) {
        ms += 86400000;
    }
    // Multiplying before dividing keeps the milliseconds: at 48000 samples a second, 1500 ms give
    // 72000 samples, not 48000.
    return static_cast<uint64_t>(ms) * SamplesPerSecond / 1000;
}

namespace {

std::string fieldOf(const std::map<std::string, std::string>& guano, const std::string& key)
{
    // A missing field reads as empty, so in the comparisons below it simply fails to match.
    const auto found = guano.find(key);
    return found != guano.end() ? found->second : std::string();
}

// GUANO's Timestamp: ISO 8601, "YYYY-MM-DDTHH:MM:SS", optional fraction,
// then "Z", "+HH:MM"/"-HH:MM" (or no zone: local time, not known here).
bool guanoTimeMs(const std::string& text, int64_t& ms)
{
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, used = 0;
    // %n is not counted among the six conversions; it gives the characters used. As %2d also takes
    // a single digit, the length of 19 is what turns away "2026-1-5T8:16:45", and it lets the code
    // below go on from position 19.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute, &second, &used) !=
            6 ||
        used != 19) {
        return false;
    }
    size_t at = 19;
    int64_t fractionMs = 0;
    if (at < text.size() && text[at] == '.') {
        // Each digit is worth a tenth of the one before: ".25" gives 200 + 50 = 250 ms. From the
        // fourth digit on the scale is 0, so finer digits are read past and dropped.
        int64_t scale = 100;
        for (++at; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, scale /= 10) {
            fractionMs += (text[at] - '0') * scale;
        }
    }
    int64_t offsetSeconds = 0;
    // Without a zone this is empty and the time is refused, since it could not be placed on UTC.
    const std::string zone = text.substr(at);
    if (zone == "Z" || zone == "+00:00" || zone == "-00:00") {
        offsetSeconds = 0;
    } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
        int zh = 0, zm = 0;
        if (std::sscanf(zone.c_str() + 1, "%2d:%2d", &zh, &zm) != 2) {
            return false;
        }
        offsetSeconds = (zone[0] == '+' ? 1 : -1) * (zh * 3600 + zm * 60);
    } else {
        return false;
    }
    // The offset is what local time is ahead of UTC, so it is subtracted: 10:16:45+02:00 is
    // 08:16:45 UTC.
    ms = UtcMsFromCivil(year, month, day, hour, minute, second, static_cast<int>(fractionMs)) - offsetSeconds * 1000;
    return true;
}

} // namespace

bool SameSource(const std::map<std::string, std::string>& guano, const ExportFacts& facts)
{
    int64_t ms = 0;
    // The time is compared as milliseconds, not as text, because another tool may have written the
    // same moment with a different zone or fraction. The order matters: ms is compared only once
    // guanoTimeMs has set it.
    return fieldOf(guano, "Original Filename") == OriginalName(facts) &&
           guanoTimeMs(fieldOf(guano, "Timestamp"), ms) && ms == facts.time.utcMs &&
           fieldOf(guano, "RECORD|Frames") == std::to_string(facts.frames) &&
           fieldOf(guano, "RECORD|Fingerprint") == facts.fingerprint;
}

bool ShorterExportOf(const std::map<std::string, std::string>& guano, const ExportFacts& facts,
                     const std::string& rawPath)
{
    const std::string framesText = fieldOf(guano, "RECORD|Frames");
    // The text comes from an existing output and may hold anything. Digits only, and at most 19 of
    // them, keep stoull from throwing: the largest such number still fits in 64 bits.
    if (fieldOf(guano, "Original Filename") != OriginalName(facts) || framesText.empty() ||
        framesText.find_first_not_of("0123456789") != std::string::npos || framesText.size() > 19) {
        return false;
    }
    const uint64_t frames = std::stoull(framesText);
    // The count is checked first, so the raw file is read only for an output that is really
    // shorter. The time is left out of the comparison.
    return frames < facts.frames && fieldOf(guano, "RECORD|Fingerprint") == Fingerprint(rawPath, frames);
}
