/*
 * Turns a run of raw frames into a WAV file carrying its metadata chunks, compares such a file
 * with the raw source, and fetches the text of its guan chunk. The writer sets both chunks before
 * the first frame, then it and the verifier walk the source in the same runs of frames, handing
 * each run to the tap, if there is one, and its size to the progress callback. Failures of writing
 * and verifying come back as text, with an empty string for success, so callers test for
 * emptiness.
 */
#include "WavOutput.h"

#include "OutputMd5.h"

#include "AudioFormat.h"

#include <sndfile.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Frames per pass: a source of 40000 frames goes in runs of 16384, 16384 and 7232.
const uint32_t ChunkFrames = 16384;

// Closes the handle on each early return; WriteWav's last step takes the handle back to see the
// result of closing.
struct FileClose {
    void operator()(SNDFILE* f) const { sf_close(f); }
};
using SndPtr = std::unique_ptr<SNDFILE, FileClose>;

// Fixed-size bext text: as much as fits, the rest zeros.
template <size_t N>
void putText(char (&field)[N], const std::string& text)
{
    std::memset(field, 0, N);
    // Text of N bytes or more fills the field with no terminating zero, so readers must go by the
    // field's size.
    std::memcpy(field, text.data(), std::min(N, text.size()));
}

// Holds for 0 to 99 only: 7 gives "07", while 100 would give a character beyond '9'.
std::string twoDigits(int n)
{
    return std::string(1, static_cast<char>('0' + n / 10)) + static_cast<char>('0' + n % 10);
}

// libsndfile says a failed write only as a text; the system's errno from
// the moment it failed is kept by the caller's check of the descriptor.
int probeErrno(int fd)
{
    // Returns 0 when the sync succeeds, so a write failure may still go without an errno.
    return fsync(fd) != 0 ? errno : 0;
}

} // namespace

std::string WriteWav(int fd, const RawSource& raw, const ExportFacts& facts, const Progress& progress,
                     int& writeErrno, const FrameTap& tap)
{
    // Cleared first so that a return before the audio loop reports no write error.
    writeErrno = 0;
    SF_INFO info{};
    info.samplerate = static_cast<int>(SamplesPerSecond);
    info.channels = static_cast<int>(Channels);
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    // SF_FALSE leaves fd open when the handle closes: it stays the caller's, and probeErrno still
    // needs it after a failed write.
    SndPtr file(sf_open_fd(fd, SFM_WRITE, &info, /*close_desc=*/SF_FALSE));
    if (!file) {
        // There is no handle to ask after a failed open; a null one gives the library's last open
        // error.
        return std::string("can't start the WAV file (") + sf_strerror(nullptr) + ")";
    }

    SF_BROADCAST_INFO bext{};
    int y, mo, d, h, mi, s, ms;
    CivilFromUtcMs(facts.time.utcMs, y, mo, d, h, mi, s, ms);
    putText(bext.description, BextDescription(facts));
    putText(bext.originator, ProgramName + " " + ProgramVersion);
    putText(bext.originator_reference, OriginalName(facts));
    // With a four-digit year this is ten characters, and the time below eight: exactly the bext
    // fields' sizes, with no room for a terminator.
    putText(bext.origination_date, std::to_string(y) + "-" + twoDigits(mo) + "-" + twoDigits(d));
    putText(bext.origination_time, twoDigits(h) + ":" + twoDigits(mi) + ":" + twoDigits(s));
    // The chunk holds the count as two 32-bit halves. Noon is 2073600000 samples at 48000 a
    // second, all in the low half.
    const uint64_t reference = SamplesSinceMidnight(facts.time.utcMs);
    bext.time_reference_low = static_cast<uint32_t>(reference & 0xFFFFFFFFu);
    bext.time_reference_high = static_cast<uint32_t>(reference >> 32);
    bext.version = 1;
    const std::string history = "A=PCM,F=48000,W=16,M=stereo,T=" + ProgramName + " from raw " + OriginalName(facts) +
                                "\r\n";
    putText(bext.coding_history, history);
    // Capped like the copy in putText, so the size never claims more text than the field holds.
    bext.coding_history_size = static_cast<uint32_t>(std::min<size_t>(history.size(), sizeof bext.coding_history));
    if (sf_command(file.get(), SFC_SET_BROADCAST_INFO, &bext, sizeof bext) != SF_TRUE) {
        return std::string("can't set the bext chunk (") + sf_strerror(file.get()) + ")";
    }

    // Must live until sf_set_chunk returns, as the chunk only points into it.
    std::string guano = GuanoText(facts);
    SF_CHUNK_INFO chunk{};
    std::memcpy(chunk.id, "guan", 4);
    chunk.id_size = 4;
    chunk.datalen = static_cast<unsigned>(guano.size());
    chunk.data = &guano[0];
    // libsndfile takes chunks only before any audio is written, so this can't move below the loop.
    if (sf_set_chunk(file.get(), &chunk) != SF_ERR_NO_ERROR) {
        return std::string("can't add the guan chunk (") + sf_strerror(file.get()) + ")";
    }

    std::vector<short> samples(ChunkFrames * Channels);
    for (uint64_t at = 0; at < raw.Frames();) {
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(ChunkFrames, raw.Frames() - at));
        for (uint32_t i = 0; i < n; ++i) {
            samples[2 * i] = raw.Sample(at + i, 0);
            samples[2 * i + 1] = raw.Sample(at + i, 1);
        }
        // Counts frames, not samples; fewer than n written is a failure.
        if (sf_writef_short(file.get(), samples.data(), n) != n) {
            writeErrno = errno != 0 ? errno : probeErrno(fd);
            return std::string("write failed (") + sf_strerror(file.get()) + ")";
        }
        // Called before the position advances, so the tap sees the run's first frame, and only
        // runs that were written.
        if (tap) {
            tap(raw, at, n);
        }
        at += n;
        progress(n);
    }
    // Closing writes the header's final sizes.
    errno = 0;
    // release() gives up ownership, otherwise the deleter would close the handle a second time.
    if (sf_close(file.release()) != 0) {
        writeErrno = errno;
        return "write failed";
    }
    return "";
}

