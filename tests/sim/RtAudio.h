// A simulated audio device with the interface of RtAudio 5.2, for the tests
// only: the recorder's own source is compiled against this header instead of
// the library's, unchanged. Only the part of RtAudio that the recorder calls
// is here, with the library's names, types and signatures.
//
// The device has two input channels of signed 16-bit samples. Frame n of a
// stream, counted from its start, carries n itself: left sample n & 0xFFFF,
// right sample (n >> 16) & 0xFFFF, little-endian, so each 4-byte frame reads
// as the uint32 n (mod 2^32) and any frame on disk tells where it came from.
// Asked for RTAUDIO_FLOAT32 with RTAUDIO_NONINTERLEAVED, as the recorder asks
// JACK, it hands the same samples over as JACK would: floats s / 32768, one
// buffer per channel.
//
// The test drives the device through environment variables, read when the
// program calls in (all optional):
//   SIM_DEVICE_DEVICES=n         getDeviceCount() (default 1)
//   SIM_DEVICE_BLOCK=frames      block length granted by openStream (default: as asked)
//   SIM_DEVICE_RATE=hz           sample rate granted by openStream (default: as asked)
//   SIM_DEVICE_SPEED=x|max       pace: x times real time (default 1), or no waiting
//   SIM_DEVICE_OPEN_ERROR=text   openStream throws RtAudioError(text)
//   SIM_DEVICE_START_ERROR=text  startStream fails with text: thrown, or with
//   SIM_DEVICE_START_ERROR_ROUTE=callback  reported through the error callback
//                                the way RtAudio 5.2 does once one was given
//   SIM_DEVICE_CLOCK_STEP=after:by  the system clock is stepped by `by` seconds `after`
//                                seconds into the run (64-bit hosts; see RtAudio.cpp)
//   SIM_DEVICE_OVERFLOW_EVERY=n  every nth block (n, 2n, ...) carries RTAUDIO_INPUT_OVERFLOW
//   SIM_DEVICE_ERROR_AFTER=frames   once that many frames were delivered, a runtime
//   SIM_DEVICE_ERROR_TEXT=text      error: the stream stops and the error callback is
//                                   called on the callback thread; without an error
//                                   callback it is thrown there, as the library does
//   SIM_DEVICE_ERROR_LATE_MS=ms     the stream stops that long before the error
//                                   callback is called (a preempted callback thread)
//   SIM_DEVICE_WARNING_AFTER=frames a warning once that many frames were delivered:
//   SIM_DEVICE_WARNING_TEXT=text    to the error callback, else printed on stderr
//   SIM_DEVICE_STOP_AFTER=frames    the device ends the stream by itself once that
//                                   many frames were delivered, with no error (after
//                                   the warning, when both fall on the same block)
//   SIM_DEVICE_REPORT=path       when the callback thread ends it writes
//                                "frames <n>\nblocks <b>\n" there: what it delivered,
//                                then "start_realtime_ns <t>\n": CLOCK_REALTIME when
//                                frame 0 arrived (the stream's start), and
//                                "clock_moved_ns <d>\n": how far CLOCK_REALTIME moved
//                                against CLOCK_MONOTONIC from then to the end (a step
//                                or slew of the system clock, a simulated step too)
//   SIM_DEVICE_SIGNAL=pattern|silence|square|sine:<amplitude>:<hz>
//                                what the frames carry, the same on both channels
//                                but for pattern (the default, above): all zeros; a
//                                1 kHz square wave at full scale (+32767, -32768);
//                                round(amplitude * sin(2 pi hz n / rate))
//   SIM_DEVICE_SILENT=a-b        frames a to b-1 are all zeros, whatever the signal
//   SIM_DEVICE_PPM=n             the device's clock runs n ppm fast (or slow, n < 0)
//                                against the steady clock: frame n arrives at
//                                start + n / (rate * speed * (1 + n / 10^6))
//   SIM_DEVICE_PERIODS=n         the most periods the device grants (default 16, as
//                                ALSA's dsnoop plugin over its ring of 16): it grants
//                                StreamOptions::numberOfBuffers periods (4 when none or
//                                fewer than 2 are asked, as RtAudio's ALSA backend
//                                asks), at most n, and hands the number back there; the
//                                device's ring holds that many blocks; at
//                                SIM_DEVICE_SPEED=max, which waits for the reader,
//                                the largest unsigned int (a ring never overwritten)
//   SIM_DEVICE_STALL=frames:ms   once that many frames were delivered the callback
//                                thread is held off ms; and throughout (paced, the
//                                pattern signal), as through RtAudio's ALSA backend,
//                                which never stops on an overrun, blocks read while
//                                the device is more than its ring ahead carry audio
//                                a ring (or more) later: frame x carries
//                                x + ring * floor((d - 1 - x) / ring), the device at d
//   SIM_DEVICE_API=alsa|pulse|jack  getCurrentApi() poses as that backend (default:
//                                the dummy one); as alsa or pulse the device does
//                                what RtAudio 5.2 does there: the first block it
//                                hands over was never filled (zeros, not counted in
//                                the report's frames) and frame 0 comes in the second
#ifndef RECORD_SIM_RTAUDIO_H
#define RECORD_SIM_RTAUDIO_H

