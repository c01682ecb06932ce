// The simulated audio device behind tests/sim/RtAudio.h. One stream at a
// time; its callback runs on a std::thread of its own, like the library's
// callback thread. What the real library does and the recorder relies on is
// kept: the granted block length written back through bufferFrames, the
// callback's return values 1 and 2 ending the stream, runtime errors and
// warnings routed to the error callback when one was given, and warnings
// for calls made in the wrong state.
#include "RtAudio.h"

#include <dlfcn.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

namespace {

const unsigned int DeviceChannels = 2;
const unsigned int BytesPerFrame = 4;

// A test that sets a variable wrongly gets told so at once instead of a
// puzzling recording. _Exit: no static destructors, since the failing call
// may come from inside one of them.
[[noreturn]] void badSetting(const char* name, const char* value)
{
    std::fprintf(stderr, "simulated RtAudio: bad %s='%s'\n", name, value);
    std::fflush(stderr);
    std::_Exit(97);
}

const char* setting(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

bool unsignedSetting(const char* name, uint64_t& out)
{
    const char* value = setting(name);
    if (value == nullptr) {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    unsigned long long parsed = std::strtoull(value, &end, 10);
    if (errno != 0 || *end != '\0' || value[0] == '-') {
        badSetting(name, value);
    }
    out = parsed;
    return true;
}

std::string textSetting(const char* name, const char* fallback)
{
    const char* value = setting(name);
    return value != nullptr ? value : fallback;
}

// The backend that SIM_DEVICE_API names, by the library's own names.
RtAudio::Api posedApi()
{
    const char* name = setting("SIM_DEVICE_API");
    if (name == nullptr) {
        return RtAudio::RTAUDIO_DUMMY;
    }
    for (RtAudio::Api api : {RtAudio::LINUX_ALSA, RtAudio::LINUX_PULSE, RtAudio::UNIX_JACK}) {
        if (RtAudio::getApiName(api) == name) {
            return api;
        }
    }
    badSetting("SIM_DEVICE_API", name);
}

// Everything the callback thread needs to know, read on the main thread
// before the thread starts and constant while it runs.
struct Settings {
    double speed = 1.0; // times real time; 0: as fast as possible
    uint64_t overflowEvery = 0;
    bool failAfterFrames = false;
    uint64_t errorAfter = 0;
    std::string errorText;
    uint64_t errorLateMs = 0;
    bool stopAfterFrames = false;
    uint64_t stopAfter = 0;
    bool warnAfterFrames = false;
    uint64_t warningAfter = 0;
    std::string warningText;
    std::string reportPath;
    // The first block goes out unfilled, as from a backend that calls back
    // before its first read.
    bool uncapturedFirstBlock = false;
    enum Signal { Pattern, Silence, Square, Sine } signal = Pattern;
    double amplitude = 0.0;
    double hz = 0.0;
    uint64_t silentFrom = 0;
    uint64_t silentTo = 0;
    double ppm = 0.0;
    // The most periods the device grants.
    uint64_t periods = 16;
    bool stall = false;
    uint64_t stallAt = 0;
    uint64_t stallMs = 0;
};

void readSignal(Settings& s)
{
    const char* value = setting("SIM_DEVICE_SIGNAL");
    if (value == nullptr || std::strcmp(value, "pattern") == 0) {
        return;
    }
    if (std::strcmp(value, "silence") == 0) {
        s.signal = Settings::Silence;
    } else if (std::strcmp(value, "square") == 0) {
        s.signal = Settings::Square;
    } else if (std::sscanf(value, "sine:%lf:%lf", &s.amplitude, &s.hz) == 2 && s.amplitude >= 0.0 &&
               s.amplitude <= 32767.0 && s.hz > 0.0) {
        s.signal = Settings::Sine;
    } else {
        badSetting("SIM_DEVICE_SIGNAL", value);
    }
}

void readSilentStretch(Settings& s)
{
    const char* value = setting("SIM_DEVICE_SILENT");
    if (value == nullptr) {
        return;
    }
    unsigned long long from = 0, to = 0;
    char end = 0;
    if (std::sscanf(value, "%llu-%llu%c", &from, &to, &end) != 2 || from > to) {
        badSetting("SIM_DEVICE_SILENT", value);
    }
    s.silentFrom = from;
    s.silentTo = to;
}

void readStall(Settings& s)
{
    unsignedSetting("SIM_DEVICE_PERIODS", s.periods);
    if (s.periods == 0 || s.periods > 1024) {
        badSetting("SIM_DEVICE_PERIODS", std::getenv("SIM_DEVICE_PERIODS"));
    }
    const char* value = setting("SIM_DEVICE_STALL");
    if (value == nullptr) {
        return;
    }
    unsigned long long at = 0, ms = 0;
    char end = 0;
    if (std::sscanf(value, "%llu:%llu%c", &at, &ms, &end) != 2) {
        badSetting("SIM_DEVICE_STALL", value);
    }
    s.stall = true;
    s.stallAt = at;
    s.stallMs = ms;
}

void readPpm(Settings& s)
{
    const char* value = setting("SIM_DEVICE_PPM");
    if (value == nullptr) {
        return;
    }
    char* end = nullptr;
    s.ppm = std::strtod(value, &end);
    if (*end != '\0' || !std::isfinite(s.ppm) || s.ppm <= -1e6) {
        badSetting("SIM_DEVICE_PPM", value);
    }
}

Settings readSettings()
{
    Settings s;
    if (const char* speed = setting("SIM_DEVICE_SPEED")) {
        if (std::strcmp(speed, "max") == 0) {
            s.speed = 0.0;
        } else {
            char* end = nullptr;
            s.speed = std::strtod(speed, &end);
            if (*end != '\0' || !std::isfinite(s.speed) || s.speed <= 0.0) {
                badSetting("SIM_DEVICE_SPEED", speed);
            }
        }
    }
    unsignedSetting("SIM_DEVICE_OVERFLOW_EVERY", s.overflowEvery);
    s.failAfterFrames = unsignedSetting("SIM_DEVICE_ERROR_AFTER", s.errorAfter);
    s.errorText = textSetting("SIM_DEVICE_ERROR_TEXT", "RtApiSim::callbackEvent: simulated device failure.");
    unsignedSetting("SIM_DEVICE_ERROR_LATE_MS", s.errorLateMs);
    s.stopAfterFrames = unsignedSetting("SIM_DEVICE_STOP_AFTER", s.stopAfter);
    s.warnAfterFrames = unsignedSetting("SIM_DEVICE_WARNING_AFTER", s.warningAfter);
    s.warningText = textSetting("SIM_DEVICE_WARNING_TEXT", "RtApiSim::callbackEvent: simulated warning.");
    s.reportPath = textSetting("SIM_DEVICE_REPORT", "");
    const RtAudio::Api api = posedApi();
    s.uncapturedFirstBlock = api == RtAudio::LINUX_ALSA || api == RtAudio::LINUX_PULSE;
    readSignal(s);
    readSilentStretch(s);
    readPpm(s);
    readStall(s);
    return s;
}

// Frame n reads as the little-endian uint32 n: left sample n & 0xFFFF,
// right sample (n >> 16) & 0xFFFF. The block is the callback thread's own,
// so sanitizers have nothing to find here and only slow the device down;
// it must outrun the recorder's drain in sanitizer builds too.
#if defined(__clang__) || (defined(__GNUC__) && __GNUC__ >= 8)
__attribute__((no_sanitize("address", "thread", "undefined")))
#endif
void fillBlock(std::vector<uint8_t>& block, uint64_t firstFrame, const Settings& s, unsigned int rate)
{
    const size_t frames = block.size() / BytesPerFrame;
    uint8_t* p = block.data();
    for (size_t i = 0; i < frames; ++i, p += BytesPerFrame) {
        const uint64_t frame = firstFrame + i;
        if (s.signal == Settings::Pattern) {
            uint32_t n = static_cast<uint32_t>(frame);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
            n = __builtin_bswap32(n);
#endif
            std::memcpy(p, &n, sizeof n);
        } else {
            int16_t sample = 0;
            if (s.signal == Settings::Square) {
                sample = (frame / std::max(1u, rate / 2000)) % 2 == 0 ? 32767 : -32768;
            } else if (s.signal == Settings::Sine) {
                const double phase = 2.0 * M_PI * s.hz * static_cast<double>(frame) / rate;
                sample = static_cast<int16_t>(std::lround(s.amplitude * std::sin(phase)));
            }
            const int16_t both[2] = {sample, sample};
            std::memcpy(p, both, sizeof both);
        }
        if (frame >= s.silentFrom && frame < s.silentTo) {
            std::memset(p, 0, BytesPerFrame);
        }
    }
}

// CLOCK_REALTIME - CLOCK_MONOTONIC, from the tightest of a few readings
// bracketed by the monotonic clock: a preemption between two plain reads
// would move the device's start on the system clock by however long it
// lasted.
int64_t realtimeOffsetNs()
{
    auto read = [](clockid_t clock) {
        struct timespec t {};
        clock_gettime(clock, &t);
        return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
    };
    int64_t offset = 0;
    int64_t width = std::numeric_limits<int64_t>::max();
    for (int attempt = 0; attempt < 50 && width > 20000; ++attempt) {
        const int64_t before = read(CLOCK_MONOTONIC);
        const int64_t real = read(CLOCK_REALTIME);
        const int64_t after = read(CLOCK_MONOTONIC);
        if (after - before < width) {
            width = after - before;
            offset = real - before - (after - before) / 2;
        }
    }
    return offset;
}

} // namespace

struct RtAudio::Device {
    std::atomic<bool> showWarnings{true};
    std::atomic<bool> open{false};
    std::atomic<bool> running{false};

    // Fixed from openStream to closeStream; the callback thread only reads
    // them, and its start orders these writes before its reads.
    RtAudioCallback callback = nullptr;
    void* userData = nullptr;
    RtAudioErrorCallback errorCallback = nullptr;
    unsigned int rate = 0;
    unsigned int blockFrames = 0;
    // The periods granted: the device's ring holds that many blocks.
    uint64_t periods = 4;
    // Blocks handed over as floats, one buffer per channel, as JACK's are
    // (RTAUDIO_FLOAT32 with RTAUDIO_NONINTERLEAVED): sample s as s / 32768,
    // which converts back to s exactly.
    bool floats = false;
    std::vector<float> floatBlock;
    Settings settings;

    // The callback thread and how the main thread stops it. stopRequested is
    // written under mutex so that a paced wait cannot miss the wake-up.
    std::thread thread;
    std::mutex mutex;
    std::condition_variable wake;
    std::atomic<bool> stopRequested{false};

    // Owned by the callback thread while it runs; read by others only after
    // joining it.
    uint64_t framesDelivered = 0;
    uint64_t blocksDelivered = 0;
    int64_t startRealNs = 0;
    int64_t startOffsetNs = 0; // CLOCK_REALTIME - CLOCK_MONOTONIC at the start
    bool errorRaised = false;
    bool warningRaised = false;
    bool stalled = false;

    // The library's route for a problem: the error callback when one was
    // given; else a warning goes to stderr (when warnings are shown) and an
    // error is thrown at the caller, on whatever thread that is.
    void report(RtAudioError::Type type, const std::string& text)
    {
        if (errorCallback != nullptr) {
            errorCallback(type, text);
            return;
        }
        if (type == RtAudioError::WARNING) {
            if (showWarnings.load()) {
                std::cerr << '\n' << text << "\n\n";
            }
            return;
        }
        throw RtAudioError(text, type);
    }

    // What the callback gets of a block: the block itself, or its floats.
    void* handedOver(std::vector<uint8_t>& block)
    {
        if (!floats) {
            return block.data();
        }
        floatBlock.resize(static_cast<size_t>(blockFrames) * DeviceChannels);
        for (size_t i = 0; i < blockFrames; ++i) {
            for (size_t c = 0; c < DeviceChannels; ++c) {
                int16_t sample = 0;
                std::memcpy(&sample, block.data() + i * BytesPerFrame + c * sizeof sample, sizeof sample);
                floatBlock[c * blockFrames + i] = static_cast<float>(sample) / 32768.0f;
            }
        }
        return floatBlock.data();
    }

    void run()
    {
        std::vector<uint8_t> block(static_cast<size_t>(blockFrames) * BytesPerFrame);
        // The schedule runs on the monotonic clock (steady_clock); its start
        // on the system clock is that reading plus the offset between them.
        startOffsetNs = realtimeOffsetNs();
        const auto start = std::chrono::steady_clock::now();
        startRealNs =
            std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count() + startOffsetNs;
        const uint64_t startFrame = framesDelivered;
        if (settings.uncapturedFirstBlock && !stopRequested.load()) {
            // Handed over at once, before anything was read; the read that
            // follows the callback brings frame 0 in the next block.
            std::fill(block.begin(), block.end(), 0);
            ++blocksDelivered;
            const int verdict = callback(nullptr, handedOver(block), blockFrames, 0.0, 0, userData);
            if (verdict == 1 || verdict == 2) {
                running.store(false);
                writeReport();
                return;
            }
        }
        for (;;) {
            if (stopRequested.load()) {
                break;
            }
            if (settings.failAfterFrames && !errorRaised && framesDelivered >= settings.errorAfter) {
                errorRaised = true;
                if (errorCallback != nullptr) {
                    // As the library does: stop the stream, then tell. A
                    // test may hold the thread in between, as a preempted
                    // callback thread would be.
                    running.store(false);
                    std::this_thread::sleep_for(std::chrono::milliseconds(settings.errorLateMs));
                    errorCallback(RtAudioError::SYSTEM_ERROR, settings.errorText);
                    break;
                }
                writeReport();
                throw RtAudioError(settings.errorText, RtAudioError::SYSTEM_ERROR);
            }
            if (settings.warnAfterFrames && !warningRaised && framesDelivered >= settings.warningAfter) {
                warningRaised = true;
                report(RtAudioError::WARNING, settings.warningText);
            }
            if (settings.stopAfterFrames && framesDelivered >= settings.stopAfter) {
                running.store(false);
                break;
            }
            if (settings.speed > 0.0) {
                // A block is due when its last frame has arrived; deadlines
                // count from the start, so late wake-ups do not add up.
                const double seconds = static_cast<double>(framesDelivered - startFrame + blockFrames) /
                                       (static_cast<double>(rate) * settings.speed * (1.0 + settings.ppm / 1e6));
                const auto due = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                             std::chrono::duration<double>(seconds));
                std::unique_lock<std::mutex> lock(mutex);
                if (wake.wait_until(lock, due, [this] { return stopRequested.load(); })) {
                    break;
                }
            }
            if (settings.stall && !stalled && framesDelivered >= settings.stallAt) {
                stalled = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(settings.stallMs));
            }
            fillBlock(block, framesDelivered, settings, rate);
            if (settings.stall && settings.speed > 0.0 && settings.signal == Settings::Pattern) {
                overwriteLaps(block, start);
            }
            const bool overflow = settings.overflowEvery != 0 && (blocksDelivered + 1) % settings.overflowEvery == 0;
            const double streamTime = static_cast<double>(framesDelivered) / rate;
            const int verdict = callback(nullptr, handedOver(block), blockFrames, streamTime,
                                         overflow ? RTAUDIO_INPUT_OVERFLOW : 0, userData);
            framesDelivered += blockFrames;
            ++blocksDelivered;
            if (verdict == 1 || verdict == 2) {
                // 1 drains the output (there is none), 2 aborts: either
                // way the stream no longer runs.
                running.store(false);
                break;
            }
        }
        writeReport();
    }

