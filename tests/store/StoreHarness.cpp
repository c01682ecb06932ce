/*
 * Runs a private object store for tests by handing shell command lines to a control script, to
 * rclone for the S3 side and to curl for Swift's own API, and parsing the text they print. The
 * constructor makes a scratch directory and learns the port; the directory names the instance to
 * the script from then on, and the port goes into the request URLs. A failed start is kept as text
 * rather than thrown, and the fixture turns it into a failure of each test.
 */
#include "StoreHarness.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#ifndef STORE_SCRIPT
#error STORE_SCRIPT must name tests/store/swift-store
#endif

namespace store {

// Only standard output is captured, so callers append 2>&1 where they want the error text too. The
// status is -1 when the shell could not be started or did not exit normally.
std::string command(const std::string& cmd, int* status)
{
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        if (status != nullptr) {
            *status = -1;
        }
        return out;
    }
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) {
        out.append(buffer, n);
    }
    // The loop has read to end of file by now, so the command cannot block on a full pipe while
    // pclose waits for it.
    const int s = pclose(p);
    if (status != nullptr) {
        *status = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
    }
    return out;
}

std::string md5Of(const std::string& path)
{
    const std::string out = command("md5sum '" + path + "'");
    return out.substr(0, out.find(' '));
}

// Scans backwards for the 16 characters of "_YYYYMMDD_HHMMSS", so the last stamp wins.
// "a_b_20260102_030405.wav" has 23 characters: the scan starts at 7, matches at 3, and gives
// "a_b/2026/01/02/a_b_20260102_030405.wav".
std::string dated(const std::string& name)
{
    auto digits = [&](size_t from, size_t n) {
        return std::all_of(name.begin() + from, name.begin() + from + n,
                           [](unsigned char c) { return std::isdigit(c) != 0; });
    };
    size_t at = name.size() < 16 ? std::string::npos : name.size() - 16;
    // Decrementing 0 wraps to npos, which is what ends the scan when nothing matches.
    for (; at != std::string::npos; --at) {
        if (name[at] == '_' && name[at + 9] == '_' && digits(at + 1, 8) && digits(at + 10, 6)) {
            break;
        }
    }
    if (at == std::string::npos || at == 0) {
        return "<no time stamp in " + name + ">";
    }
    return name.substr(0, at) + "/" + name.substr(at + 1, 4) + "/" + name.substr(at + 5, 2) + "/" +
           name.substr(at + 7, 2) + "/" + name;
}

namespace {

// The settings hold for the one command that follows, not for this process. Values are put in
// single quotes, so they must not contain one.
std::string envPrefix(const std::map<std::string, std::string>& env)
{
    std::string text = "env -u AWS_CA_BUNDLE";
    for (const auto& e : env) {
        text += " " + e.first + "='" + e.second + "'";
    }
    return text + " ";
}

} // namespace

Store::Store()
{
    // mkdtemp writes the final name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/record-store.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        m_Why = "no scratch directory";
        return;
    }
    // Set before the start is tried, so the destructor also stops and removes what a failed start
    // left; while it is empty the destructor does nothing.
    m_Dir = tmpl;
    int status = 0;
    const std::string out =
        command(std::string(STORE_SCRIPT) + " start " + m_Dir + " " + std::to_string(getpid()) + " 2>&1", &status);
    const size_t at = out.rfind("P_PROXY=");
    if (status != 0 || at == std::string::npos) {
        m_Why = "the store did not start: " + out;
        return;
    }
    // Skips the 8 characters of "P_PROXY=" and reads digits up to the first other character.
    m_Port = std::atoi(out.c_str() + at + 8);
}

Store::~Store()
{
    if (!m_Dir.empty()) {
        command(std::string(STORE_SCRIPT) + " stop " + m_Dir + " 2>&1");
        command("rm -rf '" + m_Dir + "'");
    }
}

void Store::kill()
{
    command(std::string(STORE_SCRIPT) + " kill " + m_Dir + " 2>&1");
}

// The port is not read again: later requests use the one found by the constructor.
bool Store::restart()
{
    int status = 0;
    command(std::string(STORE_SCRIPT) + " restart " + m_Dir + " 2>&1", &status);
    return status == 0;
}

// The null config file keeps the user's own remotes out, and single tries make a failure show at
// once instead of after repeats.
std::map<std::string, std::string> Store::remoteEnv(const std::string& secret, int port) const
{
    return {{"RCLONE_CONFIG", "/dev/null"},
            {"RCLONE_CONFIG_S3T_TYPE", "s3"},
            {"RCLONE_CONFIG_S3T_PROVIDER", "Other"},
            {"RCLONE_CONFIG_S3T_ENDPOINT", "http://127.0.0.1:" + std::to_string(port != 0 ? port : m_Port)},
            {"RCLONE_CONFIG_S3T_ACCESS_KEY_ID", "test:tester"},
            {"RCLONE_CONFIG_S3T_SECRET_ACCESS_KEY", secret},
            {"RCLONE_CONFIG_S3T_REGION", "us-east-1"},
            {"RCLONE_CONFIG_S3T_FORCE_PATH_STYLE", "true"},
            {"RCLONE_RETRIES", "1"},
            {"RCLONE_LOW_LEVEL_RETRIES", "1"},
            {"RCLONE_CONTIMEOUT", "5s"}};
}

