// The day's picture and levels, read back: a synthetic day (tones at known
// frequencies and times on one channel or the other, a gap between runs, a
// silent hour, a clipped stretch, lost audio, a file from before midnight)
// is drawn, the PNG decoded with cairo, and each thing looked for where the
// picture's own ticks say it belongs; the CSV parsed as a reader would. And
// the products in a directory: drawn where sidecars are, redrawn when a
// sidecar of the day arrives, never left half written, and by record-day.
//
// RECORD_DAY_PICTURE=<path> keeps a copy of the synthetic day's picture
// (docs/day.png is made so).
#include "Day.h"
#include "DayFiles.h"
#include "DayLevels.h"
#include "DayPicture.h"
#include "FrameTime.h"
#include "OutputNames.h"
#include "SafeOutput.h"
#include "Sidecar.h"
#include "TestSupport.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <vector>

namespace {

using testsupport::TempDir;

// Digital silence: 20·log10 of zero. It is infinite but still a value, so it differs from a cell
// without audio: the CSV must print it as "-inf", and the search for the scale's range skips it
// with isfinite.
const float NoSignal = -std::numeric_limits<float>::infinity();
const int64_t Day15 = UtcMsFromCivil(2026, 12, 15, 0, 0, 0, 0);
const int64_t MinuteMs = 60000;

// UTC ms of a clock time on the 15th. The 60LL makes the sum 64-bit before it is scaled to ms.
// at(11, 15, 30) is Day15 + 40530000; at(24, 0) is the midnight that ends the day and serves as an
// exclusive end.
int64_t at(int h, int m, int s = 0)
{
    return Day15 + ((h * 60LL + m) * 60 + s) * 1000;
}

// What the synthetic day holds, in UTC ms of 2026-12-15.
struct Tone {
    int channel;
    double hz;
    int64_t from, to;
};
// Spans are half open and start and end on whole minutes, so each tone fills whole columns of the
// picture. The 9 kHz pair sounds on both channels at once; the test that looks for silence on the
// other channel has to leave that pair out.
const Tone Tones[] = {
    {0, 2000, at(5, 20), at(5, 40)},
    {1, 15000, at(10, 10), at(10, 50)},
    {0, 9000, at(17, 0), at(17, 30)},
    {1, 9000, at(17, 0), at(17, 30)},
};
const float ToneDbfs = -30;
const int64_t GapFrom = at(8, 0), GapTo = at(9, 0);
const int64_t LastEnd = at(22, 0);
const int64_t FirstStart = at(0, 0) - 5 * MinuteMs; // the run began before midnight
const int64_t SilentFrom = at(14, 0), SilentTo = at(15, 0);
const int64_t ClipFrom = at(19, 30), ClipTo = at(19, 40);
const float ClipDbfs = -1;
// The two kinds of loss differ in what is left behind. For these two minutes sidecarOf writes no
// interval and no minute, only the stretch, so the cells themselves must show the loss. The
// overwritten half minute keeps its spectra and levels and shows only as a stretch.
const int64_t LostWholeFrom = at(11, 40), LostWholeTo = at(11, 42); // no audio of it in any file
const int64_t OverwrittenFrom = at(11, 15), OverwrittenTo = at(11, 15, 30);

// Falls evenly from -80 dBFS at 0 Hz to -95 dBFS at 24 kHz. The quietest cell with signal is
// therefore in the top row, which is what the test of the scale expects.
float background(double hz)
{
    return static_cast<float>(-80 - 15 * hz / 24000);
}

bool in(int64_t t, int64_t from, int64_t to)
{
    return t >= from && t < to;
}

// The order of the tests is the precedence: silence, then clipping, then a tone, then the
// background. A tone covers 100 Hz to either side, since bins seldom fall on its frequency: with
// bins 46.875 Hz apart, 2000 Hz takes bins 41 to 44 (1921.9 to 2062.5 Hz). At 750 Hz a bin, as in
// the 64-point sidecars, it would take none.
float binDbfs(int channel, int64_t t, double hz)
{
    if (in(t, SilentFrom, SilentTo)) {
        return NoSignal;
    }
    if (in(t, ClipFrom, ClipTo)) {
        return ClipDbfs;
    }
    for (const Tone& tone : Tones) {
        if (tone.channel == channel && in(t, tone.from, tone.to) && std::fabs(hz - tone.hz) <= 100) {
            return ToneDbfs;
        }
    }
    return background(hz);
}

// Whether a tone sounds in this octave band: its frequency must lie less than half an octave from
// the centre. 15 kHz is 0.09 octave below 16 kHz and counts there; 9 kHz is 0.17 above 8 kHz and
// counts there, but is 0.83 below 16 kHz and does not.
bool toneBand(int channel, int64_t t, int band)
{
    for (const Tone& tone : Tones) {
        if (tone.channel == channel && in(t, tone.from, tone.to) &&
            std::fabs(std::log2(tone.hz / DayBandHz[band])) < 0.5) {
            return true;
        }
    }
    return false;
}

// Minute levels are set by hand here and in bandOf, not worked out from binDbfs. The levels in the
// CSV can thus be checked against fixed numbers, whatever FFT size the sidecar has.
float rmsOf(int channel, int64_t t)
{
    if (in(t, SilentFrom, SilentTo)) {
        return NoSignal;
    }
    if (in(t, ClipFrom, ClipTo)) {
        return -3;
    }
    for (int b = 0; b < DayBands; ++b) {
        if (toneBand(channel, t, b)) {
            return -33;
        }
    }
    return -60;
}

// The quiet level differs by 1 dB from band to band, so a column holding its neighbour's band
// shows up: 2000 Hz is band 5 and must read -75. Clipping has no case of its own here; only the
// RMS level changes for it.
float bandOf(int channel, int64_t t, int band)
{
    if (in(t, SilentFrom, SilentTo)) {
        return NoSignal;
    }
    return toneBand(channel, t, band) ? -33.0f : -70.0f - band;
}

// One output's sidecar as the export's pass would leave it for [from, to).
// 1024 bins keep the day quick to make under emulation; still two or more
// bins a row of the picture.
Sidecar sidecarOf(int64_t from, int64_t to, int fftSize = 1024, const std::string& station = "site7")
{
    Sidecar s;
    s.station = station;
    s.output = BaseName(station, from);
    s.deploymentId = "forest-07";
    s.sampleRate = 48000;
    s.fftSize = fftSize;
    s.intervalSeconds = 10;
    s.octaveCentresHz.assign(std::begin(DayBandHz), std::end(DayBandHz));
    s.firstFrameUtcMs = from;
    // 46.875 Hz a bin for 1024 points, 750 Hz for 64.
    const double binHz = 48000.0 / fftSize;
    for (int64_t t = from; t < to; t += 10000) {
        // The last interval is cut at the file's end, and its frame count with it.
        const int64_t end = std::min(t + 10000, to);
        if (in(t, LostWholeFrom, LostWholeTo)) {
            continue;
        }
        SpectrumInterval interval;
        interval.startUtcMs = t;
        // 48 frames a millisecond at 48 kHz: a full interval of 10 s has 480000.
        interval.frames = static_cast<uint64_t>((end - t) * 48);
        s.frames += interval.frames;
        for (int ch = 0; ch < SidecarChannels; ++ch) {
            // Both ends count: fftSize / 2 + 1 bins, from 0 Hz to 24 kHz, which is 513 for 1024
            // points.
            for (int k = 0; k <= fftSize / 2; ++k) {
                interval.dbfs[ch].push_back(binDbfs(ch, t, k * binHz));
            }
        }
        s.intervals.push_back(interval);
    }
    // Minutes are those of the clock, not of the file, so the first begins at or before the file.
    // From 06:00:30 the first minute is 06:00, but a and b below limit its frames to the 30 s the
    // file holds: 1440000.
    for (int64_t m = from - from % MinuteMs; m < to; m += MinuteMs) {
        const int64_t a = std::max(m, from), b = std::min(m + MinuteMs, to);
        if (in(m, LostWholeFrom, LostWholeTo)) {
            continue;
        }
        MinuteLevels level;
        level.minuteUtcMs = m;
        level.frames = static_cast<uint64_t>((b - a) * 48);
        for (int ch = 0; ch < SidecarChannels; ++ch) {
            level.rmsDbfs[ch] = rmsOf(ch, m);
            for (int band = 0; band < DayBands; ++band) {
                level.octaveDbfs[ch].push_back(bandOf(ch, m, band));
            }
        }
        s.minutes.push_back(level);
    }
    const Stretch stretches[] = {{StretchKind::InputSilent, SilentFrom, SilentTo},
                                 {StretchKind::Clipping, ClipFrom, ClipTo},
                                 {StretchKind::LostRingFull, LostWholeFrom, LostWholeTo},
                                 {StretchKind::LostOverwritten, OverwrittenFrom, OverwrittenTo}};
    // Each stretch is taken by value and cut to this file; one that does not touch the file ends
    // up with its end at or before its start and is left out. The silent hour thus comes as six
    // pieces of ten minutes, one from each of six files.
    for (Stretch stretch : stretches) {
        stretch.startUtcMs = std::max(stretch.startUtcMs, from);
        stretch.endUtcMs = std::min(stretch.endUtcMs, to);
        if (stretch.endUtcMs > stretch.startUtcMs) {
            s.stretches.push_back(stretch);
        }
    }
    return s;
}

// The outputs of the synthetic day: ten-minute files of two runs, the
// first begun before midnight, none between GapFrom and GapTo.
std::vector<std::pair<int64_t, int64_t>> files()
{
    // The first run starts at 23:55, so its files begin at five past, a quarter past and so on,
    // and its last one, from 07:55, is cut to five minutes by the gap. The second run begins at
    // 09:00 and its files fall on the tens.
    std::vector<std::pair<int64_t, int64_t>> spans;
    for (auto [from, to] : {std::pair<int64_t, int64_t>{FirstStart, GapFrom}, {GapTo, LastEnd}}) {
        for (int64_t t = from; t < to; t += 10 * MinuteMs) {
            spans.emplace_back(t, std::min(t + 10 * MinuteMs, to));
        }
    }
    return spans;
}

// Sensitivity is left unset on purpose of the CSV tests: without it the levels must be called not
// calibrated and get no dB SPL columns. A test that wants those sets it on its own copy.
Deployment forest()
{
    Deployment d;
    d.id = "forest-07";
    d.position = Position{52.3702, 4.8952};
    d.elevation = 12;
    d.microphone = "EM272 in a foam windshield";
    return d;
}

// Built at the first call and then shared by all tests that ask for it, as filling it takes 127
// sidecars. It is handed out const so that no test changes what the next one sees.
const Day& syntheticDay()
{
    static const std::unique_ptr<Day> day = [] {
        auto d = std::make_unique<Day>("site7", Day15);
        for (auto [from, to] : files()) {
            d->Add(sidecarOf(from, to));
        }
        return d;
    }();
    return *day;
}

// A decoded PNG.
class Picture {
public:
    // Owns the surface. On a file that is missing or no PNG, cairo gives an error surface rather
    // than null, so the destructor may always run; ok() must be asked before the pixels are read.
    explicit Picture(const std::string& path) : m_Surface(cairo_image_surface_create_from_png(path.c_str())) {}
    ~Picture() { cairo_surface_destroy(m_Surface); }
    bool ok() const { return cairo_surface_status(m_Surface) == CAIRO_STATUS_SUCCESS; }
    int width() const { return cairo_image_surface_get_width(m_Surface); }
    int height() const { return cairo_image_surface_get_height(m_Surface); }
    // The colour as 0xRRGGBB. Rows are a stride apart, which may be more than four bytes times the
    // width. The mask drops the top byte, alpha or unused by format, so that colours compare equal
    // to the plain constants. There is no range check: x and y must be inside the picture.
    uint32_t at(int x, int y) const
    {
        const unsigned char* data = cairo_image_surface_get_data(m_Surface);
        return reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(y) * cairo_image_surface_get_stride(m_Surface))[x] &
               0xffffff;
    }
    // The three channels add up to at most 765. A grey of 0x404040 (192) still counts as dark,
    // 0x808080 (384) does not.
    bool dark(int x, int y) const
    {
        const uint32_t c = at(x, y);
        return ((c >> 16) & 0xff) + ((c >> 8) & 0xff) + (c & 0xff) < 200;
    }

private:
    cairo_surface_t* m_Surface;
};

