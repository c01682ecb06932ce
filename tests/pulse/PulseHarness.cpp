/*
 * Runs a PulseAudio daemon inside a numbered directory and drives it with pactl, pacat and parec
 * as child processes. The constructor does the whole setup in order: directories, ALSA
 * configuration, daemon, a wait for its first answer, then the volumes. It does not report a
 * failed step by throwing but leaves the reason in m_Unavailable, so callers must look at that
 * before they use the server. The clients find the daemon through environments built from m_Dir
 * and m_Socket.
 */
#include "PulseHarness.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

namespace pulsetest {

namespace {

// Numbers the servers of one process, pulse-0, pulse-1 and so on, so that two under the same dir
// share neither socket nor logs.
std::atomic<unsigned> sequence{0};

const char* const SearchPath = "PATH=/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin";

// A file that cannot be opened gives an empty string, so log() can be called before the daemon has
// written anything.
std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Makes one level only, so the parent must exist. A path that is already there is accepted.
std::string makeDir(const std::string& path, mode_t mode)
{
    if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
        return "cannot make " + path;
    }
    // mkdir applies the umask, which would turn 0755 into 0700 under a umask of 077; chmod sets
    // the mode as given.
    chmod(path.c_str(), mode);
    return "";
}

} // namespace

// The tests also build parameterised test names from this text, and GoogleTest accepts only
// letters, digits and underscores there.
const char* backendName(Backend backend)
{
    return backend == Backend::Pulse ? "PulseAudio" : "ALSA";
}

// m_Socket is built from m_Dir, so m_Dir must stay declared before it in the class.
PulseServer::PulseServer(unsigned rate, unsigned channels, const std::string& dir)
    : m_Dir(dir + "/pulse-" + std::to_string(sequence++)), m_Socket(m_Dir + "/runtime/native")
{
    const std::string pulseaudio = jacktest::findProgram("pulseaudio");
    m_Pactl = jacktest::findProgram("pactl");
    // pacat is looked up here only to report its absence early; play() looks it up again.
    if (pulseaudio.empty() || m_Pactl.empty() || jacktest::findProgram("pacat").empty()) {
        m_Unavailable = "pulseaudio, pactl or pacat not found on PATH (Debian packages pulseaudio, pulseaudio-utils)";
        return;
    }
    // m_Dir comes first because the other directories lie inside it.
    for (const auto& [path, mode] : {std::make_pair(m_Dir, 0755), std::make_pair(m_Dir + "/home", 0700),
                                     std::make_pair(m_Dir + "/runtime", 0700), std::make_pair(m_Dir + "/state", 0700),
                                     std::make_pair(m_Dir + "/alsa-home", 0700),
                                     std::make_pair(m_Dir + "/client-runtime", 0700)}) {
        m_Unavailable = makeDir(path, static_cast<mode_t>(mode));
        if (!m_Unavailable.empty()) {
            return;
        }
    }
    // The ALSA default device and its control (without which RtAudio lists
    // no device) both lead to this server.
    std::ofstream(m_Dir + "/alsa-home/.asoundrc")
        << "pcm.!default { type pulse server \"unix:" << m_Socket << "\" }\n"
        << "ctl.!default { type pulse server \"unix:" << m_Socket << "\" }\n";

    // -n: no default script, so nothing of the machine's configuration
    // loads; exactly one sink and one socket.
    const std::vector<std::string> argv = {
        pulseaudio, "-n", "--daemonize=no", "--system=false", "--exit-idle-time=-1", "--use-pid-file=no",
        "--log-target=stderr",
        "-L", "module-null-sink sink_name=rec rate=" + std::to_string(rate) + " channels=" + std::to_string(channels) +
                  " format=s16le",
        "-L", "module-native-protocol-unix socket=" + m_Socket + " auth-anonymous=1"};
    const std::vector<std::string> env = {SearchPath, "HOME=" + m_Dir + "/home", "XDG_RUNTIME_DIR=" + m_Dir + "/runtime",
                                          "PULSE_RUNTIME_PATH=" + m_Dir + "/runtime",
                                          "PULSE_STATE_PATH=" + m_Dir + "/state"};
    // Taken before the launch, so startup() includes the time to start the process but not the
    // volume calls further down.
    const auto begun = std::chrono::steady_clock::now();
    const std::string failed = m_Server.start(argv, env, m_Dir + "/pulseaudio.log", m_Dir + "/pulseaudio.log");
    if (!failed.empty()) {
        m_Unavailable = failed;
        return;
    }
    // The deadline is tested only after a failed try, so an answer that comes in later than 30 s
    // still counts.
    const auto deadline = begun + std::chrono::seconds(30);
    while (true) {
        // Checked before each try, so a daemon that dies at once is reported with its log instead
        // of after the full wait.
        if (!m_Server.running()) {
            m_Unavailable = "pulseaudio ended while starting (" + m_Server.describeEnd() + "):\n" + log();
            return;
        }
        // Starts as a failure, so only a status of 0 that pactl() stores ends the wait.
        int status = -1;
        pactl({"info"}, status);
        if (status == 0) {
            m_Startup = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun);
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            m_Unavailable = "pulseaudio did not answer pactl info within 30 s:\n" + log();
            stop();
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Samples pass unchanged only at full volume.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"set-sink-volume", "rec", "100%"},
          std::vector<std::string>{"set-source-volume", "rec.monitor", "100%"}}) {
        int status = -1;
        pactl(args, status);
        if (status != 0) {
            m_Unavailable = "pactl " + args[0] + " failed";
            stop();
            return;
        }
    }
}

