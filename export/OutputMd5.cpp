/*
 * Takes the MD5 of files and keeps it in a one-line record beside each output. Md5RecordText
 * defines that line for the writers and for ReadMd5Record, which accepts nothing else. Both
 * writers first put the record under a temporary name through prepare, then commit it, and discard
 * the temporary on failure.
 */
#include "OutputMd5.h"

#include "SafeOutput.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>

std::string Md5Sum::Hex()
{
    uint8_t digest[MD5_DIGEST_LENGTH];
    MD5Final(digest, &m_Ctx);
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (uint8_t b : digest) {
        // High half first, as md5sum writes it: the byte 0x3a gives "3a".
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return hex;
}

std::string Md5RecordName(const std::string& outputName)
{
    return outputName + ".md5";
}

std::string Md5RecordText(const std::string& hex, const std::string& outputName)
{
    return hex + "  " + outputName + "\n";
}

std::string ReadMd5Record(const std::string& recordPath, const std::string& outputName)
{
    std::ifstream in(recordPath, std::ios::binary);
    // 200 bytes hold a record for a name of up to 165: 32 digits, two spaces, the name and a
    // newline. A file that can't be opened leaves the text empty, which fails the comparison
    // below.
    std::string text(200, '\0');
    in.read(&text[0], static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(in.gcount()));
    const std::string hex = text.substr(0, 32);
    // Builds the line anew from the first 32 characters and compares all of it, so another name, a
    // second line or a CR LF end is refused. The digits need their own check, as any 32 characters
    // would pass the first.
    if (text != Md5RecordText(hex, outputName) ||
        !std::all_of(hex.begin(), hex.end(), [](unsigned char c) { return std::isdigit(c) || (c >= 'a' && c <= 'f'); })) {
        return "";
    }
    return hex;
}

std::string Md5OfFile(const std::string& path, int& err)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        err = errno;
        return "";
    }
    Md5Sum sum;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            // Saved before close, which may set errno itself.
            err = errno;
            close(fd);
            return "";
        }
        if (n == 0) {
            break;
        }
        sum.Update(buffer, static_cast<size_t>(n));
    }
    close(fd);
    err = 0;
    return sum.Hex();
}

namespace {

int prepare(const OutputDir& dir, const std::string& outputName, const std::string& hex)
{
    int err = 0;
    const int fd = dir.CreateTemporary(Md5RecordName(outputName), err);
    if (fd < 0) {
        return err;
    }
    const std::string text = Md5RecordText(hex, outputName);
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        // A short write need not set errno, so EIO stands in when it is zero; a 0 here would read
        // as success.
        err = errno != 0 ? errno : EIO;
        close(fd);
        return err;
    }
    return OutputDir::SyncAndClose(fd);
}

} // namespace

int CommitWithMd5Record(const OutputDir& dir, const std::string& outputName, const std::string& hex)
{
    const std::string record = Md5RecordName(outputName);
    // The new record is written and synced first, so a failure here leaves the earlier output and
    // its record as they were.
    int err = prepare(dir, outputName, hex);
    if (err == 0 && dir.Exists(record)) {
        // The directory is synced so that the removal is on disk before the new output takes the
        // name.
        err = unlink(dir.PathOf(record).c_str()) != 0 ? errno : SyncDirectory(dir.Path());
    }
    if (err == 0) {
        err = dir.Commit(outputName);
    }
    if (err == 0) {
        err = dir.Commit(record);
    }
    if (err != 0) {
        dir.Discard(record);
    }
    return err;
}

// For an output that already has its final name; only the record is written and committed.
int PlaceMd5Record(const OutputDir& dir, const std::string& outputName, const std::string& hex)
{
    const std::string record = Md5RecordName(outputName);
    int err = prepare(dir, outputName, hex);
    if (err == 0) {
        err = dir.Commit(record);
    }
    if (err != 0) {
        dir.Discard(record);
    }
    return err;
}
