/*
 * Folds each sidecar of a station's day into running sums of power times frames, and divides by
 * the frames when a value is asked for. Add cuts the sidecar's spectra, minute levels and
 * stretches to the day before summing them; the getters turn the sums back into dBFS or seconds.
 * Means are taken on power, not on decibels, so a short loud part counts for the energy it holds.
 * A frame sum of zero is what tells "no audio" (NaN) from "no signal" (-inf).
 */
#include "Day.h"

#include "FrameTime.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace {

double powerOf(float dbfs)
{
    // 10^(dbfs / 10), by exp: a day is some 35 million bins, on a board.
    return std::exp(dbfs * 0.23025850929940458); // -inf gives 0: no signal
}

float dbfsOf(double power)
{
    return static_cast<float>(10.0 * std::log10(power)); // 0 gives -inf
}

const float NoAudio = std::numeric_limits<float>::quiet_NaN();

// The nominal band a sidecar's octave centre stands for (62.5 Hz or
// 63.1 Hz are both the 63 Hz band), or -1.
int bandOf(double centreHz)
{
    // A quarter octave either way is accepted, a factor of about 1.19, so no centre can match two
    // bands: 63.1 Hz lies 0.002 octave from 63 and gives index 0. A centre of 0 makes log2
    // infinite and ends in -1.
    for (int b = 0; b < DayBands; ++b) {
        if (std::fabs(std::log2(centreHz / DayBandHz[b])) < 0.25) {
            return b;
        }
    }
    return -1;
}

int64_t durationMs(uint64_t frames, int sampleRate)
{
    // Rounds to the nearest millisecond: 100 frames at 48000 Hz are 2.08 ms and give 2. A rate of
    // 0 gives a length of 0, which Add passes over for intervals.
    return sampleRate > 0 ? static_cast<int64_t>(frames * 1000.0 / sampleRate + 0.5) : 0;
}

} // namespace

int64_t DayStartOf(int64_t utcMs)
{
    // Rounds down before 1970 too, where plain division would round towards zero: -1 ms gives day
    // -1, which starts at -86400000, not day 0.
    const int64_t days = utcMs >= 0 ? utcMs / DayMs : -((-utcMs + DayMs - 1) / DayMs);
    return days * DayMs;
}

std::string DayDateText(int64_t dayStartUtcMs)
{
    int y, mo, d, h, mi, s, ms;
    CivilFromUtcMs(dayStartUtcMs, y, mo, d, h, mi, s, ms);
    char text[40]; // room for any int in each field, as the compiler counts
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", y, mo, d);
    return text;
}

std::string DayCompactDate(int64_t dayStartUtcMs)
{
    std::string text = DayDateText(dayStartUtcMs);
    text.erase(std::remove(text.begin(), text.end(), '-'), text.end());
    return text;
}

// m_CellFrames takes its size from m_Power, so m_Power must stay declared before it in the class.
Day::Day(std::string station, int64_t dayStartUtcMs)
    : m_Station(std::move(station)), m_Start(dayStartUtcMs),
      m_Power(static_cast<size_t>(SidecarChannels) * DayMinutes * DayRows, 0.0),
      m_CellFrames(m_Power.size(), 0.0), m_ColumnFrames(DayMinutes, 0.0),
      m_Minutes(DayMinutes)
{
}

