// record-export end to end: the built program on data directories made by
// the test (and, for --remove-raw, beside a recorder built against the
// simulated device writing into the same data directory). What it writes
// is read back by independent readers: flac and metaflac, sox, exiftool,
// sndfile-info, and the test's own RIFF and GUANO parsers, which follow the
// published formats.
#include "E2eSupport.h"
#include "ExportFixture.h"
#include "ReportLines.h"
#include "Sidecar.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#ifndef RECORD_EXPORT_BIN
#error "RECORD_EXPORT_BIN must name the built record-export"
#endif
#ifndef RECORD_SIM_BIN
#error "RECORD_SIM_BIN must name the recorder built against the simulated device"
#endif

namespace {

using testsupport::TempDir;
using Env = std::map<std::string, std::string>;
using namespace std::chrono_literals;
namespace fx = exportfixture;

const uint64_t FullFile = 115200000;
const auto Timeout = 600s;

#ifndef RECORD_EXPORT_HOOKED_BIN
#error "RECORD_EXPORT_HOOKED_BIN must name record-export built with the tests' hooks"
#endif

e2e::Outcome exportRun(const TempDir& tmp, const std::vector<std::string>& args, Env env = {},
                       bool asNobody = false, const char* program = RECORD_EXPORT_BIN)
{
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    env.emplace("TZ", "UTC");
    return e2e::run(argv, env, tmp.path(), Timeout, asNobody);
}

// A host tool (never through the emulator): its standard output, and its
// exit status in status.
std::string tool(const std::string& command, int* status = nullptr)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    // When no pipe can be opened, status is left untouched; callers set it to -1 beforehand so
    // that this can't pass for success.
    if (pipe == nullptr) {
        return out;
    }
    char buffer[1 << 16];
    // Appending by count keeps zero bytes, which decoded audio is full of.
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        out.append(buffer, n);
    }
    const int s = pclose(pipe);
    if (status != nullptr) {
        *status = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
    }
    return out;
}

// Takes line ends and spaces off the end only, so that one-line tool output can be compared with a
// plain value.
std::string trimmed(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) {
        s.pop_back();
    }
    return s;
}

// A RIFF/WAVE file's chunks by id: each chunk is its id, a little-endian
// 32-bit size and that many bytes, then a pad byte when the size is odd.
struct Riff {
    // When an id occurs twice, the later chunk replaces the earlier one.
    std::map<std::string, std::string> chunks;
    // Empty when the whole file was parsed. Otherwise it names the first fault, and chunks holds
    // only what came before it.
    std::string problem;
};

// Each byte goes through unsigned char because a plain char may be signed, and a byte of 0x80 or
// more would then set all the higher bits. The caller must make sure that four bytes exist at the
// offset.
uint32_t le32(const std::string& s, size_t at)
{
    return static_cast<uint32_t>(static_cast<unsigned char>(s[at])) |
           static_cast<uint32_t>(static_cast<unsigned char>(s[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(s[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(s[at + 3])) << 24;
}

uint16_t le16(const std::string& s, size_t at)
{
    return static_cast<uint16_t>(static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1]) << 8);
}

Riff parseRiff(const std::string& file)
{
    Riff riff;
    // The length is tested first, since the later reads need 12 bytes. The RIFF size doesn't count
    // its own 8-byte header, so a 1000-byte file must say 992.
    if (file.size() < 12 || file.compare(0, 4, "RIFF") != 0 || file.compare(8, 4, "WAVE") != 0 ||
        le32(file, 4) != file.size() - 8) {
        riff.problem = "no RIFF/WAVE header of the file's size";
        return riff;
    }
    for (size_t at = 12; at < file.size();) {
        if (at + 8 > file.size()) {
            riff.problem = "a chunk header cut short";
            return riff;
        }
        const std::string id = file.substr(at, 4);
        const uint32_t size = le32(file, at + 4);
        // Checked before the copy, because substr would quietly return a shorter chunk instead of
        // failing.
        if (at + 8 + size > file.size()) {
            riff.problem = "chunk " + id + " runs past the end";
            return riff;
        }
        riff.chunks[id] = file.substr(at + 8, size);
        // A chunk of 5 bytes takes 8 + 5 + 1 = 14. If the file ends without the last pad byte, the
        // offset just passes the end and the loop stops with no problem noted.
        at += 8 + size + (size % 2);
    }
    return riff;
}

bool validUtf8(const std::string& s)
{
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        // The lead byte's top bits give the sequence length: 0xE2 >> 4 is 14, so three bytes. A
        // continuation byte in this place, or 0xF8 and above, gives 0 and is refused.
        const size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) {
            return false;
        }
        for (size_t k = 1; k < n; ++k) {
            // Every byte after the lead must have the form 10xxxxxx.
            if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) {
                return false;
            }
        }
        i += n;
    }
    return true;
}

// GUANO as published: UTF-8 text, the first line "GUANO|Version: 1.0",
// then one "key: value" per line (namespaced keys "NS|Key"), blank lines
// and surrounding white space ignored.
std::map<std::string, std::string> parseGuano(const std::string& text, std::string& problem)
{
    std::map<std::string, std::string> fields;
    // problem is written only on failure and never cleared, so the caller passes it in empty.
    // After a failure the returned map holds the fields read up to that point.
    if (!validUtf8(text)) {
        problem = "not UTF-8";
        return fields;
    }
    size_t start = 0;
    bool first = true;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // The last line may lack a newline; start then moves past the end of the text and the loop
        // finishes.
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.find_first_not_of(" \t") == std::string::npos) {
            continue;
        }
        // Blank lines were skipped above, so they may come before the version line, but that line
        // itself has to match exactly. It is then stored like the others, under "GUANO|Version".
        if (first && line != "GUANO|Version: 1.0") {
            problem = "first line is '" + line + "'";
            return fields;
        }
        first = false;
        // Splitting at the first colon keeps the ones inside a value: "Timestamp:
        // 2026-12-15T08:20:01.234+00:00" gives the key "Timestamp" and the whole time.
        const size_t colon = line.find(':');
        if (colon == std::string::npos) {
            problem = "line without a colon: '" + line + "'";
            return fields;
        }
        std::string value = line.substr(colon + 1);
        // For a value of blanks only, the search returns npos and erase empties the string.
        value.erase(0, value.find_first_not_of(" \t"));
        fields[line.substr(0, colon)] = value;
    }
    // Still set only when no line had any content.
    if (first) {
        problem = "empty";
    }
    return fields;
}

