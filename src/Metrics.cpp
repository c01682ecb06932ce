/*
 * Renders the recorder's figures as Prometheus text and puts that text in a file in one step.
 * MetricsText passes the figures through an Exposition, which appends to one string in call order;
 * measurements are formatted by MetricValueText, counts as plain integers, and label values are
 * escaped by LabelValueText. MetricsFile::Write then fills a temporary file beside the target and
 * swaps or renames it into place. Two flags carry over between writes: one allows the swap, the
 * other keeps a lasting fault from being reported at every write.
 */
#include "Metrics.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace {

const char* const ChannelNames[2] = {"left", "right"};

// Counts bypass double, which holds whole numbers exactly only up to 2^53, so a large total keeps
// its last digit.
std::string integerText(uint64_t n)
{
    return std::to_string(n);
}

std::string secondsText(int64_t utcNs)
{
    // Whole milliseconds, so that the shortest text ends there.
    return MetricValueText(static_cast<double>(utcNs / 1000000) / 1000.0);
}

// Collects the text in the order of the calls. The format wants a metric's samples together under
// its own HELP and TYPE lines, so family comes first, then that metric's samples, before the next
// family. The help text is copied unescaped and must therefore hold no backslash or line feed.
class Exposition {
public:
    // Opens a metric: its HELP and TYPE lines.
    void family(const char* name, const char* type, const char* help)
    {
        m_Text += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
    }
    void sample(const char* name, const std::string& value) { m_Text += std::string(name) + " " + value + "\n"; }
    void sample(const char* name, const char* label, const std::string& labelValue, const std::string& value)
    {
        m_Text += std::string(name) + "{" + label + "=\"" + LabelValueText(labelValue) + "\"} " + value + "\n";
    }
    void gauge(const char* name, const char* help, const std::string& value)
    {
        family(name, "gauge", help);
        sample(name, value);
    }
    void counter(const char* name, const char* help, uint64_t value)
    {
        family(name, "counter", help);
        sample(name, integerText(value));
    }
    // One sample per channel.
    void perChannel(const char* name, const char* type, const char* help, const std::string (&values)[2])
    {
        // One family call covers both channels, because a second TYPE line for the same metric
        // name would be invalid.
        family(name, type, help);
        for (int c = 0; c < 2; ++c) {
            sample(name, "channel", ChannelNames[c], values[c]);
        }
    }

    const std::string& text() const { return m_Text; }

private:
    std::string m_Text;
};

std::string flag(bool on)
{
    return on ? "1" : "0";
}

} // namespace

std::string MetricValueText(double value)
{
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value > 0 ? "+Inf" : "-Inf";
    }
    // Negative zero compares equal to zero, so this also turns -0.0 into "0".
    if (value == 0.0) {
        return "0";
    }
    char text[32];
    // Without a format or precision, to_chars picks the shortest text that reads back the same,
    // plain or with an exponent: 0.5 gives "0.5", 100000 gives "1e+05". A double needs at most 24
    // characters, so the buffer cannot run out and the result's error code needs no look. No
    // terminating zero is written, hence the string is built from result.ptr.
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

std::string LabelValueText(const std::string& value)
{
    std::string text;
    for (const char c : value) {
        switch (c) {
        case '\\':
            text += "\\\\";
            break;
        case '"':
            text += "\\\"";
            break;
        case '\n':
            text += "\\n";
            break;
        default:
            text += c;
        }
    }
    return text;
}

