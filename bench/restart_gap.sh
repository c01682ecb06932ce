#!/usr/bin/env bash
# The gap between two consecutive runs under the example unit's restart:
# runs of RUN_MINUTES back to back, each started a second (RestartSec=) after
# the previous one ended, with the unit's settings, on a private JACK dummy
# server. From each run's health report: the gap is the next run's first
# frame less the end of this run's last frame (its first frame plus its
# frames at the rate measured over it).
#
#   bench/restart_gap.sh <record program> [runs] [run minutes]
set -euo pipefail
RECORD=${1:?usage: bench/restart_gap.sh <record program> [runs] [run minutes]}
RUNS=${2:-4}
RUN_MINUTES=${3:-0.5}
WORK=$(mktemp -d "${TMPDIR:-/tmp}/record-gap.XXXXXX")
JACKD_PID=
cleanup() {
    if [ -n "$JACKD_PID" ]; then kill -TERM "$JACKD_PID" 2>/dev/null || true; wait "$JACKD_PID" 2>/dev/null || true; fi
    rm -rf "$WORK"
}
trap cleanup EXIT

export JACK_DEFAULT_SERVER=recgap$$ JACK_NO_AUDIO_RESERVATION=1
unset JACK_PROMISCUOUS_SERVER || true
jackd -n "$JACK_DEFAULT_SERVER" -t 5000 -d dummy -r 48000 -p 512 -C 2 -P 2 >"$WORK/jackd.log" 2>&1 &
JACKD_PID=$!
for _ in $(seq 1 100); do
    JACK_NO_START_SERVER=1 jack_lsp 2>/dev/null | grep -q '^system:capture_2$' && break
    sleep 0.2
done
export JACK_NO_START_SERVER=1
export RECORD_SYNC_SECONDS=10 RECORD_STALE_GUARD=take RECORD_REPORT=1

for run in $(seq 1 "$RUNS"); do
    "$RECORD" "$RUN_MINUTES" "$WORK/data" >>"$WORK/record.out" 2>>"$WORK/record.err" || true
    [ "$run" -lt "$RUNS" ] && sleep 1
done

python3 - "$WORK/data" <<'PY'
import datetime, glob, os, re, sys
data = sys.argv[1]
runs = []
for rundir in sorted(glob.glob(os.path.join(data, "R[0-9]*"))):
    text = open(os.path.join(rundir, "Log_comments")).read()
    m = re.search(r"file D000000 frames=(\d+) first_frame_utc=(\S+) \S+ rate_ppm=(\S+)", text)
    if not m:
        continue
    first = datetime.datetime.strptime(m.group(2), "%Y-%m-%dT%H:%M:%S.%fZ").timestamp()
    ppm = float(m.group(3)) if m.group(3) != "unknown" else 0.0
    runs.append((os.path.basename(rundir), first, int(m.group(1)), ppm))
gaps = []
for (name, first, frames, ppm), nxt in zip(runs, runs[1:]):
    end = first + frames / (48000.0 * (1 + ppm / 1e6))
    gaps.append(nxt[1] - end)
    print("%s -> %s: gap %.3f s (rate %+.1f ppm)" % (name, nxt[0], nxt[1] - end, ppm))
if gaps:
    print("gap: median %.3f s, min %.3f s, max %.3f s over %d restarts" %
          (sorted(gaps)[len(gaps) // 2], min(gaps), max(gaps), len(gaps)))
PY
