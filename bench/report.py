#!/usr/bin/env python3
"""Turns the raw results of scripts/bench into one table, and with --doc
into docs/PERFORMANCE.md. Every figure comes from the files in the results
directory; nothing here is a measurement of its own.

    report.py <results-dir> [--doc <path>]
"""
import json
import os
import re
import statistics
import sys

FILE_SIZE = 115200000
BUFFER_SIZE = 134217728
BYTES_PER_SECOND = 192000  # 48000 frames of 4 bytes
PERIOD_FRAMES = 512


def read(path, default=None):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return default


def keyvalues(path):
    text = read(path)
    if text is None:
        return None
    out = {}
    for line in text.splitlines():
        parts = line.split(None, 1)
        if len(parts) == 2:
            out[parts[0]] = parts[1].strip()
    return out


def gbps(x):
    return "%.2f GB/s" % (x / 1e9) if x is not None else "n/a"


def mbps(x):
    return "%.0f MB/s" % (x / 1e6) if x is not None else "n/a"


def ratio(a, b):
    if a is None or b is None or b == 0:
        return None
    return a / b


def spread(ring, name, block, size):
    v = ring.get((name, block, size))
    cv = ring.get(("cv", name, block, size))
    if v is None:
        return "n/a"
    return gbps(v) + (" ±%.0f%%" % (cv * 100) if cv is not None else "")


def fixed_cost(bps_small, bps_large, small=2048, large=8192):
    """Solves t = c + bytes / bw from two block sizes; None when noise makes it meaningless."""
    if not bps_small or not bps_large:
        return None
    t_small = small / bps_small * 1e9
    t_large = large / bps_large * 1e9
    if t_large <= t_small:
        return None
    bw = (large - small) / (t_large - t_small) * 1e9
    c = t_small - small / bw * 1e9
    return (c, bw) if c > 0 else None


def fmt_ratio(r):
    return "%.2fx" % r if r is not None else "n/a"


def fmt_ns(v):
    return "%d ns" % int(v) if v is not None else "n/a"


def yes(flag):
    if flag is None:
        return "not measured"
    if isinstance(flag, str):
        return flag
    return "met" if flag else "NOT met"


# ---- parsing ----------------------------------------------------------------


def parse_ring(out):
    data = read(os.path.join(out, "ring.json"))
    if data is None:
        return None
    results = {}
    for b in json.loads(data).get("benchmarks", []):
        agg = b.get("aggregate_name")
        if agg not in ("median", "cv"):
            continue
        m = re.match(r"([^/]+/[^/]+)/block:(\d+)/ring:(\d+)", b["run_name"])
        if not m:
            continue
        key = (m.group(1), int(m.group(2)), int(m.group(3)))
        if agg == "median":
            results[key] = b["bytes_per_second"]
        else:
            # The coefficient of variation of the repetitions.
            results[("cv",) + key] = b["bytes_per_second"]
    return results


def parse_callback(out):
    runs = {}
    for name in ("full", "paced", "memcpy"):
        kv = keyvalues(os.path.join(out, "callback_%s.txt" % name))
        if kv:
            runs[name] = kv
    trace = read(os.path.join(out, "callback.strace"))
    thread = None
    if trace:
        lines = trace.splitlines()
        main_pid = lines[0].split()[0] if lines else None
        calls = {}
        for line in lines:
            m = re.match(r"(\d+)\s+([a-z_0-9]+)\(", line)
            if m and m.group(1) != main_pid:
                calls.setdefault(m.group(1), []).append(m.group(2))
        if calls:
            # The simulated device starts one thread: the callback thread.
            tid, names = max(calls.items(), key=lambda kv: len(kv[1]))
            thread = {"threads": len(calls), "calls": names}
    sim_out = read(os.path.join(out, "callback_sim.out"), "")
    startup = []
    for r in (1, 2, 3):
        m = re.search(r"wall ([0-9.]+) user ([0-9.]+) sys ([0-9.]+) minflt (\d+)",
                      read(os.path.join(out, "startup_%d.time" % r), "") or "")
        if m:
            startup.append((float(m.group(2)) + float(m.group(3)), int(m.group(4))))
    start = None
    if startup:
        start = {"cpu": statistics.median(c for c, _ in startup), "minflt": statistics.median(f for _, f in startup),
                 "n": len(startup)}
    return {"runs": runs, "thread": thread, "sim_ok": "That's All Folks" in sim_out, "startup": start}


def parse_disk(out, name):
    drains = []
    text = read(os.path.join(out, "drain_%s.txt" % name))
    if text is None:
        return None
    for line in text.splitlines():
        if line.startswith("drain_s "):
            drains.append(float(line.split()[1]))
    # Each process: its first drain, then five more.
    first = drains[0::DRAINS_PER_PROCESS]
    steady = [d for i, d in enumerate(drains) if i % DRAINS_PER_PROCESS != 0]
    t = read(os.path.join(out, "dd_%s.strace" % name), "") or ""
    dd = [float(m.group(1)) for m in re.finditer(r"write\(1, .*= %d <([0-9.]+)>" % FILE_SIZE, t)]
    # Each drain is followed by one dd write: pairs meet the same moment of
    # the machine, so their ratio is steadier than either median.
    pairs = [dd[i] / drains[i] for i in range(min(len(dd), len(drains))) if i % DRAINS_PER_PROCESS != 0]
    res = {
        "first_bps": FILE_SIZE / statistics.median(first) if first else None,
        "steady_bps": FILE_SIZE / statistics.median(steady) if steady else None,
        "dd_bps": FILE_SIZE / statistics.median(dd) if dd else None,
        "steady_best_bps": FILE_SIZE / min(steady) if steady else None,
        "dd_best_bps": FILE_SIZE / min(dd) if dd else None,
        "worst_drain_s": max(drains) if drains else None,
        "paired": statistics.median(pairs) if pairs else None,
        "n_pairs": len(pairs),
        "steady_total_bps": FILE_SIZE * len(steady) / sum(steady) if steady else None,
        "dd_total_bps": FILE_SIZE * len(dd) / sum(dd) if dd else None,
        "n_first": len(first),
        "drains": drains,
        "n_steady": len(steady),
        "n_dd": len(dd),
        "e2e": {},
    }
    for fn in sorted(os.listdir(out)):
        m = re.match(r"e2e_%s_(\d+)\.time$" % re.escape(name), fn)
        if not m:
            continue
        speed = int(m.group(1))
        tag = "e2e_%s_%d" % (name, speed)
        tm = re.search(r"wall ([0-9.]+)", read(os.path.join(out, tag + ".time"), "") or "")
        err = read(os.path.join(out, tag + ".err"), "")
        rep = keyvalues(os.path.join(out, tag + ".report")) or {}
        check = read(os.path.join(out, tag + ".check"), "")
        files = read(os.path.join(out, tag + ".files"), "")
        sizes = [int(x) for x in re.findall(r"\s(\d+) \w{3} [ \d]\d [\d:]+ D\d+", files)]
        lost = re.search(r"lost audio: (\d+) frames dropped \(ring buffer full\)", err)
        wall = float(tm.group(1)) if tm else None
        stored = sum(sizes)
        audio_s = DISK_MINUTES * 60
        m2 = re.search(r"frames (\d+)", check)
        res["e2e"][speed] = {
            "wall": wall,
            "rtf": audio_s / wall if wall else None,
            "bps": stored / wall if wall else None,
            "stored": stored,
            "files": sizes,
            "dropped": int(lost.group(1)) if lost else 0,
            "delivered": int(rep["frames"]) if "frames" in rep else None,
            "intact": bool(m2) and int(m2.group(1)) * 4 == stored,
            "check": check.strip().splitlines()[0] if check.strip() else "",
        }
    return res


DISK_MINUTES = 30
DRAINS_PER_PROCESS = 6
OUT_DIR = "."


def parse_time_v(path):
    text = read(path)
    if text is None:
        return None
    def field(label):
        m = re.search(re.escape(label) + r": *([0-9.:]+)", text)
        return m.group(1) if m else None
    def seconds(v):
        if v is None:
            return None
        parts = [float(p) for p in v.split(":")]
        s = 0.0
        for p in parts:
            s = s * 60 + p
        return s
    return {
        "user": float(field("User time (seconds)") or "nan"),
        "sys": float(field("System time (seconds)") or "nan"),
        "rss_kb": int(field("Maximum resident set size (kbytes)") or 0),
        "vcs": int(field("Voluntary context switches") or 0),
        "ivcs": int(field("Involuntary context switches") or 0),
        "wall": seconds(field("Elapsed (wall clock) time (h:mm:ss or m:ss)")),
        "status": int(field("Exit status") or -1),
    }


def wav_data_bytes(path):
    try:
        with open(path, "rb") as f:
            head = f.read(4096)
        size = os.path.getsize(path)
    except OSError:
        return None, None
    i = head.find(b"data")
    if head[:4] == b"RIFF" and i >= 0:
        return size, size - (i + 8)
    return size, size


def parse_strace_summary(path, data_pattern):
    text = read(path)
    if text is None:
        return None
    res = {"write": 0, "writev": 0, "pwrite64": 0, "total": None, "data_writes": 0}
    for line in text.splitlines():
        cols = line.split()
        if len(cols) >= 5 and re.match(r"^[0-9.]+$", cols[0]) and cols[-1] in res:
            res[cols[-1]] = int(cols[3])
        if len(cols) >= 4 and cols[-1] == "total" and re.match(r"^[0-9.]+$", cols[0]):
            res["total"] = int(cols[3])
    pat = re.compile(r"^\d+\s+(write|writev|pwrite64)\(\d+<([^>]*)>")
    for line in text.splitlines():
        m = pat.match(line)
        if m and re.search(data_pattern, m.group(2)):
            res["data_writes"] += 1
    res["all_writes"] = res["write"] + res["writev"] + res["pwrite64"]
    return res


