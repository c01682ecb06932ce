#!/bin/bash
# Guest side of scripts/test-system: what this boot does, run by the image's
# guest-entry.service once the host's share is mounted on /mnt/host.
#
# The host writes the boot's steps into /mnt/host/role (words, done in this
# order) and settings into /mnt/host/config; results go to
# /mnt/host/out/results as "<check> PASS|FAIL|INFO <text>" lines, which the
# host sums up into one line per check. Everything is also printed on the
# console, whose log the host shows around a failing check.
#
# Steps:
#   setup     install the .deb with dpkg, install the shipped unit as the
#             README says (copy, adapt, enable --now), check its exposure,
#             record a run with the pattern muted for 65 s (the silent
#             alert) and the start of the next, and check them: check 1 (user)
#             and check 4 (security)
#   verify    after a cut with the field settings: the unit started by itself
#             and took the guard over, state files whole, the cut run holds
#             only pattern frames: check 2 (cut)
#   default   the unit without its field settings (the default mode)
#   refused   after the cut in the default mode: the unit is refused and
#             stops at its start limit; a person removes the guard (check 2)
#   fulldisk  the unit on a small data partition until it is full: check 3
#   extra     every checks/*.sh on the share: one result each (see
#             tests/system/checks/README)
#   arm       tell the host that a run is under way: it cuts the power at a
#             random moment from then on
#   poweroff  power the guest off
#   schedule, scheduled  the packaged unit under a schedule (schedule.sh)
#   switch    one run of a test build whose data files are SWITCH_SECONDS
#             long (bin/record-short; never shipped) under the packaged unit
#             on the data disk, so that the host replays its switches to the
#             next data file at every flush point: check 7 (switch)
set -u
H=/mnt/host
OUT=$H/out
TOOL=$H/bin/sysaudio
DEPARTURES=$H/guest/departures.sh
DATA=/srv/record
UNIT=/etc/systemd/system/record.service
EXAMPLE=/usr/share/doc/record/examples/record.service
# shellcheck source=/dev/null
. "$H/config"   # RUN_MINUTES, SILENT_ALERT, SMALL_DEVICE, BREAK, DATA_DEVICE, SWITCH_*
role=$(cat "$H/role")
boot=$(cat "$H/boot")
RATE=48000
GAP_BOUND=6   # seconds between runs under the unit's restart (RestartSec=1s)

