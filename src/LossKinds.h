// The kinds of lost audio, named once for every program that writes or
// reads them: the recorder's file lines and metrics, and the exporter's
// metadata. Each lost frame is counted once, under one kind.
//
//   ring_full    frames the capture callback had no room for in the ring
//                buffer: captured, but in no data file (the stored stream
//                skips them)
//   overwritten  frames the sound device overwrote while the capture thread
//                was held off: in the data file, but holding later audio
//
// A frame the device overwrote that then found no room in the ring is in
// no file: ring_full.
#ifndef LOSS_KINDS_H
#define LOSS_KINDS_H

#include <cstddef>

enum class LossKind { RingFull, Overwritten };
constexpr size_t LossKindCount = 2;

struct LossKindName {
    LossKind kind;
    const char* cause;     // the metrics' cause label
    const char* field;     // the file line's field: frames of this kind
    const char* title;     // the exporter's metadata keys
};

constexpr LossKindName LossKinds[LossKindCount] = {
    {LossKind::RingFull, "ring_full", "lost_ring_full", "Ring Full"},
    {LossKind::Overwritten, "overwritten", "lost_overwritten", "Overwritten"},
};

constexpr size_t LossIndex(LossKind kind)
{
    return static_cast<size_t>(kind);
}

#endif
