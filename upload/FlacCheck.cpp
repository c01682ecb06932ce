/*
 * Decodes a FLAC file from start to end and throws the samples away, keeping only whether the
 * decoder's own MD5 agrees with the stored one. The callbacks report through a Check on
 * CheckFlacAudio's stack, which outlives the decoder's use of it.
 */
#include "FlacCheck.h"

#include <FLAC/stream_decoder.h>

namespace {

struct Check {
    bool md5Set = false;
    bool error = false;
};

FLAC__StreamDecoderWriteStatus onWrite(const FLAC__StreamDecoder*, const FLAC__Frame*, const FLAC__int32* const[],
                                       void*)
{
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void onMetadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* metadata, void* data)
{
    auto* check = static_cast<Check*>(data);
    if (metadata->type == FLAC__METADATA_TYPE_STREAMINFO) {
        for (FLAC__byte b : metadata->data.stream_info.md5sum) {
            // FLAC writes sixteen zero bytes for an unknown MD5, so one other byte proves it was
            // set.
            check->md5Set = check->md5Set || b != 0;
        }
    }
}

void onError(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* data)
{
    // The decoder may resynchronise after an error and still reach the end, so the error is
    // remembered here.
    static_cast<Check*>(data)->error = true;
}

} // namespace

std::string CheckFlacAudio(const std::string& path)
{
    FLAC__StreamDecoder* d = FLAC__stream_decoder_new();
    if (d == nullptr) {
        return "can't make a FLAC decoder";
    }
    FLAC__stream_decoder_set_md5_checking(d, true);
    Check check;
    if (FLAC__stream_decoder_init_file(d, path.c_str(), onWrite, onMetadata, onError, &check) !=
        FLAC__STREAM_DECODER_INIT_STATUS_OK) {
        FLAC__stream_decoder_delete(d);
        return "can't be opened as FLAC";
    }
    const bool decoded = FLAC__stream_decoder_process_until_end_of_stream(d) != 0;
    // finish gives the MD5 verdict, so it must come before delete. Without a stored MD5 it has
    // nothing to compare and doesn't fail, hence the separate md5Set test.
    const bool md5Same = FLAC__stream_decoder_finish(d) != 0;
    FLAC__stream_decoder_delete(d);
    if (!decoded || check.error) {
        return "its FLAC stream is damaged";
    }
    if (!check.md5Set) {
        return "its STREAMINFO holds no MD5";
    }
    if (!md5Same) {
        return "its audio no longer matches the MD5 the export wrote";
    }
    return "";
}