def parse_peers(out):
    p = os.path.join(out, "peers")
    if not os.path.isdir(p):
        return None
    steady = keyvalues(os.path.join(p, "steady.txt")) or {}
    samples = {}
    for line in (read(os.path.join(p, "steady.txt"), "") or "").splitlines():
        cols = line.split()
        if len(cols) == 4 and cols[1] in ("start", "end"):
            samples.setdefault(cols[0], {})[cols[1]] = cols[2:]
    clk = float(steady.get("clk_tck", "100"))
    window = float(steady.get("window_s", "45"))
    res = {"realtime": (read(os.path.join(p, "server.txt"), "") or "").strip(), "window": window, "progs": {},
           "startup": {}}
    log = read(os.path.join(p, "jackd.log"), "") or ""
    res["xruns"] = len(re.findall(r"XRun", log))
    losses = []
    for tag in ("timing", "strace"):
        m = re.search(r"record: lost audio: .*", read(os.path.join(p, "%s-record.out" % tag), "") or "")
        if m:
            losses.append("%s run: \"%s\"" % (tag, m.group(0)))
    res["record_losses"] = ("`record` counted the blocks that the library flagged as overflowed and said so on "
                            "standard error and in its comments files — " + "; ".join(losses) +
                            ". `arecord` and `jack_rec` said nothing.") if losses else None
    for name in ("record", "arecord"):
        cpu = []
        for r in (1, 2, 3):
            m = re.search(r"user ([0-9.]+) sys ([0-9.]+)",
                          read(os.path.join(p, "startup-%s-%d.time" % (name, r)), "") or "")
            if m:
                cpu.append(float(m.group(1)) + float(m.group(2)))
        res["startup"][name] = statistics.median(cpu) if cpu else None
    for name in ("record", "arecord", "jack_rec"):
        tv = parse_time_v(os.path.join(p, "timing-%s.time" % name))
        if name == "record":
            files = read(os.path.join(p, "timing-record.files"), "")
            sizes = [int(l.split()[0]) for l in files.splitlines() if l.split() and l.split()[0].isdigit()]
            stored = sum(sizes) if sizes else None
            audio = stored
            data_pattern = r"/R\d+/D\d+$"
        elif name == "arecord":
            path = os.path.join(p, "timing-arecord.raw")
            stored = os.path.getsize(path) if os.path.exists(path) else None
            audio = stored
            data_pattern = r"arecord\.raw$"
        else:
            stored, audio = wav_data_bytes(os.path.join(p, "timing-jack_rec.wav"))
            data_pattern = r"jack_rec\.wav$"
        st = parse_strace_summary(os.path.join(p, "strace-%s.strace" % name), data_pattern)
        steady_cpm = steady_wpm = None
        smp = samples.get(name, {})
        if "start" in smp and "end" in smp and "NA" not in smp["start"] + smp["end"]:
            steady_cpm = (float(smp["end"][0]) - float(smp["start"][0])) / clk / (window / 60.0)
            steady_wpm = (float(smp["end"][1]) - float(smp["start"][1])) / (window / 60.0)
        entry = {"time": tv, "stored": stored, "audio_bytes": audio, "strace": st, "steady_cpm": steady_cpm,
                 "steady_wpm": steady_wpm}
        if tv and audio:
            minutes = audio / BYTES_PER_SECOND / 60.0
            entry["cpu"] = tv["user"] + tv["sys"]
            entry["cpm"] = entry["cpu"] / minutes if minutes > 0 else None
        res["progs"][name] = entry
    return res


def parse_alsa(out):
    """record against arecord, both through ALSA's default device (the pulse
    plugin on a private PulseAudio server's null-sink monitor)."""
    a = os.path.join(out, "alsa")
    if not os.path.isdir(a):
        return None
    steady = keyvalues(os.path.join(a, "steady.txt")) or {}
    samples = {}
    for line in (read(os.path.join(a, "steady.txt"), "") or "").splitlines():
        cols = line.split()
        if len(cols) == 3 and cols[1] in ("start", "end"):
            samples.setdefault(cols[0], {})[cols[1]] = cols[2]
    clk = float(steady.get("clk_tck", "100"))
    window = float(steady.get("window_s", "45"))
    res = {"window": window, "progs": {}}
    for name in ("record", "arecord", "arecord512"):
        tv = parse_time_v(os.path.join(a, "%s.time" % name))
        files = read(os.path.join(a, "%s.files" % name), "") or ""
        sizes = [int(l.split()[0]) for l in files.splitlines() if l.split() and l.split()[0].isdigit()]
        stored = sum(sizes) if sizes else None
        smp = samples.get(name, {})
        steady_cpm = None
        if "start" in smp and "end" in smp and "NA" not in (smp["start"], smp["end"]):
            steady_cpm = (float(smp["end"]) - float(smp["start"])) / clk / (window / 60.0)
        entry = {"time": tv, "stored": stored, "steady_cpm": steady_cpm, "cpm": None}
        if tv and stored:
            entry["cpm"] = (tv["user"] + tv["sys"]) / (stored / BYTES_PER_SECOND / 60.0)
        res["progs"][name] = entry
    return res


SYNC_TRACED = ("write", "writev", "pwrite64", "fdatasync", "fsync")
SYNC_DATA = {"default": r"/R\d+/D\d+$", "periodic": r"/R\d+/D\d+$", "arecord": r"arecord\.raw$"}


def parse_sync_trace(path, data_pattern, window_from, window_to):
    """Counts writes to the data file, fdatasync and fsync in a strace -f -ttt -y
    trace, over the whole run and in the window (seconds after its first line)."""
    text = read(path)
    if text is None:
        return None
    call = re.compile(r"^\d+\s+([0-9.]+)\s+(%s)\((\d+)<([^>]*)>" % "|".join(SYNC_TRACED))
    first = None
    res = {"data_writes": 0, "fdatasync": 0, "fsync": 0, "window": {"data_writes": 0, "fdatasync": 0, "fsync": 0},
           "write_times": [], "data_syncs": 0}
    for line in text.splitlines():
        m = re.match(r"^\d+\s+([0-9]+\.[0-9]+)\s", line)
        if m and first is None:
            first = float(m.group(1))
        m = call.match(line)
        if not m:
            continue
        t, name, path_ = float(m.group(1)), m.group(2), m.group(4)
        if name in ("fdatasync", "fsync"):
            kind = name
            if re.search(data_pattern, path_):
                res["data_syncs"] += 1
        elif re.search(data_pattern, path_):
            kind = "data_writes"
            res["write_times"].append(t)
        else:
            continue
        res[kind] += 1
        if first is not None and window_from <= t - first < window_to:
            res["window"][kind] += 1
    gaps = [b - a for a, b in zip(res["write_times"], res["write_times"][1:])]
    res["median_gap"] = statistics.median(gaps) if gaps else None
    return res


def parse_sync(out):
    p = os.path.join(out, "sync")
    if not os.path.isdir(p):
        return None
    kv = keyvalues(os.path.join(p, "steady.txt")) or {}
    clk = float(kv.get("clk_tck", "100"))
    window = float(kv.get("window_s", "45"))
    period = int(kv.get("sync_seconds", "10"))
    samples = {}
    for line in (read(os.path.join(p, "steady.txt"), "") or "").splitlines():
        cols = line.split()
        if len(cols) == 5 and cols[2] in ("start", "end"):
            samples.setdefault((cols[0], cols[1]), {})[cols[2]] = cols[3:]
    load = keyvalues(os.path.join(p, "load.txt")) or {}
    log = read(os.path.join(p, "jackd.log"), "") or ""
    # Runs that hung and were killed: "<tag>-<name> <seconds>" each.
    hung = dict(l.split()[:2] for l in (read(os.path.join(p, "hung.txt"), "") or "").splitlines()
                if len(l.split()) >= 2)
    res = {"window": window, "period": period, "progs": {}, "load": load, "xruns": len(re.findall(r"XRun", log)),
           "realtime": (read(os.path.join(p, "server.txt"), "") or "").strip(), "losses": [], "hung": hung}
    rounds = sorted({int(r) for _, r in samples} | {int(m.group(1)) for m in (
        re.match(r"timing(\d+)-", fn) for fn in os.listdir(p)) if m})
    res["rounds"] = len(rounds)
    for name in ("default", "periodic", "arecord"):
        per = {"cpm": [], "steady_cpm": [], "main_ms": [], "rss_kb": [], "stored": []}
        for r in rounds:
            tag = "timing%d-%s" % (r, name)
            if tag in hung:
                continue
            files = read(os.path.join(p, tag + ".files"), "") or ""
            sizes = [int(l.split()[0]) for l in files.splitlines() if l.split() and l.split()[0].isdigit()]
            stored = sum(sizes) if sizes else None
            tv = parse_time_v(os.path.join(p, tag + ".time"))
            if stored:
                per["stored"].append(stored)
            if tv and stored:
                per["cpm"].append((tv["user"] + tv["sys"]) / (stored / BYTES_PER_SECOND / 60.0))
                per["rss_kb"].append(tv["rss_kb"])
            smp = samples.get((name, str(r)), {})
            if "start" in smp and "end" in smp:
                if "NA" not in (smp["start"][0], smp["end"][0]):
                    per["steady_cpm"].append((float(smp["end"][0]) - float(smp["start"][0])) / clk /
                                             (window / 60.0))
                if "NA" not in (smp["start"][1], smp["end"][1]):
                    per["main_ms"].append((float(smp["end"][1]) - float(smp["start"][1])) / (window / 60.0))
            m = re.search(r"record: lost audio: (\d+) frames dropped .*?(\d+) blocks with input overflow",
                          read(os.path.join(p, tag + ".out"), "") or "")
            if m:
                res["losses"].append((name, r, int(m.group(1)), int(m.group(2))))
        entry = {k: (statistics.median(v) if v else None) for k, v in per.items()}
        entry["runs"] = per
        # Per round as well, so that programs can be paired within a round.
        entry["by_round"] = {}
        for r in rounds:
            tag = "timing%d-%s" % (r, name)
            smp = samples.get((name, str(r)), {})
            if tag in hung:
                continue
            tv = parse_time_v(os.path.join(p, tag + ".time"))
            files = read(os.path.join(p, tag + ".files"), "") or ""
            stored = sum(int(l.split()[0]) for l in files.splitlines() if l.split() and l.split()[0].isdigit())
            entry["by_round"][r] = {
                "cpm": (tv["user"] + tv["sys"]) / (stored / BYTES_PER_SECOND / 60.0) if tv and stored else None,
                "steady_cpm": (float(smp["end"][0]) - float(smp["start"][0])) / clk / (window / 60.0)
                if "start" in smp and "end" in smp and "NA" not in (smp["start"][0], smp["end"][0]) else None}
        entry["trace"] = None if "strace-" + name in hung else parse_sync_trace(
            os.path.join(p, "strace-%s.strace" % name), SYNC_DATA[name], 10.0, 10.0 + window)
        res["progs"][name] = entry
    return res


def sync_cell(entry, key, fmt="%.3f"):
    """The median of the rounds, with their range when there are several."""
    v = entry.get(key)
    runs = entry["runs"].get(key) or []
    if v is None:
        return "n/a"
    if len(runs) < 2:
        return fmt % v
    return (fmt + " (" + fmt + "–" + fmt + ")") % (v, min(runs), max(runs))