say() { echo "sys: $*"; }
result() {   # result <check> PASS|FAIL|INFO <text>
    echo "$1 $2 $3" >>"$OUT/results"
    say "$1 $2 $3"
}
pass() { result "$1" PASS "$2"; }
fail() { result "$1" FAIL "$2"; }
info() { result "$1" INFO "$2"; }
expect() {   # expect <check> <text> <command...>
    local check=$1 text=$2; shift 2
    if "$@"; then pass "$check" "$text"; else fail "$check" "$text"; fi
}
wait_for() {   # wait_for <seconds> <command...>: until the command succeeds
    local limit=$1 i; shift
    for ((i = 0; i < limit * 2; i++)); do "$@" && return 0; sleep 0.5; done
    return 1
}
field() {   # field <key> <line of key=value fields>
    sed -n "s/.* $1=\([^ ]*\).*/\1/p; s/^$1=\([^ ]*\).*/\1/p" <<<"$2" | head -n 1
}
cur_run() { cat "$1/.Log_cur_run" 2>/dev/null; }
progress() { tr -d ' \n' <"$OUT/progress" | sed 's/^0*//'; }
# begun <run dir>: the pattern's counter when the run's first data file
# was made (its birth time, against the player's progress now); empty when
# it is not known. The player ran all along (it starts before the unit).
begun() {
    local f=$1/D000000 born t p
    [ -e "$f" ] || f=$1
    born=$(stat -c %.9W "$f" 2>/dev/null)
    t=$(date +%s.%N) p=$(progress)
    [[ $born =~ ^[1-9][0-9]*\.[0-9]+$ && $p =~ ^[0-9]+$ ]] || return 0
    awk -v p="$p" -v t="$t" -v b="$born" -v r=$RATE 'BEGIN { printf "%d", p - (t - b) * r }'
}
run_started() {   # run_started <dir> <run>: the run exists and has data
    [ -s "$1/$2/D000000" ]
}
# Other losses the recorder reports in a run's comments, shown with its
# departures.
OTHER_LOSS='overflow|dropped|ring buffer full'
# classify <run dir> <checker output>: how many departures of each kind
# departures.sh finds ("stall=2 replay=1 "); "gap", "back" and "cut" (the
# checker's list was cut short) are the ones no one explained.
classify() {
    bash "$DEPARTURES" <(printf '%s\n' "$2") "$1/Log_comments" "$OUT/play.log" |
        awk '{ print $1 }' | sort | uniq -c | awk '{ printf "%s=%s ", $2, $1 }'
}
# check_run <check> <run dir> <how> [<muted ms>]: the stored stream of one
# run is the pattern. <how>: "whole" (a run that ended: zero frames at its
# end are silence the player left), "cut" (zero frames from a block boundary
# to the end are blocks the file system never got; an empty run is judged by
# the host, by its age at the cut: status 2) or "running". Each departure
# from consecutive counters must lie in a stretch the recorder reported as
# lost (counted and shown) or be the player's replay; any other fails. Zero
# frames inside a run are the player's mute only (<muted ms>, 0 when not
# given), and none lead. The checker's summary line is left in RUN_LINE.
check_run() {
    local check=$1 dir=$2 how=$3 muted=${4:-0} out line ok=1 kinds
    RUN_LINE=
    out=$("$TOOL" check "$dir") || { fail "$check" "$dir: checker failed"; return 1; }
    grep '^bad_file' <<<"$out" | sed 's/^/sys:   /'
    line=$(tail -n 1 <<<"$out")
    RUN_LINE=$line
    info "$check" "$line"
    if ! [[ $(field frames "$line") =~ ^[0-9]+$ ]]; then
        fail "$check" "$dir: the checker said nothing of it"; return 1
    fi
    if [ "$(field frames "$line")" = 0 ]; then
        [ "$how" = cut ] && { info "$check" "$dir: no frames stored (judged by its age at the cut)"; return 2; }
        fail "$check" "$dir: no frames stored"; return 1
    fi
    # A player muted for <muted> ms leaves that much silence (to 0.5 s); a
    # run holding other zero frames had them made.
    local silence mutedFrames=$(( muted * RATE / 1000 ))
    silence=$(field silence "$line")
    if [ "$silence" -gt $(( mutedFrames + (muted > 0 ? RATE / 2 : 0) )) ] ||
       { [ "$muted" -gt 0 ] && [ "$silence" -lt $(( mutedFrames - RATE / 2 )) ]; }; then
        fail "$check" "$dir: $silence zero frames inside it, the player muted for $(( muted / 1000 )).$(printf %03d $(( muted % 1000 ))) s"; ok=0
    fi
    if [ "$(field lead_zero "$line")" -gt $(( RATE / 10 )) ]; then
        fail "$check" "$dir: begins with $(field lead_zero "$line") zero frames"; ok=0
    fi
    [ "$(field bad_files "$line")" = 0 ] || { fail "$check" "$dir: a data file of partial frames"; ok=0; }
    if [ "$(field first "$line")" = 0 ] && [ "$(field frames "$line")" -ge 240000 ]; then
        fail "$check" "$dir: no pattern frame in $(field frames "$line") frames (see out/play.log)"; ok=0
    fi
    if [ "$(field zero_tail "$line")" != 0 ]; then
        if [ "$how" = cut ] && [ $(( $(field tail_at "$line") % 4096 )) = 0 ]; then
            fail "$check" "$dir: ends in $(field zero_tail "$line") zero frames from a block boundary"; ok=0
        else
            info "$check" "$dir: ends in $(field zero_tail "$line") zero frames (silence played)"
        fi
    fi
    kinds=$(classify "$dir" "$out")
    if [ -n "$kinds" ]; then
        info "$check" "$dir: departures: ${kinds}; the comments say: $(grep -a -E ': lost |'"$OTHER_LOSS" "$dir/Log_comments" | grep -a -v 'overflow_blocks=0' | head -n 3 | sed 's/^[^:]*:[^:]*:[^:]*: //' | paste -sd '|')"
        echo "$dir $kinds $line" >>"$OUT/reported-losses"
        if [[ $kinds == *back=* || $kinds == *gap=* || $kinds == *cut=* ]]; then
            grep '^at ' <<<"$out" | head -n 12 | sed 's/^/sys:   /'
            fail "$check" "$dir: unreported departures from the pattern: $kinds"
            ok=0
        fi
    fi
    [ "$ok" = 1 ]
}
# No zero bytes in a comments file: lines the recorder wrote are whole.
# A missing one is no whole one.
comments_text() {
    local f n
    for f in "$1/Log_comments" "$1/$2/Log_comments"; do
        [ -s "$f" ] || { say "  $f: missing or empty"; return 1; }
        n=$(tr -cd '\000' <"$f" | wc -c)
        [ "$n" = 0 ] || { say "  $f: $n zero bytes"; return 1; }
    done
}
state_files_whole() {   # state_files_whole <data dir> <run> [default]
    local r f
    r=$(cat "$1/.Log_cur_run") && [[ $r =~ ^R[0-9]{5}$ ]] && [ -d "$1/$r" ] || { say "  .Log_cur_run: '$r'"; return 1; }
    # The default mode syncs nothing: the disk's cache lost at the cut may
    # take a young run's state file with it.
    if [ "${3:-}" = default ] && [ ! -e "$1/$2/.Log_cur_file" ]; then
        say "  default mode: $2/.Log_cur_file lost in the cut"
        return 0
    fi
    f=$(cat "$1/$2/.Log_cur_file") && [[ $f =~ ^D[0-9]{6}$ ]] && [ -e "$1/$2/$f" ] || { say "  $2/.Log_cur_file: '$f'"; return 1; }
}
unit_log() { journalctl -b -q -o cat -u record.service; }
# The unit gave up at its start limit (systemd keeps Result=exit-code then).
start_limit_hit() {
    [ "$(systemctl show -P ActiveState record.service)" = failed ] &&
        journalctl -b -q -o cat -u record.service | grep -q 'Start request repeated too quickly'
}
install_unit() {   # install_unit <data dir> [default]: as the README says
    # (the run length in ExecStart=, the data directory in ExecStart=,
    # RequiresMountsFor=, ExecStartPre= and ReadWritePaths= alike)
    cp "$EXAMPLE" "$UNIT" &&
        sed -i "s#^ExecStart=/usr/bin/record 60 /srv/record\$#ExecStart=/usr/bin/record $RUN_MINUTES $1#
                /^\(RequiresMountsFor\|ExecStartPre\|ReadWritePaths\)=/s#/srv/record#$1#g" "$UNIT" &&
        grep -q "^ExecStart=/usr/bin/record $RUN_MINUTES $1\$" "$UNIT" || return 1
    [ "${2:-}" != default ] || sed -i '/^Environment=RECORD_/d' "$UNIT"
    systemctl daemon-reload
}
# Arms the host's cut on the run that <dir> records now.
arm() {
    local dir=$1 before=$2 run
    wait_for 60 bash -c '[ "$(cat "$1/.Log_cur_run" 2>/dev/null)" != "$2" ]' _ "$dir" "$before" ||
        { fail cut "no new run after $before"; return 1; }
    run=$(cur_run "$dir")
    mode=field
    grep -q '^Environment=RECORD_SYNC_SECONDS=' "$UNIT" || mode=default
    echo "run=$run mode=$mode start=$(progress) begun=$(begun "$dir/$run")" >"$OUT/armed"
    say "armed: $(cat "$OUT/armed")"
}

