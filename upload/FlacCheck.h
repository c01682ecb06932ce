// What the export verified of a FLAC output: its audio decoded sample for
// sample equal to the raw source, whose MD5 STREAMINFO carries. Decoding
// the file again against that MD5 tells whether it is still that audio.
#ifndef UPLOAD_FLACCHECK_H
#define UPLOAD_FLACCHECK_H

#include <string>

// "" when the file decodes whole to the audio its STREAMINFO's MD5 names;
// else what is wrong.
std::string CheckFlacAudio(const std::string& path);

#endif
