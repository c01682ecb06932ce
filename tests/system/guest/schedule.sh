# shellcheck shell=bash disable=SC2034 # DATA, UNIT and ARM_AFTER are guest-entry.sh's
# Guest side of scripts/test-system: the packaged record-scheduled.service
# under a clock window that opens and closes within the stage, with a power
# cut inside it. Sourced by guest-entry.sh for its steps "schedule" and
# "scheduled" (its helpers and settings at hand); results go to check
# "schedule".
#
#   schedule   record-schedule shipped and running; a one-minute window by
#              the clock (UTC, the guest's zone) opening a few seconds from
#              now written to /etc/record/schedule (the guest has no NTP:
#              "unsynchronized = follow"); the shipped unit adapted and
#              enabled instead of record.service; idle before the window,
#              the recorder started at its start. The following "arm" step
#              has the host cut the power in the window.
#   scheduled  after the cut: the unit joined the window for its remainder
#              and stopped the recorder at its end; exactly two runs, both
#              inside the window, the pattern in both; idle afterwards.
#
# The window's bounds are kept in /var/lib/record-test/window across the cut.
SCHED_DATA=/srv/scheduled
SCHED_UNIT=/etc/systemd/system/record-scheduled.service
SCHED_PROM=/var/lib/prometheus/node-exporter/record-schedule.prom
SCHED_WINDOW=/var/lib/record-test/window
SCHED_MINUTES=1   # the window's length
SCHED_LEAD=10     # seconds at least from writing the schedule to the window's start
SCHED_SLACK=2     # seconds a start or stop may lag behind the window's bound

sched_log() { journalctl -b -q -o cat -u record-scheduled.service; }
iso() { date -u -d "@$1" +%Y-%m-%dT%H:%M:%SZ; }
hm() { date -u -d "@$1" +%H:%M; }
# The journal's time (unix seconds) of the first line of this boot's unit
# log that holds <text>; empty when there is none.
logged_at() {
    journalctl -b -q -o short-unix -u record-scheduled.service | grep -a -F -m1 -- "$1" | cut -d' ' -f1 | cut -d. -f1
}
prom() { sed -n "s/^$1 //p" "$SCHED_PROM" 2>/dev/null; }
born() { stat -c %W "$1" 2>/dev/null; }
within() {   # within <t> <from> <to>: from <= t <= to, all whole seconds
    [[ $1 =~ ^[0-9]+$ ]] && [ "$1" -ge "$2" ] && [ "$1" -le "$3" ]
}
sched_runs() { (cd "$SCHED_DATA" 2>/dev/null && ls -d R* 2>/dev/null | paste -sd ' '); }

# The recorder's guard and every later step of this boot work on the
# scheduled unit's data directory.
DATA=$SCHED_DATA
UNIT=$SCHED_UNIT

# The checks that take more than one command (run by expect in this shell).
enabled_in_place() {
    grep -q "^ExecStart=.* $SCHED_DATA\$" "$SCHED_UNIT" && systemctl enable -q record-scheduled.service &&
        ! systemctl is-enabled -q record.service
}
idle_before() {   # idle_before <window start>
    local log
    log=$(sched_log)
    grep -qF "idle by schedule until $(iso "$1")" <<<"$log" &&
        grep -qF "clock not synchronized: following the schedule on it as it reads" <<<"$log" &&
        [ "$(prom record_schedule_idle)" = 1 ] &&
        [ "$(prom record_schedule_next_window_start_timestamp_seconds)" = "$1" ]
}
said_of_window() {   # said_of_window <line> <start> <end> <its text after "): ">
    [ -n "$1" ] && grep -qF "window $(iso "$2") - $(iso "$3") " <<<"$1" && grep -qE "\): $4" <<<"$1"
}
# The audio of <run> began at <from> or later and ended at <end>, to
# SCHED_SLACK: its first data file made in [from, end], its last one written
# in [end, end + slack], and no more seconds of audio stored than from then
# to <end> (nor much fewer: the capture's start and the whole seconds of
# the file times cost up to 2 slacks and a second).
audio_inside() {   # audio_inside <run dir> <from> <end> <frames stored>
    local b m s
    b=$(born "$1/D000000") m=$(stat -c %Y "$(ls "$1"/D* | tail -n 1)")
    s=$(( ${4:-0} / RATE ))
    info schedule "$(basename "$1"): first data file made at +$((b - $2)) s, the last written $((m - $3)) s after the end, $s s of audio for the $(($3 - b)) s from its start to the end"
    within "$b" "$2" "$3" && within "$m" "$3" $(($3 + SCHED_SLACK)) &&
        within "$s" $(($3 - b - 2 * SCHED_SLACK - 1)) $(($3 - b + SCHED_SLACK))
}
idle_after() {   # idle_after <window start>
    [ "$(prom record_schedule_idle)" = 1 ] &&
        [ "$(prom record_schedule_next_window_start_timestamp_seconds)" = $(($1 + 86400)) ] &&
        grep -qF "idle by schedule until $(iso $(($1 + 86400)))" <<<"$(sched_log)"
}

