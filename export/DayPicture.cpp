/*
 * Draws a station's day as a PNG in memory: a spectrogram panel per channel, strips that mark
 * loss, silence and clipping, a time axis and a colour bar. The layout and the dBFS scale are
 * settled first, and both painting steps read them from the same struct. Spectra, strips and
 * colour bar are written straight into the image's pixels, then cairo draws lines and text over
 * them. Colours in the panels come from the mean power of the Day's cells, with separate colours
 * where there is no spectrum.
 */
#include "DayPicture.h"

#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

// The frame around the panels, in pixels.
const int LeftMargin = 84;
// Holds the colour bar, its figures and the key: the bar starts 24 pixels in and is 16 wide, which
// leaves 90 for the text.
const int RightMargin = 130;
const int TopMargin = 60;
const int PanelGap = 16;
const int StripHeight = 7;
const int StripGap = 2;
const int BottomMargin = 48;
// Pixels per minute. Tick and strip positions are multiplied by it too, so the time axis follows
// when it changes.
const int MinuteWidth = 1;

// Viridis, sampled every eighth of the way; in between linear.
const uint32_t Viridis[] = {0x440154, 0x472d7b, 0x3b528b, 0x2c728e, 0x21918c,
                            0x28ae80, 0x5ec962, 0xaddc30, 0xfde725};

double channelOf(uint32_t rgb, int shift)
{
    return ((rgb >> shift) & 0xff) / 255.0;
}

void setColour(cairo_t* cr, uint32_t rgb)
{
    cairo_set_source_rgb(cr, channelOf(rgb, 16), channelOf(rgb, 8), channelOf(rgb, 0));
}

std::string number(const char* format, double value)
{
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

std::string frequencyLabel(int hz)
{
    // Whole kilohertz only; drawAxes calls it for multiples of 4000 Hz.
    return hz == 0 ? "0 Hz" : std::to_string(hz / 1000) + " kHz";
}

// Text with its left (align 0), middle (0.5) or right end (1) at x.
void text(cairo_t* cr, double x, double y, const std::string& s, double align = 0)
{
    cairo_text_extents_t e;
    cairo_text_extents(cr, s.c_str(), &e);
    cairo_move_to(cr, x - align * e.x_advance, y);
    cairo_show_text(cr, s.c_str());
}

// A one-pixel line over pixel column x (vertical) or row y (horizontal).
void vline(cairo_t* cr, int x, int y0, int y1)
{
    // A line of width 1 centred on x + 0.5 fills exactly one pixel column; on a whole x it would
    // be smeared over two. The line is only added to the path here, and painted by a later
    // cairo_stroke.
    cairo_move_to(cr, x + 0.5, y0);
    cairo_line_to(cr, x + 0.5, y1);
}

void hline(cairo_t* cr, int y, int x0, int x1)
{
    cairo_move_to(cr, x0, y + 0.5);
    cairo_line_to(cr, x1, y + 0.5);
}

bool overlaps(const Stretch& s, int64_t start, int64_t end)
{
    // Ends are exclusive: a stretch that ends exactly when a minute starts doesn't mark that
    // minute.
    return s.startUtcMs < end && s.endUtcMs > start;
}

bool isLoss(StretchKind kind)
{
    return kind == StretchKind::LostRingFull || kind == StretchKind::LostOverwritten;
}

bool inStrip(StretchKind kind, DayStrip strip)
{
    switch (strip) {
    case DayStrip::Lost:
        return isLoss(kind);
    case DayStrip::Silent:
        return kind == StretchKind::InputSilent;
    case DayStrip::Clipping:
        return kind == StretchKind::Clipping;
    }
    return false;
}

DayPictureLayout layOut()
{
    // From top to bottom: panels at y 60 and 376, strips at 684, 693 and 702, the time axis at
    // 712. The image comes to 1654 by 760 pixels. The dBFS scale is not set here; DrawDayPicture
    // fills it in.
    DayPictureLayout l;
    l.width = LeftMargin + DayMinutes * MinuteWidth + RightMargin;
    int y = TopMargin;
    for (int ch = 0; ch < SidecarChannels; ++ch) {
        l.panels[ch] = {LeftMargin, y, DayMinutes * MinuteWidth, DayRows};
        y += DayRows + PanelGap;
    }
    // Takes back the gap added after the last panel and leaves 8 pixels before the strips.
    y -= PanelGap - 8;
    for (int s = 0; s < DayStripCount; ++s) {
        l.strips[s] = {LeftMargin, y, DayMinutes * MinuteWidth, StripHeight};
        y += StripHeight + StripGap;
    }
    l.timeAxisY = y + 1;
    l.height = l.timeAxisY + BottomMargin;
    const PixelRect& last = l.panels[SidecarChannels - 1];
    // Spans both panels, from the top of the first to the bottom of the last: 616 pixels, as the
    // channels share one scale.
    l.colourBar = {LeftMargin + DayMinutes * MinuteWidth + 24, l.panels[0].y, 16,
                   last.y + last.height - l.panels[0].y};
    return l;
}

std::string durationText(double seconds)
{
    if (seconds < 60) {
        return number("%.1f s", seconds);
    }
    if (seconds < 3600) {
        return number("%.1f min", seconds / 60);
    }
    return number("%.2f h", seconds / 3600);
}

} // namespace

