/*
 * Encodes raw frames to FLAC on an open descriptor and proves a finished file against the same raw
 * frames. libFLAC does its input and output through the callbacks here: the encoder's share a
 * Sink, the decoder's share a Check, and both structures collect the details that libFLAC's own
 * status would lose. Verification compares each decoded block with the source as it arrives, and
 * only afterwards weighs what the callbacks noted. Reading back the GUANO comment stands apart and
 * needs the metadata only, not the audio.
 */
#include "FlacOutput.h"

#include "AudioFormat.h"
#include "OutputMd5.h"

#include <FLAC/metadata.h>
#include <FLAC/stream_decoder.h>
#include <FLAC/stream_encoder.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace {

const unsigned DefaultLevel = 5;
const uint32_t ChunkFrames = 8192;
// At 48000 Hz this puts 480000 frames between two seek points.
const uint32_t SeekPointSeconds = 10;

// The encoder's destination. err keeps the errno of a failed write, because libFLAC learns only
// that the callback failed.
struct Sink {
    int fd;
    int err = 0;
};

FLAC__StreamEncoderWriteStatus writeBytes(const FLAC__StreamEncoder*, const FLAC__byte buffer[], size_t bytes,
                                          uint32_t, uint32_t, void* data)
{
    Sink* sink = static_cast<Sink*>(data);
    // write may take only part of the buffer or be interrupted by a signal, so it goes on from
    // where it stopped until all bytes are out.
    for (size_t done = 0; done < bytes;) {
        const ssize_t n = write(sink->fd, buffer + done, bytes - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // A write that takes nothing sets no errno; EIO stands in, so that err is nonzero
            // after every failure and the loop cannot spin.
            sink->err = n < 0 ? errno : EIO;
            return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
        }
        done += static_cast<size_t>(n);
    }
    return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
}

// The encoder needs to seek because it goes back at the end to fill in STREAMINFO and the seek
// table, whose values are known only once all audio is encoded.
FLAC__StreamEncoderSeekStatus seekTo(const FLAC__StreamEncoder*, FLAC__uint64 offset, void* data)
{
    Sink* sink = static_cast<Sink*>(data);
    return lseek(sink->fd, static_cast<off_t>(offset), SEEK_SET) < 0 ? FLAC__STREAM_ENCODER_SEEK_STATUS_ERROR
                                                                     : FLAC__STREAM_ENCODER_SEEK_STATUS_OK;
}

FLAC__StreamEncoderTellStatus tellWhere(const FLAC__StreamEncoder*, FLAC__uint64* offset, void* data)
{
    Sink* sink = static_cast<Sink*>(data);
    const off_t at = lseek(sink->fd, 0, SEEK_CUR);
    if (at < 0) {
        return FLAC__STREAM_ENCODER_TELL_STATUS_ERROR;
    }
    *offset = static_cast<FLAC__uint64>(at);
    return FLAC__STREAM_ENCODER_TELL_STATUS_OK;
}

struct EncoderFree {
    void operator()(FLAC__StreamEncoder* e) const { FLAC__stream_encoder_delete(e); }
};
struct DecoderFree {
    void operator()(FLAC__StreamDecoder* d) const { FLAC__stream_decoder_delete(d); }
};
struct MetadataFree {
    void operator()(FLAC__StreamMetadata* m) const { FLAC__metadata_object_delete(m); }
};
using MetadataPtr = std::unique_ptr<FLAC__StreamMetadata, MetadataFree>;

// The decoded stream against its source.
struct Check {
    const RawSource* raw = nullptr;
    const Progress* progress = nullptr;
    const FrameTap* tap = nullptr;
    // Frames compared equal so far, which is also the raw index of the next decoded frame.
    uint64_t frame = 0;
    bool formatOk = true;
    bool streamInfoSeen = false;
    bool md5Set = false;
    uint64_t totalSamples = 0;
    std::string mismatch;
    std::string decodeError;
    // The file as the decoder reads it, its bytes summed on the way.
    int fd = -1;
    // Set when read returns 0. It answers libFLAC's end-of-file question and tells VerifyFlac
    // whether any bytes are still unread.
    bool atEnd = false;
    int readErrno = 0;
    Md5Sum* sum = nullptr;
};

