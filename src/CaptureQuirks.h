// What the audio library hands the capture callback that it never captured.
// Kept apart from the library's header, so that the program and its build
// against the simulated device share it: the caller names the backend as
// RtAudio::getApiName(adc.getCurrentApi()) does ("alsa", "pulse", "jack", ...)
// and the version as RtAudio::getVersion() gives it ("5.2.0").
#ifndef CAPTUREQUIRKS_H
#define CAPTUREQUIRKS_H

#include <string>

// True when the backend calls the capture callback once before its first
// read from the device, so that the first block handed over is a buffer
// nothing filled (and every later block is the one read a call earlier).
// RtAudio 5 and 6 do so on ALSA and PulseAudio; JACK hands over what the
// server captured. Any other backend or version counts as capturing every
// block: storing a block of silence too many is the lesser harm than
// dropping one of sound.
bool FirstBlockUncaptured(const std::string& apiName, const std::string& libraryVersion);

// True when a warning that the library raised on its callback thread says
// that the read from the device failed. RtAudio goes on calling back after
// such a warning, as fast as it can, each time with the last block it did
// read: the sound server has gone (PulseAudio's "audio read error,
// Connection terminated."), or the device no longer recovers from an overrun.
bool DeviceReadFailed(const std::string& warningText);

#endif
