/*
 * Turns the "key = value" text of a deployment file into a Deployment. ReadDeployment collects the
 * file's bytes under a size limit and hands them to ParseDeployment, which walks the lines, splits
 * each at its first '=' and converts the value by its key, with helpers for numbers and
 * coordinates. The result grows in a local object and reaches the caller only after the last line
 * has passed. No state is kept between calls.
 */
#include "Deployment.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const size_t MaxFileBytes = 64 * 1024;

// A carriage return counts as space, so CRLF line ends parse like LF. Text of nothing but space
// gives an empty string.
std::string trimmed(const std::string& s) {
    const char* space = " \t\r";
    size_t b = s.find_first_not_of(space);
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(space) - b + 1);
}

// A whole decimal number, finite; nothing else on the value.
bool number(const std::string& text, double& value) {
    if (text.empty()) return false;
    const char* begin = text.c_str();
    char* end = nullptr;
    // strtod sets errno only on an error, so an ERANGE left by an earlier call would refuse a good
    // number.
    errno = 0;
    double v = std::strtod(begin, &end);
    if (end == begin || *end != '\0' || errno == ERANGE || !std::isfinite(v)) return false;
    // strtod also reads hexadecimal, "inf" and "nan": only plain decimals.
    if (text.find_first_not_of("+-0123456789.eE") != std::string::npos) return false;
    value = v;
    return true;
}

// Commas become spaces and the first space splits the text: "52.3702, 4.8952" gives "52.3702" and
// "4.8952". A third number stays in the second part, where number() refuses it; a missing one
// leaves that part empty, refused as well.
bool position(const std::string& text, Position& p, std::string& why) {
    std::string t = text;
    for (char& c : t)
        if (c == ',') c = ' ';
    size_t space = trimmed(t).find_first_of(" \t");
    std::string first = trimmed(trimmed(t).substr(0, space));
    std::string second = space == std::string::npos ? "" : trimmed(trimmed(t).substr(space));
    double lat = 0, lon = 0;
    if (!number(first, lat) || !number(second, lon)) {
        why = "position is not two numbers (latitude, longitude): " + text;
        return false;
    }
    if (lat < -90 || lat > 90) {
        why = "latitude outside -90 .. 90: " + first;
        return false;
    }
    if (lon < -180 || lon > 180) {
        why = "longitude outside -180 .. 180: " + second;
        return false;
    }
    p = Position{lat, lon};
    return true;
}

} // namespace

bool ParseDeployment(const std::string& text, const std::string& name, Deployment& out, std::string& error) {
    Deployment d;
    std::set<std::string> seen;
    size_t lineNumber = 0;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = trimmed(text.substr(at, end - at));
        at = end + 1;
        ++lineNumber;
        auto fail = [&](const std::string& why) {
            error = name + ": line " + std::to_string(lineNumber) + ": " + why;
            return false;
        };
        if (line.empty() || line[0] == '#') continue;
        // Unsigned, because a UTF-8 byte from 0x80 up would be negative as a signed char and pass
        // for a control character.
        for (unsigned char c : line)
            if (c < 0x20 && c != '\t') return fail("a control character");
        // Only the first '=' splits, so "notes = a = b" keeps "a = b" as its value.
        size_t eq = line.find('=');
        if (eq == std::string::npos) return fail("not \"key = value\": " + line);
        std::string key = trimmed(line.substr(0, eq));
        std::string value = trimmed(line.substr(eq + 1));
        if (!seen.insert(key).second) return fail("\"" + key + "\" given twice");
        std::string why;
        double v = 0;
        if (key == "id") {
            d.id = value;
        } else if (key == "microphone") {
            d.microphone = value;
        } else if (key == "notes") {
            d.notes = value;
        } else if (key == "position") {
            Position p;
            if (!position(value, p, why)) return fail(why);
            d.position = p;
        } else if (key == "elevation") {
            if (!number(value, v)) return fail("elevation is not a number of metres: " + value);
            d.elevation = v;
        } else if (key == "sensitivity") {
            if (!number(value, v)) return fail("sensitivity is not a number (dBFS for 94 dB SPL): " + value);
            d.sensitivity = v;
        } else {
            // An unknown key is an error, so a misspelt one is reported instead of leaving its
            // setting silently empty.
            return fail("unknown key \"" + key +
                        "\" (known: id, position, elevation, microphone, sensitivity, notes)");
        }
    }
    out = d;
    return true;
}

bool ReadDeployment(const std::string& path, Deployment& out, std::string& error) {
    // Without O_NONBLOCK, opening a FIFO would wait for a writer before fstat could refuse it.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    std::string text;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (!ok) error = path + ": not a regular file";
    if (ok && static_cast<size_t>(st.st_size) > MaxFileBytes) {
        error = path + ": larger than 64 KiB, not a deployment file";
        ok = false;
    }
    char buf[4096];
    while (ok) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = path + ": " + std::strerror(errno);
            ok = false;
        } else if (n == 0) {
            break;
        } else {
            text.append(buf, static_cast<size_t>(n));
            // Checked again while reading: a file can grow after fstat, or report a size of 0 as
            // those in /proc do.
            if (text.size() > MaxFileBytes) {
                error = path + ": larger than 64 KiB, not a deployment file";
                ok = false;
            }
        }
    }
    ::close(fd);
    return ok && ParseDeployment(text, path, out, error);
}
