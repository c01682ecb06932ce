// Plumbing for the tests that run the real program against a real JACK
// server: child processes with their own environment and output files, and
// a private JACK server (dummy driver) that lives as long as its object.
#ifndef JACKHARNESS_H
#define JACKHARNESS_H

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace jacktest {

// A program run in a child process. The child starts with default signal
// dispositions and an empty signal mask, and gets SIGKILL when the test
// process dies, so that nothing outlives a crashed or timed-out test. A
// child still running when the object goes away is killed and reaped.
class Child {
public:
    Child() = default;
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Starts argv[0] (a path) with exactly the environment env ("NAME=value"
    // entries); standard output and standard error go to the named files
    // (an empty name means /dev/null). Returns "" or the reason it failed.
    std::string start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      const std::string& outFile, const std::string& errFile);

    pid_t pid() const { return m_Pid; }
    // Reaps the child when it has ended; true while it runs.
    bool running();
    // Waits at most timeout for the end; true when the child has ended.
    bool waitFor(std::chrono::milliseconds timeout);
    void signal(int signo);
    // SIGTERM, then at most grace for the end, then SIGKILL; always reaps.
    void stop(std::chrono::milliseconds grace);

    bool ended() const { return m_Ended; }
    int waitStatus() const { return m_Status; } // as waitpid gives it
    std::string describeEnd() const;            // "exit status 0", "signal 9", ...

private:
    pid_t m_Pid = -1;
    bool m_Ended = false;
    int m_Status = 0;
};

// The current environment with the given names set and the given names
// removed, as "NAME=value" entries.
std::vector<std::string> environmentWith(const std::map<std::string, std::string>& set,
                                         const std::vector<std::string>& unset);

// The full path of a program found on PATH, or "".
std::string findProgram(const std::string& name);

// Runs a short-lived program to its end (killing it after timeout) and
// returns its standard output; status receives its exit status, or -1 when
// it could not be run or had to be killed.
std::string runAndCapture(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          const std::string& scratchDir, std::chrono::milliseconds timeout,
                          int& status);

// A private JACK server: jackd with the dummy driver at the given rate and
// period, two capture and two playback channels, under a server name used
// by nothing else. Its output goes to jackd.log in logDir. The server is
// stopped by its process id when the object goes away.
class JackServer {
public:
    JackServer(unsigned rate, unsigned period, const std::string& logDir);
    ~JackServer();
    JackServer(const JackServer&) = delete;
    JackServer& operator=(const JackServer&) = delete;

    // "" once the server accepts clients; otherwise why it is not there.
    const std::string& unavailable() const { return m_Unavailable; }
    const std::string& name() const { return m_Name; }

    // The environment under which a client reaches this server and no
    // other, and never starts one of its own.
    std::vector<std::string> clientEnvironment() const;

    // The server's ports; with connections, each port's connections follow
    // it, indented (the form of jack_lsp -c).
    std::string ports(bool connections) const;

    std::string log() const;

private:
    bool portsReady() const;

    std::string m_Name;
    std::string m_LogDir;
    std::string m_Lsp;
    std::string m_Unavailable;
    Child m_Server;
};

} // namespace jacktest

#endif
