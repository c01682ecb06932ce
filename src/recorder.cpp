// record <duration> <path>: captures two-channel, signed 16-bit, 48 kHz audio
// from sound device 0 and stores the raw samples under <path>.
//
// Road of one block: the audio library's callback thread runs deliverAudio,
// which copies the block into the ring buffer rb and never waits. The main
// thread wakes once a second and, whenever a whole data file's worth is
// buffered, hands exactly that much to the data log (WriteLog), which writes
// it where it lies in rb's storage. When the requested number of frames has
// arrived the callback stops the stream; main writes what is left and ends.
#include "AudioFormat.h"
#include "CaptureQuirks.h"
#include "CaptureStall.h"
#include "CaptureThread.h"
#include "EarlyFailure.h"
#include "HealthReport.h"
#include "Log.h"
#include "PeriodicDrain.h"
#include "RingBuffer.h"
#include "RtAudio.h"
#include "Settings.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

// The audio format and the data file's size (FileSize) are in AudioFormat.h.
const uint32_t BufferFrames = 512;
const uint32_t Device = 0;
const uint32_t Offset = 0;
const uint32_t BufferSize = 134217728;
static_assert(FileSize < BufferSize, "a whole data file must fit in the ring buffer");

// What main tells the capture callback, and what the callback tells back.
// main fills the first four fields before the stream opens; from then on
// only the callback writes them. The loss counters have the callback as
// their one writer and main as a reader, hence atomics (stored, never
// read-modify-written, so they stay lock-free on 32-bit ARM too).
struct AudioStream {
    uint64_t totalFrames;
    uint64_t frameCounter;
    uint32_t bufferBytes;
    uint32_t channels;
    // The backend's first block holds nothing captured: skip it.
    bool skipFirstBlock;
    std::atomic<uint64_t> droppedFrames;
    std::atomic<uint64_t> overflowBlocks;
    // Set by the callback in the block that completes the recording, so that
    // main can tell a finished stream from one the library stopped early.
    std::atomic<bool> complete;
    // frameCounter as main may read it while the stream runs.
    std::atomic<uint64_t> capturedFrames;
    // Audio the device overwrote while this thread was held off, and the
    // thread itself (whether it got real-time scheduling).
    CaptureStall* stall;
    CaptureThread* thread;
};
static_assert(std::atomic<uint64_t>::is_always_lock_free, "the callback must not take a lock");

namespace {

// The first stop signal is noted here; a second one ends the process.
volatile sig_atomic_t stopSignal = 0;

// A failure that the audio library reports on its own thread after the
// stream has started; main picks it up on its next pass. Defined before adc
// so that it outlives the library's threads at process exit.
std::atomic<bool> audioFailed(false);
std::atomic<bool> audioFailureClaimed(false);
std::string audioFailureText;
// Whether the failure was reported from inside a call that main made (a
// failure to start) rather than from the library's own thread.
bool audioFailureInCall = false;
pthread_t mainThread;

} // namespace

// Built before main in this order, destroyed after it in the reverse order:
// adc (and with it the callback thread that writes into rb) goes first. A
// failure to build them is reported as one line and status 1.
[[maybe_unused]] static const bool earlyFailuresReported = ReportEarlyFailures();
RingBuffer rb(BufferSize);
RtAudio adc(RtAudio::UNSPECIFIED);

