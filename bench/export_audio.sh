#!/usr/bin/env bash
# Makes raw audio in the data files' format (AudioFormat.h: two channels,
# signed 16-bit little-endian, 48000 Hz) for the exporter's benchmark, the
# same bytes on every run (sox -R seeds its generators with a fixed number,
# -D leaves dither out):
#
#   bench/export_audio.sh <kind> <seconds> <out.raw>
#
# kinds:
#   silence  digital silence, every sample 0
#   noise    pink noise at -60 dBFS RMS, the two channels independent, as
#            two microphones at a quiet site pick up
#   speech   synthetic speech (espeak-ng, peaks at -6 dBFS, 40 s in each
#            minute, the pauses between sentences digital silence) and
#            frequency sweeps (0.5 s from 2 to 5 kHz at -20 dBFS, every 2 s,
#            the other 20 s of each minute), the same in both channels
#   field    speech over noise: the two above mixed
set -euo pipefail
kind=$1
seconds=$2
out=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/export-audio.XXXXXX")
trap 'rm -rf "$work"' EXIT

FMT=(-r 48000 -c 2 -b 16 -e signed-integer)
RAW=(-t raw -r 48000 -c 2 -b 16 -e signed-integer -L)

noise() {   # noise <wav>: independent pink noise in each channel
    # One mono stream twice as long, its halves as the two channels. Pink
    # noise from sox peaks near full scale with its RMS 13 dB lower.
    sox -R -D -n -r 48000 -c 1 -b 16 "$work/mono.wav" synth $((2 * seconds)) pinknoise gain -47
    sox -R -D "$work/mono.wav" "$work/left.wav" trim 0 "$seconds"
    sox -R -D "$work/mono.wav" "$work/right.wav" trim "$seconds"
    sox -R -D -M "$work/left.wav" "$work/right.wav" "$1"
}

speech() {   # speech <wav>: one minute of speech and sweeps, repeated
    cat >"$work/text.txt" <<'EOF'
The recorder has been running on the ridge since Tuesday morning. Wind from
the north west, about ten knots, light rain after midnight. At six fifteen a
group of cranes passed overhead, calling, heading south. The second
microphone was moved to the fence post near the stream. Battery at twelve
point four volts. Nothing else to report for this visit; the next check is
planned for Friday afternoon.
EOF
    espeak-ng -s 150 -w "$work/voice.wav" -f "$work/text.txt"
    # (-V1: sox would warn that the empty pad at the start is left out)
    sox -R -D -V1 "$work/voice.wav" "${FMT[@]}" "$work/speech40.wav" gain -n -6 pad 0 40 trim 0 40
    sox -R -D -n "${FMT[@]}" "$work/sweeps.wav" synth 0.5 sine 2000-5000 gain -20 pad 0 1.5 repeat 9
    sox -R -D "$work/speech40.wav" "$work/sweeps.wav" "$work/minute.wav"
    sox -R -D "$work/minute.wav" "$work/long.wav" repeat $(((seconds + 59) / 60 - 1))
    sox -R -D "$work/long.wav" "$1" trim 0 "$seconds"
}

case $kind in
    silence) head -c $((seconds * 48000 * 4)) /dev/zero >"$out" ;;
    noise) noise "$work/n.wav" && sox -R -D "$work/n.wav" "${RAW[@]}" "$out" ;;
    speech) speech "$work/s.wav" && sox -R -D "$work/s.wav" "${RAW[@]}" "$out" ;;
    # -v 1: sox -m would otherwise scale each input by a half.
    field) noise "$work/n.wav" && speech "$work/s.wav" &&
        sox -R -D -m -v 1 "$work/s.wav" -v 1 "$work/n.wav" "${RAW[@]}" "$out" ;;
    *) echo "export_audio.sh: unknown kind '$kind' (silence, noise, speech, field)" >&2; exit 2 ;;
esac
size=$(stat -c %s "$out")
[ "$size" -eq $((seconds * 48000 * 4)) ] ||
    { echo "export_audio.sh: $out holds $size bytes, not $((seconds * 48000 * 4))" >&2; exit 1; }
