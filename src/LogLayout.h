// Names inside a data directory, shared by the data log that makes them and
// every program that reads them:
//
//   <datadir>/.Log_active      guard: pid of the recorder writing here
//   <datadir>/.Log_cur_run     name of the newest run, e.g. "R00003"
//   <datadir>/Log_comments     time-stamped remarks of every run
//   <datadir>/R00003/.Log_cur_file   name of the run's newest data file
//   <datadir>/R00003/Log_comments    the remarks of this run
//   <datadir>/R00003/D000000 ...     raw audio (AudioFormat.h)
//
// A comments line is "<ctime>: <run directory>: <text>".
#ifndef LOG_LAYOUT_H
#define LOG_LAYOUT_H

#include <cstdint>
#include <ctime>
#include <string>

const std::string CUR_RUN_FILE = ".Log_cur_run";
const std::string CUR_DATA_FILE = ".Log_cur_file";
const std::string ACTIVE_FILE = ".Log_active";
const std::string COMMENT_FILE = "Log_comments";

// "R" and five digits (more past 99999).
std::string RunName(uint32_t n);
// "D" and six digits (more past 999999).
std::string DataFileName(uint32_t n);
// "R" or "D" (the prefix) followed by at least min_digits decimal digits
// whose value fits in 32 bits; sets n. Nothing else is a name.
bool ParseNumberedName(const std::string& name, char prefix, std::string::size_type min_digits, uint32_t& n);
// Whether name is exactly RunName(n) (DataFileName(n)) for some n, which it
// sets: "R3" and "R000003" are no run's name.
bool IsRunName(const std::string& name, uint32_t& n);
bool IsDataFileName(const std::string& name, uint32_t& n);
// A comments line's time: ctime's local time ("Thu Dec 14 11:02:00 2023")
// without its newline; "" when `when` cannot be rendered.
std::string CommentTime(std::time_t when);

#endif