// Sum of the differences of red, green and blue: 0 for the same colour, 765 between black and
// white.
int distance(uint32_t a, uint32_t b)
{
    int d = 0;
    for (int shift = 0; shift <= 16; shift += 8) {
        d += std::abs(static_cast<int>((a >> shift) & 0xff) - static_cast<int>((b >> shift) & 0xff));
    }
    return d;
}

// The level the colour bar gives a colour: the row of the bar nearest in
// colour, read on the bar's scale.
double levelOf(const Picture& p, const DayPictureLayout& l, uint32_t colour)
{
    // Read down the middle of the bar, clear of its sides. The top row stands for dbfsTop and the
    // bottom row for dbfsBottom, hence height - 1 as the divisor. On a tie the upper, louder row
    // wins. Every colour gets some level, even one that is not on the scale, so the colours for
    // gaps and loss have to be compared directly instead.
    const PixelRect& b = l.colourBar;
    int best = 0, bestDistance = 1 << 30;
    for (int y = 0; y < b.height; ++y) {
        const int d = distance(p.at(b.x + b.width / 2, b.y + y), colour);
        if (d < bestDistance) {
            best = y, bestDistance = d;
        }
    }
    return l.dbfsTop - (l.dbfsTop - l.dbfsBottom) * best / (b.height - 1);
}

