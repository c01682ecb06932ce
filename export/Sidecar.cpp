/*
 * Stores a Sidecar as a checksummed binary file and reads it back. Writing encodes the whole body
 * in memory, puts a header with its length and CRC before it, and goes through a temporary file
 * and a rename. Reading checks the header, then the checksum, then decodes the body with bounds
 * checks. encode() and decode() must list the same fields in the same order, as nothing in the
 * body names them.
 */
#include "Sidecar.h"

#include "OutputNames.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>

// The file, all numbers little-endian, floats IEEE 754 binary32/64:
//
//   "RECSPECT"                    8 bytes, the magic
//   u32 version                   SidecarVersion
//   u64 body length               bytes after this header
//   u32 CRC-32 of the body        (the polynomial of zlib and PNG)
//   body:
//     str station, str output, str deploymentId     (u32 length + bytes)
//     i32 sampleRate, i32 fftSize, f64 intervalSeconds
//     u32 n, n x f64 octaveCentresHz
//     i64 firstFrameUtcMs, u64 frames
//     u32 channels (SidecarChannels)
//     u32 n intervals, each: i64 startUtcMs, u64 frames,
//                            per channel u32 n + n x f32 dbfs
//     u32 n minutes, each:   i64 minuteUtcMs, u64 frames, channels x f32 rmsDbfs,
//                            per channel u32 n + n x f32 octaveDbfs
//     u32 n stretches, each: u32 kind, i64 startUtcMs, i64 endUtcMs
//
// A reader takes the file whole or not at all: a wrong magic, version,
// length or checksum, or a count that runs past the body, refuses it.

namespace {

const char Magic[8] = {'R', 'E', 'C', 'S', 'P', 'E', 'C', 'T'};
const uint32_t SidecarVersion = 1;
// Magic, version, body length and CRC: 24 bytes. The CRC does not cover them; ReadSidecar() checks
// the first three by comparison.
const size_t HeaderBytes = 8 + 4 + 8 + 4;
// Larger than any data file's sidecar (ten minutes at a 1 s interval of
// 4097 bins is under 5 MB), small enough to read into memory.
const uint64_t MostBodyBytes = 256u << 20;

// The table-driven, bit-reflected CRC-32, a byte at a time. Starting from all ones makes leading
// zero bytes count. The ASCII digits "123456789" give 0xCBF43926, a handy test after a change; no
// bytes give 0.
uint32_t crc32(const uint8_t* data, size_t size)
{
    // Built once, on the first call. Entry i is what eight single-bit steps make of the byte i.
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) {
                c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            }
            t[i] = c;
        }
        return t;
    }();
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i) {
        c = table[(c ^ data[i]) & 0xFF] ^ (c >> 8);
    }
    return c ^ 0xFFFFFFFFu;
}

// Appends values to a growing byte vector. Shifts, not memory copies, set the byte order, so the
// host's order does not matter.
class Writer {
public:
    void U32(uint32_t v) { put(v, 4); }
    void U64(uint64_t v) { put(v, 8); }
    void I32(int32_t v) { U32(static_cast<uint32_t>(v)); }
    void I64(int64_t v) { U64(static_cast<uint64_t>(v)); }
    void F32(float v)
    {
        // The bit pattern is copied, not the value converted, so infinities, as a level of silence
        // in dB would be, come back as they were.
        uint32_t bits;
        std::memcpy(&bits, &v, 4);
        U32(bits);
    }
    void F64(double v)
    {
        uint64_t bits;
        std::memcpy(&bits, &v, 8);
        U64(bits);
    }
    // No terminator is written: "ab" becomes 02 00 00 00 61 62.
    void Str(const std::string& s)
    {
        U32(static_cast<uint32_t>(s.size()));
        bytes.insert(bytes.end(), s.begin(), s.end());
    }
    void Floats(const std::vector<float>& v)
    {
        U32(static_cast<uint32_t>(v.size()));
        for (float f : v) {
            F32(f);
        }
    }
    std::vector<uint8_t> bytes;

private:
    // Lowest byte first: 0x0102 with n = 4 gives 02 01 00 00.
    void put(uint64_t v, int n)
    {
        for (int i = 0; i < n; ++i) {
            bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
        }
    }
};