uint32_t ScaleColour(double t)
{
    // The clamp gives levels below the scale the lowest colour, digital silence at -inf included.
    // NaN has no place on the scale and must be sorted out by the caller.
    t = std::clamp(t, 0.0, 1.0) * 8;
    // t = 1 would give 8, and i + 1 would run past the nine colours; held at 7, the fraction
    // becomes 1 and the last colour comes out.
    const int i = std::min(7, static_cast<int>(t));
    const double f = t - i;
    uint32_t rgb = 0;
    for (int shift = 16; shift >= 0; shift -= 8) {
        // Each colour channel is blended by itself: for t = 0.0625 the position is 0.5, and red
        // goes halfway from 68 to 71 and rounds to 70.
        const double a = (Viridis[i] >> shift) & 0xff, b = (Viridis[i + 1] >> shift) & 0xff;
        rgb |= static_cast<uint32_t>(std::lround(a + (b - a) * f)) << shift;
    }
    return rgb;
}

void DayScale(const Day& day, double& bottom, double& top)
{
    double low = HUGE_VAL, high = -HUGE_VAL;
    for (int ch = 0; ch < SidecarChannels; ++ch) {
        for (int c = 0; c < DayMinutes; ++c) {
            if (!day.ColumnHasSpectrum(c)) {
                continue;
            }
            for (int r = 0; r < DayRows; ++r) {
                const float v = day.CellDbfs(ch, c, r);
                // Silence and unreached cells are left out, or a single -inf would drag the bottom
                // of the scale down without limit.
                if (std::isfinite(v)) {
                    low = std::min<double>(low, v);
                    high = std::max<double>(high, v);
                }
            }
        }
    }
    // Still in their starting state, so no cell held a finite level; a fixed range keeps the
    // colour bar drawable.
    if (low > high) {
        bottom = -120, top = -20;
        return;
    }
    // Rounded outwards to tens: levels from -97.2 to -23.4 give a scale from -100 to -20.
    top = std::ceil(high / 10) * 10;
    bottom = std::floor(low / 10) * 10;
    // A day with one level that is itself a multiple of ten would give a range of 0, and
    // paintPixels divides by the range.
    if (top <= bottom) {
        top = bottom + 10;
    }
    // At most 140 dB are shown, so a few very faint cells can't use up the colours: with top at
    // -20 the bottom stops at -160.
    bottom = std::max(bottom, top - 140);
}

// Shared by the picture and the CSV. A given deployment replaces the ids from the sidecars, and
// parts that aren't set are left out without a stray comma.
std::string DeploymentLine(const Day& day, const Deployment* deployment)
{
    std::string line;
    auto add = [&line](const std::string& part) { line += (line.empty() ? "" : ", ") + part; };
    if (deployment != nullptr) {
        if (!deployment->id.empty()) {
            add("deployment " + deployment->id);
        }
        if (deployment->position) {
            add(number("%.5f", deployment->position->latitude) + " " +
                number("%.5f", deployment->position->longitude));
        }
        if (deployment->elevation) {
            add(number("%.0f m", *deployment->elevation));
        }
        if (!deployment->microphone.empty()) {
            add("microphone " + deployment->microphone);
        }
    } else {
        for (const std::string& id : day.DeploymentIds()) {
            add("deployment " + id);
        }
    }
    return line.empty() ? "no deployment given" : line;
}