say "boot: $role"
for step in $role; do
    case $step in
    setup)
        info security "$(uname -m) $(uname -r)"
        deb=$(ls "$H"/record_*.deb)
        if dpkg -i --path-include='/usr/share/doc/record/*' "$deb" >/dev/null; then
            pass user "dpkg -i $(basename "$deb")"
        else
            fail user "dpkg -i the package"
        fi
        if [ -n "${DATA_DEVICE:-}" ]; then
            # The data directory on a disk of its own (its writes are
            # logged on the host), mounted at every boot from now on.
            { mkdir -p "$DATA" && echo "$DATA_DEVICE $DATA ext4 defaults 0 2" >>/etc/fstab &&
              systemctl daemon-reload && mount "$DATA"; } || fail user "mount $DATA_DEVICE on $DATA"
        fi
        expect user "the shipped unit copied, adapted ($RUN_MINUTES min runs into $DATA) and enabled" \
            install_unit "$DATA"
        if [ -e "$H/bin/break.so" ]; then
            # A recorder broken on purpose (scripts/test-system): the stage must fail.
            install -m644 "$H/bin/break.so" /usr/local/lib/record-break.so
            mkdir -p "$UNIT.d"
            printf '[Service]\nEnvironment=LD_PRELOAD=/usr/local/lib/record-break.so RECORD_BREAK=%s\n' "$BREAK" >"$UNIT.d/break.conf"
            systemctl daemon-reload
            say "the recorder broken on purpose: $BREAK"
        fi
        systemctl enable --now record.service 2>&1 | sed 's/^/sys:   /'
        exposure=$(systemd-analyze security record.service 2>/dev/null | sed -n 's/.*Overall exposure level for record.service: *\([0-9.]*\).*/\1/p')
        info security "systemd-analyze security record.service: ${exposure:-none}"
        expect security "exposure ${exposure:-unknown} at most 2.0" \
            awk -v e="${exposure:-99}" 'BEGIN { exit !(e <= 2.0) }'
        # With SILENT_ALERT=1 the player is muted in R00000 for 65 s from
        # 10 s in (the silent alert and its end). The run ends, and the
        # unit's restart begins R00001, which the host then cuts.
        wait_for 120 run_started "$DATA" R00000 || fail user "R00000 never got data"
        if [ "${SILENT_ALERT:-0}" = 1 ]; then
            sleep 10
            player=$(pgrep -x sysaudio)
            # (the mute as it lasted, measured at the two signals: on a
            # loaded host the sleep runs long)
            kill -USR1 "$player"; mute_from=$(date +%s%N)
            say "player muted"
            sleep 65
            kill -USR1 "$player"; MUTED_MS=$(( ($(date +%s%N) - mute_from) / 1000000 ))
            say "player unmuted after $MUTED_MS ms"
        fi
        wait_for 240 run_started "$DATA" R00001 || fail user "R00001 never got data"
        # The confined unit's capture thread runs under real-time
        # scheduling: the unit's RECORD_REALTIME_PRIORITY is granted.
        prio=$(sed -n 's/^Environment=RECORD_REALTIME_PRIORITY=//p' "$UNIT")
        main=$(systemctl show -P MainPID record.service)
        sched=$(ps -L -o cls=,rtprio= -p "$main" 2>/dev/null | sort | uniq -c | paste -sd ',' | tr -s ' ')
        info user "the recorder's threads (count, class, real-time priority): $sched"
        expect user "real-time scheduling granted under the confined unit: a thread at FIFO/RR ${prio:-?}" \
            bash -c '[ -n "$2" ] && grep -Eq "(FF|RR) +$2\$" <<<"$(ps -L -o cls=,rtprio= -p "$1")" &&
                     ! grep -aq "real-time scheduling not granted" "$3"/R0000[01]/Log_comments' _ "$main" "$prio" "$DATA"
        prev=
        for r in R00000 R00001; do
            how=whole muted=0
            [ "$r" = R00001 ] && how=running
            [ "$r" = R00000 ] && [ "${SILENT_ALERT:-0}" = 1 ] && muted=${MUTED_MS:-65000}
            # (the running R00001 is read for its first frame; its
            # departures so far are failures of their own)
            if check_run user "$DATA/$r" "$how" "$muted"; then
                [ "$how" = running ] || pass user "$r holds the pattern bit-exact, without unreported gaps"
            elif [ "$how" != running ]; then
                fail user "$r holds the pattern bit-exact, without unreported gaps"
            fi
            line=$RUN_LINE
            if [ "$how" = whole ]; then
                # Exactly the run's length, as the recorder's own file line says.
                want=$(awk -v m="$RUN_MINUTES" -v r=$RATE 'BEGIN { printf "%d", m * 60 * r }')
                said=$(grep -a "$r: file D000000 frames=" "$DATA/Log_comments" | sed -n 's/.* frames=\([0-9]*\).*/\1/p' | head -n 1)
                expect user "$r: $(field frames "$line") frames stored, the run's length $want and the file line's ${said:-none}" \
                    test "$(field frames "$line")" = "$want" -a "${said:-x}" = "$want" -a "$(field files "$line")" = 1
            fi
            if [ -n "$prev" ]; then
                gap=$(( $(field first "$line") - $(field last "$prev") - 1 ))
                gs=$(awk -v g="$gap" -v r=$RATE 'BEGIN { printf "%.3f", g / r }')
                echo "gap $gap" >>"$OUT/gaps"
                expect user "gap between runs: $gs s ($gap frames) before $r, from 0 to $GAP_BOUND s" \
                    test "$(field first "$line")" != 0 -a "$(field last "$prev")" != 0 -a "$gap" -ge 0 -a "$gap" -le $((GAP_BOUND * RATE))
            fi
            prev=$line
        done
        say "journalctl -u record.service:"
        unit_log | sed 's/^/sys:   /'
        runs_said=$(unit_log | grep -c 'Recording for')
        expect user "journal: 'Recording for' once a run, and the first run's end" \
            test "$runs_said" -ge 2 -a "$(unit_log | grep -c "That's All Folks")" -ge 1
        expect user "journal: no complaint of the sound library about a missing home" \
            bash -c '! grep -q "Failed to create secure directory" <<<"$1"' _ "$(unit_log)"
        [ "${SILENT_ALERT:-0}" != 1 ] ||
            expect user "journal: the silent alert and its end" \
                bash -c 'grep -q "record: input silent since=" <<<"$1" && grep -q "record: input back after=" <<<"$1"' _ "$(unit_log)"
        expect user "report: the ended run's file line" \
            bash -c 'grep -aq "R00000: file D000000 frames=" "$1/Log_comments"' _ "$DATA"
        grep -a ': file \|: input ' "$DATA/Log_comments" | sed 's/^/sys:   /'
        ;;
    verify | refused)
        prev_run=$(sed -n 's/^run=\([^ ]*\).*/\1/p' "$OUT/armed.prev")
        if [ "${BREAK:-}" = rmcomments ]; then
            rm -f "$DATA/$prev_run/Log_comments"
            say "removed $prev_run/Log_comments on purpose (the stage must fail)"
        fi
        if [ "$step" = refused ]; then
            wait_for 120 start_limit_hit
            result=not-stopped
            start_limit_hit && result=start-limit-hit
            unit_log | grep -v '^record.service\|^Start\|^Stopped\|^Failed' | tail -n 4 | sed 's/^/sys:   /'
            expect cut "default mode: the unit is refused ($(unit_log | grep -c 'another Log instance') starts) and stops at its start limit ($result): a person is needed" \
                bash -c '[ "$1" = start-limit-hit ] && grep -q "appears to be using .$2. to save data." <<<"$3"' \
                _ "$result" "$DATA" "$(unit_log)"
            # What the README tells that person to do.
            pid=$(tr -cd '0-9' <"$DATA/.Log_active")
            if [ -n "$pid" ]; then
                expect cut "the guard's process $pid is no running recorder" \
                    bash -c '! ps -p "$1" -o comm= | grep -qx record' _ "$pid"
            else
                # (the default mode syncs nothing: the guard may have lost
                # its pid in the cut; nothing to check, nothing passed)
                info cut "default mode: the guard file holds no pid after the cut ($(stat -c %s "$DATA/.Log_active") bytes)"
            fi
            rm "$DATA/.Log_active"
            systemctl reset-failed record.service
        else
            wait_for 90 bash -c '[ "$(cat "$1/.Log_cur_run" 2>/dev/null)" != "$2" ]' _ "$DATA" "$prev_run"
            wait_for 30 bash -c 'journalctl -b -q -o cat -u record.service | grep -q "stale guard"'
            line=$(unit_log | grep -m1 'stale guard')
            expect cut "the unit started by itself after the cut and took the guard over: ${line:-nothing said}" \
                test -n "$line"
            [ -n "$line" ] || unit_log | tail -n 12 | sed 's/^/sys:   /'
        fi
        cut_mode=field
        grep -q ' mode=default' "$OUT/armed.prev" && cut_mode=default
        expect cut "state files whole" state_files_whole "$DATA" "$prev_run" "$cut_mode"
        # Only the field settings sync the comments line by line.
        if [ "$cut_mode" = default ]; then
            expect cut "default mode: the data directory's comments file there" test -e "$DATA/Log_comments"
            [ -e "$DATA/$prev_run/Log_comments" ] ||
                info cut "default mode: $prev_run/Log_comments lost in the cut (nothing of that mode is synced)"
            comments_text "$DATA" "$prev_run" || info cut "default mode: the comments end in zero bytes after the cut"
        else
            expect cut "comments files whole: no zero bytes" comments_text "$DATA" "$prev_run"
        fi
        info cut "$prev_run's comments end: $(tail -n 2 "$DATA/$prev_run/Log_comments" 2>/dev/null | tr -d '\000' | sed 's/^.*: //' | paste -sd '|')"
        check_run cut "$DATA/$prev_run" cut
        case $? in
            0) pass cut "$prev_run: only pattern frames, in order, whole frames" ;;
            2) ;;   # empty: the host judges it by its age
            *) fail cut "$prev_run: only pattern frames, in order, whole frames" ;;
        esac
        echo "$(cat "$OUT/armed.prev") $RUN_LINE" >>"$OUT/cuts"
        ;;
    default)
        install_unit "$DATA" default
        ARM_AFTER=$(cur_run "$DATA")
        expect cut "the unit without its field settings restarted" systemctl restart record.service
        ;;
    fulldisk)
        SMALL=/srv/small
        mkdir -p "$SMALL" && mount "$SMALL_DEVICE" "$SMALL" || fail full "mount $SMALL_DEVICE"
        info full "data partition: $(df -h --output=size,avail "$SMALL" | tail -n 1)"
        install_unit "$SMALL" || fail full "unit on $SMALL"
        systemctl reset-failed record.service
        started=$(date +%s)
        # The player's progress, sampled against the clock: the audio lost
        # at the full disk is measured on the pattern.
        while :; do echo "$(date +%s.%N) $(progress)"; sleep 0.2; done >/run/progress-clock &
        sampler=$!
        systemctl restart record.service
        wait_for 240 start_limit_hit
        kill "$sampler"
        took=$(( $(date +%s) - started ))
        result=not-stopped
        start_limit_hit && result=start-limit-hit
        log=$(unit_log)
        grep -v "Recording for\|That's All" <<<"$log" | tail -n 12 | sed 's/^/sys:   /'
        grep -ah 'write failed' "$SMALL"/R*/Log_comments | sed 's/^/sys:   /'
        expect full "the unit stops at its start limit ($result after ${took} s, $(grep -c 'Recording for' <<<"$log") starts)" \
            test "$result" = start-limit-hit
        lost=$(grep -ah 'write failed' "$SMALL"/R*/Log_comments | sed -n 's/.* frames (\([0-9.]*\) s) of captured audio not written.*/\1/p' | head -n 1)
        expect full "the journal says the disk is full: $(grep -m1 -i 'no space' <<<"$log")" \
            grep -qi 'no space left' <<<"$log"
        expect full "found within the sync period: ${lost:-?} s of captured audio not written (at most 11 s)" \
            awk -v s="${lost:-99}" 'BEGIN { exit !(s <= 11) }'
        expect full "the disk low alert in the journal" grep -q 'record: disk low free_minutes=' <<<"$log"
        # On the pattern: from the frame after the first run's last stored
        # one to the counter when the recorder said the write failed, less
        # what the player held (its 24000-frame buffer).
        failed_at=$(journalctl -b -q -o short-unix -u record.service | grep -a -m1 -i 'no space left' | cut -d' ' -f1)
        first_line=$("$TOOL" check "$SMALL/R00000" | tail -n 1)
        pattern_lost=$(awk -v t="${failed_at:-0}" -v last="$(field last "$first_line")" -v r=$RATE '
            $1 <= t && $2 ~ /^[0-9]+$/ { t0 = $1; p0 = $2 }
            $1 > t && $2 ~ /^[0-9]+$/ && !done { if (t0 != "") { c = p0 + ($2 - p0) * (t - t0) / ($1 - t0); done = 1 } }
            END { if (done && last > 0) printf "%.2f", (c - 24000 - last - 1) / r; else print "unknown" }' /run/progress-clock)
        expect full "on the pattern: $pattern_lost s lost at the full disk (the recorder says ${lost:-?} s; at most 11 s)" \
            awk -v s="$pattern_lost" 'BEGIN { exit !(s != "unknown" && s + 0 >= 0 && s + 0 <= 11) }'
        allwhole=1
        for d in "$SMALL"/R*; do
            [ -e "$d/D000000" ] || continue
            # (a later start on the full disk may store nothing)
            [ "$d" = "$SMALL/R00000" ] || [ -s "$d/D000000" ] || continue
            check_run full "$d" whole || allwhole=0
        done
        expect full "nothing written is lost: every run holds the pattern, in order, to its end" test "$allwhole" = 1
        ;;
    extra)
        systemctl stop record.service
        for c in "$H"/guest/checks/*.sh; do
            [ -e "$c" ] || continue
            name=$(basename "$c" .sh)
            say "guest check $name:"
            SYS_TOOL=$TOOL SYS_DEPARTURES=$DEPARTURES SYS_OUT=$OUT timeout 300 bash "$c" 2>&1 | sed "s/^/sys:   /"
            status=${PIPESTATUS[0]}
            case $status in
                0) pass "extra:$name" "$name" ;;
                77) info "extra:$name" "$name skipped" ;;
                *) fail "extra:$name" "$name (status $status)" ;;
            esac
        done
        ;;
    arm)
        # (after "default": the run the restart began, not the one it ended)
        arm "$DATA" "${ARM_AFTER:-$(sed -n 's/^run=\([^ ]*\).*/\1/p' "$OUT/armed.prev" 2>/dev/null)}"
        ;;
    schedule | scheduled) . "$H/guest/schedule.sh" ;;
    switch)
        # The packaged unit as installed, on the data disk again (the full
        # disk and the schedule moved it), with the test build for one run:
        # the field settings, but a sync period shorter than the short
        # files, as the shipped one is than ten minutes. (The scheduled unit,
        # done with, is stopped: the two cannot run side by side.)
        started=$(date +%s)
        systemctl stop record-scheduled.service 2>/dev/null
        SW=/srv/record
        UNIT=/etc/systemd/system/record.service
        install -m755 "$H/bin/record-short" /usr/local/bin/record-short &&
            install_unit "$SW" && mkdir -p "$UNIT.d" &&
            printf '[Service]\nExecStart=\nExecStart=/usr/local/bin/record-short %s %s\nRestart=no\nEnvironment=RECORD_SYNC_SECONDS=%s\n' \
                "$SWITCH_MINUTES" "$SW" "$SWITCH_SYNC" >"$UNIT.d/switch.conf" &&
            systemctl daemon-reload || fail switch "the test build under the packaged unit"
        before=$(cur_run "$SW")
        systemctl reset-failed record.service 2>/dev/null
        systemctl start record.service
        wait_for 30 bash -c '[ "$(cat "$1/.Log_cur_run" 2>/dev/null)" != "$2" ]' _ "$SW" "$before"
        run=$(cur_run "$SW")
        [ "$run" = "$before" ] || echo "$run" >"$OUT/switch-run"
        wait_for 120 bash -c '! systemctl -q is-active record.service'
        result=$(systemctl show -P Result record.service)
        journalctl -b -q -o cat -u record.service | tail -n 4 | sed 's/^/sys:   /'
        expect switch "the test build's run $run ended by itself (result: $result)" \
            test "$run" != "$before" -a "$result" = success
        want=$(awk -v m="$SWITCH_MINUTES" -v r=$RATE 'BEGIN { printf "%d", m * 60 * r }')
        files=$(( (want + SWITCH_SECONDS * RATE - 1) / (SWITCH_SECONDS * RATE) ))
        TOOL=$H/bin/sysaudio-short check_run switch "$SW/$run" whole ||
            fail switch "$run holds the pattern bit-exact across its data files"
        line=$RUN_LINE
        expect switch "$run: $(field frames "$line") frames in $(field files "$line") data files, the run's length $want in $files, each but the last full ($(field bad_files "$line") not)" \
            test "$(field frames "$line")" = "$want" -a "$(field files "$line")" = "$files" -a "$(field bad_files "$line")" = 0
        # The report's line per data file, as it closed: each full but the last.
        said=$(grep -a "$run: file D[0-9]* frames=" "$SW/Log_comments" | sed -n 's/.*: file \(D[0-9]*\) frames=\([0-9]*\).*/\1=\2/p' | paste -sd ' ')
        meant=$(awk -v n="$files" -v f=$(( SWITCH_SECONDS * RATE )) -v w="$want" 'BEGIN { for (i = 0; i < n; i++) printf "%sD%06d=%d", (i ? " " : ""), i, (i + 1 < n ? f : w - i * f) }')
        expect switch "$run: the report's file lines '$said', as its files were filled" test "$said" = "$meant"
        expect switch "$run/.Log_cur_file names its last data file" \
            test "$(cat "$SW/$run/.Log_cur_file" 2>/dev/null)" = "$(printf 'D%06d' $((files - 1)))"
        rm -rf "$UNIT.d/switch.conf"
        systemctl daemon-reload
        info switch "the test build's run and its checks took $(( $(date +%s) - started )) s"
        ;;
    poweroff)
        say "done"
        echo "$boot $step" >>"$OUT/steps"
        sync
        systemctl --no-block poweroff
        ;;
    esac
    # This step ran to its end (the host fails a boot whose steps did not).
    [ "$step" = poweroff ] || echo "$boot $step" >>"$OUT/steps"
done