// Positions of the dark pixels along a row or a column, runs taken whole.
std::vector<int> ticksAlongRow(const Picture& p, int y, int x0, int x1)
{
    std::vector<int> ticks;
    for (int x = x0; x <= x1; ++x) {
        if (p.dark(x, y) && (ticks.empty() || ticks.back() != x - 1)) {
            ticks.push_back(x);
        }
    }
    return ticks;
}

std::vector<int> ticksAlongColumn(const Picture& p, int x, int y0, int y1)
{
    // Every dark pixel counts as a tick, so the kHz ticks must be one pixel high for the count of
    // 25 to come out.
    std::vector<int> ticks;
    for (int y = y0; y <= y1; ++y) {
        if (p.dark(x, y)) {
            ticks.push_back(y);
        }
    }
    return ticks;
}

// The picture is drawn once for the whole suite and written to a file; each test then decodes that
// file afresh. SetUp finds the axes' ticks in the pixels, and column() and row() turn times and
// frequencies into positions by those ticks. A picture whose axes disagree with its contents
// therefore fails, even where the layout agrees with both.
class DayPictureTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = std::make_unique<TempDir>();
        std::string png, error;
        const Deployment where = forest();
        ASSERT_TRUE(DrawDayPicture(syntheticDay(), &where, png, layout, error)) << error;
        path = *dir / "site7_20261215.png";
        testsupport::writeFile(path, png);
        // Optional, and the file is written outside the temporary directory, so it outlives the
        // run.
        if (const char* keep = std::getenv("RECORD_DAY_PICTURE")) {
            testsupport::writeFile(keep, png);
        }
    }
    static void TearDownTestSuite()
    {
        // The directory is static, so without this it would stay until the program ends.
        dir.reset();
        ReleaseDrawing();
    }

    void SetUp() override
    {
        picture = std::make_unique<Picture>(path);
        ASSERT_TRUE(picture->ok());
        ASSERT_EQ(picture->width(), layout.width);
        ASSERT_EQ(picture->height(), layout.height);
        // The axes from the picture itself: hour ticks under the strips,
        // kHz ticks left of each panel.
        const PixelRect& p0 = layout.panels[0];
        // Scanned a few pixels under the axis, where only ticks cross the row, and five pixels
        // past both ends of the panel: the tick for 24 h stands one column beyond the last minute.
        hours = ticksAlongRow(*picture, layout.timeAxisY + 3, p0.x - 5, p0.x + p0.width + 5);
        for (int ch = 0; ch < SidecarChannels; ++ch) {
            const PixelRect& p = layout.panels[ch];
            // The scan goes a little past the panel's top and bottom, so the ticks for 24 kHz and
            // 0 Hz at its edges are not missed.
            kHz[ch] = ticksAlongColumn(*picture, p.x - 3, p.y - 2, p.y + p.height + 1);
        }
    }

    // The column of a time, from the hour ticks: within the hour in
    // proportion.
    int column(int64_t utcMs) const
    {
        // 10:30 lies half way between ticks 10 and 11, 30 columns past tick 10. The limit of 23
        // lets 24:00 use the last hour with a fraction of 1, which gives the last tick rather than
        // reading past the end. All 25 ticks must have been found, so tests assert that count
        // before they call this.
        const double hoursIn = (utcMs - Day15) / 3600000.0;
        const int h = std::min(23, static_cast<int>(hoursIn));
        return static_cast<int>(hours[h] + (hours[h + 1] - hours[h]) * (hoursIn - h));
    }
    // The row of a frequency, from the kHz ticks (0 Hz lowest).
    int row(int channel, double hz) const
    {
        // The ticks run downwards, so they are indexed from the back: with 25 ticks, 9 kHz is
        // t[15] and the tick above it t[14]. 24 kHz takes k = 23 with a fraction of 1 and lands on
        // t[0]. As with column(), too few ticks would index out of range.
        const std::vector<int>& t = kHz[channel]; // top (24 kHz) to bottom (0 Hz)
        const int k = std::min(23, static_cast<int>(hz / 1000));
        const int below = t[t.size() - 1 - k], above = t[t.size() - 2 - k];
        return static_cast<int>(std::lround(below + (above - below) * (hz / 1000 - k)));
    }
    // The enum's value is the index into the layout's strips. The middle row is read, clear of any
    // edge.
    uint32_t stripAt(DayStrip strip, int x) const
    {
        const PixelRect& s = layout.strips[static_cast<int>(strip)];
        return picture->at(x, s.y + s.height / 2);
    }

    // Filled once by SetUpTestSuite and only read after that; the members below them are new for
    // each test.
    static std::unique_ptr<TempDir> dir;
    static std::string path;
    static DayPictureLayout layout;
    std::unique_ptr<Picture> picture;
    std::vector<int> hours;
    std::vector<int> kHz[SidecarChannels];
};

