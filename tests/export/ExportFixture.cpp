/*
 * Builds the input side of the export tests: PCM data with a known value at each frame, journal
 * lines, and whole data directories on disk. makeDataDir drives the rest: for each run it fills
 * the data files from signal, turns the run's texts into lines with commentLine, and puts
 * everything on disk through writeFile. Because signal depends on nothing but frame number and
 * seed, a test can compute the expected audio again after the raw file is gone.
 */
#include "ExportFixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace exportfixture {

std::string signal(uint64_t frames, uint64_t first, uint32_t seed)
{
    std::string bytes(frames * 4, '\0');
    for (uint64_t i = 0; i < frames; ++i) {
        const uint64_t n = first + i;
        // A 1 kHz tone of 1000 (48 samples a period, so whole numbers) and
        // a hash of the frame number as noise of +-64.
        static const int16_t tone[48] = {0,    131,  259,  383,  500,  609,  707,  793,  866,  924,  966,  991,
                                         1000, 991,  966,  924,  866,  793,  707,  609,  500,  383,  259,  131,
                                         0,    -131, -259, -383, -500, -609, -707, -793, -866, -924, -966, -991,
                                         -1000, -991, -966, -924, -866, -793, -707, -609, -500, -383, -259, -131};
        // The seed goes into the upper half, so runs with different seeds get different noise over
        // the same tone.
        uint64_t h = (n + 1) * 0x9E3779B97F4A7C15ull ^ (uint64_t{seed} << 32);
        h ^= h >> 29;
        h *= 0xBF58476D1CE4E5B9ull;
        h ^= h >> 32;
        const int16_t left = static_cast<int16_t>(tone[n % 48] + static_cast<int>(h & 127) - 64);
        // Right is the tone inverted and a quarter period ahead: at n = 0 left is 0 and right
        // -1000, before noise. Its noise uses bits 8 to 14 of the hash, apart from left's bits 0
        // to 6, so swapped channels show up.
        const int16_t right = static_cast<int16_t>(-tone[(n + 12) % 48] + static_cast<int>((h >> 8) & 127) - 64);
        unsigned char* p = reinterpret_cast<unsigned char*>(&bytes[i * 4]);
        p[0] = static_cast<unsigned char>(left & 0xFF);
        p[1] = static_cast<unsigned char>((left >> 8) & 0xFF);
        p[2] = static_cast<unsigned char>(right & 0xFF);
        p[3] = static_cast<unsigned char>((right >> 8) & 0xFF);
    }
    return bytes;
}

std::string commentLine(int64_t utcSeconds, const std::string& runDir, const std::string& text)
{
    const std::time_t t = static_cast<std::time_t>(utcSeconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char when[64];
    std::strftime(when, sizeof when, "%a %b %e %H:%M:%S %Y", &tm);
    return std::string(when) + ": " + runDir + ": " + text;
}

FileFigures fileFigures(uint32_t file, uint64_t frames, const std::string& firstFrameUtc, const std::string& ratePpm)
{
    FileFigures f;
    f.file = file;
    f.frames = frames;
    f.timeKnown = firstFrameUtc != "unknown";
    if (f.timeKnown && !ParseUtcText(firstFrameUtc, f.firstFrameUtcNs)) {
        throw std::runtime_error("bad time " + firstFrameUtc);
    }
    f.synchronized = true;
    f.rateKnown = ratePpm != "unknown";
    f.ratePpm = f.rateKnown ? std::stod(ratePpm) : 0.0;
    // Fixed levels, not measured from any data file.
    f.peakDbfs[0] = f.peakDbfs[1] = -30.1;
    f.rmsDbfs[0] = f.rmsDbfs[1] = -33.0;
    f.freeKnown = true;
    f.freeMinutes = 1234;
    return f;
}

std::string fileLine(uint32_t file, uint64_t frames, const std::string& firstFrameUtc, const std::string& ratePpm)
{
    return FileLine(fileFigures(file, frames, firstFrameUtc, ratePpm));
}

void writeFile(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) {
        throw std::runtime_error("can't write " + path);
    }
}

// A file that can't be opened reads as an empty string, so tests can poll for one that doesn't
// exist yet.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

std::vector<std::string> makeDataDir(const std::string& dataDir, const std::vector<Run>& runs)
{
    std::vector<std::string> paths;
    // The result is ignored: an existing directory will do, and a real failure makes a later
    // writeFile throw.
    mkdir(dataDir.c_str(), 0755);
    std::string allComments;
    for (size_t r = 0; r < runs.size(); ++r) {
        char name[32];
        std::snprintf(name, sizeof name, "R%05zu", r);
        const std::string runDir = dataDir + "/" + name;
        mkdir(runDir.c_str(), 0755);
        uint64_t first = 0;
        for (size_t f = 0; f < runs[r].fileBytes.size(); ++f) {
            char file[32];
            std::snprintf(file, sizeof file, "D%06zu", f);
            const uint64_t bytes = runs[r].fileBytes[f];
            if (runs[r].sparse) {
                writeFile(runDir + "/" + file, "");
                // Extending the empty file gives zeros without writing them, which keeps full-size
                // files cheap.
                if (truncate((runDir + "/" + file).c_str(), static_cast<off_t>(bytes)) != 0) {
                    throw std::runtime_error("can't size " + runDir + "/" + file);
                }
            } else {
                // Rounds up to whole frames, then cuts: 1920002 bytes take 480001 frames (1920004
                // bytes), and the resize leaves half a frame at the end.
                std::string data = signal((bytes + 3) / 4, first, runs[r].seed);
                data.resize(bytes);
                writeFile(runDir + "/" + file, data);
            }
            paths.push_back(runDir + "/" + file);
            // Counts whole frames, so the tone runs on from file to file within a run.
            first += bytes / 4;
            // Overwritten for each file, so the last name stays.
            writeFile(runDir + "/.Log_cur_file", file);
        }
        std::string comments;
        for (const std::string& text : runs[r].comments) {
            comments += commentLine(runs[r].startUtcSeconds, runDir, text) + "\n";
        }
        writeFile(runDir + "/Log_comments", comments);
        allComments += comments;
        writeFile(dataDir + "/.Log_cur_run", name);
    }
    writeFile(dataDir + "/Log_comments", allComments);
    return paths;
}

} // namespace exportfixture
