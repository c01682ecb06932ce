#!/bin/bash
# Guest check: audio the sound device overwrote while the recorder's capture
# thread was held off is reported as a loss, where it lies.
#
# RtAudio's ALSA backend never stops the stream on an overrun: a capture
# thread held off for longer than the device's buffer (4096 frames on the
# loopback card's default device) reads, as if in sequence, audio one buffer
# later; the recorder must say so ("lost N frames at D00000k frame F: ...").
# Each round records 20 s from sound device 0 while the frame pattern plays,
# and holds the capture thread off once: by SIGSTOP of the whole recorder for
# 0.25 s, or by a SCHED_FIFO busy loop on every CPU for 0.3 s. A last round
# runs the busy loop against RECORD_REALTIME_PRIORITY=60, which outranks it.
# Every place where the stored pattern departs from consecutive counters must
# lie inside a reported stretch; what was provoked and found is printed, one
# line per round ("round <how>: departures=... reported_frames=...").
#
# Runs as root in the guest (see checks/README): needs record, $SYS_TOOL
# (the pattern tool: `$SYS_TOOL check <run directory>`), chrt and taskset;
# $SYS_OUT keeps the rounds' files. Status 0 passed, 1 failed, 77 skipped.
set -u
command -v record >/dev/null && command -v chrt >/dev/null && [ -x "${SYS_TOOL:-}" ] || exit 77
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

# round <name> <how: stop|hog> <expect: loss|none> [VAR=value ...]
round() {
    local name=$1 how=$2 expect=$3; shift 3
    local data=$base/$name run pid status
    env "$@" record 0.34 "$data" >"$base/$name.out" 2>"$base/$name.err" &
    pid=$!
    sleep 9
    if [ "$how" = stop ]; then
        kill -STOP "$pid"; sleep 0.25; kill -CONT "$pid"
    else
        hog 300000
    fi
    wait "$pid"; status=$?
    run=$data/R00000
    "$SYS_TOOL" check "$run" >"$base/$name.check"
    cp -r "$base/$name".* "$run/Log_comments" "$out/" 2>/dev/null
    # Departures ("at D000000 frame=193344 ...") and reported stretches
    # ("lost 1472 frames at D000000 frame 193344: ...").
    awk -v name="$name" -v expect="$expect" -v status="$status" '
        FNR == 1 { file++ }
        # (a jump back by the player buffer, 24000 frames, is the player s own replay)
        # (or one where the player logged an underrun: see guest-entry.sh)
        file == 3 && /^at=[0-9]+ .*underrun/ { split($1, u, "="); player[++underruns] = u[2] + 0 }
        file == 1 && /^at / {
            split($3, f, "="); split($4, e, "="); split($5, g, "=")
            if (e[2] - g[2] != 24000) { dep_file[++deps] = $2; dep_frame[deps] = f[2]; dep_by[deps] = g[2] - e[2]; dep_exp[deps] = e[2] + 0 }
        }
        file == 1 && /^run=/ { for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] } }
        file == 2 && match($0, /: lost [0-9]+ frames? at D[0-9]+ frame [0-9]+:/) {
            split(substr($0, RSTART + 2, RLENGTH - 3), w, " ")
            loss_frames[++losses] = w[2]; loss_file[losses] = w[5]; loss_at[losses] = w[7]; told += w[2]
        }
        END {
            bad = status != 0
            for (d = 1; d <= deps; d++) {
                covered = 0
                for (j = 1; j <= underruns; j++)
                    if (dep_exp[d] >= player[j] - 36000 && dep_exp[d] <= player[j] + 4800) covered = 1
                for (l = 1; l <= losses; l++)
                    if (loss_file[l] == dep_file[d] && dep_frame[d] >= loss_at[l] && dep_frame[d] <= loss_at[l] + loss_frames[l])
                        covered = 1
                if (!covered) { print "  departure not reported: " dep_file[d] " frame " dep_frame[d] " (by " dep_by[d] " frames)"; bad = 1 }
            }
            if (deps > 0 && losses == 0) bad = 1
            if (expect == "loss" && losses == 0) { print "  the held-off capture thread was not reported"; bad = 1 }
            printf "round %s: status=%d departures=%d (gaps=%d back=%d) reported=%d reported_frames=%d%s\n",
                name, status, v["gaps"] + v["back"], v["gaps"], v["back"], losses, told, bad ? " FAIL" : ""
            exit bad
        }' "$base/$name.check" "$run/Log_comments" <(cat "$out/play.log" 2>/dev/null) || fail=1
    grep -h 'lost \|real-time' "$run/Log_comments" | sed 's/^/    /'
}

round stopped stop loss
round hogged hog loss
round realtime hog any RECORD_REALTIME_PRIORITY=60
rm -rf "$base"
exit $fail
