#!/bin/bash
# flushpoint.sh: run by `logreplay points` (scripts/test-system) at one flush
# point of the logged data disk, $IMAGE holding the disk as it stood there
# (FLUSH_POINT, FLUSH_END from logreplay). Checks what a power cut at that
# moment would leave, on a copy:
#   - the file system: e2fsck -fn clean once the journal is replayed;
#   - the state files whole and naming what exists;
#   - each run that changed since the worker's last point: read back, its
#     stream whole frames of the pattern in order, every departure in a
#     stretch its comments report (departures.sh), no zero frames but the
#     player's mute (SILENCE_RUN may hold SILENCE_FRAMES of them), none
#     leading, its comments free of zero bytes (field-mode runs), each data
#     file a byte prefix of what the disk holds at the end ($FINAL).
# Prints "pt <point> <end> <run> <frames> <first> <last> <files>" per run (for the
# checks across points in scripts/test-system), "pt <point> <end> - state
# <cur_run>", and "FAIL point <point>: <what>" for each fault. A departure
# whose loss line became durable only after its audio fails, but in a run
# of the default mode, which syncs no comments: there it is printed as
# "LATE point ..." instead.
# Environment: IMAGE, FLUSH_POINT, FLUSH_END, SCRATCH (this worker's own
# directory), FINAL, TOOL (sysaudio), DEPARTURES, PLAYLOG, DEFAULT_RUNS
# (runs recorded in the default mode, whose comments are not synced),
# SWITCH_RUN and SWITCH_TOOL (a run of the test build with short data
# files, read by a checker built with the same file size).
set -u
p=$FLUSH_POINT
S=$SCRATCH
img=$S/img
failed=0
bad() { echo "FAIL point $p: $*"; failed=1; }

cp --sparse=always "$IMAGE" "$img"
e2fsck -E journal_only -y "$img" >"$S/fsck-journal" 2>&1
status=$?
[ "$status" -le 1 ] || { bad "e2fsck -E journal_only: status $status: $(tail -n 2 "$S/fsck-journal" | paste -sd ' ')"; exit 1; }
if ! e2fsck -fn "$img" >"$S/fsck" 2>&1; then
    bad "e2fsck -fn after the journal's replay: $(grep -v '^Pass\|^e2fsck\|^data:' "$S/fsck" | head -n 3 | paste -sd '|')"
    exit 1
fi

dbg() { debugfs -f "$1" "$img" 2>/dev/null; }
debugfs -R "ls -p /" "$img" 2>/dev/null | awk -F/ 'NF >= 7 && $6 ~ /^R[0-9][0-9][0-9][0-9][0-9]$/ { print $6 }' >"$S/runs"
{
    while read -r r; do echo "ls -p /$r"; done <"$S/runs"
} >"$S/cmd"
# Per run: its entries "name size" (a changed one is read back again).
dbg "$S/cmd" | awk -F/ '/^debugfs: ls -p/ { split($0, w, "/"); run = w[2] }
    NF >= 7 && $6 != "." && $6 != ".." { print run, $6, $7 }' >"$S/listing"

mkdir -p "$S/prev" "$S/runs.d"
rm -rf "$S/state" "$S/changed" && mkdir -p "$S/state"
{
    echo "dump /.Log_cur_run $S/state/cur_run"
    echo "dump /.Log_active $S/state/guard"
    echo "dump /Log_comments $S/state/comments"
    while read -r r; do
        sig=$(grep "^$r " "$S/listing" | sort | md5sum | cut -c1-32)
        [ "$sig" != "$(cat "$S/prev/$r" 2>/dev/null)" ] || continue
        echo "$sig" >"$S/prev/$r"
        rm -rf "${S:?}/runs.d/$r"
        echo "rdump /$r $S/runs.d"
        echo "$r" >>"$S/changed"
    done <"$S/runs"
} >"$S/cmd"
touch "$S/changed"
dbg "$S/cmd" >/dev/null

cur=missing
if [ -e "$S/state/cur_run" ]; then
    cur=$(tr -d '\000' <"$S/state/cur_run")
    # (zero bytes, dropped here, are counted apart)
    [[ $cur =~ ^R[0-9]{5}$ ]] && [ "$(tr -d 'R0-9' <"$S/state/cur_run" | wc -c)" = 0 ] && grep -qx "$cur" "$S/runs" || bad ".Log_cur_run holds '$(head -c 40 "$S/state/cur_run" | tr -cd '[:print:]')', not the whole name of a run there"
fi
echo "pt $p $FLUSH_END - state $cur"
# (a run in the default mode syncs neither: its comments may keep zero
# bytes for good, its guard lose its pid)
in_default=
for r in $DEFAULT_RUNS; do grep -qx "$r" "$S/runs" && in_default=1; done
# The guard: a pid and its newline, or nothing yet.
if [ -z "$in_default" ] && [ -e "$S/state/guard" ] && [ "$(tr -d '0-9\n' <"$S/state/guard" | wc -c)" != 0 ]; then
    bad ".Log_active holds '$(head -c 40 "$S/state/guard" | tr -c '[:print:]' '?')', no pid"
fi
if [ -z "$in_default" ] && [ -e "$S/state/comments" ] && [ "$(tr -cd '\000' <"$S/state/comments" | wc -c)" != 0 ]; then
    bad "Log_comments: zero bytes"
