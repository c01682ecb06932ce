// Where a board stands and what it listens with: a small file of the
// board's settings (/etc/record/deployment), read by the export (into every
// output's metadata, the day's picture and levels) and by the schedule (the
// sun's times at the board's position). One reader for both.
//
//   # comments and blank lines are ignored
//   id = forest-07
//   position = 52.3702, 4.8952      latitude, longitude: decimal degrees, N and E positive
//   elevation = 12                  metres
//   microphone = Primo EM272 in a foam windshield
//   sensitivity = -28.5             dBFS for 94 dB SPL at 1 kHz
//   notes = east edge of the clearing, 1.5 m up
#ifndef EXPORT_DEPLOYMENT_H
#define EXPORT_DEPLOYMENT_H

#include <optional>
#include <string>

const std::string DefaultDeploymentPath = "/etc/record/deployment";

struct Position {
    double latitude = 0;  // -90 .. 90
    double longitude = 0; // -180 .. 180
};

struct Deployment {
    std::string id;
    std::optional<Position> position;
    std::optional<double> elevation;   // metres
    std::string microphone;
    std::optional<double> sensitivity; // dBFS for 94 dB SPL at 1 kHz
    std::string notes;
};

// Parses a deployment file's text; `name` is what error lines call it.
// False on the first bad line, with one line in `error` naming the file,
// the line's number and what is wrong; `out` is then left as it was.
bool ParseDeployment(const std::string& text, const std::string& name, Deployment& out, std::string& error);

// Reads and parses the file at `path` (a regular file of at most 64 KiB).
bool ReadDeployment(const std::string& path, Deployment& out, std::string& error);

#endif
