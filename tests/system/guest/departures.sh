#!/bin/bash
# departures.sh <checker output> <run's Log_comments> <player's play.log>
#
# The one rule that places each departure from the frame pattern (an "at
# <file> frame=<n> expected=<c> found=<c>" line of `sysaudio check`) against
# what the recorder and the player said. One line per departure:
#
#   <kind> <file> <frame> <by>       (by: found - expected, in frames)
#
# kind, the first that fits:
#   stall   inside a stretch the recorder reported as lost ("lost N frames at
#           D00000k frame F: ...": frames F to F + N of that file)
#   dropped a jump forward by exactly the N frames of a "dropped N frames"
#           line (the ring was full), one jump per line
#   replay  a jump back by the player's buffer, 24000 frames: its own repeat
#           (see sysaudio.cpp)
#   player  near an underrun the player logged (play.log's "at=<counter>":
#           what aplay held, up to its 24000 frames and the pipe's, lies
#           just before)
#   gap     any other jump forward
#   back    any other jump back
#   cut     the checker's list of departures was cut short (<by>: how many
#           it left out): those it left out are explained by no one
# Missing files count as empty. Used by guest-entry.sh and checks/*.sh alike.
awk '
    # (by name: an empty input must not shift the others)
    FNR == 1 { file = FILENAME == ARGV[1] ? 1 : FILENAME == ARGV[2] ? 2 : 3 }
    file == 1 && /^at / {
        split($3, f, "="); split($4, e, "="); split($5, g, "=")
        n++; df[n] = $2; dn[n] = f[2] + 0; de[n] = e[2] + 0; dg[n] = g[2] + 0
    }
    file == 1 && /^run=/ {
        for (i = 1; i <= NF; i++) { split($i, kv, "="); sum[kv[1]] = kv[2] + 0 }
        total = sum["gaps"] + sum["back"] + sum["replays"]; summed = 1
    }
    file == 2 && match($0, /: lost [0-9]+ frames? at D[0-9]+ frame [0-9]+:/) {
        split(substr($0, RSTART + 2, RLENGTH - 3), w, " ")
        m++; lk[m] = w[2] + 0; lf[m] = w[5]; la[m] = w[7] + 0
    }
    file == 2 && match($0, /: dropped [0-9]+ frames?: ring buffer full/) {
        split(substr($0, RSTART + 2, RLENGTH - 2), w, " "); q++; dq[q] = w[2] + 0
    }
    file == 3 && /^at=[0-9]+ .*underrun/ { split($1, u, "="); k++; un[k] = u[2] + 0 }
    END {
        for (d = 1; d <= n; d++) {
            kind = ""
            for (l = 1; l <= m && kind == ""; l++)
                if (lf[l] == df[d] && dn[d] >= la[l] && dn[d] <= la[l] + lk[l]) kind = "stall"
            for (l = 1; l <= q && kind == ""; l++)
                if (dq[l] > 0 && dg[d] - de[d] == dq[l]) { kind = "dropped"; dq[l] = 0 }
            if (kind == "" && de[d] - dg[d] == 24000) kind = "replay"
            for (j = 1; j <= k && kind == ""; j++)
                if (de[d] >= un[j] - 36000 && de[d] <= un[j] + 4800) kind = "player"
            if (kind == "") kind = dg[d] > de[d] ? "gap" : "back"
            print kind, df[d], dn[d], dg[d] - de[d]
        }
        if (summed && total > n) print "cut", "-", "-", total - n
    }' <(grep -a -E '^(at |run=)' "$1" 2>/dev/null) <(grep -a -E ': (lost|dropped) ' "$2" 2>/dev/null) <(cat "$3" 2>/dev/null)