namespace {

cairo_status_t appendPng(void* closure, const unsigned char* data, unsigned int length)
{
    // cairo hands over the PNG in pieces, so each is appended; the caller empties the string
    // first.
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

// The panels, strips and colour bar, pixel by pixel into the surface.
void paintPixels(cairo_surface_t* surface, const Day& day, const DayPictureLayout& l)
{
    // cairo must finish its own drawing before the pixels are touched, and be told afterwards by
    // cairo_surface_mark_dirty, or it may go on from an outdated copy.
    cairo_surface_flush(surface);
    unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    auto put = [&](int x, int y, uint32_t rgb) {
        // In the RGB24 format a pixel is a 32-bit word with the colour as 0xRRGGBB in the low
        // bytes. stride counts bytes, hence the row offset is added before the cast.
        reinterpret_cast<uint32_t*>(data + static_cast<size_t>(y) * stride)[x] = rgb;
    };
    const double span = l.dbfsTop - l.dbfsBottom;
    for (int c = 0; c < DayMinutes; ++c) {
        const int64_t start = day.StartUtcMs() + c * 60000LL, end = start + 60000;
        bool lost = false;
        bool marked[DayStripCount] = {};
        for (const Stretch& s : day.Stretches()) {
            if (overlaps(s, start, end)) {
                lost = lost || isLoss(s.kind);
                for (int k = 0; k < DayStripCount; ++k) {
                    marked[k] = marked[k] || inStrip(s.kind, static_cast<DayStrip>(k));
                }
            }
        }
        // For minutes without any spectrum. A minute that was lost only in part keeps its
        // spectrum, and its loss shows in the strip.
        const uint32_t empty = lost ? LostColour : NotRecordedColour;
        for (int ch = 0; ch < SidecarChannels; ++ch) {
            const PixelRect& p = l.panels[ch];
            for (int r = 0; r < DayRows; ++r) {
                uint32_t rgb = empty;
                if (day.ColumnHasSpectrum(c)) {
                    const float v = day.CellDbfs(ch, c, r);
                    // Cells without a value in a minute that has a spectrum lie above that file's
                    // Nyquist frequency or had no usable bins, so they aren't coloured as lost.
                    rgb = std::isnan(v) ? NotRecordedColour : ScaleColour((v - l.dbfsBottom) / span);
                }
                for (int dx = 0; dx < MinuteWidth; ++dx) {
                    // Image rows count downwards, so row 0, the lowest frequency, goes to the
                    // panel's bottom line.
                    put(p.x + c * MinuteWidth + dx, p.y + p.height - 1 - r, rgb);
                }
            }
        }
        const uint32_t stripColours[DayStripCount] = {LostColour, SilentColour, ClippingColour};
        for (int k = 0; k < DayStripCount; ++k) {
            const PixelRect& s = l.strips[k];
            for (int y = s.y; y < s.y + s.height; ++y) {
                for (int dx = 0; dx < MinuteWidth; ++dx) {
                    put(s.x + c * MinuteWidth + dx, y, marked[k] ? stripColours[k] : 0xf2f2f2);
                }
            }
        }
    }
    const PixelRect& b = l.colourBar;
    for (int y = 0; y < b.height; ++y) {
        const uint32_t rgb = ScaleColour(1.0 - static_cast<double>(y) / (b.height - 1));
        for (int x = 0; x < b.width; ++x) {
            put(b.x + x, b.y + y, rgb);
        }
    }
    cairo_surface_mark_dirty(surface);
}

void drawAxes(cairo_t* cr, const Day& day, const Deployment* deployment, const DayPictureLayout& l)
{
    setColour(cr, 0x000000);
    cairo_set_line_width(cr, 1);
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_font_size(cr, 15);
    const double lost = day.LostSeconds();
    text(cr, LeftMargin, 22,
         day.Station() + "   " + DayDateText(day.StartUtcMs()) + " UTC   " +
             number("%.1f h recorded", day.RecordedSeconds() / 3600) + ", " +
             (lost > 0 ? durationText(lost) + " of audio lost" : "no audio lost"));
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 12);
    text(cr, LeftMargin, 42,
         DeploymentLine(day, deployment) + "   -   " + std::to_string(day.Files()) + " files");
    cairo_set_font_size(cr, 10);

    for (int ch = 0; ch < SidecarChannels; ++ch) {
        const PixelRect& p = l.panels[ch];
        // Half a pixel outside on each side, so the one-pixel frame surrounds the data without
        // covering its outer rows and columns.
        cairo_rectangle(cr, p.x - 0.5, p.y - 0.5, p.width + 1, p.height + 1);
        for (int hz = 0; hz <= DayTopHz; hz += 1000) {
            // A pixel row stands for 80 Hz, so 4000 Hz is 50 rows up. 24000 Hz lands one row above
            // the panel, on the frame.
            const int y = p.y + p.height - 1 - static_cast<int>(hz / (DayTopHz / DayRows));
            const bool major = hz % 4000 == 0;
            hline(cr, y, p.x - (major ? 7 : 4), p.x - 1);
            if (major) {
                text(cr, p.x - 9, y + 4, frequencyLabel(hz), 1);
            }
        }
        for (int h = 0; h <= 24; ++h) {
            vline(cr, p.x + h * 60 * MinuteWidth, p.y + p.height + 1, p.y + p.height + (h % 6 == 0 ? 6 : 4));
        }
        cairo_save(cr);
        // The point is set before the rotation, so it is in image coordinates. The relative move
        // after it runs along the turned text and centres it on the panel.
        cairo_move_to(cr, 16, p.y + p.height / 2.0);
        cairo_rotate(cr, -M_PI / 2);
        cairo_text_extents_t e;
        const std::string title = std::string(ChannelNames[ch]) + ": frequency";
        cairo_text_extents(cr, title.c_str(), &e);
        cairo_rel_move_to(cr, -e.x_advance / 2, 0);
        cairo_show_text(cr, title.c_str());
        // Undoes the rotation; the lines already added to the path are kept.
        cairo_restore(cr);
    }
    const char* const stripNames[DayStripCount] = {"lost", "input silent", "clipping"};
    const uint32_t stripColours[DayStripCount] = {LostColour, SilentColour, ClippingColour};
    for (int k = 0; k < DayStripCount; ++k) {
        setColour(cr, stripColours[k]);
        text(cr, LeftMargin - 9, l.strips[k].y + StripHeight, stripNames[k], 1);
    }
    // Text is painted at once in the current colour, but the lines wait for cairo_stroke and take
    // the colour set then, so black must be back by that time.
    setColour(cr, 0x000000);
    for (int h = 0; h <= 24; ++h) {
        const int x = LeftMargin + h * 60 * MinuteWidth;
        vline(cr, x, l.timeAxisY, l.timeAxisY + (h % 6 == 0 ? 9 : 5));
        text(cr, x, l.timeAxisY + 21, number("%02.0f", h), 0.5);
    }
    text(cr, LeftMargin + DayMinutes * MinuteWidth / 2.0, l.timeAxisY + 38, "time (UTC, hours)", 0.5);

    const PixelRect& b = l.colourBar;
    cairo_rectangle(cr, b.x - 0.5, b.y - 0.5, b.width + 1, b.height + 1);
    // The small margin keeps the figure at the top from being lost to rounding in the sum.
    for (double v = l.dbfsBottom; v <= l.dbfsTop + 1e-9; v += 10) {
        const int y = b.y + static_cast<int>(std::lround((l.dbfsTop - v) / (l.dbfsTop - l.dbfsBottom) * (b.height - 1)));
        hline(cr, y, b.x + b.width, b.x + b.width + 4);
        text(cr, b.x + b.width + 7, y + 4, number("%.0f", v));
    }
    text(cr, b.x, b.y - 8, "dBFS");
    // Paints all the lines gathered so far and empties the path. The key below uses cairo_fill,
    // which would otherwise fill the panel frames too and cover the spectra.
    cairo_stroke(cr);

    // The key to what is not audio.
    const uint32_t keyColours[2] = {NotRecordedColour, LostColour};
    const char* const keyNames[2] = {"not recorded", "lost"};
    for (int k = 0; k < 2; ++k) {
        const double y = l.strips[0].y + k * 14;
        setColour(cr, keyColours[k]);
        cairo_rectangle(cr, b.x, y, 12, 10);
        cairo_fill(cr);
        setColour(cr, 0x000000);
        text(cr, b.x + 16, y + 9, keyNames[k]);
    }
}

} // namespace

