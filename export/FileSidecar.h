// The sidecar of one output: the spectra and levels of the frames a pass
// over its data file shows (FrameTap), the names it belongs to, and the
// stretches that are not sound audio, from what the export knows of the
// file: its line's losses and the run's alerts.
//
// Where inside a file its lost frames fell is not recorded; the recorder
// counts them at the end of what it had stored, so they are placed there:
// the frames the device overwrote as the file's last ones, the frames a
// full ring dropped (in no file) just after its end.
#ifndef EXPORT_FILESIDECAR_H
#define EXPORT_FILESIDECAR_H

#include "FlacOutput.h"
#include "Inputs.h"
#include "Sidecar.h"
#include "Spectra.h"

#include <string>
#include <vector>

// The stretches of the file: its losses, and its run's alerts clipped to it.
std::vector<Stretch> StretchesOf(const DataFile& file);

class FileSidecar {
public:
    FileSidecar(const DataFile& file, const std::string& station, const std::string& output,
                const std::string& deploymentId);

    // Takes in each run of frames as a pass shows them, in order, once.
    FrameTap Tap();

    // Writes it to path (beside the output), whole or not at all.
    bool Write(const std::string& path, std::string& error);

private:
    const DataFile& m_File;
    Sidecar m_Sidecar;
    SpectraBuilder m_Builder;
    std::vector<int16_t> m_Frames; // a run's frames, interleaved
    uint64_t m_Next = 0;           // the frame the next run must start at
};

#endif
