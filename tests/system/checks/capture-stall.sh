#!/bin/bash
# Guest check: audio the sound device overwrote while the recorder's capture
# thread was held off is reported as a loss, where it lies.
#
# RtAudio's ALSA backend never stops the stream on an overrun: a capture
# thread held off for longer than the device's buffer (16384 frames, 341 ms,
# on the loopback card's default device) reads, as if in sequence, audio one
# buffer later; the recorder must say so ("lost N frames at D00000k frame F:
# ..."). A round records from sound device 0 while the frame pattern plays,
# and holds the capture thread off past the buffer: the first (30 s) by
# SIGSTOP of the whole recorder for 0.6 s and later by a SCHED_FIFO busy loop
# on every CPU for 0.6 s, both of which must be reported; the second (20 s) by
# the busy loop against RECORD_REALTIME_PRIORITY=60, which outranks it (its
# comments must not say that real-time scheduling was refused).
# Every place where the stored pattern departs from consecutive counters must
# lie inside a reported stretch; what was provoked and found is printed, one
# line per round ("round <how>: departures=... reported_frames=...").
#
# Runs as root in the guest (see checks/README): needs record, $SYS_TOOL
# (the pattern tool: `$SYS_TOOL check <run directory>`), $SYS_DEPARTURES (the
# stage's rule for departures), chrt and taskset;
# $SYS_OUT keeps the rounds' files. Status 0 passed, 1 failed, 77 skipped.
set -u
command -v record >/dev/null && command -v chrt >/dev/null && [ -x "${SYS_TOOL:-}" ] && [ -r "${SYS_DEPARTURES:-}" ] || exit 77
base=$(mktemp -d /var/tmp/capture-stall.XXXXXX)
out=${SYS_OUT:-$base}
fail=0

# Busy loops under SCHED_FIFO at priority 40, one on each CPU, for $1
# microseconds; each ends itself (a timer process of lower priority could
# not run to end it).
hog() {
    local cpu pids=()
    for cpu in $(seq 0 $(( $(nproc) - 1 ))); do
        taskset -c "$cpu" chrt -f 40 bash -c 'end=$(( ${EPOCHREALTIME/./} + $1 ))
            while (( ${EPOCHREALTIME/./} < end )); do :; done' hog "$1" & pids+=($!)
    done
    wait "${pids[@]}" 2>/dev/null
}

# round <name> <how: stop+hog|hog> <expect: loss|granted> [VAR=value ...]
# (stop+hog: a loss reported for each)
round() {
    local name=$1 how=$2 expect=$3; shift 3
    local data=$base/$name run pid status minutes=0.34 want=1
    [ "$how" = hog ] || { minutes=0.5; want=2; }
    env "$@" record "$minutes" "$data" >"$base/$name.out" 2>"$base/$name.err" &
    pid=$!
    sleep 9
    if [ "$how" = stop+hog ]; then
        kill -STOP "$pid"; sleep 0.6; kill -CONT "$pid"
        sleep 9
    fi
    hog 600000
    wait "$pid"; status=$?
    run=$data/R00000
    "$SYS_TOOL" check "$run" >"$base/$name.check"
    cp -r "$base/$name".* "$run/Log_comments" "$out/" 2>/dev/null
    # Each departure placed by the stage's one rule (departures.sh); the
    # player's own replays are none.
    bash "$SYS_DEPARTURES" "$base/$name.check" "$run/Log_comments" "$out/play.log" >"$base/$name.departures"
    awk -v name="$name" -v expect="$expect" -v want="$want" -v status="$status" '
        FNR == 1 { file = FILENAME == ARGV[1] ? 1 : FILENAME == ARGV[2] ? 2 : 3 }
        file == 1 && $1 == "cut" { print "  the checker left " $4 " departures out of its list"; bad = 1 }
        file == 1 && ($1 == "gap" || $1 == "back") { print "  departure not reported: " $2 " frame " $3 " (by " $4 " frames)"; bad = 1 }
        file == 2 && /^run=/ { for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] } }
        file == 3 && /real-time scheduling not granted/ { refused = 1 }
        file == 3 && /Start of recording/ { started = 1 }
        file == 3 && match($0, /: lost [0-9]+ frames? at D[0-9]+ frame [0-9]+:/) {
            split(substr($0, RSTART + 2, RLENGTH - 3), w, " "); losses++; told += w[2]
        }
        END {
            if (status != 0) bad = 1
            if (v["frames"] == "" || v["frames"] == 0) { print "  nothing stored"; bad = 1 }
            if (!started) { print "  no comments file telling the start"; bad = 1 }
            if (expect == "granted" && refused) { print "  real-time scheduling not granted"; bad = 1 }
            if (expect == "loss" && losses < want) { print "  the held-off capture thread was not reported (" losses + 0 " losses of " want ")"; bad = 1 }
            printf "round %s: status=%d departures=%d (gaps=%d back=%d) reported=%d reported_frames=%d%s\n",
                name, status, v["gaps"] + v["back"], v["gaps"], v["back"], losses, told, bad ? " FAIL" : ""
            exit bad
        }' "$base/$name.departures" "$base/$name.check" <(grep -a ': lost \|real-time\|Start of recording' "$run/Log_comments" 2>/dev/null) || fail=1
    grep -h 'lost \|real-time' "$run/Log_comments" | sed 's/^/    /'
}

round stopped-hogged stop+hog loss
round realtime hog granted RECORD_REALTIME_PRIORITY=60
rm -rf "$base"
exit $fail