FLAC__StreamDecoderReadStatus readBytes(const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes, void* data)
{
    Check* check = static_cast<Check*>(data);
    ssize_t n;
    while ((n = read(check->fd, buffer, *bytes)) < 0 && errno == EINTR) {
    }
    if (n < 0) {
        check->readErrno = errno;
        *bytes = 0;
        return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
    }
    *bytes = static_cast<size_t>(n);
    if (n == 0) {
        check->atEnd = true;
        return FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
    }
    // The decoder gets no seek callback, so the bytes pass here once and in file order, as the sum
    // needs.
    if (check->sum != nullptr) {
        check->sum->Update(buffer, *bytes);
    }
    return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
}

FLAC__bool atEndOf(const FLAC__StreamDecoder*, void* data)
{
    return static_cast<Check*>(data)->atEnd;
}

FLAC__StreamDecoderWriteStatus compareFrames(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                             const FLAC__int32* const buffer[], void* data)
{
    Check* check = static_cast<Check*>(data);
    const uint32_t n = frame->header.blocksize;
    // Checked before the samples are touched: buffer[1] exists only when there are two channels.
    if (frame->header.channels != Channels || frame->header.bits_per_sample != 16) {
        check->formatOk = false;
        return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
    // Keeps the comparison below from asking raw for frames past its end.
    if (check->frame + n > check->raw->Frames()) {
        check->mismatch = "more frames than the raw file holds";
        return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
    // Branch-free over the block (the compiler vectorizes it); the frame
    // that differs is looked for only when one does.
    const RawSource& raw = *check->raw;
    const uint64_t first = check->frame;
    // XOR gives 0 for equal samples and OR keeps any set bit, so differs stays 0 only if the whole
    // block matches: 5 ^ 5 is 0, while 5 ^ 4 is 1.
    FLAC__int32 differs = 0;
    for (uint32_t i = 0; i < n; ++i) {
        differs |= (buffer[0][i] ^ raw.Sample(first + i, 0)) | (buffer[1][i] ^ raw.Sample(first + i, 1));
    }
    if (differs != 0) {
        uint32_t i = 0;
        while (i < n && buffer[0][i] == raw.Sample(first + i, 0) && buffer[1][i] == raw.Sample(first + i, 1)) {
            ++i;
        }
        check->mismatch = "frame " + std::to_string(first + i) + " differs from the raw file";
        return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
    // Called after the comparison, so the tap never sees a block that failed it.
    if (*check->tap) {
        (*check->tap)(raw, first, n);
    }
    check->frame += n;
    (*check->progress)(n);
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void noteStreamInfo(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* metadata, void* data)
{
    Check* check = static_cast<Check*>(data);
    if (metadata->type == FLAC__METADATA_TYPE_STREAMINFO) {
        const FLAC__StreamMetadata_StreamInfo& info = metadata->data.stream_info;
        check->streamInfoSeen = true;
        // In FLAC an MD5 of all zero bytes means that none was computed; one nonzero byte is
        // enough to count it as set.
        for (FLAC__byte b : info.md5sum) {
            check->md5Set = check->md5Set || b != 0;
        }
        check->totalSamples = info.total_samples;
        check->formatOk = check->formatOk && info.sample_rate == SamplesPerSecond && info.channels == Channels &&
                          info.bits_per_sample == 16;
    }
}

void noteError(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status, void* data)
{
    Check* check = static_cast<Check*>(data);
    // The decoder can resynchronize and go on after an error, so several may arrive; the first is
    // kept as the likeliest to be near the cause.
    if (check->decodeError.empty()) {
        check->decodeError = FLAC__StreamDecoderErrorStatusString[status];
    }
}

} // namespace

std::string WriteFlac(int fd, const RawSource& raw, const ExportFacts& facts, const Progress& progress,
                      int& writeErrno, const FrameTap& tap)
{
    writeErrno = 0;
    std::unique_ptr<FLAC__StreamEncoder, EncoderFree> encoder(FLAC__stream_encoder_new());
    MetadataPtr comments(FLAC__metadata_object_new(FLAC__METADATA_TYPE_VORBIS_COMMENT));
    MetadataPtr seekTable(FLAC__metadata_object_new(FLAC__METADATA_TYPE_SEEKTABLE));
    if (!encoder || !comments || !seekTable) {
        return "out of memory for the FLAC encoder";
    }
    for (const auto& field : VorbisComments(facts)) {
        // The entry's text is allocated by the library. With copy false the comment block takes it
        // over and frees it with itself, so it must not be freed here.
        FLAC__StreamMetadata_VorbisComment_Entry entry;
        if (!FLAC__metadata_object_vorbiscomment_entry_from_name_value_pair(&entry, field.first.c_str(),
                                                                             field.second.c_str()) ||
            !FLAC__metadata_object_vorbiscomment_append_comment(comments.get(), entry, /*copy=*/false)) {
            return "can't make the Vorbis comment " + field.first;
        }
    }
    // Only the sample positions are laid out here; the encoder fills in the offsets as it goes.
    // 1200000 frames get points at 0, 480000 and 960000. The encoder demands a sorted table
    // without duplicates, hence the sort.
    if (!FLAC__metadata_object_seektable_template_append_spaced_points_by_samples(
            seekTable.get(), SeekPointSeconds * SamplesPerSecond, raw.Frames()) ||
        !FLAC__metadata_object_seektable_template_sort(seekTable.get(), /*compact=*/true)) {
        return "can't make the seek table";
    }
    // The encoder keeps pointers to these blocks and does not own them, so they must live until it
    // has finished.
    FLAC__StreamMetadata* blocks[] = {comments.get(), seekTable.get()};
    FLAC__StreamEncoder* e = encoder.get();
    // These settings are accepted only before the stream is initialized.
    if (!FLAC__stream_encoder_set_channels(e, Channels) || !FLAC__stream_encoder_set_bits_per_sample(e, 16) ||
        !FLAC__stream_encoder_set_sample_rate(e, SamplesPerSecond) ||
        !FLAC__stream_encoder_set_compression_level(e, DefaultLevel) ||
        !FLAC__stream_encoder_set_total_samples_estimate(e, raw.Frames()) ||
        !FLAC__stream_encoder_set_metadata(e, blocks, 2)) {
        return "can't set up the FLAC encoder";
    }
    Sink sink{fd};
    const FLAC__StreamEncoderInitStatus init =
        FLAC__stream_encoder_init_stream(e, writeBytes, seekTo, tellWhere, nullptr, &sink);
    if (init != FLAC__STREAM_ENCODER_INIT_STATUS_OK) {
        return std::string("can't start the FLAC encoder (") + FLAC__StreamEncoderInitStatusString[init] + ")";
    }
    std::vector<FLAC__int32> chunk(ChunkFrames * Channels);
    bool ok = true;
    for (uint64_t at = 0; ok && at < raw.Frames();) {
        // The last chunk takes what is left: 20000 frames go in as 8192, 8192 and 3616.
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(ChunkFrames, raw.Frames() - at));
        for (uint32_t i = 0; i < n; ++i) {
            chunk[2 * i] = raw.Sample(at + i, 0);
            chunk[2 * i + 1] = raw.Sample(at + i, 1);
        }
        ok = FLAC__stream_encoder_process_interleaved(e, chunk.data(), n);
        if (tap) {
            tap(raw, at, n);
        }
        at += n;
        progress(n);
    }
    // Finishing flushes the last partial block and rewrites the header, so it can fail on its own
    // and its result counts as much as the loop's. It is called after a failed chunk too.
    const bool finished = FLAC__stream_encoder_finish(e);
    if (!ok || !finished || sink.err != 0) {
        writeErrno = sink.err;
        // A write error comes first: the encoder's state would only say that a callback failed,
        // while the errno tells why.
        if (sink.err != 0) {
            return "write failed";
        }
        return std::string("the FLAC encoder failed (") +
               FLAC__StreamEncoderStateString[FLAC__stream_encoder_get_state(e)] + ")";
    }
    return "";
}

std::string VerifyFlac(const std::string& path, const RawSource& raw, const Progress& progress, const FrameTap& tap,
                       std::string* md5Hex)
{
    std::unique_ptr<FLAC__StreamDecoder, DecoderFree> decoder(FLAC__stream_decoder_new());
    if (!decoder) {
        return "out of memory for the FLAC decoder";
    }
    FLAC__StreamDecoder* d = decoder.get();
    // Every sample is compared with its source, which proves more than
    // recomputing the MD5 would, at a third of the cost; the MD5 the
    // encoder computed from the same samples must be in STREAMINFO.
    FLAC__stream_decoder_set_md5_checking(d, false);
    Check check;
    check.raw = &raw;
    check.progress = &progress;
    check.tap = &tap;
    Md5Sum sum;
    check.sum = md5Hex != nullptr ? &sum : nullptr;
    check.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (check.fd < 0 ||
        FLAC__stream_decoder_init_stream(d, readBytes, nullptr, nullptr, nullptr, atEndOf, compareFrames,
                                         noteStreamInfo, noteError, &check) != FLAC__STREAM_DECODER_INIT_STATUS_OK) {
        if (check.fd >= 0) {
            close(check.fd);
        }
        return "can't open it for decoding";
    }
    // True does not yet mean a good file: errors the decoder recovered from are only in
    // decodeError, which is checked below.
    bool decoded = FLAC__stream_decoder_process_until_end_of_stream(d);
    FLAC__stream_decoder_finish(d);
    // The sum covers the whole file: whatever follows the last frame too.
    if (decoded && md5Hex != nullptr && !check.atEnd) {
        FLAC__byte rest[4096];
        size_t n = sizeof rest;
        // Called directly, as the decoder would, so that the same code updates the sum. n is both
        // the room offered and the count returned, so it is reset on each round.
        while (readBytes(d, rest, &n, &check) == FLAC__STREAM_DECODER_READ_STATUS_CONTINUE) {
            n = sizeof rest;
        }
    }
    close(check.fd);
    // From the most specific cause to the least: a read error or a mismatch also aborts the
    // decoder, and would otherwise be reported as a bare decoding failure.
    if (check.readErrno != 0) {
        return std::string("can't read it back (") + std::strerror(check.readErrno) + ")";
    }
    if (!check.mismatch.empty()) {
        return check.mismatch;
    }
    if (!check.formatOk || !check.streamInfoSeen) {
        return "not 2 channels of 16 bits at 48000 Hz";
    }
    if (!check.decodeError.empty()) {
        return "decoding failed (" + check.decodeError + ")";
    }
    if (!decoded) {
        return "decoding failed";
    }
    // Extra frames were refused during decoding, so this catches a stream that ends early, and a
    // STREAMINFO whose total disagrees with the source.
    if (check.frame != raw.Frames() || check.totalSamples != raw.Frames()) {
        return "holds " + std::to_string(check.frame) + " frames, not " + std::to_string(raw.Frames());
    }
    if (!check.md5Set) {
        return "its STREAMINFO holds no MD5";
    }
    // Handed over only on success; after a failure the caller's string is unchanged.
    if (md5Hex != nullptr) {
        *md5Hex = sum.Hex();
    }
    return "";
}

bool ReadFlacGuano(const std::string& path, std::string& guano)
{
    FLAC__StreamMetadata* tags = nullptr;
    if (!FLAC__metadata_get_tags(path.c_str(), &tags)) {
        return false;
    }
    // The library allocated the tags; from here every return frees them.
    MetadataPtr owned(tags);
    const int at = FLAC__metadata_object_vorbiscomment_find_entry_from(tags, 0, "GUANO");
    if (at < 0) {
        return false;
    }
    const FLAC__StreamMetadata_VorbisComment_Entry& entry = tags->data.vorbis_comment.comments[at];
    // The entry is the whole NAME=value text, taken by its length.
    const std::string text(reinterpret_cast<const char*>(entry.entry), entry.length);
    // Only the first '=' separates the name, so any in the GUANO text itself stay.
    const std::string::size_type eq = text.find('=');
    guano = eq == std::string::npos ? "" : text.substr(eq + 1);
    return true;
}