std::string Store::makeBucket(const std::string& bucket) const
{
    int status = 0;
    const std::string out = command(envPrefix(remoteEnv()) + "rclone mkdir s3t:" + bucket + " 2>&1", &status);
    return status == 0 ? "" : out;
}

void Store::clear(const std::string& bucket) const
{
    command(envPrefix(remoteEnv()) + "rclone delete 's3t:" + bucket + "' 2>&1");
}

// Error output is dropped and the status not looked at, so a failed listing comes back empty.
std::vector<std::string> Store::list(const std::string& path) const
{
    std::istringstream lines(command(envPrefix(remoteEnv()) + "rclone lsf -R --files-only 's3t:" + path + "' 2>/dev/null"));
    std::vector<std::string> names;
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty()) {
            names.push_back(line);
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Splits at white space, so object paths must not contain any.
std::map<std::string, std::string> Store::md5s(const std::string& bucket) const
{
    std::istringstream lines(command(envPrefix(remoteEnv()) + "rclone md5sum 's3t:" + bucket + "' 2>/dev/null"));
    std::map<std::string, std::string> byPath;
    std::string md5, path;
    while (lines >> md5 >> path) {
        byPath[path] = md5;
    }
    return byPath;
}

// With -f curl prints no body on an HTTP error, so an error page is not taken for object names.
std::vector<std::string> Store::swiftList(const std::string& container) const
{
    std::istringstream lines(command("curl -sf -H 'X-Auth-Token: " + token() + "' 'http://127.0.0.1:" +
                                     std::to_string(m_Port) + "/v1/AUTH_test/" + container + "' 2>/dev/null"));
    std::vector<std::string> names;
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty()) {
            names.push_back(line);
        }
    }
    return names;
}

// Logs in afresh on each call, keeping only the token's header line; the result is empty when the
// reply has none.
std::string Store::token() const
{
    const std::string out =
        command("curl -s -o /dev/null -D - -H 'X-Auth-User: test:tester' -H 'X-Auth-Key: testing' "
                "http://127.0.0.1:" + std::to_string(m_Port) + "/auth/v1.0 | tr -d '\\r' | "
                "sed -n 's/^X-Auth-Token: //Ip'");
    return out.substr(0, out.find('\n'));
}

std::map<std::string, std::string> Store::head(const std::string& bucket, const std::string& object) const
{
    std::map<std::string, std::string> headers;
    std::istringstream lines(command("curl -s -I -H 'X-Auth-Token: " + token() + "' 'http://127.0.0.1:" +
                                     std::to_string(m_Port) + "/v1/AUTH_test/" + bucket + "/" + object +
                                     "' | tr -d '\\r'"));
    std::string line;
    bool found = false;
    while (std::getline(lines, line)) {
        if (line.compare(0, 5, "HTTP/") == 0) {
            // Each status line decides anew, so the last response counts if there are several.
            found = line.find(" 200") != std::string::npos;
            continue;
        }
        const size_t colon = line.find(": ");
        if (colon == std::string::npos) {
            continue;
        }
        std::string name = line.substr(0, colon);
        for (char& c : name) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        headers[name] = line.substr(colon + 2);
    }
    // An error reply has headers too; dropping them keeps a missing object from looking like a
    // present one.
    if (!found) {
        headers.clear();
    }
    return headers;
}

bool Store::postMeta(const std::string& bucket, const std::string& object, const std::string& header) const
{
    const std::string code = command("curl -s -o /dev/null -w '%{http_code}' -X POST -H 'X-Auth-Token: " + token() +
                                     "' -H '" + header + "' 'http://127.0.0.1:" + std::to_string(m_Port) +
                                     "/v1/AUTH_test/" + bucket + "/" + object + "'");
    // Swift answers 202 to an accepted metadata POST.
    return code == "202";
}

std::unique_ptr<Store> StoreTest::s_Shared;

void StoreTest::SetUpTestSuite()
{
    // This machine's environment names a CA bundle that makes rclone's S3
    // client refuse plain http.
    unsetenv("AWS_CA_BUNDLE");
    s_Shared = std::make_unique<Store>();
}

void StoreTest::TearDownTestSuite()
{
    s_Shared.reset();
}

// A fatal failure here makes GoogleTest skip the test's body.
void StoreTest::SetUp()
{
    if (!s_Shared->why().empty()) {
        FAIL() << s_Shared->why();
    }
}

} // namespace store