std::unique_ptr<TempDir> DayPictureTest::dir;
std::string DayPictureTest::path;
DayPictureLayout DayPictureTest::layout;

TEST_F(DayPictureTest, AxesHaveTheirTicks)
{
    // An assertion rather than an expectation, because the loop and front() below need the ticks
    // to be there.
    ASSERT_EQ(hours.size(), 25u) << "00 to 24 h";
    ASSERT_EQ(hours.front(), layout.panels[0].x);
    for (size_t h = 1; h < hours.size(); ++h) {
        EXPECT_EQ(hours[h] - hours[h - 1], 60) << "a column per minute, hour " << h;
    }
    for (int ch = 0; ch < SidecarChannels; ++ch) {
        ASSERT_EQ(kHz[ch].size(), 25u) << "0 to 24 kHz, channel " << ch;
        EXPECT_EQ(kHz[ch].back(), layout.panels[ch].y + layout.panels[ch].height - 1) << "0 Hz at the bottom";
    }
}

TEST_F(DayPictureTest, TonesAreAtTheirTimeAndFrequencyOnTheirChannel)
{
    ASSERT_EQ(hours.size(), 25u);
    for (const Tone& tone : Tones) {
        SCOPED_TRACE(std::to_string(tone.hz) + " Hz on channel " + std::to_string(tone.channel));
        const PixelRect& p = layout.panels[tone.channel];
        // The middle of the tone, well away from the minutes where it starts and stops: 05:30 for
        // the tone from 05:20 to 05:40.
        const int x = column((tone.from + tone.to) / 2);
        // The loudest row of the column is the tone's, within a row.
        int loudest = p.y;
        double loudestLevel = -HUGE_VAL;
        for (int y = p.y; y < p.y + p.height; ++y) {
            const double level = levelOf(*picture, layout, picture->at(x, y));
            if (level > loudestLevel) {
                loudest = y, loudestLevel = level;
            }
        }
        const int y = row(tone.channel, tone.hz);
        EXPECT_NEAR(loudest, y, 1);
        // The colour gives the level only to within a row of the bar and the rounding of its
        // channels, hence the 2 dB.
        EXPECT_NEAR(loudestLevel, ToneDbfs, 2.0) << "read on the colour bar";
        // It begins and ends in its minutes: the tone's colour from its
        // first column to its last, and not a column beside.
        auto toneThere = [&](int column) { return levelOf(*picture, layout, picture->at(column, y)) > ToneDbfs - 6; };
        // The span is half open: for 05:20 to 05:40 the columns of 05:20 and 05:39 must hold the
        // tone, those of 05:19 and 05:40 must not. The limit of -36 dBFS is far above the
        // background, which is -81.25 at 2 kHz.
        EXPECT_TRUE(toneThere(column(tone.from)));
        EXPECT_TRUE(toneThere(column(tone.to - MinuteMs)));
        EXPECT_FALSE(toneThere(column(tone.from - MinuteMs)));
        EXPECT_FALSE(toneThere(column(tone.to)));
        // Another channel hears only its own tones.
        bool other = false;
        // True when the other channel has the same tone at the same time, as with the 9 kHz pair.
        // For the rest the other panel must show the background at that spot: -81.25 dBFS at 2
        // kHz, -89.4 at 15 kHz.
        for (const Tone& t : Tones) {
            other = other || (t.channel != tone.channel && t.hz == tone.hz && t.from == tone.from);
        }
        if (!other) {
            const PixelRect& q = layout.panels[1 - tone.channel];
            const int yq = row(1 - tone.channel, tone.hz);
            EXPECT_NEAR(levelOf(*picture, layout, picture->at(x, yq)), background(tone.hz), 3.0)
                << "the other channel's panel at " << x << "," << yq << " (panel at " << q.y << ")";
        }
    }
}