// Goes from the cheap checks to the dear ones: format, length, each sample, then the MD5 if asked
// for.
std::string VerifyWav(const std::string& path, const RawSource& raw, const Progress& progress, const FrameTap& tap,
                      std::string* md5Hex)
{
    SF_INFO info{};
    SndPtr file(sf_open(path.c_str(), SFM_READ, &info));
    if (!file) {
        return std::string("can't open it for reading (") + sf_strerror(nullptr) + ")";
    }
    if (info.samplerate != static_cast<int>(SamplesPerSecond) || info.channels != static_cast<int>(Channels) ||
        info.format != (SF_FORMAT_WAV | SF_FORMAT_PCM_16)) {
        return "not 2 channels of 16 bits at 48000 Hz";
    }
    // Needed beside the comparison below, which reads only as many frames as the source has and
    // would not notice extra ones.
    if (static_cast<uint64_t>(info.frames) != raw.Frames()) {
        return "holds " + std::to_string(info.frames) + " frames, not " + std::to_string(raw.Frames());
    }
    std::vector<short> samples(ChunkFrames * Channels);
    for (uint64_t at = 0; at < raw.Frames();) {
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(ChunkFrames, raw.Frames() - at));
        if (sf_readf_short(file.get(), samples.data(), n) != n) {
            return "can't read frame " + std::to_string(at) + " back";
        }
        for (uint32_t i = 0; i < n; ++i) {
            // Frame numbers count from the file's start: index 5 of the second run is frame 16389.
            if (samples[2 * i] != raw.Sample(at + i, 0) || samples[2 * i + 1] != raw.Sample(at + i, 1)) {
                return "frame " + std::to_string(at + i) + " differs from the raw file";
            }
        }
        if (tap) {
            tap(raw, at, n);
        }
        at += n;
        progress(n);
    }
    // Reached only when the samples match, so a file that differs costs no second reading.
    if (md5Hex != nullptr) {
        int err = 0;
        *md5Hex = Md5OfFile(path, err);
        if (md5Hex->empty()) {
            return std::string("can't read it back (") + std::strerror(err) + ")";
        }
    }
    return "";
}

// guano is changed only on success.
bool ReadWavGuano(const std::string& path, std::string& guano)
{
    SF_INFO info{};
    SndPtr file(sf_open(path.c_str(), SFM_READ, &info));
    if (!file) {
        return false;
    }
    SF_CHUNK_INFO wanted{};
    std::memcpy(wanted.id, "guan", 4);
    wanted.id_size = 4;
    SF_CHUNK_ITERATOR* it = sf_get_chunk_iterator(file.get(), &wanted);
    if (it == nullptr) {
        return false;
    }
    SF_CHUNK_INFO found{};
    // The size has to be asked first, to make the buffer; an empty chunk counts as none.
    if (sf_get_chunk_size(it, &found) != SF_ERR_NO_ERROR || found.datalen == 0) {
        return false;
    }
    std::vector<char> data(found.datalen);
    found.data = data.data();
    if (sf_get_chunk_data(it, &found) != SF_ERR_NO_ERROR) {
        return false;
    }
    // Taken by length, since chunk data need not end in a zero.
    guano.assign(data.data(), found.datalen);
    return true;
}