bool endsWith(const std::string& s, const std::string& tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string withoutExtension(const std::string& name)
{
    return name.substr(0, name.rfind('.'));
}

// The UTC date in an output's name: the first "_YYYYMMDD_HHMMSS".
std::string dateOf(const std::string& name)
{
    for (size_t at = 0; at + 16 <= name.size(); ++at) {
        bool stamp = name[at] == '_' && name[at + 9] == '_';
        for (size_t i = 1; stamp && i < 16; ++i) {
            stamp = i == 9 || std::isdigit(static_cast<unsigned char>(name[at + i]));
        }
        if (stamp) {
            return name.substr(at + 1, 8);
        }
    }
    return "?";
}

// A directory's names but the outputs' sidecars, each of which must stand
// beside its output, as each output must have its sidecar (the spectra are
// on by default); but the day's picture and levels, one each for every day
// of the sidecars (made by default too); and but the outputs' MD5 records,
// which each output must have beside it and md5sum -c accepts for the
// output's bytes as they are (and refuses for those edited since their
// export).
std::vector<std::string> listDir(const std::string& dir, const std::set<std::string>& edited = {})
{
    std::vector<std::string> names, sidecars, outputs;
    std::set<std::string> sidecarDays, pictureDays, levelsDays;
    const std::vector<std::string> all = e2e::listDir(dir);
    const auto has = [&all](const std::string& n) { return std::find(all.begin(), all.end(), n) != all.end(); };
    for (const std::string& name : all) {
        if (endsWith(name, ".md5")) {
            EXPECT_TRUE(has(name.substr(0, name.size() - 4))) << dir << "/" << name << " names no output";
        } else if (endsWith(name, ".spectra")) {
            sidecars.push_back(withoutExtension(name));
            sidecarDays.insert(dateOf(name));
        } else if (endsWith(name, "_levels.csv")) {
            levelsDays.insert(name.substr(name.size() - 19, 8));
        } else if (endsWith(name, ".png")) {
            pictureDays.insert(name.substr(name.size() - 12, 8));
        } else {
            names.push_back(name);
            if (name[0] != '.' && (endsWith(name, ".flac") || endsWith(name, ".wav"))) {
                outputs.push_back(withoutExtension(name));
                EXPECT_TRUE(has(name + ".md5")) << dir << "/" << name << " has no MD5 record";
                const std::string check = "cd '" + dir + "' && md5sum --quiet -c '" + name + ".md5' >/dev/null 2>&1";
                EXPECT_TRUE(!has(name + ".md5") || (std::system(check.c_str()) == 0) == (edited.count(name) == 0))
                    << dir << "/" << name << ".md5: md5sum -c says otherwise";
            }
        }
    }
    EXPECT_EQ(sidecars, outputs) << dir << ": outputs and sidecars differ";
    EXPECT_EQ(pictureDays, sidecarDays) << dir << ": the days' pictures";
    EXPECT_EQ(levelsDays, sidecarDays) << dir << ": the days' levels";
    return names;
}

using testsupport::lines;

// Asks for headerless samples in the data files' own layout, signed little-endian with the
// channels interleaved, so the result can be compared with a raw file byte for byte. If flac
// fails, the output is short or empty and that comparison fails.
std::string decodeFlac(const std::string& path)
{
    return tool("flac -d -s -c --force-raw-format --endian=little --sign=signed '" + path + "'");
}

// ---------------------------------------------------------------------------

// A full data file and a short last one with a trailing partial frame, to
// FLAC and to WAV: every sample back as it was, the metadata as the run's
// journal says, read by the usual tools.
TEST(ExportE2e, FullSizeRoundTripWithMetadata)
{
    TempDir tmp;
    fx::Run run;
    // The second file has 10 seconds and half a frame: 1920002 bytes, of which 480000 whole frames
    // must come out.
    run.fileBytes = {FullFile, 480000 * 4 + 2};
    // The report times lie more than a second after the start line's 08:20:00, so the expected
    // names and timestamps can come only from the report. They also fit the rate: at +12.3 ppm
    // 28800000 frames last about 7 ms less than 600 seconds, hence 01.234 and then 01.227.
    run.comments = {"init", "Start of recording",
                    fx::fileLine(0, 28800000, "2026-12-15T08:20:01.234Z", "+12.3"),
                    fx::fileLine(1, 480000, "2026-12-15T08:30:01.227Z", "unknown"), "close"};
    const std::vector<std::string> raws = fx::makeDataDir(tmp / "data", {run});
    mkdir((tmp / "flac").c_str(), 0755);
    mkdir((tmp / "wav").c_str(), 0755);

    // What each output must show, in data file order. The base name drops the milliseconds.
    // reference is the frame count since midnight UTC, with 48 frames to a millisecond: 30001 *
    // 48000 + 234 * 48 = 1440059232 for the first file.
    struct Expect {
        std::string base;
        std::string timestamp;
        uint64_t frames;
        std::string length;
        uint64_t reference;
    } expected[] = {
        {"site_20261215_082001", "2026-12-15T08:20:01.234+00:00", 28800000, "600.000000",
         (8 * 3600 + 20 * 60 + 1) * 48000ull + 234 * 48},
        {"site_20261215_083001", "2026-12-15T08:30:01.227+00:00", 480000, "10.000000",
         (8 * 3600 + 30 * 60 + 1) * 48000ull + 227 * 48},
    };

    e2e::Outcome o = exportRun(tmp, {"--prefix", "site", "-o", tmp / "flac", tmp / "data"});
    ASSERT_TRUE(o.exited && o.status == 0) << o.describe() << o.err;
    EXPECT_EQ(o.err, "");
    // The left-out bytes are reported on standard output and the status stays 0: a partial frame
    // at the end is no error.
    EXPECT_NE(o.out.find("trailing partial frame of 2 bytes left out"), std::string::npos) << o.out;
    EXPECT_EQ(listDir(tmp / "flac"), (std::vector<std::string>{expected[0].base + ".flac",
                                                               expected[1].base + ".flac"}));
    for (size_t i = 0; i < 2; ++i) {
        const Expect& e = expected[i];
        const std::string path = tmp / "flac/" + e.base + ".flac";
        // makeDataDir returns paths in file order, so raws[i] belongs to expected[i].
        const std::string raw = fx::readFile(raws[i]);
        const std::string decoded = decodeFlac(path);
        EXPECT_EQ(decoded.size(), e.frames * 4) << path;
        // Compared inside EXPECT_TRUE so that a mismatch doesn't print two strings of up to 115
        // MB, as EXPECT_EQ would.
        EXPECT_TRUE(decoded == raw.substr(0, e.frames * 4)) << path << ": decoded audio differs";
        int status = -1;
        tool("flac -t -s '" + path + "' 2>&1", &status);
        EXPECT_EQ(status, 0) << path << ": flac -t (MD5) failed";
        EXPECT_EQ(lines(tool("metaflac --show-sample-rate --show-channels --show-bps --show-total-samples '" + path +
                             "'")),
                  (std::vector<std::string>{"48000", "2", "16", std::to_string(e.frames)}));
        // An MD5 of all zeros in a FLAC header means that none was stored, and flac -t would then
        // have nothing to check the audio against.
        EXPECT_NE(trimmed(tool("metaflac --show-md5sum '" + path + "'")), std::string(32, '0'));
        EXPECT_EQ(trimmed(tool("soxi -r '" + path + "'")), "48000");
        EXPECT_EQ(trimmed(tool("soxi -s '" + path + "'")), std::to_string(e.frames));
        std::string guanoTag = tool("metaflac --show-tag=GUANO '" + path + "'");
        // Must hold before going on, because the next step cuts off these six characters unseen.
        ASSERT_EQ(guanoTag.rfind("GUANO=", 0), 0u) << guanoTag;
        std::string problem;
        auto guano = parseGuano(guanoTag.substr(6), problem);
        ASSERT_EQ(problem, "") << path;
        EXPECT_EQ(guano["Timestamp"], e.timestamp);
        EXPECT_EQ(guano["Samplerate"], "48000");
        EXPECT_EQ(guano["Length"], e.length);
        EXPECT_EQ(guano["Original Filename"], "R00000/" + std::string(i == 0 ? "D000000" : "D000001"));
        EXPECT_EQ(guano["RECORD|Time Source"], "report");
        EXPECT_EQ(guano["RECORD|Rate ppm"], i == 0 ? "+12.3" : "unknown");
        // Looked up with count, because operator[] would add the missing key and couldn't tell it
        // from an empty value. The key belongs only to the second file.
        EXPECT_EQ(guano.count("RECORD|Partial Frame Left Out"), i == 1 ? 1u : 0u);
        EXPECT_EQ(guano["RECORD|Exporter"].rfind("record-export ", 0), 0u);
        EXPECT_EQ(trimmed(tool("metaflac --show-tag=RECORD_FIRST_FRAME_UTC '" + path + "'")),
                  "RECORD_FIRST_FRAME_UTC=" + e.timestamp.substr(0, 23) + "Z");
    }

    o = exportRun(tmp, {"--format", "wav", "--prefix", "site", "-o", tmp / "wav", tmp / "data"});
    ASSERT_TRUE(o.exited && o.status == 0) << o.describe() << o.err;
    for (size_t i = 0; i < 2; ++i) {
        const Expect& e = expected[i];
        const std::string path = tmp / "wav/" + e.base + ".wav";
        const Riff riff = parseRiff(fx::readFile(path));
        ASSERT_EQ(riff.problem, "") << path;
        // at() throws when the chunk is missing, which fails the test; operator[] would hand back
        // an empty string, and the reads below would run past its end.
        const std::string& fmt = riff.chunks.at("fmt ");
        EXPECT_EQ(le16(fmt, 0), 1);          // PCM
        EXPECT_EQ(le16(fmt, 2), 2);          // channels
        EXPECT_EQ(le32(fmt, 4), 48000u);     // rate
        EXPECT_EQ(le16(fmt, 14), 16);        // bits
        EXPECT_TRUE(riff.chunks.at("data") == fx::readFile(raws[i]).substr(0, e.frames * 4)) << path;
        // bext: description 256, originator 32, reference 32, date 10,
        // time 8, time reference low and high.
        const std::string& bext = riff.chunks.at("bext");
        // 602 bytes is the fixed part of a bext chunk, before its free-length coding history. The
        // offsets below are sums of the field sizes: 256 + 32 + 32 = 320 for the date, then 330,
        // 338 and 342.
        ASSERT_GE(bext.size(), 602u);
        EXPECT_NE(bext.substr(0, 256).find("R00000"), std::string::npos);
        EXPECT_NE(bext.substr(0, 256).find(i == 0 ? "D000000" : "D000001"), std::string::npos);
        EXPECT_EQ(bext.substr(320, 10), e.timestamp.substr(0, 10));
        EXPECT_EQ(bext.substr(330, 8), e.timestamp.substr(11, 8));
        // The high word is widened before the shift, as shifting a 32-bit value by 32 is
        // undefined. A whole day is 4147200000 frames, so the high word is 0 for every time of day
        // at this rate.
        EXPECT_EQ(le32(bext, 338) | uint64_t{le32(bext, 342)} << 32, e.reference);
        ASSERT_EQ(riff.chunks.count("guan"), 1u);
        // parseRiff leaves the pad byte out of a chunk, so an even size here means that the text
        // itself was filled up.
        EXPECT_EQ(riff.chunks.at("guan").size() % 2, 0u) << "guan is padded to an even length";
        std::string problem;
        auto guano = parseGuano(riff.chunks.at("guan"), problem);
        ASSERT_EQ(problem, "");
        EXPECT_EQ(guano["Timestamp"], e.timestamp);
        EXPECT_EQ(guano["Samplerate"], "48000");
        EXPECT_EQ(guano["Length"], e.length);

        EXPECT_EQ(trimmed(tool("soxi -D '" + path + "'")), e.length);
        EXPECT_EQ(trimmed(tool("soxi -r '" + path + "'")), "48000");
        // With -s three times exiftool prints bare values, one to a line. Its dates have colons
        // between year, month and day, so the expected one is put together from pieces of the
        // timestamp.
        EXPECT_EQ(lines(tool("exiftool -s -s -s -DateTimeOriginal -TimeReference '" + path + "'")),
                  (std::vector<std::string>{e.timestamp.substr(0, 4) + ":" + e.timestamp.substr(5, 2) + ":" +
                                                e.timestamp.substr(8, 2) + " " + e.timestamp.substr(11, 8),
                                            std::to_string(e.reference)}));
        // The spaces before each colon belong to sndfile-info's own output, so these strings must
        // keep them exactly.
        const std::string info = tool("sndfile-info --broadcast '" + path + "'");
        EXPECT_NE(info.find("Origination date         : " + e.timestamp.substr(0, 10)), std::string::npos) << info;
        EXPECT_NE(info.find("Origination time         : " + e.timestamp.substr(11, 8)), std::string::npos) << info;
        EXPECT_NE(info.find("Origination ref          : R00000/"), std::string::npos) << info;
    }
}

// A board without a battery clock: the run began on a clock 5 days behind,
// NTP stepped it 6.5 s after the first frame. The outputs are named and
// timed on the clock as stepped, say so, and carry the board's name; a run
// whose comments file holds another run's lines takes none of them.
TEST(ExportE2e, TimesOnTheSteppedClockAndTheBoardsName)
{
    TempDir tmp;
    const int64_t oldStart = 1796882402; // 2026-12-10 06:00:02 UTC
    FileFigures first = fx::fileFigures(0, 28800000, "2026-12-10T06:00:03.500Z", "unknown");
    first.synchronized = false;
    first.clockStepped = true;
    first.steppedAfterNs = int64_t{432000} * 1000000000;
    first.lost[LossIndex(LossKind::RingFull)] = 48000; // a second dropped from a full ring
    FileFigures second = fx::fileFigures(1, 480000, "2026-12-15T06:10:04.500Z", "unknown");
    second.clockStepped = true;
    fx::Run stepped;
    stepped.fileBytes = {FullFile, 480000 * 4};
    stepped.sparse = true;
    stepped.startUtcSeconds = oldStart;
    stepped.comments = {"init", "Start of recording", HostLine("site7"),
                        ClockStepLine(first.steppedAfterNs, (oldStart + 432008) * int64_t{1000000000}, false),
                        FileLine(first), FileLine(second), "close"};
    fx::Run later;
    later.fileBytes = {48000 * 4};
    later.comments = {"init", "Start of recording", "close"};
    fx::makeDataDir(tmp / "data", {stepped, later});
    // The second run's own comments replaced by the data directory's, which
    // hold the first run's lines too.
    fx::writeFile(tmp / "data/R00001/Log_comments", fx::readFile(tmp / "data/Log_comments"));
    mkdir((tmp / "flac").c_str(), 0755);
    mkdir((tmp / "wav").c_str(), 0755);
    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);

    struct Expect {
        std::string name;
        std::string timestamp;
        std::string source;
        std::string accuracy;
        std::string clock;
        std::string moved; // "" where the run had no step
        std::string before;
        uint64_t reference;
    } expected[] = {
        {"site7_20261215_060003", "2026-12-15T06:00:03.500+00:00", "report", "22 ms", "synchronized",
         "+432000.000 s", "2026-12-10T06:00:03.500Z", (6 * 3600 + 3) * 48000ull + 500 * 48},
        {"site7_20261215_061004", "2026-12-15T06:10:04.500+00:00", "report", "20 ms", "synchronized", "+0.000 s",
         "2026-12-15T06:10:04.500Z", (6 * 3600 + 10 * 60 + 4) * 48000ull + 500 * 48},
        {std::string(host) + "_20261215_082000", "2026-12-15T08:20:00.000+00:00", "start line + frames", "2.0 s",
         "unknown", "", "", (8 * 3600 + 20 * 60) * 48000ull},
    };

    e2e::Outcome o = exportRun(tmp, {"-o", tmp / "flac", tmp / "data"});
    ASSERT_TRUE(o.exited && o.status == 0) << o.describe() << o.err;
    std::vector<std::string> names;
    for (const Expect& e : expected) {
        names.push_back(e.name + ".flac");
    }
    std::sort(names.begin(), names.end());
    ASSERT_EQ(listDir(tmp / "flac"), names) << o.out;
    for (const Expect& e : expected) {
        const std::string path = tmp / "flac/" + e.name + ".flac";
        std::string problem;
        auto guano = parseGuano(tool("metaflac --show-tag=GUANO '" + path + "'").substr(6), problem);
        ASSERT_EQ(problem, "") << path;
        EXPECT_EQ(guano["Timestamp"], e.timestamp) << path;
        EXPECT_EQ(guano["RECORD|Time Source"], e.source) << path;
        EXPECT_EQ(guano["RECORD|Time Accuracy"], e.accuracy) << path;
        EXPECT_EQ(guano["RECORD|Clock"], e.clock) << path;
        EXPECT_EQ(guano["RECORD|Clock Stepped By"], e.moved) << path;
        EXPECT_EQ(guano["RECORD|Time Before Step"], e.before) << path;
        EXPECT_EQ(trimmed(tool("metaflac --show-tag=RECORD_FIRST_FRAME_UTC '" + path + "'")),
                  "RECORD_FIRST_FRAME_UTC=" + e.timestamp.substr(0, 23) + "Z");
        EXPECT_EQ(trimmed(tool("metaflac --show-tag=RECORD_CLOCK_STEPPED_BY '" + path + "'")),
                  e.moved.empty() ? "" : "RECORD_CLOCK_STEPPED_BY=" + e.moved);
    }
    EXPECT_NE(o.out.find("(first frame 2026-12-15T06:00:03.500Z, report, within 22 ms)"), std::string::npos) << o.out;

    o = exportRun(tmp, {"--format", "wav", "-o", tmp / "wav", tmp / "data"});
    ASSERT_TRUE(o.exited && o.status == 0) << o.describe() << o.err;
    for (const Expect& e : expected) {
        const std::string path = tmp / "wav/" + e.name + ".wav";
        const Riff riff = parseRiff(fx::readFile(path));
        ASSERT_EQ(riff.problem, "") << path;
        const std::string& bext = riff.chunks.at("bext");
        ASSERT_GE(bext.size(), 602u);
        EXPECT_EQ(bext.substr(320, 10), e.timestamp.substr(0, 10)) << path;
        EXPECT_EQ(bext.substr(330, 8), e.timestamp.substr(11, 8)) << path;
        EXPECT_EQ(le32(bext, 338) | uint64_t{le32(bext, 342)} << 32, e.reference) << path;
        const std::string description = bext.substr(0, bext.substr(0, 256).find('\0'));
        EXPECT_NE(description.find("first frame " + e.timestamp.substr(0, 23) + "Z UTC"), std::string::npos)
            << description;
        EXPECT_EQ(description.find("clock stepped") != std::string::npos, !e.moved.empty()) << description;
        std::string problem;
        EXPECT_EQ(parseGuano(riff.chunks.at("guan"), problem)["Timestamp"], e.timestamp) << path;
    }
}