TEST_F(DayPictureTest, WhatIsNotAudioIsNoColourOfTheScale)
{
    ASSERT_EQ(hours.size(), 25u);
    struct Case {
        const char* what;
        int64_t from, to;
        uint32_t colour;
    };
    // The silent hour is the odd one out: it was recorded, so it takes the lowest colour of the
    // scale itself and not one of the special colours.
    const Case cases[] = {
        {"the gap between runs", GapFrom, GapTo, NotRecordedColour},
        {"after the last file", LastEnd, at(24, 0), NotRecordedColour},
        {"minutes lost whole", LostWholeFrom, LostWholeTo, LostColour},
        {"the silent hour", SilentFrom, SilentTo, ScaleColour(0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (int ch = 0; ch < SidecarChannels; ++ch) {
            const PixelRect& p = layout.panels[ch];
            for (int64_t t = c.from; t < c.to; t += MinuteMs) {
                // Top, middle and bottom of the column, so a column filled only in part fails too.
                for (int y : {p.y, p.y + p.height / 2, p.y + p.height - 1}) {
                    ASSERT_EQ(picture->at(column(t), y), c.colour) << "minute " << (t - Day15) / MinuteMs;
                }
            }
            if (c.from < c.to) {
                // The minutes beside are audio, in colours of the scale.
                for (int64_t t : {c.from - MinuteMs, c.to}) {
                    // A neighbour is checked only where audio exists: 24:00 has no column, and
                    // 22:00 onwards or the gap hold none. For the span after the last file this
                    // leaves just 21:59.
                    if (t >= FirstStart && t < LastEnd && t < at(24, 0) && !in(t, GapFrom, GapTo)) {
                        EXPECT_NE(picture->at(column(t), p.y + p.height / 2), c.colour)
                            << "minute " << (t - Day15) / MinuteMs;
                    }
                }
            }
        }
    }
    // The scale is sampled at 101 points from 0 to 1. The special colours must keep a distance
    // from all of them, or a reader could take a gap or a loss for a level.
    for (uint32_t special : {NotRecordedColour, LostColour}) {
        int nearest = 1 << 30;
        for (int i = 0; i <= 100; ++i) {
            nearest = std::min(nearest, distance(ScaleColour(i / 100.0), special));
        }
        EXPECT_GT(nearest, 60) << std::hex << special << " is too near a colour of the scale";
    }
}

TEST_F(DayPictureTest, StripsMarkLossAndAlertsInTheirMinutes)
{
    ASSERT_EQ(hours.size(), 25u);
    struct Case {
        DayStrip strip;
        uint32_t colour;
        std::vector<std::pair<int64_t, int64_t>> marked;
    };
    const Case cases[] = {
        {DayStrip::Lost, LostColour, {{OverwrittenFrom, OverwrittenTo}, {LostWholeFrom, LostWholeTo}}},
        {DayStrip::Silent, SilentColour, {{SilentFrom, SilentTo}}},
        {DayStrip::Clipping, ClippingColour, {{ClipFrom, ClipTo}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.strip));
        for (int m = 0; m < DayMinutes; ++m) {
            const int64_t start = Day15 + m * MinuteMs;
            bool expected = false;
            for (auto [from, to] : c.marked) {
                // A minute is marked as soon as the stretch touches it: the 30 s overwritten from
                // 11:15:00 mark the whole of 11:15. A stretch that ends on the minute does not
                // mark the next one.
                expected = expected || (start < to && start + MinuteMs > from);
            }
            // Compared for equality over all the minutes, so a mark too many fails just as a
            // missing one does, in the gap as well.
            ASSERT_EQ(stripAt(c.strip, column(start)) == c.colour, expected) << "minute " << m;
        }
    }
}

TEST_F(DayPictureTest, ScaleCoversTheData)
{
    // The quietest and the loudest cell that hold signal.
    double low = HUGE_VAL, high = -HUGE_VAL;
    const Day& day = syntheticDay();
    for (int ch = 0; ch < SidecarChannels; ++ch) {
        for (int c = 0; c < DayMinutes; ++c) {
            for (int r = 0; r < DayRows; ++r) {
                const float v = day.CellDbfs(ch, c, r);
                // Leaves out digital silence and cells without a level, which would otherwise pull
                // the low end to -infinity.
                if (std::isfinite(v)) {
                    low = std::min<double>(low, v), high = std::max<double>(high, v);
                }
            }
        }
    }
    // Half a dB is left for the top row, which takes in bins slightly below 24 kHz and so is a
    // little louder than -95.
    EXPECT_NEAR(low, background(24000), 0.5);
    EXPECT_NEAR(high, ClipDbfs, 0.01);
    EXPECT_LE(layout.dbfsBottom, low);
    EXPECT_GE(layout.dbfsTop, high);
    EXPECT_LT(layout.dbfsTop - high, 10) << "and not much more";
    // The bar shows the scale's ends.
    const PixelRect& b = layout.colourBar;
    // One pixel in from the bar's left side. The first and last rows must be the exact ends of the
    // scale, as levelOf relies on them when it turns a row into a level.
    EXPECT_EQ(picture->at(b.x + 1, b.y), ScaleColour(1));
    EXPECT_EQ(picture->at(b.x + 1, b.y + b.height - 1), ScaleColour(0));
    // The clipped stretch reads on the bar as what it is.
    const PixelRect& p = layout.panels[0];
    EXPECT_NEAR(levelOf(*picture, layout, picture->at(column((ClipFrom + ClipTo) / 2), p.y + p.height / 2)),
                ClipDbfs, 2.0);
}

TEST(DayFigures, RecordedAndLostTimeAreTheDaysOnly)
{
    const Day& day = syntheticDay();
    // From midnight (the first file began before it) to 22:00 but the gap;
    // the minutes lost whole are in no file.
    const double recorded = (LastEnd - at(0, 0) - (GapTo - GapFrom) - (LostWholeTo - LostWholeFrom)) / 1000.0;
    // 22 h less the hour's gap and the two lost minutes: 75480 s. The overwritten 30 s are not
    // taken off, as those frames are in the file; they count as recorded and, below, as lost too,
    // which makes 120 + 30 = 150 s lost.
    EXPECT_NEAR(day.RecordedSeconds(), recorded, 0.01);
    EXPECT_NEAR(day.LostSeconds(), (LostWholeTo - LostWholeFrom + OverwrittenTo - OverwrittenFrom) / 1000.0, 0.01);
    EXPECT_EQ(day.DeploymentIds(), std::set<std::string>{"forest-07"});
    // A file of the day before gives this day only its part after midnight.
    Day before("site7", Day15 - DayMs);
    // The file runs from 23:55 to 00:05, so each day gets 300 s of it, and the day before still
    // counts it as a file.
    before.Add(sidecarOf(FirstStart, FirstStart + 10 * MinuteMs));
    EXPECT_NEAR(before.RecordedSeconds(), 300, 0.01);
    EXPECT_EQ(before.Files(), 1u);
}

TEST(DayFigures, AnIntervalFillsEveryMinuteItOverlaps)
{
    // One 120 s interval from 06:00:30, as a longer averaging would give:
    // three minutes, each by the time it holds of it.
    Sidecar s = sidecarOf(at(6, 0, 30), at(6, 2, 30), 64);
    // Only the first of the twelve intervals is kept, and only its frame count says that it lasts
    // 120 s; intervalSeconds still says 10. Taken as 10 s, it would fill minute 360 alone.
    s.intervals.resize(1);
    s.intervals[0].frames = 120 * 48000;
    Day day("site7", Day15);
    day.Add(s);
    for (int m = 0; m < DayMinutes; ++m) {
        EXPECT_EQ(day.ColumnHasSpectrum(m), m >= 360 && m <= 362) << "minute " << m;
    }
    // Row 10 spans 800 to 880 Hz, narrower than the 750 Hz between bins here. Whichever
    // neighbouring bin supplies the level, the background differs by less than 1 dB.
    EXPECT_NEAR(day.CellDbfs(0, 361, 10), background(10 * 80 + 40), 1.0);
}

// The CSV as a reader takes it: the lines after the '#' comments, split at
// commas, by the header's names.
struct Csv {
    std::vector<std::string> comments;
    std::vector<std::string> header;
    std::vector<std::vector<std::string>> rows;

    explicit Csv(const std::string& text)
    {
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty() && line[0] == '#') {
                comments.push_back(line);
                continue;
            }
            // The first line that is no comment becomes the header, each later one a row.
            std::vector<std::string> cells;
            std::string cell;
            std::istringstream fields(line);
            while (std::getline(fields, cell, ',')) {
                cells.push_back(cell);
            }
            // getline gives no field after a final comma. Without this a row whose last cell is
            // empty would come out one cell short and fail the check against the header's size.
            if (line.back() == ',') {
                cells.emplace_back();
            }
            (header.empty() ? header : rows.emplace_back()) = cells;
        }
    }
    int column(const std::string& name) const
    {
        for (size_t i = 0; i < header.size(); ++i) {
            if (header[i] == name) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }
    std::string cell(int64_t minuteUtcMs, const std::string& name) const
    {
        const size_t m = static_cast<size_t>((minuteUtcMs - Day15) / MinuteMs);
        const int c = column(name);
        return m < rows.size() && c >= 0 && static_cast<size_t>(c) < rows[m].size() ? rows[m][c] : "<none>";
    }
    // NaN for an empty or missing cell, and EXPECT_NEAR fails on NaN, so a missing level cannot
    // pass as a match. "-inf" comes back as minus infinity.
    double number(int64_t minuteUtcMs, const std::string& name) const
    {
        const std::string text = cell(minuteUtcMs, name);
        return text.empty() || text == "<none>" ? std::nan("") : std::strtod(text.c_str(), nullptr);
    }
};

TEST(DayLevels, EveryMinuteInOrderEmptyWithoutAudio)
{
    const Deployment where = forest();
    const Csv csv(DayLevelsCsv(syntheticDay(), &where));
    ASSERT_EQ(csv.rows.size(), static_cast<size_t>(DayMinutes));
    // Two columns for the time and audio_seconds, then for each channel the RMS level and one
    // level per band.
    ASSERT_EQ(csv.header.size(), 2u + SidecarChannels * (1 + DayBands));
    EXPECT_EQ(csv.header[0], "time");
    for (const char* name : {"left_rms", "left_63Hz", "left_1000Hz", "left_16000Hz", "right_rms", "right_8000Hz"}) {
        EXPECT_GE(csv.column(name), 0) << name;
    }
    for (int m = 0; m < DayMinutes; ++m) {
        ASSERT_EQ(csv.rows[m].size(), csv.header.size()) << "minute " << m;
        // The first 19 characters run to the seconds; what follows them is cut and the Z put back.
        ASSERT_EQ(csv.rows[m][0], IsoUtcZText(Day15 + m * MinuteMs).substr(0, 19) + "Z");
    }
    struct Case {
        const char* what;
        int64_t minute;
        std::string column;
        double level; // NaN: empty
        double seconds;
    };
    const double empty = std::nan("");
    const Case cases[] = {
        {"from the file begun before midnight", at(0, 2), "left_rms", -60, 60},
        {"the gap", at(8, 30), "left_rms", empty, 0},
        {"the gap's bands", at(8, 30), "right_1000Hz", empty, 0},
        {"after the last file", at(23, 59), "right_rms", empty, 0},
        {"a minute lost whole", LostWholeFrom, "left_rms", empty, 0},
        {"a tone in its band", at(5, 30), "left_2000Hz", -33, 60},
        {"not on the other channel", at(5, 30), "right_2000Hz", -75, 60},
        {"15 kHz in the 16 kHz band", at(10, 30), "right_16000Hz", -33, 60},
        {"clipped", at(19, 35), "right_rms", -3, 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (std::isnan(c.level)) {
            EXPECT_EQ(csv.cell(c.minute, c.column), "") << "empty, not zero";
        } else {
            EXPECT_NEAR(csv.number(c.minute, c.column), c.level, 0.01);
        }
        EXPECT_NEAR(csv.number(c.minute, "audio_seconds"), c.seconds, 0.001);
    }
    EXPECT_EQ(csv.cell(at(14, 30), "left_rms"), "-inf") << "digital silence is no number, and not empty";
    // What the numbers are and where the board stood.
    std::string comments;
    for (const std::string& line : csv.comments) {
        comments += line + "\n";
    }
    for (const char* said : {"dBFS of the input", "not dB SPL", "forest-07", "52.37020 4.89520", "EM272",
                             "not calibrated"}) {
        EXPECT_NE(comments.find(said), std::string::npos) << said << " in\n" << comments;
    }
    EXPECT_EQ(csv.column("left_rms_dBSPL"), -1);
}

TEST(DayLevels, SensitivityAddsCalibratedColumns)
{
    Deployment where = forest();
    where.sensitivity = -28.5;
    const Csv csv(DayLevelsCsv(syntheticDay(), &where));
    // Each level column has a second one in dB SPL; time and audio_seconds stay single.
    ASSERT_EQ(csv.header.size(), 2u + 2 * SidecarChannels * (1 + DayBands));
    // 94 dB SPL reads -28.5 dBFS: -33 dBFS is 89.5 dB SPL.
    EXPECT_NEAR(csv.number(at(5, 30), "left_2000Hz_dBSPL"), 89.5, 0.01);
    EXPECT_NEAR(csv.number(at(5, 30), "left_2000Hz"), -33, 0.01) << "the dBFS columns stay";
    // dB SPL is the dBFS level plus 94 minus the sensitivity: -60 + 94 + 28.5 = 62.5. An empty
    // level stays empty and gets no offset, as the line after checks.
    EXPECT_NEAR(csv.number(at(0, 2), "right_rms_dBSPL"), -60 + 94 + 28.5, 0.01);
    EXPECT_EQ(csv.cell(at(8, 30), "left_rms_dBSPL"), "");
    bool said = false;
    for (const std::string& line : csv.comments) {
        said = said || line.find("-28.50 dBFS for 94 dB SPL") != std::string::npos;
    }
    EXPECT_TRUE(said);
}

TEST(DayFiles, NamesGiveTheirTime)
{
    struct Case {
        const char* name;
        bool ok;
        int64_t utcMs;
        const char* before;
    };
    // The date and time are found from the end of the name, since a station may itself contain
    // underscores. Refused are a time without seconds, a month 13, a letter among the digits, a
    // name without a station and separators other than underscores.
    const Case cases[] = {
        {"site7_20261215_081645.spectra", true, at(8, 16, 45), "site7"},
        {"site_7_20261215_081645.flac", true, at(8, 16, 45), "site_7"},
        {"site7_20261215_081645_2.spectra", true, at(8, 16, 45), "site7"}, // an older export's suffix
        {"site7_20261215_081645", true, at(8, 16, 45), "site7"},
        {"site7_20261215_0816.spectra", false, 0, ""},
        {"site7_20261315_081645.spectra", false, 0, ""},
        {"site7_2026121x_081645.spectra", false, 0, ""},
        {"20261215_081645.spectra", false, 0, ""},
        {"site7-20261215-081645.spectra", false, 0, ""},
    };
    for (const Case& c : cases) {
        int64_t utcMs = 0;
        std::string before;
        EXPECT_EQ(TimeOfOutputName(c.name, utcMs, before), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(utcMs, c.utcMs) << c.name;
            EXPECT_EQ(before, c.before) << c.name;
        }
    }
    EXPECT_EQ(DayPictureName("site7", Day15), "site7_20261215.png");
    EXPECT_EQ(DayLevelsName("site7", Day15), "site7_20261215_levels.csv");
}

// A directory of exports: sidecars written as the export writes them.
class DayDirectory : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(out->Open(dir.path()), ""); }
    // Ten minutes of audio in a sidecar of 64 points, 33 bins a channel, as these tests look at
    // files and minutes and not at the spectrum.
    void addSidecar(int64_t from, const std::string& station = "site7")
    {
        std::string error;
        ASSERT_TRUE(WriteSidecar(dir / (BaseName(station, from) + ".spectra"),
                                 sidecarOf(from, from + 10 * MinuteMs, 64, station), error))
            << error;
    }
    // Runs the update with its two streams sent to files and gives back their text, replacing what
    // the strings held. The logs have a directory of their own, so that names() sees just what the
    // update leaves in the output directory. The streams are closed before the files are read, as
    // buffered text would be missing otherwise.
    DaysDone update(WhichDays which, std::string& said, std::string& problems)
    {
        TempDir logs;
        FILE* o = std::fopen((logs / "out").c_str(), "w+");
        FILE* e = std::fopen((logs / "err").c_str(), "w+");
        const DaysDone done = UpdateDays(*out, which, {}, "record-export", o, e);
        std::fclose(o);
        std::fclose(e);
        said = testsupport::readFile(logs / "out");
        problems = testsupport::readFile(logs / "err");
        return done;
    }
    struct timespec mtime(const std::string& name)
    {
        // Cleared first, so a file that does not exist gives time 0.
        struct stat st {};
        stat((dir / name).c_str(), &st);
        return st.st_mtim;
    }
    std::vector<std::string> names()
    {
        std::vector<std::string> all;
        DIR* d = opendir(dir.path().c_str());
        while (const dirent* e = readdir(d)) {
            // Skips "." and ".." but keeps longer names that begin with a dot, so a hidden
            // temporary file left behind would show in the list. Sorted below, as readdir gives no
            // fixed order.
            if (e->d_name[0] != '.' || std::string(e->d_name).size() > 2) {
                all.push_back(e->d_name);
            }
        }
        closedir(d);
        std::sort(all.begin(), all.end());
        return all;
    }
    // Moves a file's time back, as if written that many seconds ago.
    void age(const std::string& name, int seconds)
    {
        // Access and modification time are both set, with the nanoseconds cleared.
        struct timespec times[2];
        clock_gettime(CLOCK_REALTIME, &times[0]);
        times[0].tv_sec -= seconds;
        times[0].tv_nsec = 0;
        times[1] = times[0];
        ASSERT_EQ(utimensat(AT_FDCWD, (dir / name).c_str(), times, 0), 0);
    }

    // Declared before out, so it is destroyed after it: the directory is still there when the
    // OutputDir lets go of it.
    TempDir dir;
    std::unique_ptr<OutputDir> out = std::make_unique<OutputDir>();
};