std::string MetricsText(const MetricsFigures& f)
{
    Exposition e;
    e.family("record_build_info", "gauge", "The recorder's version, as a label; the value is always 1.");
    // A sample's value can only be a number, so the version travels as a label on a constant 1.
    e.sample("record_build_info", "version", f.version, "1");
    e.gauge("record_recording", "1 while the recorder captures; 0 in the file it leaves at the end of a run.",
            flag(f.recording));
    e.gauge("record_run_start_timestamp_seconds", "When the recorder started this run, by the system clock.",
            secondsText(f.runStartUtcNs));
    e.gauge("record_run_number", "Number of the run directory this run writes (R00003 is 3).",
            integerText(f.run));
    e.gauge("record_data_file_number", "Number of the data file the newest audio goes to (D000003 is 3).",
            integerText(f.dataFile));
    e.gauge("record_data_file_first_frame_timestamp_seconds",
            "When the first frame of that data file reached the recorder, by the system clock; 0 until known.",
            secondsText(f.dataFileFirstFrameUtcNs));

    // Of these frames only the ring_full ones are missing from the stored stream. With 48000
    // captured, 480 ring_full and 100 overwritten, 47520 are stored, and the 100 are among them.
    e.counter("record_frames_captured_total",
              "Frames the audio device delivered in this run: stored in the ring buffer or lost there.",
              f.framesCaptured);
    e.counter("record_frames_written_total", "Frames handed to the data files in this run.", f.framesWritten);
    e.family("record_frames_lost_total", "counter",
             "Frames lost, each counted once, by cause; ring_full: the ring buffer had no room (in no data file); "
             "overwritten: the audio device overwrote them while the capture thread was held off (in a data file, "
             "holding later audio).");
    for (const LossKindName& k : LossKinds) {
        // The count is found through the kind and not through the row's position, so the rows of
        // LossKinds only decide the order of the samples.
        e.sample("record_frames_lost_total", "cause", k.cause, integerText(f.framesLost[LossIndex(k.kind)]));
    }
    e.counter("record_input_overflow_blocks_total",
              "Blocks the audio device flagged as input overflow: it or its driver could not keep up.",
              f.overflowBlocks);

    std::string peak[2], rms[2], clipped[2];
    for (int c = 0; c < 2; ++c) {
        peak[c] = MetricValueText(f.peakDbfs[c]);
        rms[c] = MetricValueText(f.rmsDbfs[c]);
        clipped[c] = integerText(f.clippedSamples[c]);
    }
    e.perChannel("record_input_peak_dbfs", "gauge",
                 "Largest sample magnitude of the audio read since the last update, in dBFS; -Inf for digital "
                 "silence.",
                 peak);
    e.perChannel("record_input_rms_dbfs", "gauge",
                 "RMS level of the audio read since the last update, in dBFS (a full-scale sine is -3).", rms);
    e.perChannel("record_input_clipped_samples_total", "counter", "Samples at full scale (32767 or -32768).",
                 clipped);
    e.gauge("record_input_silent", "1 while the silent alert is out: every sample 0 for 60 s of audio.",
            flag(f.silent));
    e.gauge("record_input_clipping", "1 while the clipping alert is out: 10 s in a row with 1 % of samples at full "
                                     "scale.",
            flag(f.clipping));

    e.gauge("record_disk_free_seconds",
            "Seconds of audio that still fit on the data directory's file system; NaN when unknown.",
            MetricValueText(f.diskFreeSeconds));
    e.gauge("record_sample_rate_error_ppm",
            "Capture rate against the monotonic clock, in parts per million off 48000 Hz; NaN until measured.",
            MetricValueText(f.rateErrorPpm));
    e.gauge("record_clock_synchronized", "1 when the kernel considers the system clock synchronized.",
            flag(f.clockSynchronized));
    return e.text();
}

MetricsFile::MetricsFile(std::string path) : m_Path(std::move(path)), m_Failing(false)
{
}

// ext4 (auto_da_alloc) writes a file out at once when it is renamed over
// another: every few seconds a flush on this thread and a write to the card,
// of a file replaced again before ordinary writeback would have written it.
// Exchanging the two names is as atomic for a reader and leaves the old text
// under the temporary name, which is then removed. Only over the file this
// object put there; anywhere exchanges are not supported, a plain rename.
bool MetricsFile::exchanged(const std::string& temporary)
{
    // The exchange needs both names to exist. If the target has been removed meanwhile, this fails
    // and Write falls back to the plain rename, which creates it.
    if (renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, m_Path.c_str(), RENAME_EXCHANGE) != 0) {
        return false;
    }
    if (unlink(temporary.c_str()) != 0) {
        // Not the file written last (a directory put in its place): back,
        // and let the rename say what is wrong.
        renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, m_Path.c_str(), RENAME_EXCHANGE);
        return false;
    }
    return true;
}

std::string MetricsFile::Write(const std::string& text)
{
    const std::string temporary = m_Path + ".tmp";
    std::string failure;
    // O_TRUNC clears whatever an interrupted earlier write left under the temporary name.
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        failure = "cannot create " + temporary + ": " + std::strerror(errno);
    } else {
        for (size_t done = 0; done < text.size() && failure.empty();) {
            // write may take only part of the text, so the loop goes on from done; an interrupted
            // call (EINTR) is simply repeated.
            const ssize_t n = write(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno != EINTR) {
                failure = "cannot write " + temporary + ": " + std::strerror(errno);
            } else if (n > 0) {
                done += static_cast<size_t>(n);
            }
        }
        // close can be the first call to report a failed write, so its result counts too, but it
        // never replaces an earlier failure, which is nearer the cause.
        if (close(fd) != 0 && failure.empty()) {
            failure = "cannot write " + temporary + ": " + std::strerror(errno);
        }
        // The first write always renames, since m_Replaced starts out false. Later ones try the
        // exchange and rename only when it did not work; a failure from either step before this
        // leaves the target untouched.
        if (failure.empty() && !(m_Replaced && exchanged(temporary)) &&
            rename(temporary.c_str(), m_Path.c_str()) != 0) {
            failure = "cannot rename " + temporary + " to " + m_Path + ": " + std::strerror(errno);
        }
        // Any failure after the open sends the next write back to the plain rename. A failed open
        // does not come here and leaves the flag as it was, since the target has not been touched.
        m_Replaced = failure.empty();
        if (!failure.empty()) {
            unlink(temporary.c_str());
        }
    }
    // Only the change from working to failing is printed: three failures in a row give one
    // message, and a success in between allows the next.
    if (!failure.empty() && !m_Failing) {
        std::cerr << "record: metrics not written: " << failure << std::endl;
    }
    m_Failing = !failure.empty();
    return failure;
}