#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

typedef unsigned long RtAudioFormat;
static const RtAudioFormat RTAUDIO_SINT8 = 0x1;
static const RtAudioFormat RTAUDIO_SINT16 = 0x2;
static const RtAudioFormat RTAUDIO_SINT24 = 0x4;
static const RtAudioFormat RTAUDIO_SINT32 = 0x8;
static const RtAudioFormat RTAUDIO_FLOAT32 = 0x10;
static const RtAudioFormat RTAUDIO_FLOAT64 = 0x20;

typedef unsigned int RtAudioStreamFlags;
static const RtAudioStreamFlags RTAUDIO_NONINTERLEAVED = 0x1;
static const RtAudioStreamFlags RTAUDIO_SCHEDULE_REALTIME = 0x8;

typedef unsigned int RtAudioStreamStatus;
static const RtAudioStreamStatus RTAUDIO_INPUT_OVERFLOW = 0x1;
static const RtAudioStreamStatus RTAUDIO_OUTPUT_UNDERFLOW = 0x2;

typedef int (*RtAudioCallback)(void* outputBuffer, void* inputBuffer, unsigned int nFrames,
                               double streamTime, RtAudioStreamStatus status, void* userData);

class RtAudioError : public std::runtime_error {
public:
    enum Type {
        WARNING,
        DEBUG_WARNING,
        UNSPECIFIED,
        NO_DEVICES_FOUND,
        INVALID_DEVICE,
        MEMORY_ERROR,
        INVALID_PARAMETER,
        INVALID_USE,
        DRIVER_ERROR,
        SYSTEM_ERROR,
        THREAD_ERROR
    };

    RtAudioError(const std::string& message, Type type = RtAudioError::UNSPECIFIED)
        : std::runtime_error(message), type_(type)
    {
    }

    virtual void printMessage(void) const { std::cerr << '\n' << what() << "\n\n"; }
    virtual const Type& getType(void) const { return type_; }
    virtual const std::string getMessage(void) const { return std::string(what()); }

protected:
    Type type_;
};

typedef void (*RtAudioErrorCallback)(RtAudioError::Type type, const std::string& errorText);

class RtAudio {
public:
    enum Api {
        UNSPECIFIED,
        LINUX_ALSA,
        LINUX_PULSE,
        LINUX_OSS,
        UNIX_JACK,
        MACOSX_CORE,
        WINDOWS_WASAPI,
        WINDOWS_ASIO,
        WINDOWS_DS,
        RTAUDIO_DUMMY,
        NUM_APIS
    };

    struct StreamParameters {
        unsigned int deviceId{};
        unsigned int nChannels{};
        unsigned int firstChannel{};
    };

    struct StreamOptions {
        RtAudioStreamFlags flags{};
        unsigned int numberOfBuffers{};
        std::string streamName;
        int priority{};
    };

    RtAudio(RtAudio::Api api = UNSPECIFIED);
    // Closes an open stream, stopping it first and waiting for its thread.
    ~RtAudio();
    RtAudio(const RtAudio&) = delete;
    RtAudio& operator=(const RtAudio&) = delete;

    static std::string getVersion(void);
    static std::string getApiName(RtAudio::Api api);
    // The one backend the device poses as.
    static void getCompiledApi(std::vector<RtAudio::Api>& apis);
    RtAudio::Api getCurrentApi(void);
    unsigned int getDeviceCount(void);
    void openStream(RtAudio::StreamParameters* outputParameters,
                    RtAudio::StreamParameters* inputParameters, RtAudioFormat format,
                    unsigned int sampleRate, unsigned int* bufferFrames, RtAudioCallback callback,
                    void* userData = nullptr, RtAudio::StreamOptions* options = nullptr,
                    RtAudioErrorCallback errorCallback = nullptr);
    void closeStream(void);
    void startStream(void);
    void stopStream(void);
    void abortStream(void);
    bool isStreamOpen(void) const;
    bool isStreamRunning(void) const;
    unsigned int getStreamSampleRate(void);
    void showWarnings(bool value = true);

private:
    struct Device;
    std::unique_ptr<Device> device_;
};

#endif
