// How deep a buffer the recorder asks of the sound device.
//
// Left alone, RtAudio's ALSA backend asks for 4 periods: on ALSA's dsnoop
// plugin (the `default` device of a board's card or of a loopback card),
// which grants periods of 1024 frames, that is 4096 frames, 85 ms. A
// capture thread held off for longer (in an emulated guest under load,
// several times a run) finds that the device has written over audio it had
// not read yet (CaptureStall.h). dsnoop's own ring holds 16 periods of 1024
// frames unless a board's configuration says otherwise, so asking for more
// than 16384 frames gains nothing there.
//
// The callback still gets each block as soon as the device has it: a
// deeper buffer holds more only while the thread is late. What it changes
// is the bound on how late a frame can reach the recorder (the report
// tells the buffer granted, and record-export states a report time within
// it; ReportLines.h), and 64 KiB of the device's memory.
#ifndef CAPTURE_BUFFER_H
#define CAPTURE_BUFFER_H

#include <cstdint>
#include <string>

// The device buffer asked for, in frames: 341 ms at 48000 frames a second.
const uint32_t DeviceBufferFrames = 16384;

// What to ask in StreamOptions::numberOfBuffers of the backend named `api`
// (RtAudio's name) with blocks of blockFrames: on ALSA enough periods of
// that length for DeviceBufferFrames (the device grants the nearest it
// can, and may grant longer periods); 0, the library's own choice, on the
// others, whose buffers are a sound server's.
unsigned int DevicePeriods(const std::string& api, unsigned int blockFrames);

#endif