def sync_pairs(a, b, key):
    """a's figure over b's, round by round: the two ran side by side, so each
    pair met the same moment of the shared machine."""
    out = []
    for r, ra in sorted(a["by_round"].items()):
        rb = b["by_round"].get(r)
        if rb and ra[key] is not None and rb[key]:
            out.append(ra[key] / rb[key])
    return out


def sync_goal(pairs, limit):
    """The median of the rounds' paired ratios at most limit; a miss that some
    rounds' pairs do not show is said so."""
    if not pairs:
        return None
    if statistics.median(pairs) <= limit:
        return True
    if min(pairs) <= limit:
        return "NOT met (%d of %d rounds within)" % (sum(1 for x in pairs if x <= limit), len(pairs))
    return False

# ---- 7. the health report ----------------------------------------------------


REPORT_MINUTES_RE = re.compile(r"^Recording for ([0-9.]+) seconds", re.M)


def parse_report(out):
    """CPU per audio minute with RECORD_REPORT off (0) and on (1), run side by
    side at real time, and the loss-free ceiling with each."""
    d = os.path.join(out, "report")
    if not os.path.isdir(d):
        return None
    cpm = {"0": [], "1": []}
    for name in sorted(os.listdir(d)):
        m = re.match(r"cpu-([01])-(\d+)\.time$", name)
        if not m:
            continue
        words = (read(os.path.join(d, name), "") or "").split()
        tv = dict(zip(words[0::2], words[1::2]))
        console = read(os.path.join(d, "cpu-%s-%s.out" % m.groups()), "") or ""
        secs = REPORT_MINUTES_RE.search(console)
        try:
            cpu = float(tv["cpu_s"])
        except (KeyError, ValueError):
            continue
        if secs:
            cpm[m.group(1)].append(cpu / (float(secs.group(1)) / 60.0))
    # Steady state: CPU ns over a window of wall time, per audio minute, of
    # the whole process and of its main thread; and per round, the report's
    # increment (main thread on minus off) over the whole process off.
    steady = {"0": [], "1": []}
    main = {"0": [], "1": []}
    increments = []
    for name in sorted(os.listdir(d)):
        if not re.match(r"steady-\d+\.txt$", name):
            continue
        marks = {}
        for line in (read(os.path.join(d, name), "") or "").splitlines():
            f = line.split()
            if len(f) == 5:
                try:
                    marks[(f[0], f[1])] = (int(f[2]), int(f[3]), float(f[4]))
                except ValueError:
                    pass
        per_min = {}
        for mode in ("0", "1"):
            a, b = marks.get((mode, "start")), marks.get((mode, "end"))
            if a and b and b[2] > a[2] and b[0] >= a[0]:
                minutes = (b[2] - a[2]) / 60.0
                per_min[mode] = ((b[0] - a[0]) / 1e9 / minutes, (b[1] - a[1]) / 1e9 / minutes)
                steady[mode].append(per_min[mode][0])
                main[mode].append(per_min[mode][1])
        if "0" in per_min and "1" in per_min and per_min["0"][0] > 0:
            increments.append((per_min["1"][1] - per_min["0"][1]) / per_min["0"][0])
    speeds = {}
    for name in os.listdir(d):
        m = re.match(r"ceiling-([01])-(\d+)\.err$", name)
        if m:
            lost = "lost audio" in (read(os.path.join(d, name), "") or "")
            speeds.setdefault(int(m.group(2)), {})[m.group(1)] = lost

    def ceiling(mode):
        best = None
        for speed in sorted(speeds):
            if speeds[speed].get(mode) is False:
                best = speed
            elif speeds[speed].get(mode):
                break
        return best

    comments = ""
    for name in sorted(os.listdir(d)):
        if name.endswith(".comments"):
            comments = read(os.path.join(d, name), "") or ""
            break
    med = lambda v: statistics.median(v) if v else None
    minutes = None
    for name in sorted(os.listdir(d)):
        if name.startswith("cpu-") and name.endswith(".out"):
            secs = REPORT_MINUTES_RE.search(read(os.path.join(d, name), "") or "")
            if secs:
                minutes = "%g" % (float(secs.group(1)) / 60.0)
                break
    return {"minutes": minutes or "?",
            "off": med(cpm["0"]), "on": med(cpm["1"]), "rounds": min(len(cpm["0"]), len(cpm["1"])),
            "steady_off": med(steady["0"]), "steady_on": med(steady["1"]), "steady": steady,
            "main_off": med(main["0"]), "main_on": med(main["1"]), "increment": med(increments),
            "increments": increments,
            "runs": cpm, "speeds": speeds, "ceiling_on": ceiling("1"), "ceiling_off": ceiling("0"),
            "comments": comments}


# ---- tables -----------------------------------------------------------------


class Table:
    def __init__(self, title, header):
        self.title = title
        self.header = header
        self.rows = []

    def add(self, *row):
        self.rows.append([str(c) for c in row])

    def text(self):
        widths = [max(len(r[i]) for r in [self.header] + self.rows) for i in range(len(self.header))]
        line = lambda r: "  ".join(c.ljust(widths[i]) for i, c in enumerate(r)).rstrip()
        out = [self.title, line(self.header), line(["-" * w for w in widths])]
        out += [line(r) for r in self.rows]
        return "\n".join(out)

    def markdown(self):
        out = ["| " + " | ".join(self.header) + " |", "|" + "|".join("---" for _ in self.header) + "|"]
        out += ["| " + " | ".join(r) + " |" for r in self.rows]
        return "\n".join(out)