TEST_F(DayDirectory, DrawnWhereSidecarsAreAndRedrawnAsTheyArrive)
{
    addSidecar(FirstStart); // 23:55 the day before: feeds both days
    addSidecar(FirstStart + 10 * MinuteMs);
    std::string said, problems;
    DaysDone done = update(WhichDays::Changed, said, problems);
    EXPECT_EQ(done.drawn, 2u) << said << problems;
    EXPECT_EQ(problems, "");
    const std::vector<std::string> expected = {"site7_20261214.png", "site7_20261214_235500.spectra",
                                               "site7_20261214_levels.csv", "site7_20261215.png",
                                               "site7_20261215_000500.spectra", "site7_20261215_levels.csv"};
    EXPECT_EQ(names(), expected) << "and no temporary file left";
    EXPECT_NE(said.find(dir / "site7_20261215.png"), std::string::npos) << said;

    const Csv day15(testsupport::readFile(dir / "site7_20261215_levels.csv"));
    EXPECT_NEAR(day15.number(at(0, 0), "audio_seconds"), 60, 0.001) << "from the file of the day before";
    EXPECT_NEAR(day15.number(at(0, 14), "audio_seconds"), 60, 0.001);
    EXPECT_EQ(day15.cell(at(0, 15), "left_rms"), "");

    // Nothing new: nothing drawn.
    for (const std::string& name : expected) {
        // Sidecars two hours old, products one hour: the products are clearly newer, and the
        // sidecar written further down is clearly newer than they are. Left as written, all the
        // times would lie too close together to tell the order.
        age(name, name.find(".spectra") != std::string::npos ? 7200 : 3600);
    }
    // Taken after the ageing, which itself changes the time.
    const struct timespec drawn14 = mtime("site7_20261214.png");
    done = update(WhichDays::Changed, said, problems);
    EXPECT_EQ(done.drawn, 0u) << said;

    // A new file of the 15th: that day again, whole, the 14th left alone.
    addSidecar(FirstStart + 20 * MinuteMs);
    done = update(WhichDays::Changed, said, problems);
    EXPECT_EQ(done.drawn, 1u) << said;
    const struct timespec again14 = mtime("site7_20261214.png");
    EXPECT_EQ(again14.tv_sec, drawn14.tv_sec);
    EXPECT_EQ(again14.tv_nsec, drawn14.tv_nsec);
    const Csv redrawn(testsupport::readFile(dir / "site7_20261215_levels.csv"));
    // 00:02 comes from the first file and 00:20 from the new one, so the day was made again from
    // all its sidecars and not just from the one that arrived.
    EXPECT_NEAR(redrawn.number(at(0, 2), "audio_seconds"), 60, 0.001) << "the earlier files are still in";
    EXPECT_NEAR(redrawn.number(at(0, 20), "audio_seconds"), 60, 0.001);

    // All, when asked.
    done = update(WhichDays::All, said, problems);
    EXPECT_EQ(done.drawn, 2u) << said;
}