case $step in
schedule)
    systemctl stop record.service
    systemctl disable -q record.service
    expect schedule "the package ships /usr/bin/record-schedule and the example record-scheduled.service" \
        bash -c 'dpkg -L record | grep -qx /usr/bin/record-schedule &&
                 [ -e /usr/share/doc/record/examples/record-scheduled.service ]'
    info schedule "ldd record-schedule: $(ldd /usr/bin/record-schedule 2>&1 | awk '{ print $1 }' | paste -sd ' ')"
    expect schedule "record-schedule needs no libnova at run time" \
        bash -c '! ldd /usr/bin/record-schedule | grep -qi libnova'
    # As the unit's own comment says: copied, the data directory adapted
    # everywhere it is named, enabled in place of record.service (started
    # once the schedule is written, after the pattern's player as the image
    # has record.service).
    cp /usr/share/doc/record/examples/record-scheduled.service "$SCHED_UNIT" &&
        sed -i "/^\(ExecStart\|RequiresMountsFor\|ExecStartPre\|ReadWritePaths\)=/s#/srv/record#$SCHED_DATA#g" "$SCHED_UNIT"
    mkdir -p "$SCHED_UNIT.d"
    printf '[Unit]\nAfter=guest-play.service\n' >"$SCHED_UNIT.d/after-player.conf"
    systemctl daemon-reload
    expect schedule "record-scheduled.service adapted to $SCHED_DATA and enabled in place of record.service" enabled_in_place
    exposure=$(systemd-analyze security record-scheduled.service 2>/dev/null |
               sed -n 's/.*Overall exposure level for record-scheduled.service: *\([0-9.]*\).*/\1/p')
    expect schedule "record-scheduled.service exposure ${exposure:-unknown} at most 2.0" \
        awk -v e="${exposure:-99}" 'BEGIN { exit !(e <= 2.0) }'
    now=$(date +%s)
    start=$(( (now + SCHED_LEAD + 59) / 60 * 60 ))
    end=$(( start + SCHED_MINUTES * 60 ))
    mkdir -p "$(dirname "$SCHED_WINDOW")" /etc/record
    echo "$start $end" >"$SCHED_WINDOW"
    printf '# The system stage: one window, opening and closing within it.\nzone = UTC\nunsynchronized = follow\n%s-%s\n' \
        "$(hm "$start")" "$(hm "$end")" >/etc/record/schedule
    sed 's/^/sys:   schedule: /' /etc/record/schedule
    printed=$(record-schedule print --days 1 2>&1)
    status=$?
    info schedule "record-schedule print: $(head -n 1 <<<"$printed")"
    expect schedule "record-schedule print runs (status $status) and lists the window $(iso "$start") - $(iso "$end")" \
        test "$status" = 0 -a "$(head -n 1 <<<"$printed" | cut -d' ' -f1-2)" = "$(iso "$start") $(iso "$end")"
    # The settings (the unit enabled, the schedule, the window the next
    # boot checks against) on the disk before anything records: the cut
    # loses what the disk's cache holds, and only the recorder's own files
    # are under test.
    sync
    systemctl start record-scheduled.service
    # Idle until the window: said in the journal and the metrics, nothing
    # recorded.
    wait_for 20 bash -c '[ "$(sed -n "s/^record_schedule_idle //p" "$1" 2>/dev/null)" = 1 ]' _ "$SCHED_PROM"
    expect schedule "before the window: the journal says idle until $(iso "$start"), the metrics idle with that next start" \
        idle_before "$start"
    while [ "$(date +%s)" -lt $((start - 1)) ]; do sleep 0.5; done
    runs=$(sched_runs)
    expect schedule "nothing recorded before the window: runs '${runs}'" test -z "$runs"
    # (armed as soon as the run is there: the rest of the window must hold
    # the cut and the reboot)
    wait_for 30 test -e "$SCHED_DATA/R00000/D000000"
    line=$(sched_log | grep -a -m1 ': record started, pid')
    at=$(logged_at ': record started, pid')
    b=$(born "$SCHED_DATA/R00000")
    expect schedule "the recorder started at the window's start: said at +$((${at:-0} - start)) s, R00000 made at +$((${b:-0} - start)) s (at most $SCHED_SLACK s): $line" \
        bash -c '[ "$1" -ge "$3" ] && [ "$1" -le "$4" ] && [ "$2" -ge "$3" ] && [ "$2" -le "$4" ] && [[ $5 != *joined* ]]' \
        _ "${at:-0}" "${b:-0}" "$start" $((start + SCHED_SLACK)) "$line"
    expect schedule "in the window: the metrics not idle" test "$(prom record_schedule_idle)" = 0
    sched_log | sed 's/^/sys:   /'
    ARM_AFTER=none
    ;;