namespace {

void onStopSignal(int signo)
{
    if (stopSignal != 0) {
        std::signal(signo, SIG_DFL);
        std::raise(signo);
        return;
    }
    stopSignal = signo;
}

void installStopHandlers()
{
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: the signal cuts the main loop's one-second sleep short.
    action.sa_flags = 0;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// Threads that the audio library starts inherit the signal mask of the
// thread that starts them: with the stop signals blocked around
// openStream/startStream, only the main thread ever takes them.
void blockStopSignals(bool block)
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(block ? SIG_BLOCK : SIG_UNBLOCK, &signals, nullptr);
}

const char* signalName(int signo)
{
    return signo == SIGINT ? "SIGINT" : signo == SIGTERM ? "SIGTERM" : "a signal";
}

void onAudioError(RtAudioError::Type type, const std::string& errorText)
{
    const bool onMainThread = pthread_equal(pthread_self(), mainThread) != 0;
    if (type == RtAudioError::WARNING || type == RtAudioError::DEBUG_WARNING) {
        // What the library itself prints when no error callback is given.
        std::cerr << '\n' << errorText << "\n\n" << std::flush;
        // The library goes on after a failed read, handing over stale
        // blocks: that ends the recording like any other failure.
        if (onMainThread || !DeviceReadFailed(errorText)) {
            return;
        }
    }
    if (audioFailureClaimed.exchange(true)) {
        return;
    }
    audioFailureText = errorText;
    audioFailureInCall = onMainThread;
    audioFailed.store(true, std::memory_order_release);
}

bool stopRequested()
{
    return stopSignal != 0 || audioFailed.load(std::memory_order_acquire);
}

// Losses already written to the comments files.
struct LossReport {
    uint64_t droppedFrames = 0;
    uint64_t overflowBlocks = 0;
};

void reportLosses(Log& aLog, const AudioStream& anAudioStream, LossReport& aReport, bool final = false)
{
    anAudioStream.stall->Take(
        [&aLog, &anAudioStream](const StallLoss& aLoss) {
            const std::string text = StallLossText(aLoss, anAudioStream.stall->BufferFrames(), FramesPerFile);
            aLog.Comment(text);
            std::cerr << "record: " << text << std::endl;
        },
        final);
    const uint64_t dropped = anAudioStream.droppedFrames.load(std::memory_order_relaxed);
    if (dropped != aReport.droppedFrames) {
        const uint64_t frames = dropped - aReport.droppedFrames;
        aLog.Comment("dropped " + std::to_string(frames) + (frames == 1 ? " frame" : " frames") + ": ring buffer full");
        aReport.droppedFrames = dropped;
    }
    const uint64_t overflows = anAudioStream.overflowBlocks.load(std::memory_order_relaxed);
    if (overflows != aReport.overflowBlocks) {
        const uint64_t blocks = overflows - aReport.overflowBlocks;
        aLog.Comment("input overflow reported by the audio device in " + std::to_string(blocks) +
                     (blocks == 1 ? " block" : " blocks"));
        aReport.overflowBlocks = overflows;
    }
}

// The last loss comments, and one line on standard error when anything was
// lost on the way into the ring.
void summarizeLosses(Log& aLog, const AudioStream& anAudioStream, LossReport& aReport)
{
    reportLosses(aLog, anAudioStream, aReport, true);
    const uint64_t overwritten = anAudioStream.stall->LostFrames();
    if (aReport.droppedFrames != 0 || aReport.overflowBlocks != 0 || overwritten != 0) {
        std::cerr << "record: lost audio: " << aReport.droppedFrames << " frames dropped (ring buffer full), "
                  << aReport.overflowBlocks << " blocks with input overflow"
                  << (overwritten != 0 ? ", " + std::to_string(overwritten) + " frames overwritten in the device's buffer"
                                       : std::string())
                  << std::endl;
    }
}

// What a drain may take: everything buffered or, with the health report on,
// what its passes have read of it (blocks keep arriving after a pass).
size_t drainable(const HealthReport* aHealth)
{
    const size_t buffered = rb.ReadSpace();
    return aHealth != nullptr ? static_cast<size_t>(std::min<uint64_t>(buffered, aHealth->ReadAhead())) : buffered;
}

// The callback's counts that the health report reads on its passes.
CaptureCounts countsOf(const AudioStream& anAudioStream)
{
    return {&anAudioStream.capturedFrames, &anAudioStream.droppedFrames, &anAudioStream.overflowBlocks,
            anAudioStream.stall->LostCounter()};
}

} // namespace

[[noreturn]] void usage()
{
    std::cout << "\nuseage: record <duration> <path>\n"
              << "    duration = time in hours to record,\n"
              << "    and path = absolute path to log files:\n"
              << "        /media/disk/XXXX on the host\n"
              << "        /media/sda/XXXX  on the Beagleboard\n";
    std::exit(0);
}