    // What a read from a ring of periods blocks hands over when the device
    // ran ahead of it: each frame the device has since written over.
    void overwriteLaps(std::vector<uint8_t>& block, std::chrono::steady_clock::time_point start)
    {
        const uint64_t ring = periods * blockFrames;
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const uint64_t device = static_cast<uint64_t>(seconds * rate * settings.speed);
        for (uint64_t i = 0; i < blockFrames; ++i) {
            const uint64_t x = framesDelivered + i;
            if (x + ring >= device) {
                break;
            }
            uint32_t n = static_cast<uint32_t>(x + ring * ((device - 1 - x) / ring));
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
            n = __builtin_bswap32(n);
#endif
            std::memcpy(block.data() + i * BytesPerFrame, &n, sizeof n);
        }
    }

    void writeReport() const
    {
        if (settings.reportPath.empty()) {
            return;
        }
        if (FILE* f = std::fopen(settings.reportPath.c_str(), "w")) {
            std::fprintf(f, "frames %llu\nblocks %llu\nstart_realtime_ns %lld\nclock_moved_ns %lld\n",
                         static_cast<unsigned long long>(framesDelivered),
                         static_cast<unsigned long long>(blocksDelivered), static_cast<long long>(startRealNs),
                         static_cast<long long>(realtimeOffsetNs() - startOffsetNs));
            std::fclose(f);
        }
    }

