// A private PulseAudio server for the tests that run the real program
// through RtAudio's PulseAudio and ALSA backends without a sound card. The
// server has one null sink, "rec", whose monitor is what a recorder
// captures, and listens on a socket of its own; it reads no configuration
// of the machine's and is stopped by its process id. Child processes and
// program lookups come from the JACK harness.
#ifndef PULSEHARNESS_H
#define PULSEHARNESS_H

#include "JackHarness.h"

#include <chrono>
#include <string>
#include <vector>

namespace pulsetest {

// How the recorder reaches the server: RtAudio's PulseAudio backend
// directly, or its ALSA backend through the "pulse" ALSA plugin (with
// PulseAudio itself unreachable for RtAudio, which would prefer it).
enum class Backend { Pulse, Alsa };

const char* backendName(Backend backend);

class PulseServer {
public:
    // A server whose null sink runs at rate Hz with the given channels,
    // signed 16-bit; its files live under dir.
    PulseServer(unsigned rate, unsigned channels, const std::string& dir);
    ~PulseServer();
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    // "" once the server answers `pactl info`; otherwise why it is not there.
    const std::string& unavailable() const { return m_Unavailable; }
    // From the start of the server to its first answer.
    std::chrono::milliseconds startup() const { return m_Startup; }

    // The whole environment (nothing inherited) under which the recorder
    // reaches this server through the given backend and no other server:
    // private HOME and XDG_RUNTIME_DIR, and a JACK server name nobody uses.
    std::vector<std::string> recorderEnvironment(Backend backend) const;
    // The environment for pactl, pacat and parec.
    std::vector<std::string> toolEnvironment() const;

    // Runs pactl with these arguments; status receives its exit status.
    std::string pactl(const std::vector<std::string>& args, int& status) const;

    // Plays a raw s16le file at rate Hz with the given channels into the
    // sink, in real time, from a child that the caller owns.
    std::string play(jacktest::Child& player, const std::string& file, unsigned rate, unsigned channels) const;
    // Reads the sink's monitor with a short latency into file (raw s16le,
    // two channels, 48000 Hz). A null sink with no such reader wakes only
    // every two seconds or so, which would delay the first data that much.
    std::string listen(jacktest::Child& listener, const std::string& file) const;

    bool running() { return m_Server.running(); }
    // Stops the server by its process id (SIGTERM, then SIGKILL).
    void stop();
    std::string log() const;

private:
    std::string m_Dir;
    std::string m_Socket;
    std::string m_Pactl;
    std::string m_Unavailable;
    std::chrono::milliseconds m_Startup{0};
    jacktest::Child m_Server;
};

} // namespace pulsetest

#endif
