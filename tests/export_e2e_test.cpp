// record-export end to end: the built program on data directories made by
// the test (and, for --remove-raw, beside a recorder built against the
// simulated device writing into the same data directory). What it writes
// is read back by independent readers: flac and metaflac, sox, exiftool,
// sndfile-info, and the test's own RIFF and GUANO parsers, which follow the
// published formats.
#include "E2eSupport.h"
#include "ExportFixture.h"
#include "ReportLines.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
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

e2e::Outcome exportRun(const TempDir& tmp, const std::vector<std::string>& args, Env env = {},
                       bool asNobody = false)
{
    std::vector<std::string> argv = {RECORD_EXPORT_BIN};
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
    if (pipe == nullptr) {
        return out;
    }
    char buffer[1 << 16];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        out.append(buffer, n);
    }
    const int s = pclose(pipe);
    if (status != nullptr) {
        *status = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
    }
    return out;
}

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
    std::map<std::string, std::string> chunks;
    std::string problem;
};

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
        if (at + 8 + size > file.size()) {
            riff.problem = "chunk " + id + " runs past the end";
            return riff;
        }
        riff.chunks[id] = file.substr(at + 8, size);
        at += 8 + size + (size % 2);
    }
    return riff;
}

bool validUtf8(const std::string& s)
{
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        const size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) {
            return false;
        }
        for (size_t k = 1; k < n; ++k) {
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
    if (!validUtf8(text)) {
        problem = "not UTF-8";
        return fields;
    }
    size_t start = 0;
    bool first = true;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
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
        if (first && line != "GUANO|Version: 1.0") {
            problem = "first line is '" + line + "'";
            return fields;
        }
        first = false;
        const size_t colon = line.find(':');
        if (colon == std::string::npos) {
            problem = "line without a colon: '" + line + "'";
            return fields;
        }
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        fields[line.substr(0, colon)] = value;
    }
    if (first) {
        problem = "empty";
    }
    return fields;
}

std::vector<std::string> listDir(const std::string& dir)
{
    return e2e::listDir(dir);
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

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
    run.fileBytes = {FullFile, 480000 * 4 + 2};
    run.comments = {"init", "Start of recording",
                    fx::fileLine(0, 28800000, "2026-12-15T08:20:01.234Z", "+12.3"),
                    fx::fileLine(1, 480000, "2026-12-15T08:30:01.227Z", "unknown"), "close"};
    const std::vector<std::string> raws = fx::makeDataDir(tmp / "data", {run});
    mkdir((tmp / "flac").c_str(), 0755);
    mkdir((tmp / "wav").c_str(), 0755);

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
    EXPECT_NE(o.out.find("trailing partial frame of 2 bytes left out"), std::string::npos) << o.out;
    EXPECT_EQ(listDir(tmp / "flac"), (std::vector<std::string>{expected[0].base + ".flac",
                                                               expected[1].base + ".flac"}));
    for (size_t i = 0; i < 2; ++i) {
        const Expect& e = expected[i];
        const std::string path = tmp / "flac/" + e.base + ".flac";
        const std::string raw = fx::readFile(raws[i]);
        const std::string decoded = decodeFlac(path);
        EXPECT_EQ(decoded.size(), e.frames * 4) << path;
        EXPECT_TRUE(decoded == raw.substr(0, e.frames * 4)) << path << ": decoded audio differs";
        int status = -1;
        tool("flac -t -s '" + path + "' 2>&1", &status);
        EXPECT_EQ(status, 0) << path << ": flac -t (MD5) failed";
        EXPECT_EQ(lines(tool("metaflac --show-sample-rate --show-channels --show-bps --show-total-samples '" + path +
                             "'")),
                  (std::vector<std::string>{"48000", "2", "16", std::to_string(e.frames)}));
        EXPECT_NE(trimmed(tool("metaflac --show-md5sum '" + path + "'")), std::string(32, '0'));
        EXPECT_EQ(trimmed(tool("soxi -r '" + path + "'")), "48000");
        EXPECT_EQ(trimmed(tool("soxi -s '" + path + "'")), std::to_string(e.frames));
        std::string guanoTag = tool("metaflac --show-tag=GUANO '" + path + "'");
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
        const std::string& fmt = riff.chunks.at("fmt ");
        EXPECT_EQ(le16(fmt, 0), 1);          // PCM
        EXPECT_EQ(le16(fmt, 2), 2);          // channels
        EXPECT_EQ(le32(fmt, 4), 48000u);     // rate
        EXPECT_EQ(le16(fmt, 14), 16);        // bits
        EXPECT_TRUE(riff.chunks.at("data") == fx::readFile(raws[i]).substr(0, e.frames * 4)) << path;
        // bext: description 256, originator 32, reference 32, date 10,
        // time 8, time reference low and high.
        const std::string& bext = riff.chunks.at("bext");
        ASSERT_GE(bext.size(), 602u);
        EXPECT_NE(bext.substr(0, 256).find("R00000"), std::string::npos);
        EXPECT_NE(bext.substr(0, 256).find(i == 0 ? "D000000" : "D000001"), std::string::npos);
        EXPECT_EQ(bext.substr(320, 10), e.timestamp.substr(0, 10));
        EXPECT_EQ(bext.substr(330, 8), e.timestamp.substr(11, 8));
        EXPECT_EQ(le32(bext, 338) | uint64_t{le32(bext, 342)} << 32, e.reference);
        ASSERT_EQ(riff.chunks.count("guan"), 1u);
        EXPECT_EQ(riff.chunks.at("guan").size() % 2, 0u) << "guan is padded to an even length";
        std::string problem;
        auto guano = parseGuano(riff.chunks.at("guan"), problem);
        ASSERT_EQ(problem, "");
        EXPECT_EQ(guano["Timestamp"], e.timestamp);
        EXPECT_EQ(guano["Samplerate"], "48000");
        EXPECT_EQ(guano["Length"], e.length);

        EXPECT_EQ(trimmed(tool("soxi -D '" + path + "'")), e.length);
        EXPECT_EQ(trimmed(tool("soxi -r '" + path + "'")), "48000");
        EXPECT_EQ(lines(tool("exiftool -s -s -s -DateTimeOriginal -TimeReference '" + path + "'")),
                  (std::vector<std::string>{e.timestamp.substr(0, 4) + ":" + e.timestamp.substr(5, 2) + ":" +
                                                e.timestamp.substr(8, 2) + " " + e.timestamp.substr(11, 8),
                                            std::to_string(e.reference)}));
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
              (std::vector<std::string>{"p_20261215_082000.flac", "p_20261215_082000_2.flac"}));
    const std::string first = decodeFlac(tmp / "out/p_20261215_082000.flac");
    EXPECT_TRUE(first == fx::readFile(tmp / "a/R00000/D000000")) << "the first input keeps the plain name";
    EXPECT_TRUE(decodeFlac(tmp / "out/p_20261215_082000_2.flac") == fx::readFile(tmp / "b/R00000/D000000"));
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
        runs[r].startUtcSeconds += static_cast<int64_t>(r) * 3600;
        runs[r].seed = static_cast<uint32_t>(r + 1);
    }
    const std::vector<std::string> raws = fx::makeDataDir(tmp / "data", runs);
    mkdir((tmp / "out").c_str(), 0755);

    e2e::Child child(tmp.path());
    child.start({RECORD_EXPORT_BIN, "-o", tmp / "out", tmp / "data", "--remove-raw"}, {{"TZ", "UTC"}});
    // Killed once a temporary file shows (a file being written).
    bool seen = false;
    for (int i = 0; i < 20000 && !seen; ++i) {
        for (const std::string& name : listDir(tmp / "out")) {
            seen = seen || name.find(".record-export-part") != std::string::npos;
        }
        if (!seen) {
            std::this_thread::sleep_for(1ms);
        }
    }
    child.signal(SIGKILL);
    const e2e::Outcome killed = child.finish(60s);
    EXPECT_TRUE(seen) << "no temporary file was seen";
    size_t finals = 0;
    for (const std::string& name : listDir(tmp / "out")) {
        if (name[0] == '.') {
            continue;
        }
        ++finals;
        int status = -1;
        tool("flac -t -s '" + tmp / "out/" + name + "' 2>&1", &status);
        EXPECT_EQ(status, 0) << name << " is under a final name but not whole";
    }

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
        EXPECT_TRUE(decodeFlac(tmp / "out/" + names[r]) == fx::signal(60 * 48000, 0, runs[r].seed)) << names[r];
    }
}

