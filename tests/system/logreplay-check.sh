#!/bin/bash
# logreplay-check.sh <logreplay> <scratch dir>: the replayer read against
# the writer. qemu-io writes known bytes through the blklogwrites driver,
# flushing between them; each flush point rebuilt must hold exactly what was
# written before it, `trim` must drop a half-logged entry after the last
# flush, and a log appended to after the trim must rebuild the disk qemu
# wrote. Prints one line per fault; status 1 on any.
set -u
LR=$1 D=$2
rm -rf "$D" && mkdir -p "$D" && cd "$D" || exit 1
truncate -s 2M disk.img && cp disk.img pristine.img && : >disk.log
io() {   # io <qemu-io commands...>, through blklogwrites, appending
    local args=() c
    for c in "$@"; do args+=(-c "$c"); done
    qemu-io -f blklogwrites "${args[@]}" \
        "json:{\"driver\":\"blklogwrites\",\"file\":{\"driver\":\"file\",\"filename\":\"disk.img\"},\"log\":{\"driver\":\"file\",\"filename\":\"disk.log\"},\"log-append\":true}" >/dev/null
}
bad=0
byte() { od -An -tx1 -j "$2" -N1 "$1" | tr -d ' '; }
# (qemu-io flushes once more when it closes the disk)
io "write -P 0x11 0 64k" flush "write -P 0x22 4k 8k" "write -P 0x33 1M 4k" flush "write -P 0x44 0 4k"
# Per point: the first byte of blocks 0, 1 and of 1 MB.
"$LR" points disk.log pristine.img work.img 0 9 \
    sh -c 'echo "$FLUSH_POINT $(od -An -tx1 -j0 -N1 work.img) $(od -An -tx1 -j4096 -N1 work.img) $(od -An -tx1 -j1048576 -N1 work.img)"' |
    tr -s ' ' >points
want='0 11 11 00
1 11 22 33
2 11 22 33
3 44 22 33'
[ "$(cat points)" = "$want" ] || { echo "flush points rebuilt: $(paste -sd ';' points), not $(paste -sd ';' <<<"$want")"; bad=1; }
# A write logged after the last flush, half of it: trim drops it.
size=$(stat -c %s disk.log)
printf '\x10\0\0\0\0\0\0\0\x08\0\0\0\0\0\0\0' >entry && truncate -s 512 entry && cat entry >>disk.log &&
    head -c 512 /dev/zero | tr '\0' '\125' >>disk.log
count=$(od -An -tu8 -j16 -N8 disk.log | tr -d ' ')   # the super sector's count, one more
printf "$(printf '\\x%02x' $((count + 1)))" | dd of=disk.log bs=1 seek=16 conv=notrunc status=none
"$LR" trim disk.log >trim 2>/dev/null
[ "$(stat -c %s disk.log)" = "$size" ] || { echo "trim: the log is $(stat -c %s disk.log) bytes, not $size"; bad=1; }
io "write -P 0x66 8k 4k"
"$LR" trim disk.log >/dev/null 2>&1 && "$LR" build disk.log pristine.img rebuilt.img &&
    cmp -s rebuilt.img disk.img || { echo "the disk rebuilt after a trim and more writes differs from the disk qemu wrote"; bad=1; }
[ "$(byte rebuilt.img 8192)" = 66 ] || { echo "the write after the trim is not in the rebuilt disk"; bad=1; }
exit $bad
