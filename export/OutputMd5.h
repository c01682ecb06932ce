// The MD5 of an output's bytes, taken while the export verifies it, kept
// beside the output as "<output>.md5" in md5sum's own format ("<32 hex>
// <name>", so `md5sum -c` checks it). The upload proves the store's copy
// against it without reading the output again.
#ifndef EXPORT_OUTPUTMD5_H
#define EXPORT_OUTPUTMD5_H

#include <cstddef>
#include <cstdint>
#include <string>

#include <md5.h>

class OutputDir;

class Md5Sum {
public:
    Md5Sum() { MD5Init(&m_Ctx); }
    void Update(const void* data, size_t size) { MD5Update(&m_Ctx, static_cast<const uint8_t*>(data), size); }
    // Lowercase hex; the sum is spent by it.
    std::string Hex();

private:
    MD5_CTX m_Ctx;
};

// "<output name>.md5".
std::string Md5RecordName(const std::string& outputName);
// The record's one line for outputName.
std::string Md5RecordText(const std::string& hex, const std::string& outputName);

// Reads the record at recordPath naming outputName: its MD5 (lowercase hex),
// or "" when it is missing or not such a record.
std::string ReadMd5Record(const std::string& recordPath, const std::string& outputName);

// The MD5 of the file's bytes, read whole: "" and err set when it can't be read.
std::string Md5OfFile(const std::string& path, int& err);

// Puts the output written under its temporary name in place with its record:
// any earlier record goes first, so that no record ever names other bytes
// than the output's (a crash between leaves an output without one, which a
// rerun writes). 0 or the errno.
int CommitWithMd5Record(const OutputDir& dir, const std::string& outputName, const std::string& hex);
// Writes the record of an output in place: 0 or the errno.
int PlaceMd5Record(const OutputDir& dir, const std::string& outputName, const std::string& hex);

#endif