    // Main thread: ends the callback thread, if any, and waits for it.
    void joinThread()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopRequested.store(true);
        }
        wake.notify_all();
        if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) {
            thread.join();
        }
        running.store(false);
    }

    void stop(const char* who)
    {
        if (!open.load()) {
            throw RtAudioError("RtApi:: a stream is not open!", RtAudioError::INVALID_USE);
        }
        if (!running.load()) {
            // The thread may have ended by itself; it is joined all the same.
            joinThread();
            report(RtAudioError::WARNING, std::string("RtApiSim::") + who + "(): the stream is already stopped!");
            return;
        }
        joinThread();
    }
};

RtAudio::RtAudio(RtAudio::Api) : device_(new Device) {}

std::string RtAudio::getVersion(void)
{
    return "5.2.0";
}

std::string RtAudio::getApiName(RtAudio::Api api)
{
    static const char* const names[] = {"unspecified", "alsa", "pulse", "oss",   "jack",
                                        "core",        "wasapi", "asio", "ds",   "dummy"};
    static_assert(sizeof names / sizeof names[0] == NUM_APIS, "one name for each backend");
    const int index = static_cast<int>(api);
    return index >= 0 && index < NUM_APIS ? names[index] : "";
}

void RtAudio::getCompiledApi(std::vector<RtAudio::Api>& apis)
{
    apis.assign(1, posedApi());
}

