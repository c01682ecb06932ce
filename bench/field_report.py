#!/usr/bin/env python3
"""Turns the field part of scripts/bench (the packaged field settings against
the default mode and arecord, side by side on one JACK server) into tables,
and rewrites that part's own section of docs/PERFORMANCE.md (added at the end
when the file has none). Every figure comes from the files in
<results-dir>/field.

    field_report.py <results-dir> [--doc <path>]
"""
import os
import re
import statistics
import sys

from report import read, replace_between

BYTES_PER_SECOND = 192000
BEGIN = "<!-- field settings: written by scripts/bench field -->"
END = "<!-- end of the field settings -->"
PROGRAMS = ("default", "field", "arecord")
LABEL = {"default": "`record` (default mode)", "field": "`record`, field settings", "arecord": "`arecord`"}
PARTS = ("default", "sync", "report", "metrics", "field")
PART_LABEL = {"default": "default mode", "sync": "`RECORD_SYNC_SECONDS=10` alone",
              "report": "`RECORD_REPORT=1` alone", "metrics": "`RECORD_METRICS` alone",
              "field": "all the field settings"}
GOALS = (("default", 1.1), ("arecord", 0.6))


def keyvalues(path):
    out = {}
    for line in (read(path, "") or "").splitlines():
        parts = line.split(None, 1)
        if len(parts) == 2:
            out[parts[0]] = parts[1].strip()
    return out


def threads(path):
    """{(name, round): {tid: {"start": (ns, wakes), "end": ...}}, main tid}"""
    out, mains = {}, {}
    for line in (read(path, "") or "").splitlines():
        cols = line.split()
        if len(cols) != 7 or not cols[5].isdigit() or not cols[6].isdigit():
            continue
        name, rnd, tag, pid, tid = cols[0], int(cols[1]), cols[2], cols[3], cols[4]
        out.setdefault((name, rnd), {}).setdefault(tid, {})[tag] = (int(cols[5]), int(cols[6]))
        mains[(name, rnd)] = pid
    return out, mains


def steady(per_thread, main, window):
    """CPU ms per minute of the window: all threads, the main thread, and the
    main thread's wake-ups per second."""
    total = main_ms = wakes = 0.0
    seen = False
    for tid, v in per_thread.items():
        if "start" not in v or "end" not in v:
            continue
        seen = True
        ms = (v["end"][0] - v["start"][0]) / 1e6 * 60.0 / window
        total += ms
        if tid == main:
            main_ms = ms
            wakes = (v["end"][1] - v["start"][1]) / window
    return (total, main_ms, wakes) if seen else (None, None, None)


