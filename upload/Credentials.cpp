/*
 * Finds the rclone config by a fixed precedence, then judges that file's type and mode. The choice
 * itself reports no errors: a path that can't be used comes to light in CheckRcloneConfig.
 */
#include "Credentials.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

std::string ChooseRcloneConfig(const std::string& given)
{
    if (!given.empty()) {
        return given;
    }
    const char* credentials = std::getenv("CREDENTIALS_DIRECTORY");
    if (credentials != nullptr && *credentials != '\0') {
        const std::string path = std::string(credentials) + "/rclone.conf";
        // A credentials directory without this file doesn't end the search; the environment is
        // asked next.
        if (access(path.c_str(), F_OK) == 0) {
            return path;
        }
    }
    const char* config = std::getenv("RCLONE_CONFIG");
    // Taken as it stands once set: an empty value ends the search with "", and a missing file is
    // not passed over.
    if (config != nullptr) {
        return config;
    }
    // rclone's own default, so that it is guarded too.
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    // A non-empty XDG_CONFIG_HOME rules out HOME, even when no config lies under it.
    const std::string own = xdg != nullptr && *xdg != '\0' ? std::string(xdg) + "/rclone/rclone.conf"
                            : home != nullptr && *home != '\0' ? std::string(home) + "/.config/rclone/rclone.conf"
                                                               : "";
    return !own.empty() && access(own.c_str(), F_OK) == 0 ? own : "";
}

std::string CheckRcloneConfig(const std::string& path)
{
    // rclone's own "no file at all" (the remotes come from the environment).
    if (path.empty() || path == "/dev/null") {
        return "";
    }
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        return "rclone config " + path + ": " + std::strerror(errno);
    }
    if (!S_ISREG(st.st_mode)) {
        return "rclone config " + path + ": not a regular file";
    }
    // Any group or other bit refuses the file: 0640 & 077 leaves 040, while 0600 leaves 0.
    if ((st.st_mode & 077) != 0) {
        char mode[16];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return "rclone config " + path + " is open to other users (mode " + mode +
               "); it holds the store's keys: make it 0600, or hand it over with LoadCredential=";
    }
    return "";
}