// Without report lines the time comes from "Start of recording", read in
// the exporter's time zone; two outputs that would share a name are kept
// apart, and a rerun finds both again.
TEST(ExportE2e, StartLineTimeAndNameCollisions)
{
    TempDir tmp;
    fx::Run run;
    run.fileBytes = {48000 * 4};
    run.comments = {"init", "Start of recording"};
    fx::makeDataDir(tmp / "a", {run});
    run.seed = 2;
    fx::makeDataDir(tmp / "b", {run});
    mkdir((tmp / "out").c_str(), 0755);

    e2e::Outcome o = exportRun(tmp, {"--prefix", "p", "-o", tmp / "out", tmp / "a", tmp / "b"});
    ASSERT_TRUE(o.exited && o.status == 0) << o.describe() << o.err;
    EXPECT_EQ(listDir(tmp / "out"),
              (std::vector<std::string>{"p_20261215_082000.flac", "p_2_20261215_082000.flac"}));
    const std::string first = decodeFlac(tmp / "out/p_20261215_082000.flac");
    EXPECT_TRUE(first == fx::readFile(tmp / "a/R00000/D000000")) << "the first input keeps the plain name";
    EXPECT_TRUE(decodeFlac(tmp / "out/p_2_20261215_082000.flac") == fx::readFile(tmp / "b/R00000/D000000"));
    std::string problem;
    auto guano = parseGuano(tool("metaflac --show-tag=GUANO '" + tmp / "out/p_20261215_082000.flac" + "'").substr(6),
                            problem);
    EXPECT_EQ(guano["RECORD|Time Source"], "start line + frames");
    EXPECT_EQ(guano["RECORD|Time Accuracy"], "2.0 s");
    EXPECT_EQ(guano["RECORD|Start Line Zone"], "UTC+00:00");

    // A rerun, and one of the second input alone, redo nothing.
    for (const std::vector<std::string>& inputs : {std::vector<std::string>{tmp / "a", tmp / "b"},
                                                   std::vector<std::string>{tmp / "b"}}) {
        std::vector<std::string> args = {"--prefix", "p", "-o", tmp / "out"};
        args.insert(args.end(), inputs.begin(), inputs.end());
        o = exportRun(tmp, args);
        ASSERT_TRUE(o.exited && o.status == 0) << o.describe() << o.err;
        EXPECT_NE(o.out.find(": 0 exported to FLAC, " + std::to_string(inputs.size()) + " already there"),
                  std::string::npos)
            << o.out;
        EXPECT_EQ(listDir(tmp / "out").size(), 2u);
    }
    // An earlier export named the second one with its suffix last, and kept
    // no MD5 record: a rerun finds it there, writes it no second time, and
    // gives it its record.
    for (const char* ext : {".flac", ".spectra"}) {
        ASSERT_EQ(rename((tmp / "out/p_2_20261215_082000" + ext).c_str(),
                         (tmp / "out/p_20261215_082000_2" + ext).c_str()),
                  0);
    }
    ASSERT_EQ(unlink((tmp / "out/p_2_20261215_082000.flac.md5").c_str()), 0);
    o = exportRun(tmp, {"--prefix", "p", "-o", tmp / "out", tmp / "a", tmp / "b"});
    ASSERT_TRUE(o.exited && o.status == 0) << o.describe() << o.err;
    EXPECT_NE(o.out.find(": 0 exported to FLAC, 2 already there"), std::string::npos) << o.out;
    EXPECT_EQ(listDir(tmp / "out"),
              (std::vector<std::string>{"p_20261215_082000.flac", "p_20261215_082000_2.flac"}));

    // The start line is local time: an hour east of UTC it names an hour
    // earlier in UTC.
    mkdir((tmp / "zone").c_str(), 0755);
    o = exportRun(tmp, {"--prefix", "p", "-o", tmp / "zone", tmp / "a"}, {{"TZ", "CET-1"}});
    ASSERT_TRUE(o.exited && o.status == 0) << o.describe() << o.err;
    EXPECT_EQ(listDir(tmp / "zone"), (std::vector<std::string>{"p_20261215_072000.flac"}));
    guano = parseGuano(tool("metaflac --show-tag=GUANO '" + tmp / "zone/p_20261215_072000.flac" + "'").substr(6),
                       problem);
    EXPECT_EQ(guano["RECORD|Start Line Zone"], "UTC+01:00");
    EXPECT_EQ(guano["Timestamp"], "2026-12-15T07:20:00.000+00:00");
}