PulseServer::~PulseServer()
{
    // Also runs after a constructor that gave up, so the child may never have started or may have
    // been stopped already.
    stop();
}

// HOME picks the route: only alsa-home holds the .asoundrc, which names the socket itself and so
// reaches the server although PULSE_SERVER leads nowhere on that path.
std::vector<std::string> PulseServer::recorderEnvironment(Backend backend) const
{
    const bool pulse = backend == Backend::Pulse;
    // On the ALSA path PULSE_SERVER names a socket that does not exist: RtAudio
    // then finds no PulseAudio devices, and libpulse starts no server.
    return {SearchPath,
            "HOME=" + m_Dir + (pulse ? "/home" : "/alsa-home"),
            "XDG_RUNTIME_DIR=" + m_Dir + "/client-runtime",
            "PULSE_SERVER=unix:" + (pulse ? m_Socket : m_Dir + "/no-server"),
            "JACK_DEFAULT_SERVER=record-e2e-no-jack-" + std::to_string(getpid()),
            "JACK_NO_START_SERVER=1"};
}

// Names the real socket whatever backend the recorder uses, so the tools can play and inspect on
// the ALSA path too.
std::vector<std::string> PulseServer::toolEnvironment() const
{
    return {SearchPath, "HOME=" + m_Dir + "/home", "XDG_RUNTIME_DIR=" + m_Dir + "/client-runtime",
            "PULSE_SERVER=unix:" + m_Socket};
}

// The result is the captured output; whether the command succeeded shows only in status. The
// arguments follow the program path, so {"info"} runs "pactl info".
std::string PulseServer::pactl(const std::vector<std::string>& args, int& status) const
{
    std::vector<std::string> argv{m_Pactl};
    argv.insert(argv.end(), args.begin(), args.end());
    return jacktest::runAndCapture(argv, toolEnvironment(), m_Dir, std::chrono::seconds(20), status);
}

// Raw data has no header, so rate and channels must describe the file itself. Returns what start()
// returns and does not wait for the playback to end.
std::string PulseServer::play(jacktest::Child& player, const std::string& file, unsigned rate,
                              unsigned channels) const
{
    // pacat's own latency (about two seconds of buffer) keeps it from
    // running dry on a busy machine; 10 ms did not.
    return player.start({jacktest::findProgram("pacat"), "--raw", "--format=s16le", "--rate=" + std::to_string(rate),
                         "--channels=" + std::to_string(channels), "--device=rec", file},
                        toolEnvironment(), m_Dir + "/pacat.log", m_Dir + "/pacat.log");
}

std::string PulseServer::listen(jacktest::Child& listener, const std::string& file) const
{
    // Standard output goes to file and messages go to parec.log, so that no text gets in among the
    // samples.
    return listener.start({jacktest::findProgram("parec"), "--raw", "--format=s16le", "--rate=48000",
                           "--channels=2", "--latency-msec=20", "--device=rec.monitor"},
                          toolEnvironment(), file, m_Dir + "/parec.log");
}

void PulseServer::stop()
{
    m_Server.stop(std::chrono::seconds(10));
}

std::string PulseServer::log() const
{
    // Reads the file anew at each call, so it also works after stop() and then includes the
    // daemon's last lines.
    return slurp(m_Dir + "/pulseaudio.log");
}

} // namespace pulsetest