RtAudio::Api RtAudio::getCurrentApi(void)
{
    return posedApi();
}

RtAudio::~RtAudio()
{
    if (device_->open.load()) {
        closeStream();
    }
}

unsigned int RtAudio::getDeviceCount(void)
{
    uint64_t count = 1;
    unsignedSetting("SIM_DEVICE_DEVICES", count);
    return static_cast<unsigned int>(count);
}

void RtAudio::openStream(RtAudio::StreamParameters* outputParameters,
                         RtAudio::StreamParameters* inputParameters, RtAudioFormat format,
                         unsigned int sampleRate, unsigned int* bufferFrames, RtAudioCallback callback,
                         void* userData, RtAudio::StreamOptions* options, RtAudioErrorCallback errorCallback)
{
    Device& d = *device_;
    if (d.open.load()) {
        throw RtAudioError("RtApi::openStream: a stream is already open!", RtAudioError::INVALID_USE);
    }
    if (inputParameters == nullptr) {
        throw RtAudioError("RtApiSim::openStream: the simulated device only captures; give input parameters.",
                           RtAudioError::INVALID_USE);
    }
    if (outputParameters != nullptr) {
        throw RtAudioError("RtApiSim::openStream: the simulated device has no output channels.",
                           RtAudioError::INVALID_USE);
    }
    if (inputParameters->deviceId >= getDeviceCount()) {
        throw RtAudioError("RtApi::openStream: input device parameter value is invalid.", RtAudioError::INVALID_USE);
    }
    if (inputParameters->nChannels != DeviceChannels || inputParameters->firstChannel != 0) {
        throw RtAudioError("RtApiSim::openStream: the simulated device delivers exactly channels 0 and 1.",
                           RtAudioError::INVALID_PARAMETER);
    }
    const bool floats =
        format == RTAUDIO_FLOAT32 && options != nullptr && (options->flags & RTAUDIO_NONINTERLEAVED) != 0;
    if (format != RTAUDIO_SINT16 && !floats) {
        throw RtAudioError("RtApiSim::openStream: the simulated device delivers RTAUDIO_SINT16, or "
                           "RTAUDIO_FLOAT32 with RTAUDIO_NONINTERLEAVED, only.",
                           RtAudioError::INVALID_PARAMETER);
    }
    if (callback == nullptr || bufferFrames == nullptr || sampleRate == 0) {
        throw RtAudioError("RtApiSim::openStream: a callback, a block length and a rate are needed.",
                           RtAudioError::INVALID_USE);
    }
    if (const char* failure = setting("SIM_DEVICE_OPEN_ERROR")) {
        throw RtAudioError(failure, RtAudioError::SYSTEM_ERROR);
    }

    uint64_t block = *bufferFrames != 0 ? *bufferFrames : 256;
    unsignedSetting("SIM_DEVICE_BLOCK", block);
    uint64_t rate = sampleRate;
    unsignedSetting("SIM_DEVICE_RATE", rate);
    if (block == 0 || block > (1u << 24)) {
        badSetting("SIM_DEVICE_BLOCK", std::getenv("SIM_DEVICE_BLOCK"));
    }
    if (rate == 0 || rate > 10000000) {
        badSetting("SIM_DEVICE_RATE", std::getenv("SIM_DEVICE_RATE"));
    }

    d.settings = readSettings();
    d.callback = callback;
    d.userData = userData;
    d.errorCallback = errorCallback;
    d.blockFrames = static_cast<unsigned int>(block);
    d.floats = floats;
    d.rate = static_cast<unsigned int>(rate);
    d.framesDelivered = 0;
    d.blocksDelivered = 0;
    d.errorRaised = false;
    d.warningRaised = false;
    d.stalled = false;
    // As RtAudio's ALSA backend asks: the periods given (4 for none, or for
    // fewer than 2), as near as the device allows.
    const uint64_t asked =
        options != nullptr && options->numberOfBuffers >= 2 ? uint64_t{options->numberOfBuffers} : 4;
    d.periods = std::min(asked, d.settings.periods);
    *bufferFrames = d.blockFrames;
    if (options != nullptr) {
        // Unpaced, the device waits for the reader: no ring is ever
        // overwritten, as if it were endless.
        options->numberOfBuffers = d.settings.speed > 0.0 ? static_cast<unsigned int>(d.periods)
                                                          : std::numeric_limits<unsigned int>::max();
    }
    d.open.store(true);
}

