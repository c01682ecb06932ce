// record <duration> <path>: captures two-channel, signed 16-bit, 48 kHz audio
// from sound device 0 and stores the raw samples under <path>.
//
// Road of one block: the audio library's callback thread runs deliverAudio
// (Capture.h), which copies the block into the ring buffer rb and never
// waits. The main thread wakes once a second and, whenever a whole data
// file's worth is buffered (or, with periodic drains, the period is over),
// hands it to the data log (Drain.h), which writes it where it lies in rb's
// storage. When the requested number of frames has arrived the callback
// stops the stream; main writes what is left and ends.
#include "AudioFormat.h"
#include "Capture.h"
#include "CaptureBuffer.h"
#include "CaptureQuirks.h"
#include "CaptureStall.h"
#include "CaptureThread.h"
#include "Drain.h"
#include "EarlyFailure.h"
#include "FloatSamples.h"
#include "HealthReport.h"
#include "Log.h"
#include "LogLayout.h"
#include "LossReport.h"
#include "ReportLines.h"
#include "RingBuffer.h"
#include "RtAudio.h"
#include "Settings.h"
#include "WriteFailure.h"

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
#include <string>
#include <vector>

// The audio format and the data file's size (FileSize) are in AudioFormat.h,
// the block length (BufferFrames) and the ring's size (BufferSize) in
// Capture.h.
const uint32_t Device = 0;
const uint32_t Offset = 0;
static_assert(FileSize < BufferSize, "a whole data file must fit in the ring buffer");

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

namespace {

// The devices of the backend chosen for adc, counted once: each count opens
// and closes a client of the sound server, which costs a JACK client more
// CPU time than a minute of recording.
unsigned int devicesFound = 0;

// The backend that RtAudio(RtAudio::UNSPECIFIED) would choose, the first
// compiled one with a device, counting them on the way; UNSPECIFIED when
// none has one, which leaves the choice and the count to the library.
RtAudio::Api firstBackendWithDevices()
{
    std::vector<RtAudio::Api> backends;
    RtAudio::getCompiledApi(backends);
    for (const RtAudio::Api backend : backends) {
        RtAudio probe(backend);
        devicesFound = probe.getDeviceCount();
        if (devicesFound != 0) {
            return backend;
        }
    }
    return RtAudio::UNSPECIFIED;
}

} // namespace

RtAudio adc(firstBackendWithDevices());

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
    return {&anAudioStream.capturedFrames, anAudioStream.ringFull, &anAudioStream.overflowBlocks,
            anAudioStream.stall->LostCounter()};
}

// The losses found since the last pass, as comments; final: the last ones
// of the run.
void noteLosses(Log& aLog, const AudioStream& anAudioStream, LossReport& aLosses, bool final = false)
{
    aLosses.NoteOverwritten(aLog, *anAudioStream.stall, final);
    aLosses.Note(aLog, anAudioStream.droppedFrames.load(std::memory_order_relaxed),
                 anAudioStream.overflowBlocks.load(std::memory_order_relaxed));
}

// The run's last loss comments, and a line on standard error when any audio
// was lost.
void summarizeLosses(Log& aLog, const AudioStream& anAudioStream, LossReport& aLosses)
{
    noteLosses(aLog, anAudioStream, aLosses, true);
    aLosses.Summarize(aLog, anAudioStream.droppedFrames.load(std::memory_order_relaxed),
                      anAudioStream.overflowBlocks.load(std::memory_order_relaxed), anAudioStream.stall->LostFrames());
}