void Day::Add(const Sidecar& sidecar)
{
    const int64_t end = m_Start + DayMs;
    const int64_t first = sidecar.firstFrameUtcMs;
    const int64_t last = first + durationMs(sidecar.frames, sidecar.sampleRate);
    // A sidecar that only touches midnight adds nothing and isn't counted in Files(); UpdateDays
    // relies on that count to drop days no file really reaches.
    if (last <= m_Start || first >= end) {
        return;
    }
    ++m_Files;
    if (!sidecar.deploymentId.empty()) {
        m_Ids.insert(sidecar.deploymentId);
    }
    // Spans are kept as they come, overlaps included; unionSeconds merges them when the total is
    // asked for.
    m_Recorded.emplace_back(std::max(first, m_Start), std::min(last, end));

    // Each row takes the mean power of the bins whose centres fall in it;
    // a row narrower than a bin takes the bin nearest its middle.
    const double rowHz = DayTopHz / DayRows;
    const int bins = sidecar.fftSize / 2 + 1;
    const double binHz = sidecar.fftSize > 0 ? static_cast<double>(sidecar.sampleRate) / sidecar.fftSize : 0;
    // The default {0, -1} is an empty range: rows above the file's Nyquist frequency keep it, get
    // no frames and read as NaN.
    std::vector<std::pair<int, int>> rowBins(DayRows, {0, -1}); // first, last bin
    for (int r = 0; r < DayRows && binHz > 0; ++r) {
        const double low = r * rowHz, high = (r + 1) * rowHz;
        if (low > sidecar.sampleRate / 2.0) {
            break;
        }
        // Each row takes bins from its low edge up to, but not including, its high edge, so no bin
        // is shared. With bins 11.72 Hz wide, row 0 (0 to 80 Hz) takes bins 0 to 6 and row 1 takes
        // 7 to 13. With bins of 187.5 Hz, row 1 holds no centre and takes bin 1, as 120 / 187.5
        // rounds to 1.
        int a = static_cast<int>(std::ceil(low / binHz));
        int b = static_cast<int>(std::ceil(high / binHz)) - 1;
        if (b < a) {
            a = b = static_cast<int>(std::lround((low + high) / 2 / binHz));
        }
        rowBins[r] = {a, std::min(b, bins - 1)};
    }
    // An interval's power goes to every minute it overlaps, by the time it
    // holds of each (a 10 s interval across a minute's edge, or one longer
    // than a minute).
    std::vector<double> rowPower(static_cast<size_t>(SidecarChannels) * DayRows);
    // Tells a row that has bins but no power from one that no bin reached; both have 0 in
    // rowPower.
    std::vector<char> rowReached(rowPower.size());
    for (const SpectrumInterval& interval : sidecar.intervals) {
        const int64_t from = std::max(interval.startUtcMs, m_Start);
        const int64_t to = std::min(interval.startUtcMs + durationMs(interval.frames, sidecar.sampleRate), end);
        if (to <= from) {
            continue;
        }
        for (int ch = 0; ch < SidecarChannels; ++ch) {
            const std::vector<float>& dbfs = interval.dbfs[ch];
            for (int r = 0; r < DayRows; ++r) {
                const auto [a, b] = rowBins[r];
                double sum = 0;
                int n = 0;
                for (int k = a; k <= b && k < static_cast<int>(dbfs.size()); ++k) {
                    // NaN bins are left out of both the sum and the count; one of them would
                    // otherwise turn the whole cell into NaN for the rest of the day.
                    if (!std::isnan(dbfs[k])) {
                        sum += powerOf(dbfs[k]);
                        ++n;
                    }
                }
                rowPower[static_cast<size_t>(ch) * DayRows + r] = n > 0 ? sum / n : 0;
                rowReached[static_cast<size_t>(ch) * DayRows + r] = n > 0;
            }
        }
        const double framesPerMs = static_cast<double>(sidecar.sampleRate) / 1000;
        // from lies in [m_Start, end), so the first column is always within 0 to 1439.
        for (int column = static_cast<int>((from - m_Start) / 60000); column < DayMinutes; ++column) {
            const int64_t columnStart = m_Start + column * 60000LL;
            if (columnStart >= to) {
                break;
            }
            // Milliseconds of overlap turned into frames. A 10 s interval starting 55 s into a
            // minute gives 5000 ms to each of two columns, at 48000 Hz a weight of 240000 each.
            const double weight = (std::min(to, columnStart + 60000) - std::max(from, columnStart)) * framesPerMs;
            bool any = false;
            for (size_t i = 0; i < rowPower.size(); ++i) {
                if (rowReached[i]) {
                    const size_t at = cell(static_cast<int>(i / DayRows), column, static_cast<int>(i % DayRows));
                    m_Power[at] += rowPower[i] * weight;
                    m_CellFrames[at] += weight;
                    any = true;
                }
            }
            // The column counts as having a spectrum only when some row was reached; the picture
            // paints it as empty otherwise.
            if (any) {
                m_ColumnFrames[column] += weight;
            }
        }
    }

    std::vector<int> bandIndex;
    for (double centre : sidecar.octaveCentresHz) {
        // Worked out once per sidecar; -1 marks a centre outside the standard bands, whose levels
        // are skipped below.
        bandIndex.push_back(bandOf(centre));
    }
    for (const MinuteLevels& level : sidecar.minutes) {
        // A minute's levels go whole to the minute that holds its time stamp. Two files sharing a
        // minute are weighted by their frames: 45 s of one and 15 s of another count 3 to 1 at the
        // same rate.
        if (level.minuteUtcMs < m_Start || level.minuteUtcMs >= end || level.frames == 0) {
            continue;
        }
        Minute& minute = m_Minutes[static_cast<size_t>((level.minuteUtcMs - m_Start) / 60000)];
        const double weight = static_cast<double>(level.frames);
        minute.frames += weight;
        minute.seconds += sidecar.sampleRate > 0 ? weight / sidecar.sampleRate : 0;
        for (int ch = 0; ch < SidecarChannels; ++ch) {
            minute.rmsPower[ch] += powerOf(level.rmsDbfs[ch]) * weight;
            for (size_t i = 0; i < level.octaveDbfs[ch].size() && i < bandIndex.size(); ++i) {
                if (bandIndex[i] >= 0 && !std::isnan(level.octaveDbfs[ch][i])) {
                    minute.bandPower[ch][bandIndex[i]] += powerOf(level.octaveDbfs[ch][i]) * weight;
                    // Bands keep their own frame sums, so a file that lacks a band doesn't pull
                    // that band's mean down.
                    minute.bandFrames[ch][bandIndex[i]] += weight;
                }
            }
        }
    }

    // Taken by value, since the cut to the day changes the copy and not the caller's sidecar.
    for (Stretch stretch : sidecar.stretches) {
        stretch.startUtcMs = std::max(stretch.startUtcMs, m_Start);
        stretch.endUtcMs = std::min(stretch.endUtcMs, end);
        if (stretch.endUtcMs > stretch.startUtcMs) {
            m_Stretches.push_back(stretch);
        }
    }
}