void RtAudio::closeStream(void)
{
    Device& d = *device_;
    if (!d.open.load()) {
        d.report(RtAudioError::WARNING, "RtApi::closeStream(): no open stream to close!");
        return;
    }
    d.joinThread();
    d.open.store(false);
    d.callback = nullptr;
    d.userData = nullptr;
    d.errorCallback = nullptr;
}

void RtAudio::startStream(void)
{
    Device& d = *device_;
    if (!d.open.load()) {
        throw RtAudioError("RtApi:: a stream is not open!", RtAudioError::INVALID_USE);
    }
    if (d.running.load()) {
        d.report(RtAudioError::WARNING, "RtApiSim::startStream(): the stream is already running!");
        return;
    }
    if (const char* failure = setting("SIM_DEVICE_START_ERROR")) {
        // RtAudio 5.2 sends a start failure to the error callback, when one
        // was given, instead of throwing; the test picks which to see.
        const char* route = setting("SIM_DEVICE_START_ERROR_ROUTE");
        if (route != nullptr && std::strcmp(route, "callback") != 0 && std::strcmp(route, "throw") != 0) {
            badSetting("SIM_DEVICE_START_ERROR_ROUTE", route);
        }
        if (route != nullptr && std::strcmp(route, "callback") == 0 && d.errorCallback != nullptr) {
            d.errorCallback(RtAudioError::SYSTEM_ERROR, failure);
            return;
        }
        throw RtAudioError(failure, RtAudioError::SYSTEM_ERROR);
    }
    d.joinThread(); // a thread that ended by itself
    d.stopRequested.store(false);
    d.running.store(true);
    d.thread = std::thread([&d] { d.run(); });
}

