#include "Rclone.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

extern char** environ;

namespace {

// rclone's defaults wait minutes on a store that is away; the next timer
// run is the retry that matters. Parts of 8 MiB from 32 MiB on keep a cut
// link's loss small. Each only when the environment does not set it.
const char* const Defaults[][2] = {
    {"RCLONE_RETRIES", "2"},
    {"RCLONE_LOW_LEVEL_RETRIES", "3"},
    {"RCLONE_CONTIMEOUT", "20s"},
    {"RCLONE_TIMEOUT", "2m"},
    {"RCLONE_S3_UPLOAD_CUTOFF", "32Mi"},
    {"RCLONE_S3_CHUNK_SIZE", "8Mi"},
    // A bucket that is not there is the store's fault to report, not one to
    // make under a mistyped name.
    {"RCLONE_S3_NO_CHECK_BUCKET", "true"},
};

} // namespace

Rclone::Rclone(std::string binary, std::string config, std::vector<std::string> flags)
    : m_Binary(std::move(binary)), m_Config(std::move(config)), m_Flags(std::move(flags))
{
}

RcloneResult Rclone::Run(const std::vector<std::string>& args) const
{
    RcloneResult result;
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        if (!m_Config.empty() && entry.compare(0, 14, "RCLONE_CONFIG=") == 0) {
            continue;
        }
        env.push_back(entry);
    }
    if (!m_Config.empty()) {
        env.push_back("RCLONE_CONFIG=" + m_Config);
    }
    for (const auto& d : Defaults) {
        if (std::getenv(d[0]) == nullptr) {
            env.push_back(std::string(d[0]) + "=" + d[1]);
        }
    }
    std::vector<std::string> argv = {m_Binary};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), m_Flags.begin(), m_Flags.end());
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) {
        cargv.push_back(&a[0]);
    }
    cargv.push_back(nullptr);
    for (auto& e : env) {
        cenv.push_back(&e[0]);
    }
    cenv.push_back(nullptr);

    int outPipe[2], errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0) {
        result.err = std::string("can't run rclone: ") + std::strerror(errno);
        return result;
    }
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        close(outPipe[0]);
        close(outPipe[1]);
        result.err = std::string("can't run rclone: ") + std::strerror(errno);
        return result;
    }
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        // A transfer never outlives the upload that started it: a killed
        // upload leaves no half-sent part going on by itself.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) {
            _exit(127);
        }
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        const int null = open("/dev/null", O_RDONLY);
        if (null >= 0) {
            dup2(null, 0);
        }
        execve(cargv[0], cargv.data(), cenv.data());
        const std::string why = std::string("ERROR : can't run ") + m_Binary + ": " + std::strerror(errno) + "\n";
        (void)!write(2, why.data(), why.size());
        _exit(127);
    }
    close(outPipe[1]);
    close(errPipe[1]);
    if (pid < 0) {
        close(outPipe[0]);
        close(errPipe[0]);
        result.err = std::string("can't run rclone: ") + std::strerror(errno);
        return result;
    }
    struct pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* into[2] = {&result.out, &result.err};
    int open = 2;
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                into[i]->append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (auto& f : fds) {
        if (f.fd >= 0) {
            close(f.fd);
        }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string Rclone::Reason(const std::string& err)
{
    std::istringstream lines(err);
    std::string line, reason, current;
    bool inError = false;
    while (std::getline(lines, line)) {
        // The cause, on lines of its own: indented, or "caused by: ...".
        if (!line.empty() && (line[0] == '\t' || line[0] == ' ' || line.compare(0, 10, "caused by:") == 0)) {
            if (inError) {
                size_t b = line.find_first_not_of(" \t");
                current += "; " + line.substr(b == std::string::npos ? line.size() : b);
            }
            continue;
        }
        // "2027/01/03 01:58:04 ERROR : f5: Failed to copy: ..." or
        // "2027/01/03 01:58:04 Failed to copyto: ..."
        size_t at = line.find(" ERROR : ");
        size_t from = at == std::string::npos ? std::string::npos : at + 9;
        if (from == std::string::npos) {
            at = line.find(" Failed to ");
            from = at == std::string::npos ? std::string::npos : at + 1;
        }
        if (from == std::string::npos && line.compare(0, 8, "ERROR : ") == 0) {
            from = 8;
        }
        if (from == std::string::npos) {
            inError = false;
            continue;
        }
        if (!current.empty()) {
            reason = current;
        }
        current = line.substr(from);
        inError = true;
    }
    if (!current.empty()) {
        reason = current;
    }
    // rclone's retries count their attempts; the reason is the same.
    const std::string attempt = "Attempt ";
    if (reason.compare(0, attempt.size(), attempt) == 0) {
        const size_t and_ = reason.find(" and: ");
        if (and_ != std::string::npos) {
            reason = reason.substr(and_ + 6);
        }
    }
    // Request ids change with every try; the store's reason does not.
    const size_t id = reason.find(", request id:");
    if (id != std::string::npos) {
        reason.erase(id);
    }
    if (reason.size() > 400) {
        reason = reason.substr(0, 400) + "...";
    }
    return reason;
}