// Moves up to logFileSize buffered bytes into the data log, in place: one
// SaveData per piece of rb's storage, and the bytes are released only once
// the log has them.
void WriteLog(Log& aLog, buffers_t& aBuffer, RingBuffer& rb, size_t logFileSize)
{
    const size_t available = rb.ReadSpace();
    const size_t length = std::min(available, logFileSize);
    rb.ReadVectorN(aBuffer, length);
    if (aBuffer.first_segment_length != 0) {
        aLog.SaveData(reinterpret_cast<const char*>(aBuffer.first_segment_address), aBuffer.first_segment_length);
    }
    if (aBuffer.second_segment_length != 0) {
        aLog.SaveData(reinterpret_cast<const char*>(aBuffer.second_segment_address), aBuffer.second_segment_length);
    }
    rb.ReadAdvance(length);
}

// The capture callback, on the audio library's thread, once per block. It
// does constant work: no allocation, lock, system call or I/O.
int deliverAudio(void* /*outputBuffer*/, void* inputBuffer, unsigned int nBufferFrames, double /*streamTime*/,
                 RtAudioStreamStatus status, void* aStream)
{
    AudioStream& anAudioStream = *static_cast<AudioStream*>(aStream);
    // A backend may still deliver a block after the one that ended the
    // recording; it is not wanted.
    if (anAudioStream.frameCounter >= anAudioStream.totalFrames) {
        anAudioStream.complete.store(true, std::memory_order_release);
        return 2;
    }
    // A block after a failed read holds nothing new.
    if (audioFailed.load(std::memory_order_relaxed)) {
        return 2;
    }
    // Neither stored nor counted: the recording begins with the first
    // captured frame and lasts totalFrames captured frames.
    if (anAudioStream.skipFirstBlock) {
        anAudioStream.skipFirstBlock = false;
        return 0;
    }
    const uint32_t frameBytes = anAudioStream.channels * BytesPerSample;
    anAudioStream.thread->Note();
    anAudioStream.stall->Arrived(anAudioStream.frameCounter - anAudioStream.droppedFrames.load(std::memory_order_relaxed),
                                 nBufferFrames);

    // Size the copy from what the library handed over (it may grant another
    // block length than asked for), cut to the frames still wanted.
    uint64_t frames = nBufferFrames;
    if (anAudioStream.frameCounter + nBufferFrames > anAudioStream.totalFrames) {
        frames = anAudioStream.totalFrames - anAudioStream.frameCounter;
    }
    anAudioStream.bufferBytes = static_cast<uint32_t>(frames * frameBytes);

    // When rb is short of room keep whole frames only, so that every later
    // byte of the data files stays on the frame grid.
    size_t bytes = anAudioStream.bufferBytes;
    const size_t room = rb.WriteSpace();
    if (room < bytes) {
        bytes = room - room % frameBytes;
    }
    if (bytes != 0) {
        rb.Write(static_cast<const uint8_t*>(inputBuffer), bytes);
    }
    if (bytes != anAudioStream.bufferBytes) {
        const uint64_t lost = (anAudioStream.bufferBytes - bytes) / frameBytes;
        anAudioStream.droppedFrames.store(anAudioStream.droppedFrames.load(std::memory_order_relaxed) + lost,
                                          std::memory_order_relaxed);
    }
    if (status & RTAUDIO_INPUT_OVERFLOW) {
        anAudioStream.overflowBlocks.store(anAudioStream.overflowBlocks.load(std::memory_order_relaxed) + 1,
                                           std::memory_order_relaxed);
    }

    anAudioStream.frameCounter += nBufferFrames;
    anAudioStream.capturedFrames.store(anAudioStream.frameCounter, std::memory_order_relaxed);
    if (anAudioStream.frameCounter >= anAudioStream.totalFrames) {
        anAudioStream.complete.store(true, std::memory_order_release);
        return 2;
    }
    return 0;
}