// SIGKILL in the middle: no final name shows a partial file, and a rerun
// completes the job.
TEST(ExportE2e, KilledExportLeavesNoPartialFileAndARerunCompletes)
{
    TempDir tmp;
    std::vector<fx::Run> runs(6);
    for (size_t r = 0; r < runs.size(); ++r) {
        runs[r].fileBytes = {60 * 48000 * 4};
        runs[r].comments = {"Start of recording"};
        // An hour between starts gives each run its own output name, from 08:20 to 13:20 on the
        // same day, so the sorted names follow the order of the runs. The comparison by index at
        // the end relies on that.
        runs[r].startUtcSeconds += static_cast<int64_t>(r) * 3600;
        // A seed for each run makes an output that holds another run's audio fail the comparison.
        runs[r].seed = static_cast<uint32_t>(r + 1);
    }
    const std::vector<std::string> raws = fx::makeDataDir(tmp / "data", runs);
    mkdir((tmp / "out").c_str(), 0755);

    e2e::Child child(tmp.path());
    // With --remove-raw the kill also tests the order of work: a raw file removed before its
    // output was complete could not be exported by the rerun.
    child.start({RECORD_EXPORT_BIN, "-o", tmp / "out", tmp / "data", "--remove-raw"}, {{"TZ", "UTC"}});
    // Killed once a temporary file shows (a file being written).
    bool seen = false;
    // Polls every millisecond, for at least 20 seconds, since the temporary file may exist only
    // briefly.
    for (int i = 0; i < 20000 && !seen; ++i) {
        for (const std::string& name : listDir(tmp / "out")) {
            seen = seen || name.find(".record-export-part") != std::string::npos;
        }
        if (!seen) {
            std::this_thread::sleep_for(1ms);
        }
    }
    // SIGKILL can't be caught, so the exporter gets no chance to clean up after itself. finish
    // then waits for the process to end before the directory is examined.
    child.signal(SIGKILL);
    const e2e::Outcome killed = child.finish(60s);
    EXPECT_TRUE(seen) << "no temporary file was seen";
    size_t finals = 0;
    for (const std::string& name : listDir(tmp / "out")) {
        // A name with a leading dot doesn't count as final. Whatever else is there must already be
        // a complete FLAC file.
        if (name[0] == '.') {
            continue;
        }
        ++finals;
        int status = -1;
        tool("flac -t -s '" + tmp / "out/" + name + "' 2>&1", &status);
        EXPECT_EQ(status, 0) << name << " is under a final name but not whole";
    }

    // The same command again has to export what is left, clear away the temporary file and end
    // with every raw file removed.
    const e2e::Outcome o = exportRun(tmp, {"-o", tmp / "out", tmp / "data", "--remove-raw"});
    ASSERT_TRUE(o.exited && o.status == 0) << o.describe() << o.err << " (killed run: " << killed.describe() << ")";
    std::vector<std::string> names;
    for (const std::string& name : listDir(tmp / "out")) {
        EXPECT_EQ(name.find(".record-export-part"), std::string::npos) << name << " left behind";
        if (name[0] != '.') {
            names.push_back(name);
        }
    }
    ASSERT_EQ(names.size(), runs.size()) << o.out;
    EXPECT_GE(finals, 0u);
    for (size_t r = 0; r < runs.size(); ++r) {
        EXPECT_FALSE(testsupport::exists(raws[r])) << raws[r] << " not removed";
        // The raw files are gone by now, so the expected audio is computed again. Each run starts
        // at frame 0 with its own seed.
        EXPECT_TRUE(decodeFlac(tmp / "out/" + names[r]) == fx::signal(60 * 48000, 0, runs[r].seed)) << names[r];
    }
}

// A bad input path or output directory: one line naming it and what is
// wrong, status 2, nothing written and nothing removed, though --remove-raw
// was asked. (What is damaged inside a data directory stops nothing: below.)
TEST(ExportE2e, BadInputsAreNamedAndTouchNothing)
{
    struct Case {
        const char* what;
        std::function<void(const TempDir&)> damage;
        std::string input;   // relative to the scratch directory
        std::string output;  // likewise
        std::string message; // after "record-export: <scratch>/"
        bool asNobody;
    } cases[] = {
        {"not a data or run directory", [](const TempDir&) {}, "out", "out", "out: not a data or run directory", false},
        {"a missing output directory", [](const TempDir&) {}, "data", "none", "none: No such file or directory",
         false},
        {"a read-only output directory", [](const TempDir& t) { chmod((t / "out").c_str(), 0555); }, "data", "out",
         "out: not writable (read-only)", true},
    };
    for (const Case& c : cases) {
        if (c.asNobody && !testsupport::canDropPrivileges()) {
            std::printf("skipped '%s': needs root to drop to nobody\n", c.what);
            continue;
        }
        TempDir tmp;
        chmod(tmp.path().c_str(), 0755);
        fx::Run run;
        run.fileBytes = {FullFile, 4000};
        run.comments = {"Start of recording"};
        run.sparse = true;
        const std::vector<std::string> raws = fx::makeDataDir(tmp / "data", {run});
        mkdir((tmp / "out").c_str(), 0777);
        chmod((tmp / "out").c_str(), 0777);
        c.damage(tmp);
        const e2e::Outcome o =
            exportRun(tmp, {"--remove-raw", "-o", tmp / c.output, tmp / c.input}, {}, c.asNobody);
        EXPECT_TRUE(o.exited && o.status == 2) << c.what << ": " << o.describe() << o.err;
        EXPECT_EQ(o.err, "record-export: " + tmp / c.message + "\n") << c.what;
        EXPECT_EQ(listDir(tmp / "out"), std::vector<std::string>{}) << c.what << ": something was written";
        for (const std::string& raw : raws) {
            EXPECT_TRUE(testsupport::exists(raw) || std::string(c.what) == "a missing data file") << c.what;
        }
    }
}