namespace {

// The length of a union of [start, end) spans.
double unionSeconds(std::vector<std::pair<int64_t, int64_t>> spans)
{
    std::sort(spans.begin(), spans.end());
    int64_t total = 0, reach = std::numeric_limits<int64_t>::min();
    for (const auto& [start, end] : spans) {
        // With the spans sorted by start, only the part beyond the furthest end so far is new:
        // [0,10), [5,20) and [8,12) add 10, 10 and 0.
        const int64_t from = std::max(start, reach);
        if (end > from) {
            total += end - from;
        }
        reach = std::max(reach, end);
    }
    return total / 1000.0;
}

} // namespace

double Day::RecordedSeconds() const
{
    return unionSeconds(m_Recorded);
}

double Day::LostSeconds() const
{
    // Both kinds of loss go into one union, so time marked as both is counted once.
    std::vector<std::pair<int64_t, int64_t>> lost;
    for (const Stretch& s : m_Stretches) {
        if (s.kind == StretchKind::LostRingFull || s.kind == StretchKind::LostOverwritten) {
            lost.emplace_back(s.startUtcMs, s.endUtcMs);
        }
    }
    return unionSeconds(lost);
}

float Day::CellDbfs(int channel, int column, int row) const
{
    // Zero frames must be caught before the division. Frames with zero power pass through it and
    // come out as -inf.
    const double frames = m_CellFrames[cell(channel, column, row)];
    return frames > 0 ? dbfsOf(m_Power[cell(channel, column, row)] / frames) : NoAudio;
}

float Day::MinuteRmsDbfs(int channel, int minute) const
{
    const Minute& m = m_Minutes[minute];
    return m.frames > 0 ? dbfsOf(m.rmsPower[channel] / m.frames) : NoAudio;
}

float Day::MinuteBandDbfs(int channel, int minute, int band) const
{
    const Minute& m = m_Minutes[minute];
    // Divides by the band's own frames: a minute can have an RMS level and still give NaN for a
    // band.
    const double frames = m.bandFrames[channel][band];
    return frames > 0 ? dbfsOf(m.bandPower[channel][band] / frames) : NoAudio;
}