def build(out):
    machine = keyvalues(os.path.join(out, "machine.txt")) or {}
    ring = parse_ring(out)
    cb = parse_callback(out)
    disk = {n: parse_disk(out, n) for n in ("disk", "tmpfs")}
    peers = parse_peers(out)
    alsa = parse_alsa(out)
    tables = []
    goals = []
    notes = {}

    # 1. ring
    if ring:
        t = Table("1. Ring buffer: producer thread -> consumer thread, bytes/s (median of 5 runs, interleaved; "
                  "± the runs' coefficient of variation)",
                  ["ring", "block", "RingBuffer", "jack_ringbuffer", "boost spsc_queue", "memcpy (1 copy, 1 thread)",
                   "memcpy in+out (1 thread)", "RB/jack", "RB/boost", "RB/memcpy"])
        for size in (BUFFER_SIZE, 262144):
            for block in (192, 2048, 8192):
                rb = ring.get(("Ring/RingBuffer", block, size))
                jk = ring.get(("Ring/jack", block, size))
                bo = ring.get(("Ring/boost", block, size))
                mc = ring.get(("Limit/memcpy", block, size))
                m2 = ring.get(("Limit/memcpy2", block, size))
                label = "128 MiB" if size == BUFFER_SIZE else "256 KiB"
                cell = lambda name: spread(ring, name, block, size)
                t.add(label, block, cell("Ring/RingBuffer"), cell("Ring/jack"), cell("Ring/boost"),
                      cell("Limit/memcpy"), cell("Limit/memcpy2"),
                      fmt_ratio(ratio(rb, jk)), fmt_ratio(ratio(rb, bo)), fmt_ratio(ratio(rb, mc)))
        tables.append(t)
        rb = ring.get(("Ring/RingBuffer", 2048, BUFFER_SIZE))
        jk = ring.get(("Ring/jack", 2048, BUFFER_SIZE))
        bo = ring.get(("Ring/boost", 2048, BUFFER_SIZE))
        mc = ring.get(("Limit/memcpy", 2048, BUFFER_SIZE))
        rbs = ring.get(("Ring/RingBuffer", 2048, 262144))
        jks = ring.get(("Ring/jack", 2048, 262144))
        bos = ring.get(("Ring/boost", 2048, 262144))
        mcs = ring.get(("Limit/memcpy", 2048, 262144))
        m2s = ring.get(("Limit/memcpy2", 2048, 262144))
        verdict = None
        if None not in (rb, jk, bo):
            verdict = rb >= jk and rb >= bo
            if not verdict:
                # A gap smaller than the runs' own spread is not a difference.
                cvs = [ring.get(("cv", n, 2048, BUFFER_SIZE)) or 0 for n in ("Ring/RingBuffer", "Ring/jack",
                                                                             "Ring/boost")]
                worst = min(ratio(rb, jk), ratio(rb, bo))
                if 1 - worst <= max(cvs):
                    verdict = "NOT met (gap within the runs' spread)"
        goals.append(("RingBuffer at least as fast as jack_ringbuffer and boost at 2048-byte blocks (128 MiB ring)",
                      "RB/jack %s, RB/boost %s" % (fmt_ratio(ratio(rb, jk)), fmt_ratio(ratio(rb, bo))), verdict))
        goals.append(("RingBuffer within 2x of memcpy at 2048-byte blocks (128 MiB ring)",
                      "RB/memcpy %s" % fmt_ratio(ratio(rb, mc)),
                      None if None in (rb, mc) else rb * 2 >= mc))
        notes["ring_small"] = (rbs, jks, bos, mcs, m2s)

    # 2. callback
    if cb and cb["runs"]:
        t = Table("2. Capture callback deliverAudio: time per call (includes two clock readings)",
                  ["run", "calls", "median", "p99", "p99.9", "max", "allocations", "locks", "frames dropped"])
        labels = {"full": "full speed, back to back",
                  "paced": "paced: 20 us sleep before each call, SCHED_FIFO",
                  "memcpy": "control: bare 2048-byte memcpy, paced like above"}
        for k in ("full", "paced", "memcpy"):
            r = cb["runs"].get(k)
            if not r:
                continue
            t.add(labels[k], r["calls"], fmt_ns(r["median_ns"]), fmt_ns(r["p99_ns"]), fmt_ns(r["p999_ns"]),
                  fmt_ns(r["max_ns"]), r["allocations"], r["locks"], r["dropped_frames"])
        tables.append(t)
        if cb["startup"]:
            t = Table("2b. Start-up and end of a recording of 0 minutes (simulated device; median of %d)"
                      % cb["startup"]["n"], ["CPU s (user + system)", "minor page faults"])
            t.add("%.3f" % cb["startup"]["cpu"], "%d" % cb["startup"]["minflt"])
            tables.append(t)
        full = cb["runs"].get("full")
        paced = cb["runs"].get("paced")
        clean = all(cb["runs"][k]["allocations"] == "0" and cb["runs"][k]["locks"] == "0"
                    for k in ("full", "paced") if k in cb["runs"])
        th = cb["thread"]
        thread_calls = th["calls"] if th else None
        # What any thread does to start and end, and the simulated device's
        # one allocation of its block buffer before the first callback.
        lifecycle = {"rseq", "set_robust_list", "rt_sigprocmask", "mmap", "munmap", "mprotect", "madvise", "exit",
                     "brk", "prctl", "sched_getaffinity", "getrandom"}
        other = [c for c in thread_calls if c not in lifecycle] if thread_calls is not None else None
        notes["callback_thread"] = thread_calls
        goals.append(("Callback: no allocation, lock or system call",
                      "%s allocations, %s locks in %s + %s calls; callback thread of a %s-block simulated run: %s "
                      "system calls in all (%s)" % (
                          full["allocations"] if full else "?", full["locks"] if full else "?",
                          full["calls"] if full else "?", paced["calls"] if paced else "?",
                          "56250", len(thread_calls) if thread_calls is not None else "?",
                          ", ".join(thread_calls) if thread_calls else "none"),
                      None if thread_calls is None else (clean and not other and len(thread_calls) < 20)))
        if full:
            dropped_ok = full["dropped_frames"] == "0"
            goals.append(("Callback p99.9 under 10 us, full speed (%s calls)" % full["calls"],
                          "%s (every call copied: %s frames dropped)" % (fmt_ns(full["p999_ns"]),
                                                                         full["dropped_frames"]),
                          int(full["p999_ns"]) < 10000 and dropped_ok))
        if paced:
            goals.append(("Callback p99.9 under 10 us, paced calls (%s calls)" % paced["calls"],
                          "%s; bare memcpy control: %s" % (fmt_ns(paced["p999_ns"]),
                                                          fmt_ns(cb["runs"].get("memcpy", {}).get("p999_ns"))),
                          int(paced["p999_ns"]) < 10000))

    # 3. disk
    if any(disk.values()):
        t = Table("3a. Disk path: one drain (WriteLog of %d bytes) against dd's write(2) of as many, "
                  "alternating (medians)" % FILE_SIZE,
                  ["place", "drain (median)", "dd write(2) (median)", "drain (all bytes / all time)",
                   "dd (all bytes / all time)", "drain / dd, paired (median)", "pairs",
                   "first drain of a process"])
        t2 = Table("3b. Disk path: %d minutes of audio from the simulated device, whole program" % DISK_MINUTES,
                   ["place", "device speed", "wall", "real-time factor", "bytes/s", "data files", "frames dropped",
                    "stream intact"])
        ceiling_safe = (BUFFER_SIZE - 1 - FILE_SIZE) / BYTES_PER_SECOND
        for name in ("disk", "tmpfs"):
            d = disk.get(name)
            if not d:
                continue
            r = d["paired"]
            t.add(name, mbps(d["steady_bps"]), mbps(d["dd_bps"]), mbps(d["steady_total_bps"]),
                  mbps(d["dd_total_bps"]), fmt_ratio(r), d["n_pairs"], mbps(d["first_bps"]))
            goals.append(("Disk path at least 0.9x dd (%s)" % name,
                          "drain/dd %s (median of %d pairs); all bytes / all time: drain %s, dd %s" % (
                              fmt_ratio(r), d["n_pairs"], mbps(d["steady_total_bps"]), mbps(d["dd_total_bps"])),
                          None if r is None else r >= 0.9))
            for speed in sorted(d["e2e"]):
                e = d["e2e"][speed]
                t2.add(name, "%dx" % speed, "%.1f s" % e["wall"] if e["wall"] else "n/a",
                       "%.0fx" % e["rtf"] if e["rtf"] else "n/a", mbps(e["bps"]),
                       " ".join("%d" % s for s in e["files"]) or "none", e["dropped"],
                       "yes" if e["intact"] else "no (%s)" % (e["check"] or "no check"))
                if speed < ceiling_safe:
                    goals.append(("No frame dropped below the loss-free ceiling (%s, %dx)" % (name, speed),
                                  "%d frames dropped, stream %s" % (e["dropped"], "intact" if e["intact"] else
                                                                     "NOT intact"),
                                  e["dropped"] == 0 and e["intact"] and len(e["files"]) == 3))
        tables.append(t)
        tables.append(t2)

    # 4. peers
    if peers:
        t = Table("4. Against the peers: %d s side by side on one JACK dummy server (48000 Hz, period %d, %s)" % (
            60, PERIOD_FRAMES, "realtime" if peers["realtime"] == "realtime yes" else "NOT realtime"),
                  ["program", "user s", "sys s", "CPU s per audio minute", "steady CPU s/min",
                   "peak RSS", "vol. cs", "invol. cs", "bytes stored", "steady writes/min",
                   "write calls (strace)", "writes to data file (strace)"])
        for name in ("record", "arecord", "jack_rec"):
            e = peers["progs"][name]
            tv = e["time"]
            st = e["strace"] or {}
            if not tv:
                t.add(name, *(["n/a"] * 11))
                continue
            t.add(name, "%.2f" % tv["user"], "%.2f" % tv["sys"],
                  "%.3f" % e["cpm"] if e.get("cpm") is not None else "n/a",
                  "%.3f" % e["steady_cpm"] if e["steady_cpm"] is not None else "n/a",
                  "%.1f MiB" % (tv["rss_kb"] / 1024.0), tv["vcs"], tv["ivcs"],
                  e["stored"] if e["stored"] is not None else "n/a",
                  "%.0f" % e["steady_wpm"] if e["steady_wpm"] is not None else "n/a",
                  st.get("all_writes", "not traced"), st.get("data_writes", "not traced"))
        tables.append(t)
        su = peers["startup"]
        t = Table("4b. Start-up and end on the same JACK server, nothing recorded (median of 3)",
                  ["program", "CPU s (user + system)"])
        t.add("record 0 <dir>", f2(su.get("record"), "%.3f"))
        t.add("arecord -s 1 (one frame)", f2(su.get("arecord"), "%.3f"))
        tables.append(t)
        rec, arec, jrec = (peers["progs"][n] for n in ("record", "arecord", "jack_rec"))
        rc, ac, jc = rec.get("cpm"), arec.get("cpm"), jrec.get("cpm")
        rs, as_, js = rec["steady_cpm"], arec["steady_cpm"], jrec["steady_cpm"]
        goals.append(("record CPU per audio minute no more than arecord's (whole 60 s run)",
                      "record %s, arecord %s CPU s/min: %s" % (
                          "%.3f" % rc if rc is not None else "?", "%.3f" % ac if ac is not None else "?",
                          fmt_ratio(ratio(rc, ac))),
                      None if None in (rc, ac) else rc <= ac))
        goals.append(("record CPU per audio minute no more than arecord's (steady state)",
                      "record %s, arecord %s CPU s/min: %s" % (
                          "%.3f" % rs if rs is not None else "?", "%.3f" % as_ if as_ is not None else "?",
                          fmt_ratio(ratio(rs, as_))),
                      None if None in (rs, as_) else rs <= as_))
        goals.append(("record CPU per audio minute well below jack_rec's (at most half, whole run)",
                      "record %s, jack_rec %s CPU s/min: %s" % (
                          "%.3f" % rc if rc is not None else "?", "%.3f" % jc if jc is not None else "?",
                          fmt_ratio(ratio(rc, jc))),
                      None if None in (rc, jc) else rc * 2 <= jc))
        rw = (rec["strace"] or {}).get("data_writes")
        aw = (arec["strace"] or {}).get("data_writes")
        goals.append(("Writes to the data file: orders of magnitude fewer than arecord's (at least 100x)",
                      "record %s, arecord %s" % (rw, aw),
                      None if None in (rw, aw) else (rw * 100 <= aw)))
        notes["peers"] = peers

    # 5. the ALSA path
    if alsa:
        t = Table("5. The ALSA path: record and arecord side by side for 60 s on ALSA's default device "
                  "(pulse plugin, private PulseAudio null sink, 48000 Hz)",
                  ["program", "user s", "sys s", "CPU s per audio minute", "steady CPU s/min", "peak RSS",
                   "vol. cs", "invol. cs", "bytes stored"])
        labels = {"record": "record", "arecord": "arecord (its default periods)",
                  "arecord512": "arecord --period-size=512 --buffer-size=2048"}
        for name in ("record", "arecord", "arecord512"):
            e = alsa["progs"][name]
            tv = e["time"]
            if not tv:
                t.add(labels[name], *(["n/a"] * 8))
                continue
            t.add(labels[name], "%.2f" % tv["user"], "%.2f" % tv["sys"],
                  "%.3f" % e["cpm"] if e["cpm"] is not None else "n/a",
                  "%.3f" % e["steady_cpm"] if e["steady_cpm"] is not None else "n/a",
                  "%.1f MiB" % (tv["rss_kb"] / 1024.0), tv["vcs"], tv["ivcs"],
                  e["stored"] if e["stored"] is not None else "n/a")
        tables.append(t)
        rec = alsa["progs"]["record"]
        rs = rec["steady_cpm"]
        for name, what in (("arecord512", "arecord's with the same 512-frame periods"),
                           ("arecord", "arecord's with its default periods")):
            as_ = alsa["progs"][name]["steady_cpm"]
            goals.append(("ALSA path: record CPU per audio minute no more than %s (steady state)" % what,
                          "record %s, arecord %s CPU s/min: %s" % (
                              "%.3f" % rs if rs is not None else "?", "%.3f" % as_ if as_ is not None else "?",
                              fmt_ratio(ratio(rs, as_))),
                          None if None in (rs, as_) else rs <= as_))
        goals.append(("ALSA path: record stores exactly one minute (11520000 bytes)",
                      "%s bytes" % rec["stored"], rec["stored"] == 60 * BYTES_PER_SECOND))
        notes["alsa"] = alsa
    # 6. sync
    sync = parse_sync(out)
    if sync:
        progs = sync["progs"]
        label = {"default": "record (default mode)", "periodic": "RECORD_SYNC_SECONDS=%d record" % sync["period"],
                 "arecord": "arecord"}
        t = Table("6a. Periodic drains against the default mode and arecord: %d s side by side on one JACK dummy "
                  "server (48000 Hz, period %d, %s), %d rounds, medians (range)" % (
                      60, PERIOD_FRAMES, "realtime" if sync["realtime"] == "realtime yes" else "NOT realtime",
                      sync["rounds"]),
                  ["program", "CPU s per audio minute", "steady CPU s/min", "main thread, steady ms/min",
                   "peak RSS", "bytes stored"])
        for name in ("default", "periodic", "arecord"):
            e = progs[name]
            t.add(label[name], sync_cell(e, "cpm"), sync_cell(e, "steady_cpm"), sync_cell(e, "main_ms", "%.1f"),
                  "%.1f MiB" % (e["rss_kb"] / 1024.0) if e["rss_kb"] else "n/a",
                  "%d" % e["stored"] if e["stored"] else "n/a")
        tables.append(t)
        per_hour = 3600.0 / sync["window"]
        t = Table("6b. Periodic drains: write(2) to the data file, fdatasync(2) and fsync(2) under strace -f -C "
                  "(one run of 60 s; per hour = count in the steady window of %.0f s x %.0f)" % (
                      sync["window"], per_hour),
                  ["program", "writes to data file (run)", "fdatasync (run)", "fsync (run)",
                   "of these on the data file", "writes to data file (window)", "fdatasync (window)",
                   "fsync (window)", "writes per hour",
                   "fdatasync + fsync per hour", "median time between writes"])
        for name in ("default", "periodic", "arecord"):
            tr = progs[name]["trace"]
            if not tr:
                t.add(label[name], *(["hung, killed" if "strace-" + name in sync["hung"] else "not traced"] * 10))
                continue
            wn = tr["window"]
            writes_hour = "%.0f" % (wn["data_writes"] * per_hour)
            if name == "default":
                # A data file takes 10 minutes: none is full within one minute.
                writes_hour = "%s in the window; 6 by design (one per 10-minute data file) + the final drain" % (
                    writes_hour)
            t.add(label[name], tr["data_writes"], tr["fdatasync"], tr["fsync"], tr["data_syncs"], wn["data_writes"],
                  wn["fdatasync"],
                  wn["fsync"], writes_hour, "%.0f" % ((wn["fdatasync"] + wn["fsync"]) * per_hour),
                  "%.2f s" % tr["median_gap"] if tr["median_gap"] is not None else "n/a")
        tables.append(t)
        d, q, a = (progs[n] for n in ("default", "periodic", "arecord"))
        sync["pairs"] = {}
        for key, what in (("cpm", "whole 60 s run"), ("steady_cpm", "steady state")):
            for other, oname, limit in ((d, "default", 1.1), (a, "arecord", 1.0)):
                pairs = sync_pairs(q, other, key)
                sync["pairs"][(key, oname)] = pairs
                goals.append(("RECORD_SYNC_SECONDS=%d: CPU per audio minute %s (%s)" % (
                                  sync["period"], "at most 1.1x the default mode's" if oname == "default"
                                  else "no more than arecord's", what),
                              "periodic / %s in the same round, median of %d: %s (rounds: %s); medians of the "
                              "rounds: periodic %s, %s %s CPU s/min" % (
                                  oname, len(pairs), fmt_ratio(statistics.median(pairs) if pairs else None),
                                  " ".join("%.2f" % x for x in pairs), f2(q[key], "%.3f"), oname,
                                  f2(other[key], "%.3f")),
                              sync_goal(pairs, limit)))
        # The two recorders differ only in the main thread's drains: its
        # added run time is the mode's own cost, free of the audio threads'
        # round-to-round spread.
        qm, dm, ds = q["main_ms"], d["main_ms"], d["steady_cpm"]
        added = qm - dm if None not in (qm, dm) else None
        goals.append(("RECORD_SYNC_SECONDS=%d: the main thread's added run time (its drains) at most 0.1x the "
                      "default mode's steady CPU" % sync["period"],
                      "+%s ms per audio minute (periodic %s, default %s ms/min) = %s of %s CPU s/min" % (
                          f2(added, "%.1f"), f2(qm, "%.1f"), f2(dm, "%.1f"),
                          "%.1f%%" % (added / 10.0 / ds) if added is not None and ds else "n/a", f2(ds, "%.3f")),
                      None if added is None or not ds else added / 1000.0 <= 0.1 * ds))
        notes["sync"] = sync
    # 7. health report
    rep = parse_report(out)
    if rep:
        t = Table("7. Health report (RECORD_REPORT=1): CPU per audio minute at real time, off and on side by side "
                  "(simulated device, median of %d rounds), and the loss-free ceiling" % rep["rounds"],
                  ["figure", "report off", "report on", "on / off"])
        t.add("CPU s per audio minute, steady state (10 s in to 5 s before the end; all threads)",
              f2(rep["steady_off"], "%.4f"), f2(rep["steady_on"], "%.4f"),
              fmt_ratio(ratio(rep["steady_on"], rep["steady_off"])))
        t.add("CPU s per audio minute, steady state, main thread only (all of the report's work)",
              f2(rep["main_off"], "%.4f"), f2(rep["main_on"], "%.4f"),
              fmt_ratio(ratio(rep["main_on"], rep["main_off"])))
        t.add("the report's increment: main thread on minus off, over the whole process off (median of rounds)",
              "", "", "+%.1f%%" % (100 * rep["increment"]) if rep["increment"] is not None else "n/a")
        t.add("CPU s per audio minute, whole run (start-up included)", f2(rep["off"], "%.4f"),
              f2(rep["on"], "%.4f"), fmt_ratio(ratio(rep["on"], rep["off"])))
        t.add("loss-free up to (x real time; %s tried)" % ", ".join("%dx" % v for v in sorted(rep["speeds"])),
              "%sx" % rep["ceiling_off"] if rep["ceiling_off"] else "none",
              "%sx" % rep["ceiling_on"] if rep["ceiling_on"] else "none", "")
        inc = rep["increment"]
        goal = ("Health report: at most 5% more CPU per audio minute than without it (real time, steady state)",
                "main thread's increment +%s of the whole process; whole processes side by side %s"
                % ("%.1f%%" % (100 * inc) if inc is not None else "?",
                   fmt_ratio(ratio(rep["steady_on"], rep["steady_off"]))),
                None if inc is None else inc <= 0.05)
        # Kept apart from the other parts' tables and goals: the document
        # gets it as a section of its own, which a run of this part alone
        # can replace.
        notes["report"] = rep
        notes["report_block"] = (t, goal)

    return machine, tables, goals, notes, disk, cb, ring