// Frees what cairo and fontconfig keep between drawings. No cairo object may still be alive, and
// cairo goes first because its cached fonts hold fontconfig objects.
void ReleaseDrawing()
{
    cairo_debug_reset_static_data();
    FcFini();
}

bool DrawDayPicture(const Day& day, const Deployment* deployment, std::string& png, DayPictureLayout& layout,
                    std::string& error)
{
    layout = layOut();
    DayScale(day, layout.dbfsBottom, layout.dbfsTop);
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, layout.width, layout.height);
    cairo_t* cr = cairo_create(surface);
    setColour(cr, 0xffffff);
    // The white ground has to come before the pixels, which it would otherwise wipe out.
    cairo_paint(cr);
    paintPixels(surface, day, layout);
    drawAxes(cr, day, deployment, layout);
    // A cairo context keeps its first error and ignores later drawing, so one check here covers
    // creation and all the steps above.
    cairo_status_t status = cairo_status(cr);
    // Emptied even when drawing failed, so the caller isn't left with an earlier picture. If the
    // PNG writing itself fails, a part may remain, and the result false says not to use it.
    png.clear();
    if (status == CAIRO_STATUS_SUCCESS) {
        status = cairo_surface_write_to_png_stream(surface, appendPng, &png);
    }
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS) {
        error = std::string("cairo: ") + cairo_status_to_string(status);
        return false;
    }
    return true;
}