// A cursor over bytes it does not own, which must outlive it. m_At never passes m_Size, so m_Size
// - m_At cannot wrap; code that moves m_At must check the space first.
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : m_Data(data), m_Size(size) {}

    bool U32(uint32_t& v)
    {
        uint64_t w;
        const bool ok = get(w, 4);
        // get() zeroes its result before it can fail, so a failed read yields 0 and not an
        // undefined value.
        v = static_cast<uint32_t>(w);
        return ok;
    }
    bool U64(uint64_t& v) { return get(v, 8); }
    bool I32(int32_t& v)
    {
        uint32_t u;
        const bool ok = U32(u);
        v = static_cast<int32_t>(u);
        return ok;
    }
    bool I64(int64_t& v)
    {
        uint64_t u;
        const bool ok = U64(u);
        v = static_cast<int64_t>(u);
        return ok;
    }
    bool F32(float& v)
    {
        uint32_t bits;
        const bool ok = U32(bits);
        std::memcpy(&v, &bits, 4);
        return ok;
    }
    bool F64(double& v)
    {
        uint64_t bits;
        const bool ok = U64(bits);
        std::memcpy(&v, &bits, 8);
        return ok;
    }
    // A count of items of itemBytes each that fit in what is left.
    bool Count(uint32_t& n, size_t itemBytes)
    {
        // U32 runs first, so what is left is measured after the count itself. The product is taken
        // in 64 bits: a damaged count of 4294967295 floats is refused here, before anything is
        // allocated for it.
        return U32(n) && static_cast<uint64_t>(n) * itemBytes <= m_Size - m_At;
    }
    bool Str(std::string& s)
    {
        uint32_t n;
        if (!Count(n, 1)) {
            return false;
        }
        s.assign(reinterpret_cast<const char*>(m_Data + m_At), n);
        m_At += n;
        return true;
    }
    bool Floats(std::vector<float>& v)
    {
        uint32_t n;
        if (!Count(n, 4)) {
            return false;
        }
        v.resize(n);
        for (float& f : v) {
            // Cannot fail, since Count() has found room for all n floats.
            F32(f);
        }
        return true;
    }
    bool AtEnd() const { return m_At == m_Size; }

private:
    // All or nothing: when fewer than n bytes are left, the cursor stays where it is.
    bool get(uint64_t& v, int n)
    {
        v = 0;
        if (m_Size - m_At < static_cast<size_t>(n)) {
            return false;
        }
        for (int i = 0; i < n; ++i) {
            v |= static_cast<uint64_t>(m_Data[m_At + i]) << (8 * i);
        }
        m_At += n;
        return true;
    }

    const uint8_t* m_Data;
    size_t m_Size;
    size_t m_At = 0;
};

std::vector<uint8_t> encode(const Sidecar& s)
{
    // The body is built first because the header needs its length and checksum. A change of the
    // layout needs the same change in decode() and a new SidecarVersion, or older files would be
    // misread.
    Writer body;
    body.Str(s.station);
    body.Str(s.output);
    body.Str(s.deploymentId);
    body.I32(s.sampleRate);
    body.I32(s.fftSize);
    body.F64(s.intervalSeconds);
    body.U32(static_cast<uint32_t>(s.octaveCentresHz.size()));
    for (double c : s.octaveCentresHz) {
        body.F64(c);
    }
    body.I64(s.firstFrameUtcMs);
    body.U64(s.frames);
    body.U32(SidecarChannels);
    body.U32(static_cast<uint32_t>(s.intervals.size()));
    for (const SpectrumInterval& i : s.intervals) {
        body.I64(i.startUtcMs);
        body.U64(i.frames);
        // Each channel's list carries its own length, but the number of channels is written just
        // once, above.
        for (const auto& channel : i.dbfs) {
            body.Floats(channel);
        }
    }
    body.U32(static_cast<uint32_t>(s.minutes.size()));
    for (const MinuteLevels& m : s.minutes) {
        body.I64(m.minuteUtcMs);
        body.U64(m.frames);
        for (float rms : m.rmsDbfs) {
            body.F32(rms);
        }
        for (const auto& channel : m.octaveDbfs) {
            body.Floats(channel);
        }
    }
    body.U32(static_cast<uint32_t>(s.stretches.size()));
    for (const Stretch& st : s.stretches) {
        body.U32(static_cast<uint32_t>(st.kind));
        body.I64(st.startUtcMs);
        body.I64(st.endUtcMs);
    }

    Writer file;
    // The magic goes in as plain bytes; the calls below append after it.
    file.bytes.assign(Magic, Magic + sizeof Magic);
    file.U32(SidecarVersion);
    file.U64(body.bytes.size());
    file.U32(crc32(body.bytes.data(), body.bytes.size()));
    file.bytes.insert(file.bytes.end(), body.bytes.begin(), body.bytes.end());
    return file.bytes;
}