void RtAudio::stopStream(void)
{
    device_->stop("stopStream");
}

void RtAudio::abortStream(void)
{
    device_->stop("abortStream");
}

bool RtAudio::isStreamOpen(void) const
{
    return device_->open.load();
}

bool RtAudio::isStreamRunning(void) const
{
    return device_->running.load();
}

unsigned int RtAudio::getStreamSampleRate(void)
{
    if (!device_->open.load()) {
        throw RtAudioError("RtApi:: a stream is not open!", RtAudioError::INVALID_USE);
    }
    return device_->rate;
}

void RtAudio::showWarnings(bool value)
{
    device_->showWarnings.store(value);
}

// SIM_DEVICE_CLOCK_STEP=<after>:<by>: the system clock (CLOCK_REALTIME, as
// clock_gettime gives it to the program) is stepped by <by> seconds once
// <after> seconds of the monotonic clock have gone by since the program
// first read a clock; the monotonic clock runs on untouched. The program's
// calls reach this definition before the C library's. Where time_t has 32
// bits by default the program calls the C library's 64-bit variant instead,
// so the step is simulated on 64-bit hosts only; and only in the tests'
// build (SIM_DEVICE_CLOCK_STEPS), so the benchmarks read the clocks as the
// program does.
#if defined(__LP64__) && defined(SIM_DEVICE_CLOCK_STEPS)
namespace {

using ClockGetTime = int (*)(clockid_t, struct timespec*);

struct ClockStepPlan {
    bool on = false;
    int64_t startNs = 0;
    int64_t afterNs = 0;
    int64_t byNs = 0;
};

int64_t nanosecondsOf(const struct timespec& t)
{
    return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

ClockStepPlan readClockStepPlan(ClockGetTime real)
{
    ClockStepPlan plan;
    const char* value = setting("SIM_DEVICE_CLOCK_STEP");
    double after = 0.0, by = 0.0;
    char end = 0;
    if (value == nullptr) {
        return plan;
    }
    if (std::sscanf(value, "%lf:%lf%c", &after, &by, &end) != 2 || !(after >= 0.0)) {
        badSetting("SIM_DEVICE_CLOCK_STEP", value);
    }
    struct timespec now {};
    real(CLOCK_MONOTONIC, &now);
    plan.on = true;
    plan.startNs = nanosecondsOf(now);
    plan.afterNs = static_cast<int64_t>(after * 1e9);
    plan.byNs = static_cast<int64_t>(by * 1e9);
    return plan;
}

} // namespace

extern "C" int clock_gettime(clockid_t clock, struct timespec* tp) noexcept
{
    static const ClockGetTime real = reinterpret_cast<ClockGetTime>(dlsym(RTLD_NEXT, "clock_gettime"));
    static const ClockStepPlan plan = readClockStepPlan(real);
    const int result = real(clock, tp);
    if (result == 0 && clock == CLOCK_REALTIME && plan.on) {
        struct timespec now {};
        real(CLOCK_MONOTONIC, &now);
        if (nanosecondsOf(now) - plan.startNs >= plan.afterNs) {
            const int64_t shifted = nanosecondsOf(*tp) + plan.byNs;
            tp->tv_sec = static_cast<time_t>(shifted / 1000000000);
            tp->tv_nsec = static_cast<long>(shifted % 1000000000);
        }
    }
    return result;
}
#endif
