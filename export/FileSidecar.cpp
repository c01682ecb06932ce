/*
 * Builds one output's sidecar from the frames that another pass over the data file shows. The tap
 * feeds each run of frames to the spectra builder; Write then finishes the builder, adds the
 * stretches and writes the result, so it belongs after the pass. The tap holds this object, and
 * the object refers to its DataFile, so both must outlive the pass.
 */
#include "FileSidecar.h"

#include "AudioFormat.h"

#include <algorithm>

namespace {

int64_t msOfFrames(uint64_t frames)
{
    return static_cast<int64_t>(frames * 1000 / SamplesPerSecond);
}

} // namespace

std::vector<Stretch> StretchesOf(const DataFile& file)
{
    std::vector<Stretch> stretches;
    const int64_t end = file.time.utcMs + msOfFrames(file.frames);
    if (file.hasLine) {
        const uint64_t overwritten = file.line.lost[LossIndex(LossKind::Overwritten)];
        const uint64_t ringFull = file.line.lost[LossIndex(LossKind::RingFull)];
        if (overwritten != 0) {
            // Counted back from the end, but not past the file's start: 96000 overwritten frames
            // begin 2000 ms before the end.
            const int64_t start = std::max(file.time.utcMs, end - msOfFrames(overwritten));
            stretches.push_back({StretchKind::LostOverwritten, start, end});
        }
        if (ringFull != 0) {
            // At least 1 ms, since fewer than 48 frames round down to 0 and would leave an empty
            // stretch.
            stretches.push_back({StretchKind::LostRingFull, end, end + std::max<int64_t>(1, msOfFrames(ringFull))});
        }
    }
    for (const Stretch& alert : file.alerts) {
        // An alert that was never closed ends at INT64_MAX; this cuts it to the file's end.
        const int64_t from = std::max(alert.startUtcMs, file.time.utcMs);
        const int64_t to = std::min(alert.endUtcMs, end);
        if (from < to) {
            stretches.push_back({alert.kind, from, to});
        }
    }
    return stretches;
}

FileSidecar::FileSidecar(const DataFile& file, const std::string& station, const std::string& output,
                         const std::string& deploymentId)
    : m_File(file), m_Builder(file.time.utcMs)
{
    m_Sidecar.station = station;
    m_Sidecar.output = output;
    m_Sidecar.deploymentId = deploymentId;
}

FrameTap FileSidecar::Tap()
{
    return [this](const RawSource& raw, uint64_t first, uint32_t frames) {
        // A second pass that starts again at frame 0 thus adds nothing twice.
        if (first != m_Next) {
            return; // a pass shows each frame once, in order
        }
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        // The file's byte order is the host's: the frames where they lie.
        if (const unsigned char* held = raw.Held(first, frames)) {
            m_Builder.Add(reinterpret_cast<const StoredSample*>(held), frames);
            m_Next = first + frames;
            return;
        }
#endif
        m_Frames.resize(2 * static_cast<size_t>(frames));
        for (uint32_t i = 0; i < frames; ++i) {
            m_Frames[2 * i] = raw.Sample(first + i, 0);
            m_Frames[2 * i + 1] = raw.Sample(first + i, 1);
        }
        m_Builder.Add(m_Frames.data(), frames);
        m_Next = first + frames;
    };
}

bool FileSidecar::Write(const std::string& path, std::string& error)
{
    m_Builder.Finish(m_Sidecar);
    m_Sidecar.stretches = StretchesOf(m_File);
    return WriteSidecar(path, m_Sidecar, error);
}
