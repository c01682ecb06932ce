// The day's picture, a long-term spectral average: one panel per channel,
// time across (UTC, a pixel column per minute, 00-24 h with hour ticks),
// frequency up (linear, 0-24 kHz, a row per 80 Hz), colour for the mean
// power in dBFS with its scale beside. What is not audio is never a colour
// of the scale: a minute that no output holds is grey, one lost whole is
// magenta, and strips under the panels mark lost audio and the day's
// alerts (input silent, clipping) minute by minute. Drawn with cairo into
// PNG bytes.
#ifndef EXPORT_DAYPICTURE_H
#define EXPORT_DAYPICTURE_H

#include "Day.h"
#include "Deployment.h"

#include <cstdint>
#include <string>

struct PixelRect {
    int x = 0, y = 0, width = 0, height = 0;
};

// The strips under the panels, top to bottom.
enum class DayStrip { Lost, Silent, Clipping };
constexpr int DayStripCount = 3;

// Where things are in the picture, for whoever reads it back.
struct DayPictureLayout {
    int width = 0, height = 0;
    // Column x + m is minute m of the day; row y + height - 1 - r is
    // frequency row r (r x 80 Hz up to (r + 1) x 80 Hz).
    PixelRect panels[SidecarChannels];
    PixelRect strips[DayStripCount];
    int timeAxisY = 0;  // the hour ticks hang from here
    PixelRect colourBar; // top row dbfsTop, bottom row dbfsBottom
    double dbfsBottom = 0, dbfsTop = 0;
};

// Colours, 0xRRGGBB.
const uint32_t NotRecordedColour = 0xc8c8c8;
const uint32_t LostColour = 0xe0108a;
const uint32_t SilentColour = 0x2f6fff;
const uint32_t ClippingColour = 0xff4020;
// The scale's colour at t in [0, 1] (viridis: dark blue to yellow).
uint32_t ScaleColour(double t);

// The scale's ends for the day: the data's range, outward to 10 dB steps,
// at most 140 dB deep below its top (no signal at all, and anything deeper,
// is drawn at the bottom).
void DayScale(const Day& day, double& bottom, double& top);

// The picture as PNG bytes; false and why when cairo fails.
bool DrawDayPicture(const Day& day, const Deployment* deployment, std::string& png, DayPictureLayout& layout,
                    std::string& error);

// Gives back what cairo keeps between pictures (its font caches), once a
// program has drawn its last.
void ReleaseDrawing();

// The title's second line: the deployment's id, position, elevation and
// microphone, or the ids the sidecars name.
std::string DeploymentLine(const Day& day, const Deployment* deployment);

#endif
