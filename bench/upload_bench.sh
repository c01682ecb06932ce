#!/usr/bin/env bash
# The upload part of scripts/bench: record-upload against a plain
# `rclone copy --checksum` of the same FLAC files to the same private store
# (tests/store/swift-store, on 127.0.0.1), CPU per GB and throughput, in
# rounds that alternate which goes first; the FLAC audio check's own cost
# (flac -t over the same files); and the wall time of eight boards uploading
# into one bucket at once.
#
#   upload_bench.sh <results-dir> <record-upload>
set -euo pipefail
OUT=$1
UPLOAD=$2
ROOT=$(cd "$(dirname "$0")/.." && pwd)
ROUNDS=${UPLOAD_ROUNDS:-3}
mkdir -p "$OUT"
rm -f "$OUT"/*.txt
WORK=$(mktemp -d "${TMPDIR:-/tmp}/record-upload-bench.XXXXXX")
STORE=$(mktemp -d /tmp/record-store.XXXXXX)
cleanup() { "$ROOT/tests/store/swift-store" stop "$STORE" || true; rm -rf "$WORK" "$STORE"; }
trap cleanup EXIT
"$ROOT/tests/store/swift-store" start "$STORE" >/dev/null
port=$(sed -n 's/^P_PROXY=//p' "$STORE/ports")
unset AWS_CA_BUNDLE
export RCLONE_CONFIG=/dev/null RCLONE_CONFIG_S3T_TYPE=s3 RCLONE_CONFIG_S3T_PROVIDER=Other \
    RCLONE_CONFIG_S3T_ENDPOINT=http://127.0.0.1:$port RCLONE_CONFIG_S3T_ACCESS_KEY_ID=test:tester \
    RCLONE_CONFIG_S3T_SECRET_ACCESS_KEY=testing RCLONE_CONFIG_S3T_REGION=us-east-1 \
    RCLONE_CONFIG_S3T_FORCE_PATH_STYLE=true
rclone mkdir s3t:bench

flac_of() {   # flac_of <path> <seconds>: sox's white noise, encoded by flac
    sox -q -n -r 48000 -c 2 -b 16 -e signed -t raw - synth "$2" whitenoise 2>/dev/null |
        flac -s -f --force-raw-format --endian=little --sign=signed --channels=2 --bps=16 \
            --sample-rate=48000 -o "$1" -
}
# Four files sent in one part and two in parts (from 32 MiB on).
EXP=$WORK/export
mkdir -p "$EXP"
for i in 0 1 2 3; do flac_of "$EXP/bench_20261215_0${i}0000.flac" 150; done
for i in 4 5; do flac_of "$EXP/bench_20261215_0${i}0000.flac" 450; done
# Each with the MD5 record record-export writes beside its outputs.
(cd "$EXP" && for f in *.flac; do md5sum "$f" >"$f.md5"; done)
bytes=$(du -cb "$EXP"/*.flac | tail -n 1 | cut -f1)
echo "bytes $bytes files 6" >"$OUT/files.txt"

for r in $(seq 1 "$ROUNDS"); do
    if [ $((r % 2)) -eq 1 ]; then order=(plain upload); else order=(upload plain); fi
    for what in "${order[@]}"; do
        if [ "$what" = plain ]; then
            # The same rclone settings the upload gives it.
            python3 "$ROOT/bench/cpu_time.py" "$OUT/plain-$r.txt" rclone copy --checksum --retries 2 \
                --low-level-retries 3 --s3-upload-cutoff 32Mi --s3-chunk-size 8Mi --s3-no-check-bucket \
                "$EXP" "s3t:bench/plain-$r"
        else
            python3 "$ROOT/bench/cpu_time.py" "$OUT/upload-$r.txt" "$UPLOAD" --state "$WORK/state-$r" \
                --keep-free 0 "$EXP" "s3t:bench/upload-$r" >/dev/null
        fi
    done
done
python3 "$ROOT/bench/cpu_time.py" "$OUT/flac-check.txt" bash -c 'for f in "$1"/*.flac; do flac -s -t "$f"; done' \
    _ "$EXP"

# The fleet: eight boards of four 20-second files each, at once.
flac_of "$WORK/seed.flac" 20
for b in 1 2 3 4 5 6 7 8; do
    mkdir -p "$WORK/board$b"
    for h in 08 09 10 11; do
        f=board0${b}_20261215_${h}0000.flac
        cp "$WORK/seed.flac" "$WORK/board$b/$f"
        (cd "$WORK/board$b" && md5sum "$f" >"$f.md5")
    done
done
begun=$(date +%s.%N)
pids=()
for b in 1 2 3 4 5 6 7 8; do
    "$UPLOAD" --state "$WORK/fleet-state$b" --keep-free 0 "$WORK/board$b" s3t:bench/fleet >/dev/null &
    pids+=($!)
done
status=0
for p in "${pids[@]}"; do wait "$p" || status=1; done
ended=$(date +%s.%N)
listed=$(rclone lsf -R --files-only s3t:bench/fleet | wc -l)
echo "wall_s $(python3 -c "print(round($ended - $begun, 2))") status $status objects $listed" >"$OUT/fleet.txt"
nproc >"$OUT/cores.txt"
