#!/bin/sh
# Guest side (run by the image's guest-play.service, before record.service):
# plays the frame pattern into the loopback card's device 1, so that it
# arrives bit-exact on device 0, the recorder's sound device 0.
# Each boot starts the counter elsewhere (from the clock), well clear of the
# values whose high half is 0 or full scale. The counter of the next frame
# handed to aplay goes to out/progress on the host's share; what aplay says
# (an underrun, say) to out/play.log. Should aplay end, the pattern goes on
# where it was handed over (a recorder then misses what aplay held: a gap
# that play.log explains). Both run under SCHED_FIFO 50, above the busy
# loops (40) with which a guest check holds the recorder off: an underrun
# of the player's would drop its buffer, a gap that is not the recorder's.
out=/mnt/host/out
first=$(( 268435456 + ($(date +%s) % 20000) * 48000 ))
echo "$first" >$out/play-first
echo "$(date +%T) boot $(cat /proc/sys/kernel/random/boot_id): playing from $first" >>$out/play.log
while :; do
    # Each line aplay says (an underrun) is logged with the counter the
    # pattern had reached: the checks excuse what the player lost there.
    chrt -f 50 /mnt/host/bin/sysaudio play "$first" $out/progress |
        chrt -f 50 aplay -q -D hw:Loopback,1,0 -t raw -f S16_LE -c 2 -r 48000 -B 500000 2>&1 |
        while IFS= read -r line; do
            echo "at=$(sed 's/^0*//' $out/progress) $line" >>$out/play.log
        done
    first=$(sed 's/^0*//' $out/progress)
    echo "$(date +%T) the player ended (status $?); again from $first" >>$out/play.log
    sleep 0.5
done