scheduled)
    read -r start end <"$SCHED_WINDOW" || { fail schedule "no window kept across the cut"; start=0 end=0; }
    prev_run=$(sed -n 's/^run=\([^ ]*\).*/\1/p' "$OUT/armed.prev")
    wait_for 60 bash -c 'journalctl -b -q -o cat -u record-scheduled.service | grep -q "for its remainder"'
    line=$(sched_log | grep -a -m1 'for its remainder')
    joined=$(logged_at 'for its remainder')
    info schedule "after the cut: joined $(( ${joined:-0} - start )) s into the window of $((end - start)) s"
    expect schedule "after the cut the unit joined the window: ${line:-nothing said}" \
        said_of_window "$line" "$start" "$end" "record started, pid [0-9]+, joined at .* for its remainder$"
    wait_for 30 bash -c 'journalctl -b -q -o cat -u record-scheduled.service | grep -q "stale guard"'
    expect schedule "the joined recorder took the cut run's guard over: $(sched_log | grep -a -m1 'stale guard')" \
        bash -c 'grep -q "stale guard" <<<"$1"' _ "$(sched_log)"
    # The cut run, as after every cut (its cost judged by the host with
    # the others').
    expect schedule "the cut run $prev_run: comments files whole" comments_text "$SCHED_DATA" "$prev_run"
    check_run schedule "$SCHED_DATA/$prev_run" cut
    case $? in
        0) pass schedule "$prev_run: only pattern frames, in order, whole frames" ;;
        2) ;;
        *) fail schedule "$prev_run: only pattern frames, in order, whole frames" ;;
    esac
    echo "$(cat "$OUT/armed.prev") $RUN_LINE" >>"$OUT/cuts"
    # The window's end.
    wait_for $(( end - $(date +%s) + 30 )) bash -c 'journalctl -b -q -o cat -u record-scheduled.service | grep -q "record stopped at"'
    line=$(sched_log | grep -a -m1 'record stopped at')
    at=$(logged_at 'record stopped at')
    expect schedule "the recorder stopped at the window's end (said at +$(( ${at:-0} - end )) s, at most $SCHED_SLACK): ${line:-nothing said}" \
        bash -c '[ "$1" -ge "$2" ] && [ "$1" -le "$3" ]' _ "${at:-0}" "$end" $((end + SCHED_SLACK))
    expect schedule "the scheduler stopped it cleanly for the window's end" \
        said_of_window "$line" "$start" "$end" "record stopped at .*: its end, status 0$"
    sleep 3
    sched_log | sed 's/^/sys:   /'
    runs=$(sched_runs)
    expect schedule "two runs, the cut one and the joined one, nothing after the end: runs '$runs'" \
        test "$runs" = "R00000 R00001" -a "$prev_run" = R00000
    expect schedule "the joined run R00001 stopped by SIGTERM" \
        grep -aqs 'R00001: stopped by signal SIGTERM' "$SCHED_DATA/Log_comments" "$SCHED_DATA/R00001/Log_comments"
    if check_run schedule "$SCHED_DATA/R00001" whole; then
        pass schedule "R00001 holds the pattern bit-exact, without unreported gaps"
    else
        fail schedule "R00001 holds the pattern bit-exact, without unreported gaps"
    fi
    expect schedule "R00001's audio lies inside the window: from after the join to its end" \
        audio_inside "$SCHED_DATA/R00001" "${joined:-0}" "$end" "$(field frames "$RUN_LINE")"
    expect schedule "after the window: the metrics idle ($(prom record_schedule_idle)), the next start tomorrow's ($(prom record_schedule_next_window_start_timestamp_seconds)), the journal idle until then" \
        idle_after "$start"
    ;;
esac