// "" or what is wrong with the body.
std::string decode(const uint8_t* data, size_t size, Sidecar& s)
{
    // Fills s as it goes, so s is half filled when a problem is returned; ReadSidecar() passes a
    // scratch object for that reason.
    Reader r(data, size);
    const std::string cut = "it ends early";
    uint32_t n = 0;
    if (!r.Str(s.station) || !r.Str(s.output) || !r.Str(s.deploymentId) || !r.I32(s.sampleRate) ||
        !r.I32(s.fftSize) || !r.F64(s.intervalSeconds) || !r.Count(n, 8)) {
        return cut;
    }
    // Checked before fftSize is used to work out the bins. An FFT size of 0 passes and leaves 0
    // bins, so such a file may hold only empty spectra.
    if (s.sampleRate <= 0 || s.fftSize < 0 || s.fftSize > (1 << 20)) {
        return "its sample rate or FFT size is out of range";
    }
    s.octaveCentresHz.resize(n);
    for (double& c : s.octaveCentresHz) {
        // Unchecked, as Count(n, 8) above has made sure of the bytes; n must not be reused before
        // this loop.
        r.F64(c);
    }
    uint32_t channels = 0;
    if (!r.I64(s.firstFrameUtcMs) || !r.U64(s.frames) || !r.U32(channels)) {
        return cut;
    }
    // The loops below run over fixed per-channel members, so another channel count would shift
    // every later field.
    if (channels != SidecarChannels) {
        return "it holds " + std::to_string(channels) + " channels, not " + std::to_string(SidecarChannels);
    }
    // A real FFT of N samples has N / 2 + 1 bins: 8192 gives 4097.
    const size_t bins = s.fftSize > 0 ? static_cast<size_t>(s.fftSize) / 2 + 1 : 0;
    // 16 bytes are the fixed start of an interval, its time and frame count. This is a lower bound
    // that keeps a damaged count from allocating far more than the body could fill; the lists are
    // checked as they are read.
    if (!r.Count(n, 16)) {
        return cut;
    }
    s.intervals.assign(n, SpectrumInterval{});
    for (SpectrumInterval& i : s.intervals) {
        if (!r.I64(i.startUtcMs) || !r.U64(i.frames)) {
            return cut;
        }
        for (auto& channel : i.dbfs) {
            if (!r.Floats(channel)) {
                return cut;
            }
            // An empty list is accepted as a channel without a spectrum; any other must have one
            // value per bin.
            if (!channel.empty() && channel.size() != bins) {
                return "an interval holds " + std::to_string(channel.size()) + " bins, not " + std::to_string(bins);
            }
        }
    }
    if (!r.Count(n, 16)) {
        return cut;
    }
    s.minutes.assign(n, MinuteLevels{});
    for (MinuteLevels& m : s.minutes) {
        if (!r.I64(m.minuteUtcMs) || !r.U64(m.frames)) {
            return cut;
        }
        for (float& rms : m.rmsDbfs) {
            if (!r.F32(rms)) {
                return cut;
            }
        }
        for (auto& channel : m.octaveDbfs) {
            if (!r.Floats(channel)) {
                return cut;
            }
            // Bands are matched to octaveCentresHz by position, so a list that is not empty must
            // be as long.
            if (!channel.empty() && channel.size() != s.octaveCentresHz.size()) {
                return "a minute holds " + std::to_string(channel.size()) + " octave bands, not " +
                       std::to_string(s.octaveCentresHz.size());
            }
        }
    }
    // A stretch is exactly 4 + 8 + 8 = 20 bytes, so the reads in the loop need no checks.
    if (!r.Count(n, 20)) {
        return cut;
    }
    s.stretches.assign(n, Stretch{});
    for (Stretch& st : s.stretches) {
        uint32_t kind = 0;
        r.U32(kind);
        r.I64(st.startUtcMs);
        r.I64(st.endUtcMs);
        // Checked before the cast, so no value above Clipping gets into the enum. A kind numbered
        // higher needs this bound raised.
        if (kind > static_cast<uint32_t>(StretchKind::Clipping)) {
            return "a stretch is of unknown kind " + std::to_string(kind);
        }
        st.kind = static_cast<StretchKind>(kind);
    }
    // Bytes left over mean that writer and reader disagree on the layout, even though the checksum
    // matched.
    if (!r.AtEnd()) {
        return "it holds more than its contents";
    }
    return "";
}

// "a/b" gives "a", "/b" gives "/" and "b" gives ".", so the result can always be opened as a
// directory.
std::string dirOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string nameOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