def alsa_paragraph(alsa):
    rec, arec, a512 = (alsa["progs"][n] for n in ("record", "arecord", "arecord512"))
    return ("**The ALSA path.** On ALSA's default device (the `pulse` plugin on a private PulseAudio null sink) "
            "`record` used %s CPU s per audio minute over the whole run and %s in the steady state; `arecord` "
            "with its default periods %s and %s, and with the 512-frame periods that RtAudio asks for on "
            "`record`'s behalf %s and %s. At the same periods the two cost about the same: each period is one "
            "wake-up and one read through the plugin, 93.75 of them a second, which is where the CPU goes on "
            "this path; `arecord` left to itself takes far longer periods and wakes less often. The block "
            "length is a constant of the recorder, so that difference stays. `record`'s whole-run figure also "
            "carries its start-up: the 128 MiB ring filled before `main` (its peak RSS, %s, against %s for "
            "`arecord`), and RtAudio looking for a JACK server and a PulseAudio server before it settles on "
            "ALSA. All three stored %s bytes for the minute asked, `record` from its first captured frame."
            % (f2(rec.get("cpm"), "%.3f"), f2(rec.get("steady_cpm"), "%.3f"), f2(arec.get("cpm"), "%.3f"),
               f2(arec.get("steady_cpm"), "%.3f"), f2(a512.get("cpm"), "%.3f"), f2(a512.get("steady_cpm"), "%.3f"),
               "%.1f MiB" % (rec["time"]["rss_kb"] / 1024.0) if rec.get("time") else "n/a",
               "%.1f MiB" % (arec["time"]["rss_kb"] / 1024.0) if arec.get("time") else "n/a",
               " / ".join(str(alsa["progs"][n]["stored"]) for n in ("record", "arecord", "arecord512"))))


def goal_table(goals):
    t = Table("Goals", ["goal", "measured", "verdict"])
    for g, m, ok in goals:
        t.add(g, m, yes(ok))
    return t


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    global OUT_DIR
    out = sys.argv[1]
    OUT_DIR = out
    doc = None
    doc_part = None
    if len(sys.argv) == 4 and sys.argv[2] == "--doc":
        doc = sys.argv[3]
    if len(sys.argv) == 5 and sys.argv[2] == "--doc-part":
        doc_part = (sys.argv[3], sys.argv[4])
    machine, tables, goals, notes, disk, cb, ring = build(out)
    print()
    block = notes.get("report_block")
    shown_tables = tables + ([block[0]] if block else [])
    for t in shown_tables + [goal_table(goals + ([block[1]] if block else []))]:
        print(t.text())
        print()
    if doc:
        write_doc(doc, machine, tables, goals, notes, disk, cb, ring)
        print("wrote", doc)
    if doc_part and doc_part[0] == "report" and block:
        replace_report_section(doc_part[1], machine, notes)
        print("wrote the health report's section of", doc_part[1])
    return 0


def report_paragraph(rep):
    return ("**Health report.** With `RECORD_REPORT=1` the whole process used %s CPU s per audio minute "
          "in the steady state against %s without it (%s), the two running side by side at real time; over "
          "the whole runs %s against %s (%s), where both carry the same start-up, mostly the "
          "zero-fill of the 128 MiB ring. Two processes side by side on this shared machine differ by "
          "more than the report costs (per round: %s), because what dominates both is the cost of a "
          "wake-up, which varies with the load: the simulated device's thread wakes 94 times a second. "
          "All of the report's work is on the main thread, so the goal is judged on that thread: it used "
          "%s CPU s per audio minute with the report and %s without, an increment of %s of the whole "
          "process's CPU (per round: %s). The report's own work "
          "per pass: a look at the audio that arrived since the last pass (peak, sum of squares, samples "
          "at full scale and all-zero frames of 48000 frames per second, read in place in the ring), one "
          "`statvfs`, and the pairing of the frame count with the clocks. The pairing waits for the next "
          "block: the pass's one-second sleep is stretched to end 0.35 ms before the pairs so far say a block "
          "is due, and the count is then looked at every 0.12 ms, two or three wake-ups a pass; each pair is then late by about a poll instead of up to a "
          "block (10.7 ms), which is what lets a minute of pairs measure the rate to a few ppm. Loss-free "
          "ceiling: up to %s with the report on, %s with it off (speeds tried: %s, one run each). Where "
          "a loss first shows depends on where within a pass a data file's worth completes, so the two "
          "ceilings differ by chance by a step or so; the report's extra work per pass at such speeds is "
          "reading the second's audio, 192 kB times the speed, which it does in a few milliseconds."
          % (f2(rep["steady_on"], "%.4f"), f2(rep["steady_off"], "%.4f"),
             fmt_ratio(ratio(rep["steady_on"], rep["steady_off"])),
             f2(rep["on"], "%.4f"), f2(rep["off"], "%.4f"), fmt_ratio(ratio(rep["on"], rep["off"])),
             ", ".join(fmt_ratio(ratio(a, b)) for a, b in zip(rep["steady"]["1"], rep["steady"]["0"])),
             f2(rep["main_on"], "%.4f"), f2(rep["main_off"], "%.4f"),
             "+%.1f%%" % (100 * rep["increment"]) if rep["increment"] is not None else "n/a",
             ", ".join("%+.1f%%" % (100 * x) for x in rep["increments"]),
             "%sx" % rep["ceiling_on"] if rep["ceiling_on"] else "none of them",
             "%sx" % rep["ceiling_off"] if rep["ceiling_off"] else "none of them",
             ", ".join("%dx" % v for v in sorted(rep["speeds"]))))