// A full output directory: the partial output removed, the raw file kept,
// status 1.
TEST(ExportE2e, FullOutputDirectoryKeepsTheRaw)
{
    TempDir tmp;
    fx::Run run;
    // Five seconds are 240000 frames. Their noise alone carries 7 bits a sample, about 420000
    // bytes in all, so even compressed they can't fit into the 64 KiB below.
    run.fileBytes = {5 * 48000 * 4};
    run.comments = {"Start of recording"};
    const std::vector<std::string> raws = fx::makeDataDir(tmp / "data", {run});
    mkdir((tmp / "out").c_str(), 0755);
    // Goes over the existing directory, which must be made first. Declared after tmp, it is also
    // destroyed before it, so the mount is gone when the scratch directory is cleaned up.
    testsupport::ScopedTmpfs full(tmp / "out", 64 * 1024);
    if (!full.refused().empty()) {
        GTEST_SKIP() << "no tmpfs: " << full.refused();
    }
    // Running out of space gives status 1, unlike the 2 for bad input in the test above.
    const e2e::Outcome o = exportRun(tmp, {"--remove-raw", "-o", tmp / "out", tmp / "data"});
    EXPECT_TRUE(o.exited && o.status == 1) << o.describe() << o.err;
    EXPECT_NE(o.err.find("No space left on device"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("partial output removed, " + raws[0] + " kept"), std::string::npos) << o.err;
    // One newline means one line: the cause, the clean-up and the kept raw file are all told in a
    // single message.
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
    EXPECT_EQ(listDir(tmp / "out"), std::vector<std::string>{});
    EXPECT_EQ(testsupport::fileSize(raws[0]), static_cast<off_t>(run.fileBytes[0]));
}

// --remove-raw beside a recorder writing into the same data directory: the
// closed files are exported and removed, the live one stays; once the
// recorder has ended a second export takes the rest, and the outputs hold
// the recording without a gap.
TEST(ExportE2e, RemoveRawBesideALiveRecorder)
{
    TempDir tmp;
    const std::string data = tmp / "data";
    mkdir((tmp / "out").c_str(), 0755);
    const std::string speed = testsupport::UnderSanitizer ? "60" : "150";
    mkdir((tmp / "recorder").c_str(), 0755);
    e2e::Child recorder(tmp / "recorder");
    // 35 minutes: three full data files and half a fourth.
    recorder.start({RECORD_SIM_BIN, "35", data},
                   {{"SIM_DEVICE_SPEED", speed}, {"RECORD_REPORT", "1"}, {"RECORD_SYNC_SECONDS", "1"}});
    // Once the recorder's state names the third file and the second's report
    // line is written, two are closed and done with (the file itself comes
    // before the state names it, and its line about a second later).
    bool begun = false;
    for (int i = 0; i < 3000 && !begun; ++i) {
        begun = fx::readFile(data + "/R00000/.Log_cur_file") == "D000002" &&
                fx::readFile(data + "/R00000/Log_comments").find(" file D000001 ") != std::string::npos;
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(begun) << "the recorder did not reach its third data file";
    ASSERT_TRUE(testsupport::exists(data + "/.Log_active"));
    e2e::Outcome o = exportRun(tmp, {"--remove-raw", "-o", tmp / "out", data});
    EXPECT_TRUE(o.exited && o.status == 0) << o.describe() << o.err;
    EXPECT_NE(o.out.find(data + "/R00000/D000002: being recorded, left for a later export"), std::string::npos)
        << o.out;
    EXPECT_TRUE(testsupport::exists(data + "/R00000/D000002")) << "the live file was removed";
    EXPECT_FALSE(testsupport::exists(data + "/R00000/D000000")) << o.out;
    EXPECT_FALSE(testsupport::exists(data + "/R00000/D000001")) << o.out;

    const e2e::Outcome recorded = recorder.finish(Timeout);
    ASSERT_TRUE(recorded.exited && recorded.status == 0) << recorded.describe() << recorded.err;
    // The files removed are listed, in the order their exports ended.
    std::vector<std::string> listed;
    for (const std::string& line : lines(fx::readFile(data + "/R00000/Log_exported"))) {
        listed.push_back(line.substr(0, line.find(' ')));
    }
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{"D000000", "D000001"}));

    o = exportRun(tmp, {"--remove-raw", "-o", tmp / "out", data});
    ASSERT_TRUE(o.exited && o.status == 0) << o.describe() << o.err;
    // In recording order: the simulated device runs faster than the clock
    // that times the files, so the names' order is not the files'.
    std::map<std::string, std::string> byDataFile;
    for (const std::string& name : listDir(tmp / "out")) {
        byDataFile[tool("metaflac --show-tag=RECORD_DATA_FILE '" + tmp / "out/" + name + "'")] = name;
    }
    ASSERT_EQ(byDataFile.size(), 4u) << o.out;
    uint64_t frame = 0;
    for (const auto& entry : byDataFile) {
        const std::string& name = entry.second;
        const std::string audio = decodeFlac(tmp / "out/" + name);
        EXPECT_EQ(e2e::patternMismatch(audio, frame), -1) << name;
        frame += audio.size() / 4;
    }
    EXPECT_EQ(frame, 35u * 60 * 48000);
    for (const std::string& name : listDir(data + "/R00000")) {
        EXPECT_NE(name[0], 'D') << name << " was not removed";
    }
}

// A sound run beside a damaged one, with the shipped unit's flags: every
// sound file is exported and freed, each damaged one named on stderr and
// kept (a short one exported as far as it goes, the loss in its metadata),
// status 3; a rerun does the same and writes nothing twice.
TEST(ExportE2e, ADamagedRunStopsNothing)
{
    auto comments = [](const TempDir& t, const std::vector<std::string>& texts) {
        std::string content;
        for (const std::string& text : texts) {
            content += fx::commentLine(1797322800, t / "data/R00001", text) + "\n";
        }
        fx::writeFile(t / "data/R00001/Log_comments", content);
    };
    const std::string line0 = fx::fileLine(0, 1000, "2026-12-15T08:20:00.100Z", "unknown");
    const std::string line1 = fx::fileLine(1, 100000, "2026-12-15T08:30:00.100Z", "unknown");
    struct Case {
        const char* what;
        std::function<void(const TempDir&)> damage;
        std::vector<std::string> errors; // after "record-export: <scratch>/data/R00001/"
        size_t outputs;
        std::vector<std::string> kept;   // raw files of R00001 still there
        std::string missing;             // GUANO RECORD|Missing Frames of R00001's short file
    } cases[] = {
        {"a last file shorter than its report line says",
         [&](const TempDir& t) {
             comments(t, {"Start of recording", line0, fx::fileLine(1, 240000, "2026-12-15T08:30:00.100Z", "unknown")});
         },
         {"D000001: truncated: holds 100000 frames, the report's line says 240000; exported as far as it goes, "
          "140000 frames missing; kept"},
         3, {"D000001"}, "140000 at the end (2.916666 s, the data file ends early)"},
        {"a file cut short that a later one follows", [&](const TempDir& t) { comments(t, {"Start of recording", line1}); },
         {"D000000: truncated: 4000 of 115200000 bytes, and a later data file follows; exported as far as it goes, "
          "28799000 frames missing; kept"},
         3, {"D000000"}, "28799000 at the end (599.979166 s, the data file ends early)"},
        {"a missing data file", [](const TempDir& t) { unlink((t / "data/R00001/D000000").c_str()); },
         {"D000000: missing (the run's data files go up to D000001)"}, 2, {}, ""},
        {"a comments file without the lines that time its files",
         [&](const TempDir& t) { comments(t, {"hello"}); },
         {"Log_comments: no \"Start of recording\" line and no report line with a time for this file or an earlier "
          "one (D000000); kept"},
         1, {"D000000", "D000001"}, ""},
        {"an empty data file of the highest number",
         [](const TempDir& t) { fx::writeFile(t / "data/R00001/D4294967295", ""); },
         {"D000002 to D4294967294: missing (the run's data files go up to D4294967295)"}, 3, {"D4294967295"}, ""},
        {"a data file named in another form",
         [](const TempDir& t) { fx::writeFile(t / "data/R00001/D1", std::string(4000, '\1')); },
         {"D1: not a name the recorder gives a data file; left alone"}, 3, {"D1"}, ""},
    };
    for (const Case& c : cases) {
        TempDir tmp;
        fx::Run sound;
        sound.fileBytes = {2 * 48000 * 4};
        sound.comments = {"Start of recording"};
        fx::Run damaged;
        damaged.fileBytes = {4000, 400000};
        damaged.comments = {"Start of recording", line0, line1};
        damaged.seed = 2;
        const std::vector<std::string> raws = fx::makeDataDir(tmp / "data", {sound, damaged});
        mkdir((tmp / "out").c_str(), 0755);
        c.damage(tmp);
        std::string expectedErr;
        for (const std::string& e : c.errors) {
            expectedErr += "record-export: " + tmp / "data/R00001/" + e + "\n";
        }
        for (int pass = 0; pass < 2; ++pass) {
            const e2e::Outcome o =
                exportRun(tmp, {"--format", "flac", "--remove-raw", "-o", tmp / "out", tmp / "data"});
            EXPECT_TRUE(o.exited && o.status == 3) << c.what << ": " << o.describe() << o.err;
            EXPECT_EQ(o.err, expectedErr) << c.what << " (pass " << pass << ")";
            EXPECT_EQ(listDir(tmp / "out").size(), c.outputs) << c.what << ": " << o.out;
        }
        EXPECT_FALSE(testsupport::exists(raws[0])) << c.what << ": the sound run's file was not freed";
        std::vector<std::string> left;
        for (const std::string& name : listDir(tmp / "data/R00001")) {
            if (name[0] == 'D') {
                left.push_back(name);
            }
        }
        EXPECT_EQ(left, c.kept) << c.what;
        bool missingSeen = c.missing.empty();
        for (const std::string& name : listDir(tmp / "out")) {
            std::string problem;
            auto guano = parseGuano(tool("metaflac --show-tag=GUANO '" + tmp / "out/" + name + "'").substr(6), problem);
            if (guano.count("RECORD|Missing Frames") != 0) {
                EXPECT_EQ(guano["RECORD|Missing Frames"], c.missing) << c.what;
                missingSeen = true;
            }
        }
        EXPECT_TRUE(missingSeen) << c.what << ": no output says what is missing";
    }
}