// A failed write ends the run: what it cost, then what was lost before.
int writeFailed(Log& aLog, const AudioStream& anAudioStream, const std::string& aFailure, LossReport& aLosses)
{
    const uint64_t captured =
        std::min(anAudioStream.capturedFrames.load(std::memory_order_relaxed), anAudioStream.totalFrames);
    ReportWriteFailure(aLog, aFailure, captured, FrameBytes, SamplesPerSecond);
    summarizeLosses(aLog, anAudioStream, aLosses);
    return 1;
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

namespace {

// Opens and starts the capture stream, and says what buffer the device
// granted. Returns an empty text on success, otherwise the failure to
// report.
std::string openAndStart(AudioStream& anAudioStream, const Settings& aSettings, DeviceBufferFigures& aDevice)
{
    RtAudio::StreamParameters iParams;
    iParams.deviceId = Device;
    iParams.nChannels = Channels;
    iParams.firstChannel = Offset;
    unsigned int frames = BufferFrames;

    // Options with no flag set change nothing in the library; they ask the
    // ALSA backend for a deeper buffer than its own 4 periods (CaptureBuffer.h)
    // and bring back the number of periods granted, which sizes the ring
    // CaptureStall watches.
    const std::string api = RtAudio::getApiName(adc.getCurrentApi());
    RtAudio::StreamOptions options;
    options.numberOfBuffers = DevicePeriods(api, frames);
    if (aSettings.realtimePriority != 0) {
        options.flags |= RTAUDIO_SCHEDULE_REALTIME;
        options.priority = aSettings.realtimePriority;
    }
    // Where the callback converts the backend's floats itself, it takes
    // them as they come: no conversion in the library.
    RtAudioFormat format = RTAUDIO_SINT16;
    anAudioStream.floatInput = TakesFloatSamples(RtAudio::getApiName(adc.getCurrentApi()), RtAudio::getVersion());
    if (anAudioStream.floatInput) {
        format = RTAUDIO_FLOAT32;
        options.flags |= RTAUDIO_NONINTERLEAVED;
    }

    blockStopSignals(true);
    std::string failure;
    try {
        adc.openStream(nullptr, &iParams, format, SamplesPerSecond, &frames, &deliverAudio, &anAudioStream,
                       &options, &onAudioError);
        anAudioStream.stall->Open(CaptureStall::RingFrames(api, options.numberOfBuffers, frames));
        aDevice.periods = options.numberOfBuffers;
        aDevice.periodFrames = frames;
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

// Records until the stream stops by itself, a stop signal arrives, or the
// library fails; then writes everything captured. Returns the exit status.
int capture(Log& aLog, AudioStream& anAudioStream, double duration, const char* path, const Settings& aSettings)
{
    std::cout << "\nRecording for " << duration << " seconds" << std::endl;
    std::cout << " ... writing log into " << path << std::endl;

    buffers_t aBuffer{};
    LossReport aLosses;
    DrainPolicy aPolicy(aSettings.syncSeconds, FileSize, FrameBytes);
    aPolicy.Start(steadySeconds());
    // Reads the audio before each drain releases it.
    std::unique_ptr<HealthReport> aHealth;
    if (aSettings.report || !aSettings.metricsPath.empty()) {
        aHealth.reset(new HealthReport(aLog, path, FileSize, {aSettings.report, aSettings.metricsPath}));
    }
    try {
        while (adc.isStreamRunning() && !stopRequested()) {
            if (aHealth) {
                // Sleeps the second itself, to meet a block as it arrives.
                aHealth->Pass(rb, countsOf(anAudioStream));
            } else {
                usleep(1000000);
            }
            // The losses come into the journal before the audio they concern:
            // what a drain may take is fixed first (the callback counts a
            // loss before it stores what follows), and a synced drain stops
            // short of a stretch whose line is still to come.
            const size_t ready = drainable(aHealth.get());
            noteLosses(aLog, anAudioStream, aLosses);
            const size_t told = BytesTold(*anAudioStream.stall, aLog.TotalBytes() / FrameBytes, ready, FrameBytes);
            const size_t due = aPolicy.DueNow(steadySeconds(), ready, told);
            if (due != 0) {
                Drain(aLog, aBuffer, rb, aPolicy, due);
            }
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
        return writeFailed(aLog, anAudioStream, aFailure, aLosses);
    }
    stopCapture();
    if (!anAudioStream.complete.load(std::memory_order_acquire)) {
        // The library may still be on its way to report why it stopped the
        // stream; closing waits for its thread, so the report is in first.
        closeStream();
    }
    // The last of the audio, read before the drain below releases it.
    if (aHealth) {
        aHealth->ReadRest(rb, countsOf(anAudioStream));
    }
    // Everything still buffered, in pieces that rotate the data files as
    // the drains while recording do, after the last of its losses' lines.
    noteLosses(aLog, anAudioStream, aLosses, true);
    try {
        Drain(aLog, aBuffer, rb, aPolicy, rb.ReadSpace());
    } catch (const std::string& aFailure) {
        return writeFailed(aLog, anAudioStream, aFailure, aLosses);
    }
    if (aHealth) {
        aHealth->Finish(rb, countsOf(anAudioStream));
    }
    summarizeLosses(aLog, anAudioStream, aLosses);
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

// The last sync of the data, made before the log closes so that a failure
// to put the audio on the medium is not reported as a success: one line on
// standard error says what may be missing.
bool dataOnDisk(Log& aLog, const char* path)
{
    const std::string failure = aLog.SyncForClose();
    if (failure.empty()) {
        return true;
    }
    const std::string file =
        std::string(path) + "/" + RunName(aLog.CurrentRun()) + "/" + DataFileName(aLog.CurrentFile());
    std::cerr << "record: the last " << aLog.BytesInCurrentFile() - aLog.SyncedBytes() << " bytes of '" << file
              << "' may not be on disk (" << failure << ")" << std::endl;
    return false;
}

int record(double duration, const char* path, const Settings& aSettings)
{
    AudioStream anAudioStream;
    anAudioStream.bufferBytes = BufferFrames * Channels * BytesPerSample;
    anAudioStream.totalFrames = static_cast<uint64_t>(duration * SamplesPerSecond);
    anAudioStream.frameCounter = 0;
    anAudioStream.channels = Channels;
    anAudioStream.ring = &rb;
    anAudioStream.libraryFailed = &audioFailed;
    anAudioStream.skipFirstBlock =
        FirstBlockUncaptured(RtAudio::getApiName(adc.getCurrentApi()), RtAudio::getVersion());
    anAudioStream.droppedFrames.store(0);
    anAudioStream.overflowBlocks.store(0);
    anAudioStream.complete.store(false);
    anAudioStream.capturedFrames.store(0);
    CaptureStall aStall(0, SamplesPerSecond);
    CaptureThread aThread;
    RingFullLog aRingFull;
    anAudioStream.ringFull = &aRingFull;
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
        if (!aSettings.inForce.empty()) {
            aLog.Comment(aSettings.inForce);
        }
        for (const std::string& aWarning : aSettings.unknown) {
            aLog.Comment(aWarning);
        }
        adc.showWarnings(true);

        DeviceBufferFigures aDevice;
        const std::string failure = openAndStart(anAudioStream, aSettings, aDevice);
        if (!failure.empty()) {
            std::cout << '\n' << failure << '\n' << std::endl;
            status = -1;
        } else {
            // The bound on how late a frame reaches the program, where the
            // backend tells it: the report's times are within it.
            if (aSettings.report && aStall.BufferFrames() != 0) {
                aLog.Comment(DeviceBufferLine(aDevice));
            }
            status = capture(aLog, anAudioStream, duration, path, aSettings);
        }
        if (!dataOnDisk(aLog, path) && status == 0) {
            status = 1;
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
            ReadSettings(aSettings, [](const char* name) -> const char* { return std::getenv(name); }, environ);
        if (!refusal.empty()) {
            std::cerr << refusal << std::endl;
            std::exit(1);
        }
        for (const std::string& aWarning : aSettings.unknown) {
            std::cerr << "record: " << aWarning << std::endl;
        }
        if (devicesFound == 0 && adc.getDeviceCount() == 0) {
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
