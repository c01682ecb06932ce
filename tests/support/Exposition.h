// Reading Prometheus' text exposition format in tests: the metrics file
// itself, or a node exporter's /metrics page.
#ifndef EXPOSITION_H
#define EXPOSITION_H

#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

namespace testsupport {

// The samples: "name{labels}" as written, or just "name", to the value's
// text. Comment lines are left out.
inline std::map<std::string, std::string> exposedSamples(const std::string& text)
{
    std::map<std::string, std::string> samples;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        // Label values here hold no blanks: the value follows the first one.
        const size_t blank = line.find(' ');
        if (blank != std::string::npos) {
            samples[line.substr(0, blank)] = line.substr(blank + 1);
        }
    }
    return samples;
}

// A sample's value (strtod reads NaN, +Inf and -Inf); NaN when absent, so
// that every comparison with an absent value fails.
inline double exposedValue(const std::map<std::string, std::string>& samples, const std::string& key)
{
    const auto it = samples.find(key);
    return it == samples.end() ? std::nan("") : std::strtod(it->second.c_str(), nullptr);
}

} // namespace testsupport

#endif