// Faults made at a point of a file's export through the tests' hooks: an
// output that differs from its raw file is never put under a final name; a
// raw file that changed after it was listed is not removed; one that
// shrinks while it is read is one line naming it, and the rest goes on.
TEST(ExportE2e, FaultsDuringAnExportKeepTheRaw)
{
    struct Case {
        const char* what;
        std::string hook;      // the variable
        std::string command;   // $1: the raw file; run for R00000's file only
        std::string error;     // the line, after "record-export: "; <raw> and <out> stand for the paths
        bool output;           // R00000's output under its final name
    } cases[] = {
        {"an output that differs from its raw file", "RECORD_EXPORT_TEST_BEFORE_VERIFY",
         "printf 'XXXX' | dd of=\"$1\" bs=4 count=1 conv=notrunc 2>/dev/null",
         "<out>: verification failed: frame 0 differs from the raw file; partial output removed, <raw> kept", false},
        {"a raw file touched before its removal", "RECORD_EXPORT_TEST_BEFORE_REMOVE", "touch -d '2020-01-01' \"$1\"",
         "<raw>: changed since it was listed; kept", true},
        {"a raw file grown before its removal", "RECORD_EXPORT_TEST_BEFORE_REMOVE",
         "printf 'XXXX' >> \"$1\"; touch -r \"$1.ref\" \"$1\"", "<raw>: changed since it was listed; kept", true},
        {"a raw file replaced before its removal", "RECORD_EXPORT_TEST_BEFORE_REMOVE",
         "cp -p \"$1\" \"$1.new\" && mv \"$1.new\" \"$1\"", "<raw>: changed since it was listed; kept", true},
        {"a raw file that shrinks while it is read", "RECORD_EXPORT_TEST_BEFORE_VERIFY", "truncate -s 4000 \"$1\"",
         "<raw>: shrank to 4000 bytes while being read; nothing exported from it, kept", false},
    };
    for (const Case& c : cases) {
        TempDir tmp;
        std::vector<fx::Run> runs(2);
        for (size_t r = 0; r < runs.size(); ++r) {
            runs[r].fileBytes = {200000 * 4};
            runs[r].comments = {"Start of recording"};
            runs[r].startUtcSeconds += static_cast<int64_t>(r) * 3600;
            runs[r].seed = static_cast<uint32_t>(r + 1);
        }
        const std::vector<std::string> raws = fx::makeDataDir(tmp / "data", runs);
        mkdir((tmp / "out").c_str(), 0755);
        // The size and times as listed, for a change of size alone.
        const std::string ref = raws[0] + ".ref";
        fx::writeFile(ref, "");
        tool("touch -r '" + raws[0] + "' '" + ref + "'");
        const std::string command = "case \"$1\" in */R00000/D000000) " + c.command + ";; esac";
        const e2e::Outcome o = exportRun(tmp, {"--prefix", "p", "--remove-raw", "-o", tmp / "out", tmp / "data"},
                                         {{c.hook, command}}, false, RECORD_EXPORT_HOOKED_BIN);
        EXPECT_TRUE(o.exited && o.status == 1) << c.what << ": " << o.describe() << o.err;
        std::string error = "record-export: " + c.error + "\n";
        error.replace(error.find("<raw>"), 5, raws[0]);
        if (error.find("<out>") != std::string::npos) {
            error.replace(error.find("<out>"), 5, tmp / "out/p_20261215_082000.flac");
        }
        EXPECT_EQ(o.err, error) << c.what;
        EXPECT_TRUE(testsupport::exists(raws[0])) << c.what << ": removed";
        EXPECT_EQ(testsupport::exists(tmp / "out/p_20261215_082000.flac"), c.output) << c.what;
        // The other run is exported and freed all the same.
        EXPECT_FALSE(testsupport::exists(raws[1])) << c.what;
        EXPECT_TRUE(decodeFlac(tmp / "out/p_20261215_092000.flac") == fx::signal(200000, 0, 2)) << c.what;
    }
}