TEST_F(DayDirectory, StationsApartAndDamagedSidecarsNamed)
{
    addSidecar(at(6, 0), "site7");
    addSidecar(at(6, 0), "site8");
    addSidecar(at(6, 10), "site7");
    testsupport::writeFile(dir / "site7_20261215_062000.spectra", "RECSPECT cut short");
    std::string said, problems;
    const DaysDone done = update(WhichDays::All, said, problems);
    // One day for each station. The damaged sidecar is counted and named in a single line, and
    // site7 is still drawn from its two good ones.
    EXPECT_EQ(done.drawn, 2u) << said;
    EXPECT_EQ(done.damaged, 1u);
    EXPECT_NE(problems.find("site7_20261215_062000.spectra"), std::string::npos) << problems;
    EXPECT_EQ(std::count(problems.begin(), problems.end(), '\n'), 1) << problems;
    const Csv site7(testsupport::readFile(dir / "site7_20261215_levels.csv"));
    const Csv site8(testsupport::readFile(dir / "site8_20261215_levels.csv"));
    // 06:15 is only in site7's second file, so it must be filled for site7 and empty for site8.
    EXPECT_NEAR(site7.number(at(6, 15), "audio_seconds"), 60, 0.001);
    EXPECT_EQ(site8.cell(at(6, 15), "left_rms"), "") << "the other station's file is not in it";
    EXPECT_NEAR(site8.number(at(6, 5), "audio_seconds"), 60, 0.001);
}

