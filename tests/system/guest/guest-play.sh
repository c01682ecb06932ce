#!/bin/sh
# Guest side (run by the image's guest-play.service, before record.service):
# plays the frame pattern into the loopback card's device 1, so that it
# arrives bit-exact on device 0, the recorder's sound device 0.
# Each boot starts the counter elsewhere (from the clock), well clear of the
# values whose high half is 0 or full scale. The counter of the next frame
# handed to aplay goes to out/progress on the host's share.
first=$(( 268435456 + ($(date +%s) % 20000) * 48000 ))
echo "$first" >/mnt/host/out/play-first
/mnt/host/bin/sysaudio play "$first" /mnt/host/out/progress |
    nice -n -5 aplay -q -D hw:Loopback,1,0 -t raw -f S16_LE -c 2 -r 48000 -B 200000