// A dot counts as an extension only within the last component: "out/a.flac" gives "out/a.spectra",
// while "out.d/take" gives "out.d/take.spectra".
std::string SidecarPath(const std::string& outputPath)
{
    const size_t slash = outputPath.rfind('/');
    const size_t dot = outputPath.rfind('.');
    const bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
    return (hasExtension ? outputPath.substr(0, dot) : outputPath) + ".spectra";
}

// Before the rename, a failure leaves any older sidecar under path untouched. If the directory
// sync at the end fails, the result is false although the new file is already in place.
bool WriteSidecar(const std::string& path, const Sidecar& sidecar, std::string& error)
{
    const std::vector<uint8_t> bytes = encode(sidecar);
    const std::string dir = dirOf(path);
    // The exporter's temporary name: a killed export's leftover is cleared
    // by the next one, and never taken for a sidecar.
    const std::string temp = dir + "/" + TemporaryName(nameOf(path));
    const auto failed = [&](const std::string& what) {
        // The message is built before unlink, which may change errno.
        error = path + ": " + what + " (" + std::strerror(errno) + ")";
        unlink(temp.c_str());
        return false;
    };
    unlink(temp.c_str());
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        return failed("can't create");
    }
    size_t done = 0;
    // write may take only part of the bytes, so the loop goes on from where it stopped.
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                // A write of 0 bytes sets no errno, so one is supplied for the message.
                errno = EIO;
            }
            close(fd);
            return failed("can't write");
        }
        done += static_cast<size_t>(n);
    }
    if (fsync(fd) != 0) {
        close(fd);
        return failed("sync failed");
    }
    if (close(fd) != 0) {
        return failed("can't write");
    }
    // Both names are in one directory, so the rename replaces an older sidecar in a single step
    // and a reader sees the old file or the new one.
    if (rename(temp.c_str(), path.c_str()) != 0) {
        return failed("can't put it in place");
    }
    const int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0 || fsync(dirFd) != 0) {
        error = dir + ": sync failed (" + std::string(std::strerror(errno)) + ")";
        if (dirFd >= 0) {
            close(dirFd);
        }
        return false;
    }
    close(dirFd);
    return true;
}

// The caller's sidecar changes only on success; error is set only on failure.
bool ReadSidecar(const std::string& path, Sidecar& sidecar, std::string& error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = path + ": can't open (" + std::strerror(errno) + ")";
        return false;
    }
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    in.seekg(0, std::ios::beg);
    // Also catches a failed tellg, which gives -1.
    if (size < static_cast<std::streamoff>(HeaderBytes)) {
        error = path + ": not a sidecar (shorter than its header)";
        return false;
    }
    std::vector<uint8_t> header(HeaderBytes);
    in.read(reinterpret_cast<char*>(header.data()), HeaderBytes);
    if (!in || std::memcmp(header.data(), Magic, sizeof Magic) != 0) {
        error = path + ": not a sidecar (no RECSPECT magic)";
        return false;
    }
    Reader h(header.data() + sizeof Magic, HeaderBytes - sizeof Magic);
    uint32_t version = 0, crc = 0;
    uint64_t length = 0;
    // Unchecked: the 16 bytes after the magic are exactly these three fields.
    h.U32(version);
    h.U64(length);
    h.U32(crc);
    if (version != SidecarVersion) {
        error = path + ": sidecar version " + std::to_string(version) + ", this program reads " +
                std::to_string(SidecarVersion);
        return false;
    }
    // Both tests come before the body is allocated. A file of 1024 bytes must state a length of
    // 1000; a cut or extended file fails here.
    if (length > MostBodyBytes || length != static_cast<uint64_t>(size) - HeaderBytes) {
        error = path + ": damaged (its length is " + std::to_string(size) + " bytes, its header says " +
                std::to_string(length + HeaderBytes) + ")";
        return false;
    }
    std::vector<uint8_t> body(length);
    in.read(reinterpret_cast<char*>(body.data()), static_cast<std::streamsize>(length));
    if (!in) {
        error = path + ": can't read";
        return false;
    }
    // Comes before decoding, so that chance damage is reported as such and not as some odd field
    // value.
    if (crc32(body.data(), body.size()) != crc) {
        error = path + ": damaged (checksum mismatch)";
        return false;
    }
    Sidecar read;
    const std::string problem = decode(body.data(), body.size(), read);
    if (!problem.empty()) {
        error = path + ": damaged (" + problem + ")";
        return false;
    }
    sidecar = std::move(read);
    return true;
}
