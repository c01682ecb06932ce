/*
 * Parses the space policy's two settings and turns the amount to keep free into bytes. A
 * percentage stays one until KeepFreeBytes gets the file system's size; sizes with a unit become
 * bytes at once. The parsers write to the policy only on success, so a refused text leaves the
 * earlier values standing.
 */
#include "SpacePolicy.h"

#include <sys/statvfs.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

std::string ParseKeepFree(const std::string& text, SpacePolicy& policy)
{
    if (text.empty()) {
        return "it is empty";
    }
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // Whatever strtod left unread is the unit: "1.5G" gives 1.5 and "G".
    const std::string unit = end;
    // strtod itself would take a sign, a leading space, "inf" or "nan". The test for '-' also
    // catches "-0", which is not below zero.
    if (end == text.c_str() || !std::isfinite(v) || v < 0 || text[0] == '+' || text[0] == '-' || text[0] == ' ') {
        return "it is no size (10%, 500M, 2G)";
    }
    if (unit == "%") {
        if (v > 90) {
            return "more than 90 % would delete every archived file";
        }
        policy.percent = true;
        policy.value = v;
        return "";
    }
    double scale = 0;
    if (unit.empty()) {
        scale = 1;
    } else if (unit == "K") {
        scale = 1024;
    } else if (unit == "M") {
        scale = 1024.0 * 1024;
    } else if (unit == "G") {
        scale = 1024.0 * 1024 * 1024;
    } else if (unit == "T") {
        scale = 1024.0 * 1024 * 1024 * 1024;
    } else {
        return "unknown unit '" + unit + "' (%, K, M, G, T)";
    }
    policy.percent = false;
    // Fractions of a byte are dropped: "0.3K" is 307.2 and becomes 307.
    policy.value = std::floor(v * scale);
    return "";
}

std::string ParseWhenFull(const std::string& text, SpacePolicy& policy)
{
    if (text == "keep") {
        policy.whenFull = WhenFull::Keep;
    } else if (text == "give-up-oldest") {
        policy.whenFull = WhenFull::GiveUpOldest;
    } else {
        return "it takes keep or give-up-oldest";
    }
    return "";
}

uint64_t KeepFreeBytes(const SpacePolicy& policy, uint64_t totalBytes)
{
    if (policy.percent) {
        // 10 % of 64000000000 bytes is 6400000000.
        return static_cast<uint64_t>(static_cast<double>(totalBytes) * policy.value / 100.0);
    }
    return static_cast<uint64_t>(policy.value);
}

// On failure both outputs stay as they were and errno still tells why; keepSpace prints it.
bool FileSystemBytes(const std::string& path, uint64_t& freeBytes, uint64_t& totalBytes)
{
    struct statvfs fs;
    if (statvfs(path.c_str(), &fs) != 0) {
        return false;
    }
    // Widened before multiplying, so the product is formed in 64 bits. The block counts are in
    // units of f_frsize, not f_bsize.
    freeBytes = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
    totalBytes = static_cast<uint64_t>(fs.f_blocks) * fs.f_frsize;
    return true;
}

std::string KeepFreeText(const SpacePolicy& policy)
{
    char text[64];
    if (policy.percent) {
        std::snprintf(text, sizeof text, "%g %%", policy.value);
    } else {
        std::snprintf(text, sizeof text, "%.1f MB", policy.value / 1e6);
    }
    return text;
}
