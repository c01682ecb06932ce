// The rclone binary as the upload's transport: every transfer, retry and
// checksum is rclone's. Run without a shell; the config file reaches it
// through RCLONE_CONFIG in its environment, never on its command line.
#ifndef UPLOAD_RCLONE_H
#define UPLOAD_RCLONE_H

#include <string>
#include <vector>

struct RcloneResult {
    int status = -1;  // the exit status; -1 when it could not be run or was killed
    std::string out;
    std::string err;
};

class Rclone {
public:
    // config: the rclone config file to use ("" for rclone's own choice);
    // flags: given to every command (the bandwidth timetable).
    Rclone(std::string binary, std::string config, std::vector<std::string> flags);

    RcloneResult Run(const std::vector<std::string>& args) const;

    // The last ERROR line of rclone's standard error, without its time
    // stamp and joined with its continuation lines: the store's own words.
    static std::string Reason(const std::string& err);

private:
    std::string m_Binary;
    std::string m_Config;
    std::vector<std::string> m_Flags;
};

#endif