fi

while read -r r; do
    d=$S/runs.d/$r
    [ -d "$d" ] || { bad "$r: not read back"; continue; }
    if [ -e "$d/.Log_cur_file" ]; then
        f=$(tr -d '\000' <"$d/.Log_cur_file")
        [[ $f =~ ^D[0-9]{6}$ ]] && [ "$(tr -d 'D0-9' <"$d/.Log_cur_file" | wc -c)" = 0 ] && [ -e "$d/$f" ] || bad "$r/.Log_cur_file holds '$(head -c 40 "$d/.Log_cur_file" | tr -cd '[:print:]')', not the whole name of a data file there"
    fi
    if [ -e "$d/Log_comments" ] && [[ " $DEFAULT_RUNS " != *" $r "* ]] &&
       [ "$(tr -cd '\000' <"$d/Log_comments" | wc -c)" != 0 ]; then
        bad "$r/Log_comments: zero bytes"
    fi
    tool=$TOOL
    [ "$r" != "${SWITCH_RUN:-}" ] || tool=$SWITCH_TOOL
    out=$("$tool" check "$d") || { bad "$r: the checker failed"; continue; }
    line=$(tail -n 1 <<<"$out")
    kv() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<"$line"; }
    frames=$(kv frames)
    echo "pt $p $FLUSH_END $r $frames $(kv first) $(kv last) $(kv files)"
    [ "$(kv bad_files)" = 0 ] || bad "$r: a data file of partial frames, or not full before the last: $(grep '^bad_file' <<<"$out" | head -n 2 | paste -sd ' ')"
    [ "$(kv lead_zero)" -le 4800 ] || bad "$r: begins with $(kv lead_zero) zero frames"
    allowed=0 tail=$(kv zero_tail) exposed=
    [ "$r" != "${SILENCE_RUN:-}" ] || allowed=${SILENCE_FRAMES:-0}
    # A zero tail from a file system block on, where the disk holds audio at
    # the end: blocks the file's length covered before their data was
    # written (seen as the disk filled up, before the recorder synced the
    # file ahead of its failure's comment; told apart below).
    lastfile=$(ls "$d"/D[0-9][0-9][0-9][0-9][0-9][0-9] 2>/dev/null | tail -n 1)
    if [ "$tail" -gt 0 ] && [ $(( $(kv tail_at) % 1024 )) = 0 ] && [ -n "$lastfile" ] &&
       cmp -s -n "$(kv tail_at)" "$lastfile" "$FINAL/$r/${lastfile##*/}" &&
       [ "$(stat -c %s "$FINAL/$r/${lastfile##*/}")" -ge "$(stat -c %s "$lastfile")" ] &&
       [ -n "$(cmp -n "$(stat -c %s "$lastfile")" "$lastfile" "$FINAL/$r/${lastfile##*/}" 2>/dev/null)" ]; then
        exposed=$tail tail=0
    fi
    [ "$(( $(kv silence) + tail ))" -le "$allowed" ] ||
        bad "$r: $(kv silence) zero frames inside, $tail at its end (the player's mute: $allowed)"
    [ -z "$exposed" ] ||
        bad "$r/${lastfile##*/}: its last $exposed frames zeros from byte $(kv tail_at) on, audio there at the end"
    kinds=$(bash "$DEPARTURES" <(printf '%s\n' "$out") "$d/Log_comments" "$PLAYLOG" | awk '$1 == "gap" || $1 == "back" || $1 == "cut" { print $1 }' | sort | uniq -c | paste -sd ' ')
    if [ -n "$kinds" ]; then
        # Reported by the comments as they are at the end: the loss line
        # became durable only after the audio it explains.
        late=$(bash "$DEPARTURES" <(printf '%s\n' "$out") "$FINAL/$r/Log_comments" "$PLAYLOG" | awk '$1 == "gap" || $1 == "back" || $1 == "cut" { print $1 }' | sort | uniq -c | paste -sd ' ')
        # (a run in the default mode never syncs its comments: its loss
        # lines may come to the disk after its audio, or never)
        if [ -z "$late" ] && [[ " $DEFAULT_RUNS " == *" $r "* ]]; then
            echo "LATE point $p: $r: departures whose loss line was durable only later: $kinds"
        else
            bad "$r: departures from the pattern nothing reported: $kinds${late:+ (nor at the end: $late)}"
        fi
    fi
    for f in "$d"/D[0-9][0-9][0-9][0-9][0-9][0-9]; do
        [ -e "$f" ] || continue
        n=$(stat -c %s "$f")
        last=$FINAL/$r/${f##*/}
        [ -z "$exposed" ] || [ "$f" != "$lastfile" ] || n=$(kv tail_at)
        if [ ! -e "$last" ] || [ "$(stat -c %s "$last")" -lt "$n" ]; then
            bad "$r/${f##*/}: $n bytes here, less at the end ($(stat -c %s "$last" 2>/dev/null || echo none)): what was durable shrank"
        elif ! cmp -s -n "$n" "$f" "$last"; then
            bad "$r/${f##*/}: differs from what the disk holds at the end ($(cmp -n "$n" "$f" "$last" | head -n 1))"
        fi
    done
done <"$S/changed"
exit $failed