// record-day on the command line.
int run(const std::vector<std::string>& args, std::string& output)
{
    TempDir logs;
    // The board's build runs the program through the emulator too.
    const char* emulator = std::getenv("TEST_RECORD_EMULATOR");
    // The emulator and the program are not quoted, so the emulator may bring arguments of its own.
    // The arguments are put in single quotes for the shell and so must not contain one.
    std::string command = (emulator != nullptr ? std::string(emulator) + " " : "") + RECORD_DAY_BIN;
    for (const std::string& a : args) {
        command += " '" + a + "'";
    }
    const int status = std::system((command + " >" + (logs / "out") + " 2>&1").c_str());
    output = testsupport::readFile(logs / "out");
    // system() gives a wait status, not the exit code. A program killed by a signal comes back as
    // -1, which no expected status matches.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(DayDirectory, RecordDayDrawsEveryDayAndRefusesBadInput)
{
    out.reset(); // record-day takes the directory's lock itself
    addSidecar(at(6, 0));
    testsupport::writeFile(dir / "deployment", "id = forest-07\nposition = 52.3702, 4.8952\nsensitivity = -30\n");
    // A latitude of 95 is beyond the pole, so the file reads well but must be refused.
    testsupport::writeFile(dir / "bad-deployment", "position = 95, 4\n");
    std::string output;
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    // In turn: no directory, an unknown option, an option without its value, a bad deployment
    // file, and a directory that does not exist.
    const Case refused[] = {
        {{}, 2},
        {{"--bogus", dir.path()}, 2},
        {{"--deployment"}, 2},
        {{"--deployment", dir / "bad-deployment", dir.path()}, 2},
        {{dir / "missing"}, 2},
    };
    for (const Case& c : refused) {
        EXPECT_EQ(run(c.args, output), c.status) << output;
        EXPECT_FALSE(testsupport::exists(dir / "site7_20261215.png")) << "nothing drawn";
    }
    // Run again because the loop's last case has replaced the output; the message must name the
    // file at fault.
    EXPECT_EQ(run({"--deployment", dir / "bad-deployment", dir.path()}, output), 2);
    EXPECT_NE(output.find("bad-deployment"), std::string::npos) << output;
    // The help points to the program's own manual page.
    EXPECT_EQ(run({"--help"}, output), 0) << output;
    EXPECT_NE(output.find("See record-day(1)."), std::string::npos) << output;

    // The option in its form with "=", where the refused cases gave the value as a separate
    // argument.
    ASSERT_EQ(run({"--deployment=" + (dir / "deployment"), dir.path()}, output), 0) << output;
    EXPECT_TRUE(Picture(dir / "site7_20261215.png").ok());
    const Csv csv(testsupport::readFile(dir / "site7_20261215_levels.csv"));
    // The sensitivity of -30 in the deployment file reaches the levels: -60 + 94 + 30 = 64 dB SPL.
    EXPECT_NEAR(csv.number(at(6, 5), "left_rms_dBSPL"), -60 + 94 + 30, 0.01);
}

} // namespace