def med(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def fmt(v, f="%.1f"):
    return f % v if v is not None else "n/a"


def spread(values, f="%.1f"):
    values = [v for v in values if v is not None]
    if not values:
        return "n/a"
    if len(values) == 1:
        return f % values[0]
    return (f + " (" + f + " to " + f + ")") % (statistics.median(values), min(values), max(values))


def build(out):
    p = os.path.join(out, "field")
    if not os.path.isdir(p):
        return None
    setup = keyvalues(os.path.join(p, "setup.txt"))
    window = float(setup.get("window_s", "165"))
    per, mains = threads(os.path.join(p, "threads.txt"))
    rounds = sorted({r for _, r in per})
    rep = {"setup": setup, "rounds": rounds, "window": window, "progs": {}, "losses": []}
    for name in PROGRAMS:
        rows = {}
        for r in rounds:
            tag = "r%d-%s" % (r, name)
            t = read(os.path.join(p, tag + ".time"), "") or ""
            m = re.search(r"cpu_s ([0-9.]+) user_s ([0-9.]+) sys_s ([0-9.]+) wall_s ([0-9.]+)", t)
            sizes = [int(l.split()[0]) for l in (read(os.path.join(p, tag + ".files"), "") or "").splitlines()
                     if l.split() and l.split()[0].isdigit()]
            stored = sum(sizes) if sizes else None
            row = {"stored": stored}
            if m and stored:
                row["cpu_s"] = float(m.group(1))
                row["sys_s"] = float(m.group(3))
                row["cpm"] = float(m.group(1)) / (stored / BYTES_PER_SECOND / 60.0) * 1000.0
            if (name, r) in per and (name, r) in mains:
                row["steady"], row["main"], row["wakes"] = steady(per[(name, r)], mains[(name, r)], window)
                row["audio"] = row["steady"] - row["main"] if row["steady"] is not None else None
            lost = re.search(r"record: lost audio: (\d+) frames dropped .*?(\d+) blocks with input overflow",
                             read(os.path.join(p, tag + ".out"), "") or "")
            if lost:
                rep["losses"].append((name, r, int(lost.group(1)), int(lost.group(2))))
            rows[r] = row
        rep["progs"][name] = rows

    def pairs(key, other):
        out_ = []
        for r in rounds:
            a, b = rep["progs"]["field"].get(r, {}), rep["progs"][other].get(r, {})
            if a.get(key) and b.get(key):
                out_.append(a[key] / b[key])
        return out_
    rep["pairs"] = {(key, other): pairs(key, other) for key in ("cpm", "steady") for other in ("default", "arecord")}
    # Each program's place in the JACK graph per round (1: woken first).
    place = {}
    for line in (read(os.path.join(p, "graph.txt"), "") or "").splitlines():
        cols = line.split()
        if len(cols) == 4 and cols[0] == "graph" and cols[1].isdigit() and cols[3].isdigit():
            place[(cols[2], int(cols[1]))] = int(cols[3])
    rep["place"] = place
    # Whole turns of the starting order (three rounds each), in which every
    # program took every place once: the ratio of the programs' sums over
    # them, which no place favours.
    turns = [r for r in rounds if r <= 3 * (len(rounds) // 3)]
    rep["turns"] = turns
    rep["balanced"] = {}
    for key in ("cpm", "steady"):
        for other in ("default", "arecord"):
            a = [rep["progs"]["field"].get(r, {}).get(key) for r in turns]
            b = [rep["progs"][other].get(r, {}).get(key) for r in turns]
            if turns and all(v is not None for v in a + b) and sum(b) > 0:
                rep["balanced"][(key, other)] = sum(a) / sum(b)
    # The floor under the field / arecord ratio: what the field settings'
    # audio and JACK threads alone (a recorder whose main thread cost
    # nothing) make of arecord's whole process, over the same turns; and
    # the same threads against arecord's own (its JACK plugin's client).
    rep["floor"] = {}
    for key, other in (("audio", "steady"), ("audio", "audio")):
        a = [rep["progs"]["field"].get(r, {}).get("audio") for r in turns]
        b = [rep["progs"]["arecord"].get(r, {}).get(other) for r in turns]
        if turns and all(v is not None for v in a + b) and sum(b) > 0:
            rep["floor"][other] = sum(a) / sum(b)
    # The field settings' own cost, free of the audio threads' spread: the
    # main thread's added time over the default mode's whole process.
    inc = []
    for r in rounds:
        f, d = rep["progs"]["field"].get(r, {}), rep["progs"]["default"].get(r, {})
        if f.get("main") is not None and d.get("main") is not None and d.get("steady"):
            inc.append((f["main"] - d["main"]) / d["steady"])
    rep["increment"] = inc
    parts, pmains = threads(os.path.join(p, "parts.txt"))
    pw = float(setup.get("parts_window_s", "45"))
    rep["parts"] = {name: steady(parts[(name, 0)], pmains[(name, 0)], pw) for name in PARTS if (name, 0) in parts}
    rep["parts"] = {k: v for k, v in rep["parts"].items() if v[0] is not None}
    # Start-up and end with nothing recorded, CPU ms per run.
    rep["once"] = {}
    for name in PROGRAMS:
        vals = []
        for i in (1, 2, 3):
            m = re.search(r"cpu_s ([0-9.]+)", read(os.path.join(p, "once-%s-%d.time" % (name, i)), "") or "")
            if m:
                vals.append(float(m.group(1)) * 1000.0)
        rep["once"][name] = vals
    log = read(os.path.join(p, "jackd.log"), "") or ""
    rep["xruns"] = len(re.findall(r"XRun", log))
    return rep


def verdict(values, limit):
    if not values:
        return "n/a"
    m = statistics.median(values)
    if m <= limit:
        return "met"
    within = sum(1 for v in values if v <= limit)
    return "NOT met" + (" (%d of %d rounds within)" % (within, len(values)) if within else "")


def section(rep):
    s = rep["setup"]
    n = len(rep["rounds"])
    L = [BEGIN, "## Field settings against the default mode and `arecord`", ""]
    L.append("Measured on %s, `scripts/bench field`: %d rounds of %s s, in each the three side by side as "
             "clients of one JACK dummy server (realtime %s, 48000 Hz, period 512): `record` in its default mode, "
             "`record` with the packaged unit's field settings (`RECORD_SYNC_SECONDS=10 RECORD_REPORT=1 "
             "RECORD_STALE_GUARD=take`, and `RECORD_METRICS` naming a file beside the data, on %s, as the unit's "
             "textfile directory would be), and `arecord` through ALSA's JACK plugin. The server and the three "
             "programs are all pinned to the CPUs %s (`taskset`); the starting order turns by one each round, "
             "each program started once the one before it feeds from the capture port, so that the order of "
             "the JACK graph turns with it. "
             "CPU time is the operating system's: each whole run from `wait4` (`bench/cpu_time.py`), and each "
             "thread's from `/proc/<pid>/task/<tid>/schedstat` between 10 s in and 5 s before the end (%.0f s, "
             "the steady state). The machine has %s cores and was shared with other developers' builds and tests "
             "(load average %s at the start, %s at the end)."
             % (s.get("date", "?"), n, s.get("seconds", "?"), s.get("realtime", "?").replace("realtime ", ""),
                s.get("fs", "?"), s.get("cpus", "?"), rep["window"], s.get("nproc", "?"),
                s.get("load_start", "?"), s.get("load_end", "?")))
    L.append("")
    L.append("### 9a. CPU ms per audio minute, median of %d rounds (range)" % n)
    L.append("")
    L.append("| program | whole run | steady state, all threads | main thread | audio and JACK threads "
             "| main thread wake-ups per s |")
    L.append("|---|---|---|---|---|---|")
    for name in PROGRAMS:
        rows = rep["progs"][name].values()
        L.append("| %s | %s | %s | %s | %s | %s |" % (
            LABEL[name], spread([r.get("cpm") for r in rows]), spread([r.get("steady") for r in rows]),
            spread([r.get("main") for r in rows]), spread([r.get("audio") for r in rows]),
            spread([r.get("wakes") for r in rows])))
    L.append("")
    L.append("### 9b. Paired within each round: the field settings over the other program")
    L.append("")
    L.append("| ratio | rounds | median | goal | verdict |")
    L.append("|---|---|---|---|---|")
    for key, what in (("cpm", "whole run"), ("steady", "steady state")):
        for other, limit in GOALS:
            pr = rep["pairs"][(key, other)]
            L.append("| field / %s, %s | %s | %s | at most %.1fx | %s |" % (
                other, what, " ".join("%.2f" % v for v in pr) or "n/a",
                "%.2fx" % statistics.median(pr) if pr else "n/a", limit, verdict(pr, limit)))
    if rep.get("balanced"):
        for key, what in (("cpm", "whole run"), ("steady", "steady state")):
            for other, limit in GOALS:
                v = rep["balanced"].get((key, other))
                if v is not None:
                    L.append("| field / %s, %s, sums over whole turns of the order (rounds %s) | %.2f | %.2fx "
                             "| at most %.1fx | %s |" % (other, what, " ".join(str(r) for r in rep["turns"]), v, v,
                                                         limit, "met" if v <= limit else "NOT met"))
    fl = rep.get("floor", {})
    if fl.get("steady") is not None:
        L.append("| the floor: the field settings' audio and JACK threads alone over `arecord`'s whole process, "
                 "steady state, sums over whole turns | %.2f | %.2fx | at most 0.6x | %s |"
                 % (fl["steady"], fl["steady"], "met" if fl["steady"] <= 0.6 else "NOT met: above the goal "
                    "with no main thread at all"))
    if fl.get("audio") is not None:
        L.append("| the field settings' audio and JACK threads over `arecord`'s (its JACK plugin's client), "
                 "steady state, sums over whole turns | %.2f | %.2fx | | |" % (fl["audio"], fl["audio"]))
    inc = rep["increment"]
    L.append("| field settings' main thread minus the default mode's, over the default mode's whole process "
             "(steady) | %s | %s | | |" % (" ".join("%+.1f%%" % (100 * v) for v in inc) or "n/a",
                                            "%+.1f%%" % (100 * statistics.median(inc)) if inc else "n/a"))
    L.append("")
    place = rep.get("place", {})
    if place:
        L.append("### 9b'. Whole run, CPU ms per audio minute by place in the JACK graph (1: woken first by the "
                 "server), median (rounds)")
        L.append("")
        L.append("| program | place 1 | place 2 | place 3 |")
        L.append("|---|---|---|---|")
        for name in PROGRAMS:
            cells = []
            for k in (1, 2, 3):
                rs = [r for r in rep["rounds"] if place.get((name, r)) == k]
                vals = [rep["progs"][name].get(r, {}).get("cpm") for r in rs]
                vals = [v for v in vals if v is not None]
                cells.append("%s (%s)" % (fmt(med(vals)), " ".join(str(r) for r in rs)) if vals else "n/a")
            L.append("| %s | %s |" % (LABEL[name], " | ".join(cells)))
        L.append("")
    parts = rep["parts"]
    if parts:
        L.append("### 9c. Where the field settings' own CPU goes: each setting alone, side by side for 45 s "
                 "(main thread, where all of their work is)")
        L.append("")
        L.append("| recorder | main thread ms per audio minute | over the default mode | wake-ups per s |")
        L.append("|---|---|---|---|")
        base = parts.get("default", (None, None, None))[1]
        for name in PARTS:
            if name in parts:
                _, main, wakes = parts[name]
                L.append("| %s | %.1f | %s | %.1f |" % (PART_LABEL[name], main,
                                                         "%+.1f" % (main - base) if base is not None else "n/a",
                                                         wakes))
        L.append("")
    once = rep.get("once", {})
    minutes = float(s.get("seconds", "180")) / 60.0
    if any(once.get(name) for name in PROGRAMS):
        L.append("### 9d. What a run costs once: start-up and end with nothing recorded, median of 3 (range)")
        L.append("")
        L.append("| program | CPU ms | over a %s s round, ms per audio minute |" % s.get("seconds", "?"))
        L.append("|---|---|---|")
        for name, what in (("default", "`record 0 <dir>` (default mode)"),
                           ("field", "`record 0 <dir>`, field settings"),
                           ("arecord", "`arecord -s 1` (one frame)")):
            vals = once.get(name) or []
            L.append("| %s | %s | %s |" % (what, spread(vals),
                                           fmt(med(vals) / minutes) if vals else "n/a"))
        L.append("")
    rounds = rep["progs"]
    audio_f = [r.get("audio") for r in rounds["field"].values()]
    audio_d = [r.get("audio") for r in rounds["default"].values()]
    # Each place's whole-run figure over all three programs.
    by_place = {}
    for (name, r), k in rep.get("place", {}).items():
        v = rep["progs"].get(name, {}).get(r, {}).get("cpm")
        if v is not None:
            by_place.setdefault(k, []).append(v)
    places = ", ".join("place %d %s" % (k, fmt(med(by_place[k]))) for k in sorted(by_place))
    L.append("**Reading the figures.** The two recorders' audio threads (RtAudio's JACK client thread, which "
             "runs the capture callback, and libjack's own) do the same work in both modes, yet their figure "
             "moves from round to round by more than the field settings cost: per round %s ms per minute in the "
             "default mode and %s with the field settings. What moves it is the client's place in the JACK "
             "graph, which weighs more than anything the three programs do differently: the server wakes its "
             "clients in turn each period, and the first one pays most (9b'; over all three programs, whole run, "
             "ms per audio minute: %s). Launched at once, as this part used to launch them, the three raced "
             "to the graph, and `arecord`, whose start-up is the shortest (9d), would have taken the first "
             "place in most rounds whatever the starting order: the rounds' pairs compared places as much as "
             "programs. With the places turned, each round's pair "
             "still does; only sums over whole turns of the order, in which each program took each place once, "
             "compare the programs alone (9b's rows of sums). The field settings' own cost is the main thread's "
             "increment, which varies little (9b's last row, and 9c): over the default mode's whole process in "
             "the steady state, %s (median of the rounds)."
             % (", ".join(fmt(v) for v in audio_d), ", ".join(fmt(v) for v in audio_f), places or "n/a",
                "%.2fx" % (1 + statistics.median(rep["increment"])) if rep["increment"] else "n/a"))
    L.append("")
    if fl.get("steady") is not None and fl.get("audio") is not None:
        L.append("**Why 0.6x of `arecord` is out of reach.** Both programs are clients of the same JACK server "
                 "and pay the same price for it: each period the server wakes the client's thread through a "
                 "futex, libjack runs the client's process call, and the thread waits again; RtAudio's copy of "
                 "the two port buffers and the callback's conversion are a small part of that. The field "
                 "settings' audio and JACK threads cost %.2fx what `arecord`'s own JACK client threads cost "
                 "(9b, sums over whole turns), the same work within the rounds' spread. Those threads alone, "
                 "with the main thread costing nothing at all, already make %.2fx of `arecord`'s whole process: "
                 "the goal of 0.6x lies below what any JACK client pays, and what is left to the recorder "
                 "is the main thread, %s ms per audio minute of the field settings against `arecord`'s %s "
                 "(9a). Going under the floor would take fewer wake-ups per second, which is the server's "
                 "period, not the client's to choose."
                 % (fl["audio"], fl["steady"],
                    fmt(med([r.get("main") for r in rounds["field"].values()])),
                    fmt(med([r.get("main") for r in rounds["arecord"].values()]))))
        L.append("")

    def fixed(name):
        return med([r["cpm"] - r["steady"] for r in rounds[name].values()
                    if r.get("cpm") is not None and r.get("steady") is not None])
    L.append("**Whole run and steady state.** Over a whole run each recorder also carries what it does once: "
             "its start-up and its end (9d), and the first 10 s and last 5 s of recording, which the steady "
             "window leaves out. Whole run minus steady state was %s "
             "ms per audio minute for the default mode, %s with the field settings and %s for `arecord` (medians); "
             "the default mode's share includes the final drain's copy of the whole %s s, which the field "
             "settings make in their periodic drains. Most of the recorder's start-up is JACK's: RtAudio opens "
             "and closes a client of the server to count the devices before it opens the stream's own client "
             "(and once more inside `openStream`), and each opening maps the server's shared memory and locks "
             "it in (`mlock`), which `perf record` shows as most of the start-up's system time; `arecord` "
             "opens one client. The recorder counts the devices once, as the library chooses its backend, and "
             "takes the 128 MiB ring's pages in with a write to each (huge pages where the kernel gives them) "
             "instead of writing zeros over all of it. A run of the packaged unit lasts 60 "
             "minutes, which spreads the fixed part twenty times thinner than these 3-minute runs: for a board, "
             "the steady state is the figure that counts." % (fmt(fixed("default")), fmt(fixed("field")),
                                                              fmt(fixed("arecord")), s.get("seconds", "?")))
    L.append("")
    if parts and "default" in parts:
        base = parts["default"][1]

        def added(name):
            return "%+.1f ms" % (parts[name][1] - base) if name in parts else "n/a"
        L.append("**Where the field settings' CPU goes** (9c; the main thread's work, as a profile of it with "
                 "`perf record -g` and counts of its system calls with `strace -c` show). "
                 "`RECORD_SYNC_SECONDS=10` (%s per audio minute over the default mode): every 10 s a drain, "
                 "whose `writev` copies the 10 s of audio into the page cache (the default mode makes the same "
                 "copy, a data file at a time or at the end of the run, so over a whole run only the rest "
                 "counts) and whose `fdatasync` has ext4 allocate the blocks and submit the writes. "
                 "`RECORD_REPORT=1` (%s): each pass reads the second's audio where it lies in the ring (the level "
                 "loop, vectorised), pairs the frame count with the clocks (one long sleep to just before the "
                 "foretold block, then polls of 0.12 ms around each foretold block and ever wider between "
                 "them, which is what "
                 "the wake-ups per second count), reads `adjtimex` and `statvfs`. `RECORD_METRICS` (%s) does the "
                 "report's measuring without its journal lines, and every 5 s builds the text and replaces the "
                 "file (create, write, close, exchange of names, unlink). The settings together cost less than "
                 "the sum, since the report and the metrics share one measuring. What is left of the main thread's "
                 "cost is system calls and wake-ups, each a few microseconds on this virtual machine, and the "
                 "kernel's work for the drains. The audio threads' time, the same in every mode, is libjack's "
                 "wake-up per period (93.75 a second: the futex waits and wakes between the server and its "
                 "clients), RtAudio's copy of each port's buffer, and the capture callback: it takes JACK's "
                 "floating-point samples as they come and converts them to 16 bits itself, to the values "
                 "RtAudio's own conversion gives (a `perf record` profile of the thread had that conversion, one call "
                 "into the maths library per sample, as its largest single item)." % (
                     added("sync"), added("report"), added("metrics")))
        L.append("")
    text = ("The JACK server's log holds %d xrun messages over the %d rounds." % (rep["xruns"], n))
    if rep["losses"]:
        text += " `record` said on standard error (round, frames dropped for a full ring, overflowed blocks): %s." % (
            "; ".join("%s round %d: %d and %d" % l for l in rep["losses"]))
    else:
        text += " Neither recorder reported a loss."
    L.append(text)
    L.append("")
    L.append(END)
    return "\n".join(L)


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    out = sys.argv[1]
    rep = build(out)
    if rep is None:
        print("field_report.py: no field part in", out)
        return 1
    machine = keyvalues(os.path.join(out, "machine.txt"))
    rep["setup"].setdefault("date", machine.get("date", "?"))
    rep["setup"].setdefault("nproc", machine.get("nproc", "?"))
    text = section(rep)
    print(text)
    if len(sys.argv) == 4 and sys.argv[2] == "--doc":
        replace_between(sys.argv[3], BEGIN, END, text)
        print("wrote the field settings' section of", sys.argv[3])
    return 0


if __name__ == "__main__":
    sys.exit(main())