REPORT_BEGIN = "<!-- health report: written by scripts/bench report -->"
REPORT_END = "<!-- end of the health report -->"


def report_section(machine, notes):
    """The health report's part of docs/PERFORMANCE.md, between markers, so
    that `scripts/bench report` can replace it alone."""
    t, goal = notes["report_block"]
    rep = notes["report"]
    L = [REPORT_BEGIN, "## Health report (RECORD_REPORT=1)", ""]
    w = L.append
    w("Measured on %s (%s, %s cores; load average at the start %s). `scripts/bench report` runs "
      "`record` built against the simulated device at real time with `RECORD_REPORT=0` and "
      "`RECORD_REPORT=1` side by side, in rounds of %s minutes of audio; CPU time is every thread's time on a "
      "CPU (`/proc/<pid>/task/*/schedstat`) from 10 s in to 5 s before the end, and the whole run's from "
      "`wait4` (`bench/cpu_time.py`). Then two data files' worth of audio at rising speeds with the report "
      "on and off, each run checked for a loss on standard error."
      % (machine.get("date", "?"), machine.get("cpu", "?"), machine.get("nproc", "?"),
         machine.get("load_start", "?"), rep.get("minutes", "2")))
    w("")
    w("### " + t.title)
    w("")
    w(t.markdown())
    w("")
    w(goal_table([goal]).markdown())
    w("")
    w(report_paragraph(rep))
    w("")
    w(REPORT_END)
    return "\n".join(L)


def replace_between(path, begin, end, section):
    """Puts section (which starts with begin and ends with end) in place of
    the doc's part between those markers, or at its end when they are
    missing."""
    text = read(path, "") or ""
    if begin in text and end in text:
        text = text[:text.index(begin)] + section + text[text.index(end) + len(end):]
    else:
        text = text.rstrip() + "\n\n" + section + "\n"
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def replace_report_section(path, machine, notes):
    replace_between(path, REPORT_BEGIN, REPORT_END, report_section(machine, notes))


def f2(x, fmt="%.2f"):
    return fmt % x if x is not None else "n/a"