namespace {

// Opens and starts the capture stream. Returns an empty text on success,
// otherwise the failure to report.
std::string openAndStart(AudioStream& anAudioStream, const Settings& aSettings)
{
    RtAudio::StreamParameters iParams;
    iParams.deviceId = Device;
    iParams.nChannels = Channels;
    iParams.firstChannel = Offset;
    unsigned int frames = BufferFrames;

    // Options with no flag set change nothing in the library; they bring
    // back the number of periods, which sizes the ring CaptureStall watches.
    RtAudio::StreamOptions options;
    if (aSettings.realtimePriority != 0) {
        options.flags |= RTAUDIO_SCHEDULE_REALTIME;
        options.priority = aSettings.realtimePriority;
    }

    blockStopSignals(true);
    std::string failure;
    try {
        adc.openStream(nullptr, &iParams, RTAUDIO_SINT16, SamplesPerSecond, &frames, &deliverAudio, &anAudioStream,
                       &options, &onAudioError);
        anAudioStream.stall->Open(
            CaptureStall::RingFrames(RtAudio::getApiName(adc.getCurrentApi()), options.numberOfBuffers, frames));
        // The data files carry no rate: audio at any other rate would be
        // stored under a false label.
        const unsigned int rate = adc.getStreamSampleRate();
        if (rate != SamplesPerSecond) {
            failure = "record: the audio device runs at " + std::to_string(rate) + " Hz, not " +
                      std::to_string(SamplesPerSecond) + " Hz";
        } else {
            adc.startStream();
            // With an error callback given, the library reports a failure to
            // start through it, from inside startStream, instead of throwing.
            // A failure on its own thread just after a good start is left to
            // the recording loop.
            if (audioFailed.load(std::memory_order_acquire) && audioFailureInCall) {
                failure = audioFailureText;
            }
        }
    } catch (RtAudioError& anError) {
        failure = anError.getMessage();
    }
    blockStopSignals(false);
    return failure;
}

// Stops the stream early (a stop signal or a library failure); a stream that
// already stopped by itself is left alone.
void stopCapture()
{
    try {
        if (adc.isStreamRunning()) {
            adc.abortStream();
        }
    } catch (RtAudioError& anError) {
        std::cerr << '\n' << anError.getMessage() << "\n\n" << std::flush;
    }
}

void closeStream()
{
    try {
        if (adc.isStreamOpen()) {
            adc.closeStream();
        }
    } catch (RtAudioError&) {
    }
}

double steadySeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Bytes handed to the data log so far, counted past 4 GiB (the log's own
// total wraps there).
struct WriteTally {
    uint64_t bytes = 0;
    uint32_t logTotal = 0;

    void Update(const Log& aLog)
    {
        bytes += static_cast<uint32_t>(aLog.TotalBytes() - logTotal);
        logTotal = aLog.TotalBytes();
    }
};

// The periodic mode's drain: everything buffered, in pieces that end where
// the current data file is full, then forced to the medium.
void drainBuffered(Log& aLog, buffers_t& aBuffer, const PeriodicDrain& aDrain, WriteTally& aTally, size_t buffered)
{
    for (size_t left = buffered;;) {
        const size_t piece = aDrain.NextPiece(left, aLog.BytesInCurrentFile());
        if (piece == 0) {
            break;
        }
        WriteLog(aLog, aBuffer, rb, piece);
        aTally.Update(aLog);
        left -= piece;
    }
    aLog.Sync();
}

// Says what a failed write cost: in the journal, where the disk still takes
// it, and on standard error after the log's own message.
void reportWriteFailure(Log& aLog, const AudioStream& anAudioStream, const std::string& aFailure,
                        WriteTally& aTally)
{
    const uint32_t frameBytes = anAudioStream.channels * BytesPerSample;
    // A piece of the failed drain may have been written before it failed;
    // whatever part of it the data file keeps in whole frames counts.
    aTally.Update(aLog);
    const uint64_t kept = aLog.KeepWholeUnits(frameBytes);
    const uint64_t counted = aLog.BytesInCurrentFile();
    const uint64_t written = (aTally.bytes + (kept > counted ? kept - counted : 0)) / frameBytes;
    const uint64_t captured =
        std::min(anAudioStream.capturedFrames.load(std::memory_order_relaxed), anAudioStream.totalFrames);
    const uint64_t unwritten = captured > written ? captured - written : 0;
    std::ostringstream seconds;
    seconds.setf(std::ios::fixed);
    seconds.precision(2);
    seconds << static_cast<double>(unwritten) / SamplesPerSecond;
    const std::string cost = std::to_string(unwritten) + (unwritten == 1 ? " frame" : " frames") + " (" +
                             seconds.str() + " s) of captured audio not written";
    aLog.Comment("write failed: " + aFailure + "; " + cost);
    std::cerr << aFailure << std::endl;
    std::cerr << "record: " << cost << std::endl;
}

// Records until the stream stops by itself, a stop signal arrives, or the
// library fails; then writes everything captured. Returns the exit status.
int capture(Log& aLog, AudioStream& anAudioStream, double duration, const char* path, const Settings& aSettings)
{
    std::cout << "\nRecording for " << duration << " seconds" << std::endl;
    std::cout << " ... writing log into " << path << std::endl;

    buffers_t aBuffer{};
    LossReport aReport;
    WriteTally aTally;
    PeriodicDrain aDrain(aSettings.syncSeconds, FileSize, Channels * BytesPerSample);
    aDrain.Start(steadySeconds());
    // Reads the audio before each drain releases it.
    std::unique_ptr<HealthReport> aHealth;
    if (aSettings.report) {
        aHealth.reset(new HealthReport(aLog, path, FileSize));
    }
    try {
        while (adc.isStreamRunning() && !stopRequested()) {
            if (aHealth) {
                // Sleeps the second itself, to meet a block as it arrives.
                aHealth->Pass(rb, countsOf(anAudioStream));
            } else {
                usleep(1000000);
            }
            const size_t buffered = drainable(aHealth.get());
            if (aDrain.Enabled()) {
                const double now = steadySeconds();
                if (aDrain.Due(now) || buffered >= FileSize) {
                    drainBuffered(aLog, aBuffer, aDrain, aTally, buffered);
                    aDrain.Drained(now);
                }
            } else if (buffered >= FileSize) {
                WriteLog(aLog, aBuffer, rb, FileSize);
                aTally.Update(aLog);
            }
            reportLosses(aLog, anAudioStream, aReport);
            if (aSettings.realtimePriority != 0) {
                const std::string refusal = anAudioStream.thread->RealtimeRefusal();
                if (!refusal.empty()) {
                    aLog.Comment(refusal);
                    std::cerr << "record: " << refusal << std::endl;
                }
            }
        }
    } catch (const std::string& aFailure) {
        stopCapture();
        closeStream();
        reportWriteFailure(aLog, anAudioStream, aFailure, aTally);
        summarizeLosses(aLog, anAudioStream, aReport);
        return 1;
    }
    stopCapture();
    if (!anAudioStream.complete.load(std::memory_order_acquire)) {
        // The library may still be on its way to report why it stopped the
        // stream; closing waits for its thread, so the report is in first.
        closeStream();
    }
    // The last of the audio, read before the drains below release it.
    if (aHealth) {
        aHealth->ReadRest(rb, countsOf(anAudioStream));
    }

    try {
        if (aDrain.Enabled()) {
            drainBuffered(aLog, aBuffer, aDrain, aTally, rb.ReadSpace());
        } else {
            // Everything still buffered, in drains of at most one data file
            // each so that the files rotate as they do while recording.
            for (size_t left = rb.ReadSpace(); left != 0;) {
                const size_t piece = std::min<size_t>(left, FileSize);
                WriteLog(aLog, aBuffer, rb, piece);
                aTally.Update(aLog);
                left -= piece;
            }
        }
    } catch (const std::string& aFailure) {
        reportWriteFailure(aLog, anAudioStream, aFailure, aTally);
        summarizeLosses(aLog, anAudioStream, aReport);
        return 1;
    }
    if (aHealth) {
        aHealth->Finish(rb, countsOf(anAudioStream));
    }
    summarizeLosses(aLog, anAudioStream, aReport);
    if (audioFailed.load(std::memory_order_acquire)) {
        aLog.Comment("audio library error: " + audioFailureText);
        std::cout << '\n' << audioFailureText << '\n' << std::endl;
        return 1;
    }
    if (stopSignal != 0) {
        aLog.Comment(std::string("stopped by signal ") + signalName(stopSignal));
        return 0;
    }
    if (!anAudioStream.complete.load(std::memory_order_acquire)) {
        // The library ended the stream on its own (a JACK server that went
        // away, for one) and said so only as a warning: not a success.
        const std::string text = "record: the audio stream stopped early, after " +
                                 std::to_string(anAudioStream.capturedFrames.load(std::memory_order_relaxed)) +
                                 " of " + std::to_string(anAudioStream.totalFrames) + " frames";
        aLog.Comment(text);
        std::cout << '\n' << text << '\n' << std::endl;
        return 1;
    }
    return 0;
}

// Reads the duration argument (minutes) as seconds. Text that does not begin
// with a number reads as 0; a value that cannot give a frame count is refused.
bool readDuration(const char* text, double& duration)
{
    duration = std::atof(text) * SecondsPerMinute;
    const double maxFrames = 18446744073709551616.0; // 2^64
    if (std::isnan(duration) || duration < 0.0 || !(duration * SamplesPerSecond < maxFrames)) {
        return false;
    }
    if (duration == 0.0) {
        duration = 0.0; // no "-0" on the console
    }
    return true;
}

int record(double duration, const char* path, const Settings& aSettings)
{
    AudioStream anAudioStream;
    anAudioStream.bufferBytes = BufferFrames * Channels * BytesPerSample;
    anAudioStream.totalFrames = static_cast<uint64_t>(duration * SamplesPerSecond);
    anAudioStream.frameCounter = 0;
    anAudioStream.channels = Channels;
    anAudioStream.skipFirstBlock =
        FirstBlockUncaptured(RtAudio::getApiName(adc.getCurrentApi()), RtAudio::getVersion());
    anAudioStream.droppedFrames.store(0);
    anAudioStream.overflowBlocks.store(0);
    anAudioStream.complete.store(false);
    anAudioStream.capturedFrames.store(0);
    CaptureStall aStall(0, SamplesPerSecond);
    CaptureThread aThread;
    anAudioStream.stall = &aStall;
    anAudioStream.thread = &aThread;

    int status = 0;
    {
        LogOptions someOptions;
        someOptions.durable = aSettings.syncSeconds != 0;
        someOptions.takeStaleGuard = aSettings.takeStaleGuard;
        Log aLog(std::string(path), FileSize, true, someOptions);
        if (!aLog.GuardTakeover().empty()) {
            std::cerr << "record: " << aLog.GuardTakeover() << std::endl;
        }
        aLog.Comment("Start of recording");
        adc.showWarnings(true);

        const std::string failure = openAndStart(anAudioStream, aSettings);
        if (!failure.empty()) {
            std::cout << '\n' << failure << '\n' << std::endl;
            status = -1;
        } else {
            status = capture(aLog, anAudioStream, duration, path, aSettings);
        }
    } // the data log closes here: "close" comment, guard removed
    if (status < 0) {
        closeStream();
        return 1;
    }
    if (status == 0) {
        std::cout << "That's All Folks" << std::endl;
    }
    return status;
}

} // namespace

int main(int argc, char* argv[])
{
    EndEarlyFailureReports();
    mainThread = pthread_self();
    try {
        if (argc != 3) {
            usage();
        }
        // Every setting is checked before anything else happens.
        Settings aSettings;
        const std::string refusal =
            ReadSettings(aSettings, [](const char* name) -> const char* { return std::getenv(name); });
        if (!refusal.empty()) {
            std::cerr << refusal << std::endl;
            std::exit(1);
        }
        if (adc.getDeviceCount() == 0) {
            std::cout << "\nNo audio devices found!\n";
            std::exit(1);
        }
        double duration = 0.0;
        if (!readDuration(argv[1], duration)) {
            std::cerr << "record: bad duration '" << argv[1]
                      << "': give a finite number of minutes, 0 or more, not too large" << std::endl;
            std::exit(1);
        }
        installStopHandlers();
        return record(duration, argv[2], aSettings);
    } catch (const std::string& aMessage) {
        std::cerr << aMessage << std::endl;
        std::exit(1);
    } catch (const std::exception& anError) {
        std::cerr << "record: " << anError.what() << std::endl;
        std::exit(1);
    }
}