// Beside a live recorder with the report on, the file before its newest is
// left while its report line is due (else it would carry the start line's
// time for good); once the line is there it is exported with it. And the
// guard is judged only while no recorder is making it: under the data
// directory's lock.
TEST(ExportE2e, AFileWhoseReportLineIsDueIsLeft)
{
    TempDir tmp;
    fx::Run run;
    run.fileBytes = {FullFile, 4000};
    run.comments = {"Start of recording", "settings RECORD_REPORT=1"};
    run.sparse = true;
    const std::string data = tmp / "data";
    fx::makeDataDir(data, {run});
    mkdir((tmp / "out").c_str(), 0755);

    // The recorder's guard: its pid, locked for as long as it lives.
    const int guard = open((data + "/.Log_active").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(guard, 0);
    ASSERT_EQ(flock(guard, LOCK_EX), 0);
    const std::string pid = std::to_string(getpid()) + "\n";
    ASSERT_EQ(write(guard, pid.data(), pid.size()), static_cast<ssize_t>(pid.size()));

    e2e::Outcome o = exportRun(tmp, {"-o", tmp / "out", data});
    EXPECT_TRUE(o.exited && o.status == 0) << o.describe() << o.err;
    EXPECT_NE(o.out.find(data + "/R00000/D000000: its report line is still to come, left for a later export\n" + data +
                         "/R00000/D000001: being recorded, left for a later export\n"),
              std::string::npos)
        << o.out;
    EXPECT_EQ(listDir(tmp / "out"), std::vector<std::string>{});

    fx::writeFile(data + "/R00000/Log_comments",
                  fx::readFile(data + "/R00000/Log_comments") +
                      fx::commentLine(1797322800, data + "/R00000",
                                      fx::fileLine(0, 28800000, "2026-12-15T08:20:01.500Z", "unknown")) +
                      "\n");
    o = exportRun(tmp, {"--prefix", "p", "-o", tmp / "out", data});
    EXPECT_TRUE(o.exited && o.status == 0) << o.describe() << o.err;
    EXPECT_EQ(listDir(tmp / "out"), std::vector<std::string>{"p_20261215_082001.flac"}) << o.out;

    // A recorder making its guard holds the data directory's lock: the
    // exporter waits for it, then sees the guard as it is made.
    const int dir = open(data.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    ASSERT_EQ(flock(dir, LOCK_EX), 0);
    close(guard);
    unlink((data + "/.Log_active").c_str());
    e2e::Child exporter(tmp.path());
    exporter.start({RECORD_EXPORT_BIN, "--prefix", "p", "-o", tmp / "out", data}, {{"TZ", "UTC"}});
    // Until it waits on the lock (/proc/locks lists the waiter after "->"),
    // or ends without waiting.
    bool waits = false;
    for (int i = 0; i < 60000 && !waits; ++i) {
        for (const std::string& line : lines(fx::readFile("/proc/locks"))) {
            waits = waits || (line.find("->") != std::string::npos &&
                              line.find(" " + std::to_string(exporter.pid()) + " ") != std::string::npos);
        }
        const std::string stat = fx::readFile("/proc/" + std::to_string(exporter.pid()) + "/stat");
        const size_t paren = stat.rfind(')');
        if (!waits && (paren == std::string::npos || stat.compare(paren + 2, 1, "Z") == 0)) {
            break;
        }
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(waits) << "the exporter did not wait for the data directory's lock";
    const int made = open((data + "/.Log_active").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(made, 0);
    ASSERT_EQ(flock(made, LOCK_EX), 0);
    ASSERT_EQ(write(made, pid.data(), pid.size()), static_cast<ssize_t>(pid.size()));
    close(dir);
    o = exporter.finish(Timeout);
    EXPECT_TRUE(o.exited && o.status == 0) << o.describe() << o.err;
    EXPECT_NE(o.out.find(data + "/R00000/D000001: being recorded, left for a later export"), std::string::npos)
        << o.out;
    EXPECT_EQ(listDir(tmp / "out"), std::vector<std::string>{"p_20261215_082001.flac"}) << o.out;
    close(made);
}

// Reruns write nothing twice: an output whose GUANO text a GUANO tool
// wrote back (other spacing, CR LF, an added field) is still the export of
// its data file, and one of a raw file that has grown since (a copy taken
// while it was recorded) is replaced by the whole file's. Per-file lines
// come in recording order, though a long first file ends last.
TEST(ExportE2e, RerunsWriteNothingTwice)
{
    TempDir tmp;
    std::vector<fx::Run> runs(4);
    for (size_t r = 0; r < runs.size(); ++r) {
        runs[r].fileBytes = {r == 0 ? FullFile : 48000 * 4};
        runs[r].comments = {"Start of recording"};
        runs[r].startUtcSeconds += static_cast<int64_t>(r) * 3600;
        runs[r].seed = static_cast<uint32_t>(r + 1);
        runs[r].sparse = r == 0;
    }
    const std::vector<std::string> raws = fx::makeDataDir(tmp / "data", runs);
    mkdir((tmp / "out").c_str(), 0755);
    e2e::Outcome o = exportRun(tmp, {"--prefix", "p", "-o", tmp / "out", tmp / "data"});
    ASSERT_TRUE(o.exited && o.status == 0) << o.describe() << o.err;
    const std::vector<std::string> out = lines(o.out);
    ASSERT_EQ(out.size(), 6u) << "a line per file, the summary and the day's" << o.out;
    for (size_t r = 0; r < runs.size(); ++r) {
        EXPECT_EQ(out[r].rfind(raws[r] + " -> ", 0), 0u) << "line " << r << " of\n" << o.out;
    }

    // A GUANO tool's hand: the text written back in its own way.
    const std::string first = tmp / "out/p_20261215_082000.flac";
    std::string guano = tool("metaflac --show-tag=GUANO '" + first + "'").substr(6);
    std::string edited;
    for (const std::string& line : lines(trimmed(guano))) {
        const size_t colon = line.find(": ");
        edited += (colon == std::string::npos ? line : line.substr(0, colon) + " :\t" + line.substr(colon + 2)) + "\r\n";
    }
    edited += "Species Manual ID: Myotis daubentonii\r\n";
    fx::writeFile(tmp / "guano.txt", edited);
    int status = -1;
    tool("metaflac --remove-tag=GUANO --set-tag-from-file='GUANO=" + tmp / "guano.txt" + "' '" + first + "'", &status);
    ASSERT_EQ(status, 0);
    ASSERT_NE(tool("metaflac --show-tag=GUANO '" + first + "'").find("Species Manual ID"), std::string::npos);

    // An output from before MD5 records were kept: the rerun writes its record.
    ASSERT_EQ(unlink((tmp / "out/p_20261215_092000.flac.md5").c_str()), 0);

    // The last run's file grows by a second.
    const std::string grown = raws[3];
    fx::writeFile(grown, fx::readFile(grown) + fx::signal(48000, 48000, runs[3].seed));

    o = exportRun(tmp, {"--prefix", "p", "-o", tmp / "out", tmp / "data"});
    ASSERT_TRUE(o.exited && o.status == 0) << o.describe() << o.err;
    EXPECT_NE(o.out.find(": 1 exported to FLAC, 3 already there"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find(grown + " -> " + tmp / "out/p_20261215_112000.flac"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("replaces its shorter earlier export"), std::string::npos) << o.out;
    EXPECT_EQ(listDir(tmp / "out", {"p_20261215_082000.flac"}), (std::vector<std::string>{"p_20261215_082000.flac", "p_20261215_092000.flac",
                                                              "p_20261215_102000.flac", "p_20261215_112000.flac"}));
    EXPECT_TRUE(decodeFlac(tmp / "out/p_20261215_112000.flac") == fx::readFile(grown));
}

// Beside each output its sidecar: the spectra and levels of its audio from
// the export's one pass, the deployment's id, the stretches its line and
// the run's alerts tell. The deployment is in the output's GUANO; a bad
// one stops the export before anything is written. A rerun makes a missing
// sidecar again, the same, also from the pass that proves the output
// before its raw file goes; --no-spectra makes none.
TEST(ExportE2e, SidecarsAndTheDeployment)
{
    TempDir tmp;
    const int64_t At = 1797322830000; // 2026-12-15T08:20:30.000Z
    const auto ns = [](int64_t ms) { return ms * 1000000; };
    FileFigures line = fx::fileFigures(0, 70 * 48000, "2026-12-15T08:20:30.000Z", "unknown");
    line.lost[LossIndex(LossKind::RingFull)] = 4800;
    fx::Run run;
    run.fileBytes = {70 * 48000 * 4};
    run.comments = {"Start of recording", SilentLine(true, ns(At + 30000)), BackLine(20.0), FileLine(line)};
    const std::vector<std::string> raws = fx::makeDataDir(tmp / "data", {run});
    fx::writeFile(tmp / "deployment", "id = forest-07\nposition = 52.3702, -4.8952\nelevation = 12.5\n"
                                      "microphone = EM272, foam\nsensitivity = -28.5\nnotes = east edge: 1.5 m up\n");
    for (const char* dir : {"out", "bare", "refused"}) {
        mkdir((tmp / dir).c_str(), 0755);
    }

    e2e::Outcome o = exportRun(tmp, {"--prefix", "p", "--deployment", tmp / "deployment", "-o", tmp / "out",
                                     tmp / "data"});
    ASSERT_TRUE(o.exited && o.status == 0) << o.describe() << o.err;
    const std::string name = "p_20261215_082030";
    EXPECT_EQ(listDir(tmp / "out"), std::vector<std::string>{name + ".flac"});
    const std::string guano = tool("metaflac --show-tag=GUANO '" + tmp / "out" + "/" + name + ".flac'");
    for (const char* field : {"\nLoc Position: 52.3702 -4.8952\n", "\nLoc Elevation: 12.5\n",
                              "\nRECORD|Deployment: forest-07\n", "\nRECORD|Microphone: EM272, foam\n",
                              "\nRECORD|Microphone Sensitivity: -28.5 dBFS at 94 dB SPL, 1 kHz\n",
                              "\nRECORD|Notes: east edge: 1.5 m up\n"}) {
        EXPECT_NE(guano.find(field), std::string::npos) << field << " not in\n" << guano;
    }

    const std::string sidecarPath = tmp / "out" + "/" + name + ".spectra";
    Sidecar s;
    std::string error;
    ASSERT_TRUE(ReadSidecar(sidecarPath, s, error)) << error;
    EXPECT_EQ(s.station, "p");
    EXPECT_EQ(s.output, name + ".flac");
    EXPECT_EQ(s.deploymentId, "forest-07");
    EXPECT_EQ(s.firstFrameUtcMs, At);
    EXPECT_EQ(s.frames, 70u * 48000);
    // The test signal: a 1 kHz tone of amplitude 1000 (-33.3 dBFS) in each
    // channel, over noise 25 dB lower.
    ASSERT_EQ(s.intervals.size(), 7u);
    const size_t toneBin = static_cast<size_t>(std::lround(1000.0 * s.fftSize / s.sampleRate));
    for (const SpectrumInterval& i : s.intervals) {
        for (int c = 0; c < SidecarChannels; ++c) {
            ASSERT_EQ(i.dbfs[c].size(), static_cast<size_t>(s.fftSize / 2 + 1));
            EXPECT_EQ(std::max_element(i.dbfs[c].begin(), i.dbfs[c].end()) - i.dbfs[c].begin(),
                      static_cast<long>(toneBin));
        }
    }
    ASSERT_EQ(s.minutes.size(), 2u);
    EXPECT_EQ(s.minutes[0].minuteUtcMs, At - 30000);
    EXPECT_EQ(s.minutes[1].frames, 40u * 48000);
    const size_t band = static_cast<size_t>(
        std::find(s.octaveCentresHz.begin(), s.octaveCentresHz.end(), 1000.0) - s.octaveCentresHz.begin());
    ASSERT_LT(band, s.octaveCentresHz.size());
    for (const MinuteLevels& m : s.minutes) {
        for (int c = 0; c < SidecarChannels; ++c) {
            EXPECT_NEAR(m.octaveDbfs[c][band], -33.3, 0.3);
            EXPECT_NEAR(m.rmsDbfs[c], -33.3, 0.3);
        }
    }
    // The ring's losses just after the file's end, the silence where the
    // journal says.
    ASSERT_EQ(s.stretches.size(), 2u);
    EXPECT_EQ(s.stretches[0].kind, StretchKind::LostRingFull);
    EXPECT_EQ(s.stretches[0].startUtcMs, At + 70000);
    EXPECT_EQ(s.stretches[0].endUtcMs, At + 70100);
    EXPECT_EQ(s.stretches[1].kind, StretchKind::InputSilent);
    EXPECT_EQ(s.stretches[1].startUtcMs, At + 30000);
    EXPECT_EQ(s.stretches[1].endUtcMs, At + 50000);

    // A rerun makes a missing sidecar again, from the raw file; then from
    // the pass that proves the output before the raw file is removed.
    const std::string first = fx::readFile(sidecarPath);
    for (bool removeRaw : {false, true}) {
        unlink(sidecarPath.c_str());
        std::vector<std::string> args = {"--prefix", "p", "--deployment", tmp / "deployment", "-o", tmp / "out",
                                         tmp / "data"};
        if (removeRaw) {
            args.insert(args.begin(), "--remove-raw");
        }
        o = exportRun(tmp, args);
        ASSERT_TRUE(o.exited && o.status == 0) << o.describe() << o.err;
        EXPECT_NE(o.out.find("1 already there"), std::string::npos) << o.out;
        EXPECT_TRUE(fx::readFile(sidecarPath) == first) << "the sidecar made again differs; removeRaw " << removeRaw;
        EXPECT_EQ(access(raws[0].c_str(), F_OK) == 0, !removeRaw);
    }

    // None with --no-spectra; a bad deployment refused before anything.
    fx::makeDataDir(tmp / "data2", {run});
    o = exportRun(tmp, {"--no-spectra", "--prefix", "p", "-o", tmp / "bare", tmp / "data2"});
    ASSERT_TRUE(o.exited && o.status == 0) << o.describe() << o.err;
    EXPECT_EQ(e2e::listDir(tmp / "bare"), (std::vector<std::string>{name + ".flac", name + ".flac.md5"}));
    EXPECT_EQ(tool("metaflac --show-tag=GUANO '" + tmp / "bare" + "/" + name + ".flac'").find("Loc Position"),
              std::string::npos);
    fx::writeFile(tmp / "bad", "id = x\nposition = 91, 0\n");
    o = exportRun(tmp, {"--deployment", tmp / "bad", "-o", tmp / "refused", tmp / "data2"});
    EXPECT_TRUE(o.exited && o.status == 2) << o.describe();
    EXPECT_EQ(lines(trimmed(o.err)).size(), 1u) << o.err;
    EXPECT_EQ(o.err.rfind("record-export: " + tmp / "bad" + ": line 2: ", 0), 0u) << o.err;
    EXPECT_EQ(e2e::listDir(tmp / "refused"), std::vector<std::string>{});
}

// The CSV cell of a minute's row and a column, by the header's names.
std::string levelsCell(const std::string& csv, const std::string& minute, const std::string& column)
{
    std::vector<std::string> header;
    for (const std::string& line : lines(csv)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        std::vector<std::string> cells;
        size_t start = 0;
        for (size_t comma; (comma = line.find(',', start)) != std::string::npos; start = comma + 1) {
            cells.push_back(line.substr(start, comma - start));
        }
        cells.push_back(line.substr(start));
        if (header.empty()) {
            header = cells;
        } else if (cells[0] == minute) {
            const auto at = std::find(header.begin(), header.end(), column);
            return at == header.end() || cells.size() != header.size() ? "<no column>" : cells[at - header.begin()];
        }
    }
    return "<no row>";
}

// Each export redraws the days its sidecars reach: a file that crosses
// midnight is in both days' levels, each with its part; --no-day draws none.
TEST(ExportE2e, TheDaysPictureAndLevels)
{
    TempDir tmp;
    std::vector<fx::Run> runs(2);
    runs[0].fileBytes = {60 * 48000 * 4};
    runs[0].startUtcSeconds = 1797292770; // 2026-12-14 23:59:30
    runs[1].fileBytes = {2 * 48000 * 4};
    runs[1].seed = 2;
    for (fx::Run& run : runs) {
        run.comments = {"Start of recording"};
    }
    fx::makeDataDir(tmp / "data", runs);
    mkdir((tmp / "out").c_str(), 0755);
    e2e::Outcome o = exportRun(tmp, {"--prefix", "p", "-o", tmp / "out", tmp / "data"});
    ASSERT_TRUE(o.exited && o.status == 0) << o.describe() << o.err;
    EXPECT_EQ(listDir(tmp / "out"), (std::vector<std::string>{"p_20261214_235930.flac", "p_20261215_082000.flac"}));
    for (const char* day : {"p_20261214.png", "p_20261215.png"}) {
        EXPECT_EQ(fx::readFile(tmp / ("out/" + std::string(day))).substr(0, 8), "\x89PNG\r\n\x1a\n") << day;
        EXPECT_NE(o.out.find(tmp / ("out/" + std::string(day))), std::string::npos) << o.out;
    }
    const std::string day14 = fx::readFile(tmp / "out/p_20261214_levels.csv");
    const std::string day15 = fx::readFile(tmp / "out/p_20261215_levels.csv");
    EXPECT_EQ(levelsCell(day14, "2026-12-14T23:59:00Z", "audio_seconds"), "30.000") << day14;
    EXPECT_EQ(levelsCell(day15, "2026-12-15T00:00:00Z", "audio_seconds"), "30.000");
    EXPECT_NE(levelsCell(day15, "2026-12-15T00:00:00Z", "left_rms"), "");
    EXPECT_EQ(levelsCell(day15, "2026-12-15T00:01:00Z", "left_rms"), "") << "no audio: empty";
    EXPECT_EQ(levelsCell(day15, "2026-12-15T08:20:00Z", "audio_seconds"), "2.000");

    mkdir((tmp / "bare").c_str(), 0755);
    o = exportRun(tmp, {"--no-day", "--prefix", "p", "-o", tmp / "bare", tmp / "data"});
    ASSERT_TRUE(o.exited && o.status == 0) << o.describe() << o.err;
    for (const std::string& name : e2e::listDir(tmp / "bare")) {
        EXPECT_TRUE(endsWith(name, ".flac") || endsWith(name, ".flac.md5") || endsWith(name, ".spectra")) << name;
    }
}

TEST(ExportE2e, UsageErrors)
{
    TempDir tmp;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, {"-o"}, {"-o", tmp.path()}, {"--format", "mp3", "-o", tmp.path(), "x"},
          {"--prefix", "a/b", "-o", tmp.path(), "x"}, {"--bogus", "-o", tmp.path(), "x"}}) {
        const e2e::Outcome o = exportRun(tmp, args);
        EXPECT_TRUE(o.exited && o.status == 2) << o.describe();
        EXPECT_NE(o.err.find("usage: record-export [--format flac|wav]"), std::string::npos) << o.err;
    }
    e2e::Outcome o = exportRun(tmp, {"--version"});
    EXPECT_TRUE(o.exited && o.status == 0);
    EXPECT_EQ(o.out.rfind("record-export ", 0), 0u) << o.out;

    o = exportRun(tmp, {"--help"});
    EXPECT_TRUE(o.exited && o.status == 0);
    for (const char* text : {"--format flac|wav", "--prefix NAME", "--remove-raw", "-o, --output DIR", "--help",
                             "--version", "record-export(1)"}) {
        EXPECT_NE(o.out.find(text), std::string::npos) << text << " not in --help: " << o.out;
    }
    o = exportRun(tmp, {"--remove-raw=yes", "-o", tmp.path(), "x"});
    EXPECT_TRUE(o.exited && o.status == 2) << o.describe();

    // GNU style: --name=value as well as --name value.
    fx::Run run;
    run.fileBytes = {48000 * 4};
    run.comments = {"Start of recording"};
    fx::makeDataDir(tmp / "data", {run});
    mkdir((tmp / "out").c_str(), 0755);
    o = exportRun(tmp, {"--format=wav", "--prefix=p", "--output=" + tmp / "out", tmp / "data"});
    EXPECT_TRUE(o.exited && o.status == 0) << o.describe() << o.err;
    EXPECT_EQ(listDir(tmp / "out"), std::vector<std::string>{"p_20261215_082000.wav"});
}

} // namespace
