// Which rclone config the upload hands to rclone, and whether it may: the
// store's keys live only in a file no one but the upload's user can read.
#ifndef UPLOAD_CREDENTIALS_H
#define UPLOAD_CREDENTIALS_H

#include <string>

// The config file to use: the one given, else systemd's credential
// "rclone.conf" ($CREDENTIALS_DIRECTORY), else $RCLONE_CONFIG, else rclone's
// own default file when there is one, else "" (rclone reads RCLONE_CONFIG_*
// variables).
std::string ChooseRcloneConfig(const std::string& given);

// "" when path (if any) is a regular file that neither group nor others
// may read or write; else one line saying what is wrong.
std::string CheckRcloneConfig(const std::string& path);

#endif
