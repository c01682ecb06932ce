# durable.awk: the checks across the flush points of the logged data disk
# (scripts/test-system, flush_points). Input files, in this order:
#   log-boots  "<boot> <log length before it> <log length after it>"
#   samples    "<boot> <player's progress> <log length>", taken together
#              while the boot ran (the progress first)
#   finals     "final <run> <first counter>" of what the disk holds at the end
#   points     flushpoint.sh's lines, sorted by point
# Variables: bound (frames a point may fall behind the pattern: the cut
# bound), claim (frames: the sync period + 1 s, the points past it counted),
# ahead (frames the player
# holds before they are played), runlen (an ended run's frames),
# default_runs (" R00006 ... ": runs that promise no bound), switch_run
# and switch_len (the test build's run and its length in frames: it ends
# sooner than runlen).
# Prints "FAIL point ..." for a run whose durable audio shrank or began
# elsewhere, for .Log_cur_run missing once it was there, and once per run that fell more than <bound> behind the pattern,
# then "judged <points judged> worst <seconds> <run> over <points past the claim>".
FILENAME == ARGV[1] { bstart[$1] = $2; bend[$1] = $3; nb++; bn[nb] = $1; next }
FILENAME == ARGV[2] { if ($2 ~ /^[0-9]+$/) { ns[$1]++; sp[$1, ns[$1]] = $2; ss[$1, ns[$1]] = $3 } next }
FILENAME == ARGV[3] && $1 == "final" { ffirst[$2] = $3; next }
$1 != "pt" { next }
{
    p = $2; end = $3; r = $4
    if (p != cur) { judge(p, end); cur = p; prevend = end }
    if (r == "-") {
        # (once made, the state file is replaced whole, never missing)
        if ($6 == "missing" && state_made) printf "FAIL point %d: .Log_cur_run missing\n", p
        if ($6 != "missing") state_made = 1
        next
    }
    if (!(r in rboot)) { rboot[r] = boot_of(end); rseen[r] = end; if (r > newest) newest = r }
    if (r in fr && ($5 < fr[r] || ($5 > 0 && $7 < la[r]))) {
        printf "FAIL point %d: %s shrank: %d frames to %d last %d before, %d now\n", p, r, fr[r], $5, la[r], $7
    }
    if (r in fi && fi[r] != 0 && $6 != 0 && $6 != fi[r]) printf "FAIL point %d: %s begins elsewhere now\n", p, r
    fr[r] = $5; fi[r] = $6; la[r] = $7
}
function boot_of(e,   i) { for (i = 1; i <= nb; i++) if (e > bstart[bn[i]] && e <= bend[bn[i]]) return bn[i]; return "" }
# the pattern at least this far when the point at log offset <e> was logged
function lower(b, e,   i, v) { v = ""; for (i = 1; i <= ns[b]; i++) if (ss[b, i] < e && (v == "" || sp[b, i] > v)) v = sp[b, i]; return v }
function upper(b, e,   i, v) { v = ""; for (i = 1; i <= ns[b]; i++) if (ss[b, i] >= e && (v == "" || sp[b, i] < v)) v = sp[b, i]; return v }
# The state left by the previous point against the pattern when this one came.
function judge(p, curend,   b, r, d, first, pl, lag) {
    if (prevend != "" && newest != "") {
        r = newest; b = boot_of(curend)
        if (b != "" && b == boot_of(prevend) && rboot[r] == b && index(default_runs, " " r " ") == 0 && fr[r] < (r == switch_run ? switch_len : runlen)) {
            first = fi[r] ? fi[r] : ffirst[r]
            if (!first) first = upper(b, rseen[r])
            d = (fr[r] > 0 && la[r] > 0) ? la[r] : first - 1
            pl = lower(b, curend)
            if (pl != "" && first != "") {
                lag = pl - ahead - d; checked++
                if (lag > worst) { worst = lag; wr = r }
                if (lag > claim) over++
                if (lag > bound && !(r in told)) {
                    told[r] = 1
                    printf "FAIL point %d: %s durable to %d, the pattern past %d: %.2f s behind (bound %.0f s)\n", p, r, d, pl - ahead, lag / 48000, bound / 48000
                }
            }
        }
    }
}
END { printf "judged %d worst %.2f %s over %d\n", checked, worst / 48000, wr, over }