// Each bad input: one line naming the file and what is wrong, status 2,
// nothing written and nothing removed, though --remove-raw was asked.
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
        {"a missing data file", [](const TempDir& t) { unlink((t / "data/R00000/D000000").c_str()); }, "data", "out",
         "data/R00000/D000000: missing (the run's data files go up to D000001)", false},
        {"an unreadable data file", [](const TempDir& t) { chmod((t / "data/R00000/D000001").c_str(), 0); }, "data",
         "out", "data/R00000/D000001: can't read (Permission denied)", true},
        {"a truncated data file", [](const TempDir& t) { truncate((t / "data/R00000/D000000").c_str(), 4000); },
         "data", "out", "data/R00000/D000000: truncated: 4000 of 115200000 bytes, and a later data file follows",
         false},
        {"a comments file without the expected lines",
         [](const TempDir& t) { fx::writeFile(t / "data/R00000/Log_comments", "hello\n"); }, "data", "out",
         "data/R00000/Log_comments: no \"Start of recording\" line and no report line with a time for this file or "
         "an earlier one (D000000)",
         false},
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
    run.fileBytes = {5 * 48000 * 4};
    run.comments = {"Start of recording"};
    const std::vector<std::string> raws = fx::makeDataDir(tmp / "data", {run});
    mkdir((tmp / "out").c_str(), 0755);
    testsupport::ScopedTmpfs full(tmp / "out", 64 * 1024);
    if (!full.refused().empty()) {
        GTEST_SKIP() << "no tmpfs: " << full.refused();
    }
    const e2e::Outcome o = exportRun(tmp, {"--remove-raw", "-o", tmp / "out", tmp / "data"});
    EXPECT_TRUE(o.exited && o.status == 1) << o.describe() << o.err;
    EXPECT_NE(o.err.find("No space left on device"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("partial output removed, " + raws[0] + " kept"), std::string::npos) << o.err;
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
    const e2e::Outcome o = exportRun(tmp, {"--version"});
    EXPECT_TRUE(o.exited && o.status == 0);
    EXPECT_EQ(o.out.rfind("record-export ", 0), 0u) << o.out;
}

} // namespace