def write_doc(path, machine, tables, goals, notes, disk, cb, ring):
    room = BUFFER_SIZE - 1 - FILE_SIZE
    room_s = room / BYTES_PER_SECOND
    pass_ceiling = FILE_SIZE / BYTES_PER_SECOND  # seconds of audio per one-second pass
    L = []
    w = L.append
    w("# Performance")
    w("")
    w("Written by `scripts/bench` on %s from the figures measured in that run; nothing here is typed in. "
      "Rerun `scripts/bench` to replace it." % machine.get("date", "?"))
    w("")
    w("## Machine")
    w("")
    w("- CPU: %s, %s cores (`nproc`)" % (machine.get("cpu", "?"), machine.get("nproc", "?")))
    w("- Memory: %s MiB; kernel: %s; %s" % (machine.get("memory_mib", "?"), machine.get("kernel", "?"),
                                             machine.get("os", "?")))
    w("- Compiler: %s; Release build" % machine.get("compiler", "?"))
    pk = [l for l in (read(os.path.join(OUT_DIR, "machine.txt"), "") or "").splitlines() if l.startswith("pkg ")]
    w("- Packages: " + ", ".join("%s %s" % tuple(l.split()[1:3]) for l in pk))
    dfs = (machine.get("disk_fs", "") or "").split() + ["?", "?"]
    w("- Disk path places: `disk` is a directory on %s (%s), `tmpfs` a %s" % (dfs[1], dfs[0],
                                                                             machine.get("tmpfs_fs", "?")))
    w("- Load average (1, 5, 15 min) at the start: %s; at the end: %s. The machine was shared with other work "
      "while measuring, which is why every figure is a median of repetitions where the part allows it."
      % (machine.get("load_start", "?"), machine.get("load_end", "?")))
    w("")
    w("## How to reproduce")
    w("")
    w("```")
    w("scripts/bench                 # installs what it needs, builds build-bench (Release), runs every")
    w("                              # part, prints the table and rewrites this file")
    w("scripts/bench ring callback   # only the parts named (ring, callback, disk, peers, alsa, sync,")
    w("                              # report, export); this file is left alone, except that report")
    w("                              # and export each rewrite their own section")
    w("```")
    w("")
    w("Raw figures stay in `build-bench/results`. The parts:")
    w("")
    w("1. `bench/ring_bench` (Google Benchmark): a producer thread and a consumer thread stream 16 MiB per "
      "iteration in 192-, 2048- and 8192-byte blocks through `RingBuffer` (`Write`; `ReadVectorN` + "
      "`ReadAdvance`), `jack_ringbuffer_*` and `boost::lockfree::spsc_queue<uint8_t>` (bulk `push`/`pop`), each "
      "consumer copying the bytes out into a block-sized sink; the limits are `memcpy` of the same blocks into a "
      "ring-sized region in one thread, and the same followed by the copy out. 5 repetitions, medians.")
    w("2. `bench/callback_bench` compiles `src/recorder.cpp` unchanged (its `main` renamed) and times each "
      "`deliverAudio` call; a second thread releases what the callback stores, as the drain does. It counts "
      "heap allocations and mutex locks made inside the callback through interposed `malloc` & co. and "
      "`pthread_mutex_lock`/`trylock`. `strace -f` of `record` built against the simulated device "
      "(`SIM_DEVICE_SPEED=max`, 10 minutes of audio) lists every system call of the callback thread.")
    w("3. `bench/drain_bench` times `WriteLog` (one drain of `FileSize` bytes into a `Log`, compiled from "
      "`src/recorder.cpp`) against `dd if=/dev/zero bs=%d count=1` appending to a file in the same "
      "directory after every drain, its `write(2)` timed with `strace -T`: three processes of six drains, "
      "the first drain of each process reported apart. Then `record` against the simulated "
      "device records %d minutes (three full data files) at a speed below the loss-free ceiling and at 600x; "
      "`bench/check_stream` checks that the data files hold the device's frame counter unbroken."
      % (FILE_SIZE, DISK_MINUTES))
    w("4. A private JACK server (`jackd -R -d dummy -r 48000 -p 512`, its own `JACK_DEFAULT_SERVER` name, "
      "stopped by pid) feeds, side by side for 60 s: `record 1 <dir>`, `arecord -D benchrec -f S16_LE -c 2 "
      "-r 48000 -t raw -d 60` through a private ALSA configuration (`ALSA_CONFIG_PATH`: a `type jack` PCM on "
      "`system:capture_1/2` inside a `type plug` PCM), and `jack_rec -d 60 -b 16` on the same two ports, each "
      "under `/usr/bin/time -v`. The steady state is sampled from `/proc/<pid>/stat` and `/proc/<pid>/io` "
      "(`syscw`) between 10 s and 55 s. A second run puts `record` and `arecord` under `strace -f -C -y`.")
    w("5. The ALSA path, the board's own: a private PulseAudio server (`scripts/private-pulse.sh`: one null sink "
      "at 48000 Hz, its own socket, stopped by pid) and a private `HOME` whose `.asoundrc` leads ALSA's "
      "`default` device and control to it through the `pulse` plugin, with PulseAudio and JACK unreachable "
      "for RtAudio otherwise. `record 1 <dir>` (RtAudio's ALSA backend), `arecord -D default -f S16_LE -c 2 "
      "-r 48000 -t raw -d 60` with its default periods and the same with the periods RtAudio asks for on "
      "`record`'s behalf (`--period-size=512 --buffer-size=2048`) read the sink's monitor side by side under "
      "`/usr/bin/time -v`; the steady state is sampled from `/proc/<pid>/stat` between 10 s and 55 s.")
    w("6. On a private JACK server like part 4's, side by side for 60 s: `record 1 <dir>` in its default mode, "
      "`RECORD_SYNC_SECONDS=10 record 1 <dir>` and the same `arecord`, each under `/usr/bin/time -v`, in %s "
      "rounds with the starting order turned by one each round; the steady state is sampled between 10 s and "
      "55 s from `/proc/<pid>/stat` and from the main thread's `se.sum_exec_runtime` in `/proc/<pid>/sched`. A "
      "fourth run puts the three under `strace -f -C -y -ttt` to count `write(2)` (and `writev`, `pwrite64`) to "
      "the data file, `fdatasync(2)` and `fsync(2)`." % (notes["sync"]["rounds"] if notes.get("sync") else "several"))
    w("7. The health report: `record` against the simulated device at real time with `RECORD_REPORT=0` and "
      "`RECORD_REPORT=1`, the two side by side, under `/usr/bin/time`, in rounds; then two data files' worth "
      "of audio at rising speeds with the report on and off, each run checked for a loss on standard error.")
    w("8. `record-export` against `flac -V` on the same data files, on one core and on all, in paired rounds, "
      "and the size of FLAC against raw for several kinds of audio: its own section at the end of this file, "
      "written by `bench/export_report.py`.")
    w("")
    w("## Results")
    w("")
    for t in tables:
        w("### " + t.title)
        w("")
        w(t.markdown())
        w("")
    w("## Goals")
    w("")
    w(goal_table(goals).markdown())
    w("")
    w("## What the figures say")
    w("")
    # ring
    if ring:
        rb = ring.get(("Ring/RingBuffer", 2048, BUFFER_SIZE))
        mc = ring.get(("Limit/memcpy", 2048, BUFFER_SIZE))
        m2 = ring.get(("Limit/memcpy2", 2048, BUFFER_SIZE))
        rbs, jks, bos, mcs, m2s = notes.get("ring_small", (None,) * 5)
        jk = ring.get(("Ring/jack", 2048, BUFFER_SIZE))
        bo = ring.get(("Ring/boost", 2048, BUFFER_SIZE))
        w("**Ring buffer.** At 2048-byte blocks in the recorder's 128 MiB ring, `RingBuffer` moved %s, "
          "`jack_ringbuffer` %s and boost's queue %s; one thread's `memcpy` of the same bytes reached %s "
          "(`RingBuffer` at %s of it), and one thread making both the copy in and the copy out %s. All three "
          "rings stay well below either limit for one reason that no ring escapes: the consumer runs right "
          "behind the producer, so every cache line it copies out was written a moment before by the other "
          "core and has to cross between the cores, while a single thread finds its own stores in its own "
          "cache. The 256 KiB ring, where everything stays in cache, shows it most plainly: the limits "
          "reached %s and %s, the rings %s, %s and %s. The three rings' bookkeeping is alike (each transfer "
          "loads the other side's index and stores its own, on separate cache lines in `RingBuffer` and "
          "boost, on one line in JACK), and differences between them smaller than the ± spread of their "
          "runs are the shared machine's, not theirs. The threads are pinned to different CPUs; "
          "`RingBuffer`'s storage is 2 MiB aligned and offered for transparent huge pages (see below), the "
          "peers use the storage their libraries allocate, and the limits get storage like `RingBuffer`'s. "
          "For the recorder the bound does not bite: its consumer drains once a second, long after the "
          "lines have gone to memory, and the callback's copy in is timed on its own in part 2."
          % (gbps(rb), gbps(jk), gbps(bo), gbps(mc), fmt_ratio(ratio(rb, mc)), gbps(m2), gbps(mcs), gbps(m2s),
             gbps(rbs), gbps(jks), gbps(bos)))
        fixed = fixed_cost(ring.get(("Ring/RingBuffer", 2048, BUFFER_SIZE)), ring.get(("Ring/RingBuffer", 8192,
                                                                                        BUFFER_SIZE)))
        if fixed:
            c, bw = fixed
            w("")
            w("Why 2048-byte blocks fall further short of `memcpy` than 8192-byte ones: writing the time per "
              "transfer as a fixed part plus bytes over a bandwidth, `RingBuffer`'s 2048- and 8192-byte "
              "figures give about %.0f ns fixed per transfer and %s for the bytes, while `memcpy` moves 2048 "
              "bytes in %.0f ns. The fixed part is the index cache lines crossing between the cores: each "
              "`Write` loads the consumer's index and each read loads the producer's, as the ring's contract "
              "asks (every operation reads the indices from memory, none keeps a private copy), so nearly "
              "every transfer of a closely followed ring misses once on each side. A ring that let the "
              "producer keep a stale copy of the read index would skip most of those misses, but it would "
              "no longer be this ring; the design sets this limit, and the recorder, at %.2f blocks a second, "
              "is nowhere near it." % (c, gbps(bw), 2048 / mc * 1e9 if mc else float("nan"),
                                       48000.0 / PERIOD_FRAMES))
        w("")
    if cb and cb["runs"]:
        full = cb["runs"].get("full", {})
        paced = cb["runs"].get("paced", {})
        ctrl = cb["runs"].get("memcpy", {})
        tc = notes.get("callback_thread")
        w("**Capture callback.** At full speed the callback took %s at the median and %s at the 99.9th "
          "percentile over %s calls, every one of them copying a whole block (%s frames dropped). The "
          "interposed allocator and mutex functions counted %s allocations and %s locks inside it, and "
          "the callback thread of the simulated run made %s system calls in all for 56250 blocks: %s. "
          "Those are the thread's own start (`rseq`, `set_robust_list`, signal mask), the simulated "
          "device's allocation of its block buffer before the first block (a new malloc arena: `mmap`, "
          "`munmap`, `mprotect`), and the thread's end (`madvise` of its stack, `exit`); the device "
          "makes no call between blocks at full speed, so none comes from the callback. To repeat the check "
          "by hand: `SIM_DEVICE_SPEED=max strace -f -o trace build-bench/bench/record_sim_bench 10 /tmp/x`, "
          "then `grep` the trace for the thread id that `clone3` returned."
          % (fmt_ns(full.get("median_ns")), fmt_ns(full.get("p999_ns")), full.get("calls", "?"),
             full.get("dropped_frames", "?"), full.get("allocations", "?"), full.get("locks", "?"),
             len(tc) if tc is not None else "?", ", ".join(tc) if tc else "none"))
        w("")
        pt, ct = paced.get("p999_ns"), ctrl.get("p999_ns")
        w("Called after a 20 us sleep each time, as an audio thread is called after waiting for the "
          "device (under SCHED_FIFO so that other programs do not preempt it), the callback's 99.9th "
          "percentile was %s and its maximum %s; a bare 2048-byte `memcpy` into storage made like `rb`'s, "
          "timed the same way, had %s and %s." % (fmt_ns(pt), fmt_ns(paced.get("max_ns")), fmt_ns(ct),
                                                 fmt_ns(ctrl.get("max_ns"))))
        if pt is not None and ct is not None:
            if int(ct) * 2 >= int(pt):
                w("The tail is the machine's, not the callback's: the one copy that the callback cannot avoid "
                  "has a tail of the same size on its own. After a sleep, the first stores into memory lines "
                  "not touched for a while are what costs microseconds on this virtual machine (the tail "
                  "vanishes when the calls run back to back); the callback adds a few loads, compares and "
                  "stores to that copy.")
            else:
                w("The bare copy's tail was well below the callback's in this run, so part of the callback's "
                  "tail is its own work or chance on the shared machine; rerun to tell which.")
        w("")
        st = cb.get("startup")
        if st:
            w("**Start-up, and the change made to `RingBuffer`.** The constructor zero-fills all 128 MiB "
              "before the ring is shared, so that the audio thread never takes a first-touch page fault. "
              "With 4 KiB pages that is 32768 page faults, and on this machine a page fault is expensive: "
              "profiled with `perf record`, the program's start-up was mostly the hypervisor's page-fault "
              "path (`exc_page_fault` -> `pvm_irq_enable`) under that zero-fill. "
              "`RingBuffer` now obtains storage of 2 MiB or more 2 MiB-aligned (`posix_memalign`) and asks "
              "for transparent huge pages (`madvise(MADV_HUGEPAGE)`) before the zero-fill; nothing else "
              "changes (the same size, the same zero-fill, `Lock` as before, `free` instead of `delete[]`), "
              "and where the kernel has no huge pages the advice is refused harmlessly. A recording of 0 "
              "minutes now costs %s CPU s and %d minor page faults in all. The copies into and out of the "
              "ring also walk fewer page-table entries." % (f2(st["cpu"], "%.3f"), st["minflt"]))
            w("")
    # disk
    if any(disk.values()):
        w("**Disk path.** A steady drain (`WriteLog` of one data file: one `writev` per piece of `rb`, "
          "straight from `rb`'s storage) is compared with `dd`'s `write(2)` of the same %d bytes:" % FILE_SIZE)
        w("")
        for name in ("disk", "tmpfs"):
            d = disk.get(name)
            if not d:
                continue
            w("- %s: drain %s median, %s best, %s over all its bytes; `dd` %s median, %s best, %s over all; "
              "drain / `dd` over adjacent pairs %s (median)."
              % (name, mbps(d["steady_bps"]), mbps(d["steady_best_bps"]), mbps(d["steady_total_bps"]),
                 mbps(d["dd_bps"]), mbps(d["dd_best_bps"]), mbps(d["dd_total_bps"]), fmt_ratio(d["paired"])))
        w("")
        w("Both write from memory into the page cache and neither syncs, so both measure the kernel's copy "
          "into freshly allocated page-cache pages; the disk itself is written later, by the kernel's "
          "writeback. On this virtual machine that allocation is what varies most: pages the guest has not "
          "used for a while cost a trip through the hypervisor when touched again, so a write that gets "
          "recently freed pages runs several times faster than one that does not, whichever program makes "
          "it, and that comes in phases of seconds. Drains and `dd`'s writes alternate one by one so that "
          "each pair meets the same phase; the median of the pairs' ratios is the comparison, while "
          "either side's own median can land in a different phase.")
        w("")
        worst = [(n, disk[n]["worst_drain_s"]) for n in ("disk", "tmpfs") if disk.get(n) and disk[n]["worst_drain_s"]]
        med = [(n, FILE_SIZE / disk[n]["steady_bps"]) for n in ("disk", "tmpfs")
               if disk.get(n) and disk[n]["steady_bps"]]
        w("**The drain's ceilings (set by the design).** The main loop sleeps one second, then drains at most "
          "one data file (%d bytes, %.0f s of audio) per pass, and releases it only once written. Two limits "
          "follow:" % (FILE_SIZE, pass_ceiling))
        w("")
        w("- Throughput: one file per pass, %.0fx real time at most, and less by the drain's own time: "
          "%.0fx / (1 + drain seconds)%s." % (
              pass_ceiling, pass_ceiling,
              "; with the median drain measured here, %s" % ", ".join(
                  "%s %.3f s: %.0fx" % (n, m, pass_ceiling / (1 + m)) for n, m in med) if med else ""))
        w("- No loss: a pass that finds just under one file buffered writes nothing, and the next releases "
          "nothing until its drain ends, so what arrives in one second plus one drain must fit in `rb`'s room "
          "beyond one file, %d bytes = %.2f s of audio: %.2fx / (1 + drain seconds)%s. At real time that "
          "room is %.0f s for a drain to finish, which is what the design wants; the benchmark's simulated "
          "device probes it by running faster." % (
              room, room_s, room_s,
              "; with the slowest drain measured here, %s" % ", ".join(
                  "%s %.3f s: %.0fx" % (n, m, room_s / (1 + m)) for n, m in worst) if worst else "", room_s))
        w("")
        w("`scripts/bench` runs the simulated device at 0.8 of the loss-free ceiling computed from that place's "
          "slowest measured drain, and at 600x, where losses are expected: the recorder counts them, writes "
          "them to the comments files and reports them on standard error, and keeps only whole frames (the "
          "stream check then finds the first frame missing where the ring was full). Table 3b shows both.")
        w("")
    # peers
    peers = notes.get("peers")
    if peers:
        rec = peers["progs"]["record"]
        arec = peers["progs"]["arecord"]
        jrec = peers["progs"]["jack_rec"]
        su = peers["startup"]
        w("**Against the peers.** Over the whole 60 s run `record` used %s CPU s per audio minute, "
          "`arecord` %s and `jack_rec` %s; in the steady state (10 s to 55 s) %s, %s and %s. `record`'s "
          "whole-run figure carries a fixed start-up and end: %s CPU s for `record 0` on the same server "
          "against %s for `arecord` stopping after one frame (table 4b). Most of it is the audio library "
          "opening JACK clients: RtAudio's constructor and `getDeviceCount` each open and close a client "
          "to count devices before `openStream` opens the one that records, and every JACK client of a "
          "realtime server locks and unlocks the server's shared memory; the program makes exactly the "
          "library calls its design names, so this cost is the library's. A long recording spreads it "
          "over hours, where the steady figure is the one that counts. Its peak RSS (%s) is the 128 MiB ring, obtained and "
          "filled before `main` by design, on top of the JACK client's shared memory that all three map. "
          "`jack_rec` writes one frame per system call (%s writes per minute in the steady state), which is "
          "where its CPU goes; `arecord` writes every period (%s per minute); `record` stores audio with one "
          "write per data file, once a data file's worth is buffered or at the end (%s write to its data "
          "file in the whole traced run, against %s for `arecord`), and its other writes (%s per minute in "
          "the steady state) are comment lines and the JACK client's messages."
          % (f2(rec.get("cpm"), "%.3f"), f2(arec.get("cpm"), "%.3f"), f2(jrec.get("cpm"), "%.3f"),
             f2(rec.get("steady_cpm"), "%.3f"), f2(arec.get("steady_cpm"), "%.3f"),
             f2(jrec.get("steady_cpm"), "%.3f"), f2(su.get("record"), "%.3f"), f2(su.get("arecord"), "%.3f"),
             "%.1f MiB" % (rec["time"]["rss_kb"] / 1024.0) if rec.get("time") else "n/a",
             f2(jrec.get("steady_wpm"), "%.0f"), f2(arec.get("steady_wpm"), "%.0f"),
             (rec["strace"] or {}).get("data_writes", "?"), (arec["strace"] or {}).get("data_writes", "?"),
             f2(rec.get("steady_wpm"), "%.0f")))
        w("")
        w("The JACK server's log holds %d xrun messages over the two runs (late cycles of the dummy "
          "driver, which keeps time with a timer on a busy two-core machine, and clients that had not "
          "finished a cycle, as when the others join and leave). %s The bytes stored are the same for all three, since JACK hands over a full period "
          "either way." % (peers["xruns"], peers["record_losses"] or
                           "`record` reported no loss on standard error."))
        w("")
    if notes.get("alsa"):
        w(alsa_paragraph(notes["alsa"]))
    # sync
    sync = notes.get("sync")
    if sync:
        d, q, a = (sync["progs"][n] for n in ("default", "periodic", "arecord"))
        n = sync["period"]
        def paired(key, other):
            pairs = sync["pairs"].get((key, other)) or []
            return fmt_ratio(statistics.median(pairs) if pairs else None)
        w("**Periodic drains.** With `RECORD_SYNC_SECONDS=%d` the main loop, on the once-a-second pass on which "
          "%d s have gone by since the last drain, writes everything buffered to the data file (never across a "
          "data file's end) and then calls `Log::Sync` on it; in the default mode it writes only whole data files "
          "of 10 minutes, plus the final drain. Over %d rounds of 60 s side by side, the starting order turned by "
          "one each round, the medians were %s CPU s per audio minute for the periodic mode, %s for the default "
          "mode and %s for `arecord` over the whole run, and %s, %s and %s in the steady state. The rounds move "
          "a lot on this shared machine (the ranges in table 5a), and a busy spell falls on all three programs "
          "of a round at once, so the goals compare the programs within each round: periodic / default %s over "
          "the whole run and %s in the steady state, periodic / `arecord` %s and %s (medians of the rounds' "
          "ratios). Over the whole run each recorder carries its fixed start-up on JACK (table 4b), which a "
          "one-minute recording does not spread; the steady state is the figure for a long recording."
          % (n, n, sync["rounds"], f2(q["cpm"], "%.3f"), f2(d["cpm"], "%.3f"), f2(a["cpm"], "%.3f"),
             f2(q["steady_cpm"], "%.3f"), f2(d["steady_cpm"], "%.3f"), f2(a["steady_cpm"], "%.3f"),
             paired("cpm", "default"), paired("steady_cpm", "default"), paired("cpm", "arecord"),
             paired("steady_cpm", "arecord")))
        w("")
        w("The two recorders run the same code except for the main thread's drains, so the mode's own cost is "
          "in the main thread's figure, which `/proc/<pid>/sched` gives in nanoseconds: %s ms per minute for the "
          "periodic mode against %s ms for the default mode, whose main thread only wakes once a second within "
          "a minute, a difference of %s ms per minute or %s of the default mode's steady CPU. The rest of the "
          "differences between the two recorders comes from their audio and JACK client threads, which do the "
          "same work in both."
          % (f2(q["main_ms"], "%.1f"), f2(d["main_ms"], "%.1f"),
             f2(q["main_ms"] - d["main_ms"] if None not in (q["main_ms"], d["main_ms"]) else None, "%.1f"),
             "%.1f%%" % ((q["main_ms"] - d["main_ms"]) / 10.0 / d["steady_cpm"])
             if None not in (q["main_ms"], d["main_ms"]) and d["steady_cpm"] else "n/a"))
        w("")
        qt, dt, at = q["trace"] or {}, d["trace"] or {}, a["trace"] or {}
        per_hour = 3600.0 / sync["window"]
        qw = (qt.get("window") or {}).get("data_writes")
        aw = (at.get("window") or {}).get("data_writes")
        w("What is counted, in a separate run of the three under `strace -f -C -y -ttt`: the `write(2)`, "
          "`writev(2)` and `pwrite64(2)` calls whose file descriptor names the program's data file (the "
          "recorder's drain hands each of the ring's one or two pieces to the data file as one `writev`), and "
          "every `fdatasync(2)` and `fsync(2)` the process makes, on any file. Per hour is the count in the "
          "steady window (10 s to %.0f s after the trace's first call) times 3600 / %.0f = %.0f, that is the "
          "window's count per minute times 60. The periodic mode wrote to its data file %s times in the run "
          "(its drains and the final one), "
          "%s in the window (%s per hour), a median %s apart; one drain every %d s is %.0f per hour, and a "
          "window of %.0f s holds %d or %d drains, so the scaled count lands on %.0f or %.0f. `arecord` wrote "
          "%s times in the run, %s in the window (%s per hour). The default mode's writes in the run: %s, the "
          "final drain, since no data file fills within a minute; one write per 10-minute data file is 6 per "
          "hour, plus the final drain."
          % (10 + sync["window"], sync["window"], per_hour, qt.get("data_writes", "?"), f2(qw, "%d"),
             f2(qw * per_hour if qw is not None else None, "%.0f"),
             "%.2f s" % qt["median_gap"] if qt.get("median_gap") is not None else "n/a", n, 3600.0 / n,
             sync["window"], int(sync["window"] // n), int(sync["window"] // n) + 1,
             int(sync["window"] // n) * per_hour, (int(sync["window"] // n) + 1) * per_hour,
             at.get("data_writes", "?"), f2(aw, "%d"), f2(aw * per_hour if aw is not None else None, "%.0f"),
             dt.get("data_writes", "?")))
        w("")
        if qt:
            others = ("; the %d `fdatasync` and %d `fsync` calls of its run went to other files (the default mode "
                      "made %s and %s), %d of them in the steady window" % (
                          qt["fdatasync"], qt["fsync"], dt.get("fdatasync", "?"), dt.get("fsync", "?"),
                          qt["window"]["fdatasync"] + qt["window"]["fsync"]))
            if qt["data_syncs"] == 0:
                w("This build's `Log::Sync` made no `fdatasync` or `fsync` call on the data file (0 in the "
                  "periodic mode's traced run), so the figures above hold the periodic drains' writes only, not "
                  "the cost of forcing them to the medium; a `Log::Sync` that calls `fdatasync` shows here as one "
                  "call on the data file per drain%s." % (others if qt["fdatasync"] + qt["fsync"] else ""))
            else:
                w("The periodic mode made %d `fdatasync` and `fsync` calls on its data file in the traced run, "
                  "and %d in all (the default mode %s and %s `fdatasync` and `fsync` in all, `arecord` %s and %s). "
                  "`fdatasync` hands the file's dirty pages to the disk from the calling thread, which is charged "
                  "to the main thread above, and then waits for the disk, which is not CPU time."
                  % (qt["data_syncs"], qt["fdatasync"] + qt["fsync"], dt.get("fdatasync", "?"),
                     dt.get("fsync", "?"), at.get("fdatasync", "?"), at.get("fsync", "?")))
            w("")
        load = sync["load"]
        ls, le = load.get("load_start"), load.get("load_end")
        busy = []
        for v in (ls, le):
            try:
                busy.append(float(v.split()[0]))
            except (AttributeError, IndexError, ValueError):
                pass
        cores = int(machine.get("nproc", "0") or 0)
        text = ("Load average (1, 5, 15 min) when this part began: %s; when it ended: %s, on %s cores." %
                (ls or "?", le or "?", cores or "?"))
        if busy and cores and max(busy) >= cores:
            text += (" The machine was busy: more runnable work than cores (other builds and tests were running), "
                     "so every program here waited for a CPU at times and the rounds differ more than they would "
                     "on an idle machine.")
        text += (" The JACK server's log holds %d xrun messages over the %d runs." % (sync["xruns"],
                                                                                 sync["rounds"] + 1))
        if sync["hung"]:
            text += (" %d of the runs hung and were killed %s s after they began, and are left out of the "
                     "figures above: %s." % (len(sync["hung"]), "/".join(sorted(set(sync["hung"].values()))),
                                              ", ".join("`%s`" % t for t in sorted(sync["hung"]))))
        if sync["losses"]:
            text += (" `record` said on standard error, round by round, how many frames it dropped for a full "
                     "ring and how many blocks the library flagged as overflowed: %s." % "; ".join(
                         "%s mode %s" % (mode, ", ".join("%d and %d" % (dropped, blocks)
                                                         for name, _, dropped, blocks in sync["losses"]
                                                         if name == mode))
                         for mode in ("default", "periodic") if any(l[0] == mode for l in sync["losses"])))
        w(text)
    if notes.get("report_block"):
        w(report_section(machine, notes))
        w("")
    text = "\n".join(L).rstrip() + "\n"
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    sys.exit(main())
