#!/usr/bin/env python3
"""Turns the export part of scripts/bench (record-export against flac) into
a table, and rewrites that part's own section of docs/PERFORMANCE.md (added
at the end when the file has none). Every figure comes from the files in
<results-dir>/export.

    export_report.py <results-dir> [--doc <path>]
"""
import os
import re
import statistics
import sys

# The benchmark report's own helpers (bench/ is on the path: this script's
# directory).
from report import read, replace_between

SECONDS_PER_FILE = 600
RAW_BYTES_PER_HOUR = 192000 * 3600
BEGIN = "<!-- record-export: written by scripts/bench export -->"
END = "<!-- end of record-export -->"
KINDS = [
    ("silence", "digital silence (every sample 0)"),
    ("noise", "low-level noise: pink, -60 dBFS RMS, channels independent"),
    ("speech", "speech and sweeps, digital silence between sentences"),
    ("field", "field: speech and sweeps over the same noise"),
]


def keyvalues(path):
    out = {}
    for line in (read(path, "") or "").splitlines():
        parts = line.split(None, 1)
        if len(parts) == 2:
            out.setdefault(parts[0], parts[1].strip())
            if parts[0] == "load_end":
                out["load_end"] = parts[1].strip()
    return out


def run(x, tag):
    """One timed run: wall, user, sys, peak memory, status and its files."""
    text = read(os.path.join(x, tag + ".time"))
    if text is None:
        return None
    m = re.search(r"wall_s ([0-9.]+) user_s ([0-9.]+) sys_s ([0-9.]+) maxrss_kb (\d+)", text)
    st = re.search(r"status (\d+)", text)
    files = [line.split() for line in (read(os.path.join(x, tag + ".files"), "") or "").splitlines()]
    if not m:
        return None
    return {"wall": float(m.group(1)), "cpu": float(m.group(2)) + float(m.group(3)),
            "rss_mb": int(m.group(4)) / 1024, "status": int(st.group(1)) if st else None,
            "files": [(f[0], int(f[1])) for f in files if len(f) == 2]}


def sizes(x, name, suffix=""):
    """The bytes of the files a listing names (name and size a line) whose
    names end in suffix."""
    rows = [line.split() for line in (read(os.path.join(x, name), "") or "").splitlines()]
    return sum(int(r[1]) for r in rows if len(r) == 2 and r[0].endswith(suffix))


def med(values):
    return statistics.median(values) if values else None


def fmt(v, f="%.2f"):
    return f % v if v is not None else "n/a"


def spread(values, f="%.2f"):
    if not values:
        return "n/a"
    return "%s (%s to %s)" % (f % med(values), f % min(values), f % max(values))


def build(out):
    x = os.path.join(out, "export")
    setup = keyvalues(os.path.join(x, "setup.txt"))
    machine = keyvalues(os.path.join(out, "machine.txt"))
    files = int(setup.get("files", "2"))
    rounds = int(setup.get("rounds", "5"))
    audio_s = files * SECONDS_PER_FILE
    raw_bytes = audio_s * 192000
    runs = {}
    for r in range(1, rounds + 1):
        for tool in ("export", "flac"):
            for cores in ("1", "all"):
                runs[(r, tool, cores)] = run(x, "r%d-%s-%s" % (r, tool, cores))
    # record-export without its sidecars, on one core: what the spectra cost.
    bare = {r: run(x, "r%d-nospectra-1" % r) for r in range(1, rounds + 1)}

    def flacs(v):
        return [f for f in v["files"] if f[0].endswith(".flac")]

    failed = ["round %d %s on %s core(s): status %s, %d files" % (r, t, c, v["status"], len(flacs(v)))
              for (r, t, c), v in sorted(runs.items())
              if v is not None and (v["status"] != 0 or len(flacs(v)) != files)]
    failed += ["round %d record-export --no-spectra: status %s, %d files" % (r, v["status"], len(flacs(v)))
               for r, v in sorted(bare.items()) if v is not None and (v["status"] != 0 or len(flacs(v)) != files)]
    spectra_cost = []
    for r in range(1, rounds + 1):
        on, off = runs.get((r, "export", "1")), bare.get(r)
        if on and off and off["cpu"] > 0:
            spectra_cost.append(100.0 * (on["cpu"] / off["cpu"] - 1))
    bare_vs_flac = []
    for r in range(1, rounds + 1):
        f, off = runs.get((r, "flac", "1")), bare.get(r)
        if f and off and off["cpu"] > 0:
            bare_vs_flac.append(f["cpu"] / off["cpu"])
    first_on = runs.get((1, "export", "1")) or {"files": []}
    sidecar_bytes = [size for name, size in first_on["files"] if name.endswith(".spectra")]
    bare_cpu = [v["cpu"] for r, v in sorted(bare.items()) if v]

    def walls(tool, cores):
        return [v["wall"] for (r, t, c), v in sorted(runs.items()) if v and t == tool and c == cores]

    def cpus(tool, cores):
        return [v["cpu"] for (r, t, c), v in sorted(runs.items()) if v and t == tool and c == cores]

    def rss(tool, cores):
        return [v["rss_mb"] for (r, t, c), v in sorted(runs.items()) if v and t == tool and c == cores]

    def pairs(a, b):
        """Throughput of a over b within each round: b's time over a's."""
        out_ = []
        for r in range(1, rounds + 1):
            va, vb = runs.get((r,) + a), runs.get((r,) + b)
            if va and vb and va["wall"] > 0:
                out_.append(vb["wall"] / va["wall"])
        return out_

    ncpu = setup.get("nproc", "?")
    per_core = pairs(("export", "1"), ("flac", "1"))
    all_vs_flac1 = pairs(("export", "all"), ("flac", "1"))
    all_vs_flacall = pairs(("export", "all"), ("flac", "all"))
    scaling = pairs(("export", "all"), ("export", "1"))
    flac_scaling = pairs(("flac", "all"), ("flac", "1"))
    def cpu_pairs(cores):
        out_ = []
        for r in range(1, rounds + 1):
            e, f = runs.get((r, "export", cores)), runs.get((r, "flac", cores))
            if e and f and e["cpu"] > 0:
                out_.append(f["cpu"] / e["cpu"])
        return out_

    # Throughput per core is audio per CPU second, whatever the cores: the
    # pairs of both settings together, twice as many as either alone.
    cpu_ratio = cpu_pairs("1")
    cpu_ratio_all = cpu_pairs("all")
    per_core_cpu = cpu_ratio + cpu_ratio_all

    speed = ["| program | cores | wall s | x real time | raw MB/s | CPU s (user + sys) | peak memory MiB |",
             "|---|---|---|---|---|---|---|"]
    for tool, name in (("export", "`record-export`"), ("flac", "`flac -V`")):
        for cores, label in (("1", "1 (pinned)"), ("all", ncpu)):
            w = med(walls(tool, cores))
            speed.append("| %s | %s | %s | %s | %s | %s | %s |" % (
                name, label, spread(walls(tool, cores)),
                fmt(audio_s / w if w else None, "%.0fx"),
                fmt(raw_bytes / w / 1e6 if w else None, "%.0f"),
                fmt(med(cpus(tool, cores))), fmt(med(rss(tool, cores)), "%.0f")))

    busy = [v["cpu"] / v["wall"] for (r, t, c), v in sorted(runs.items())
            if v and t == "export" and c == "all" and v["wall"] > 0]
    ratios = ["| ratio (record-export's throughput over the other's, pair by pair within a round) | median (range) |",
              "|---|---|",
              "| per core, by CPU time: `flac -V` CPU s / `record-export` CPU s, both on 1 core | %s |"
              % spread(cpu_ratio),
              "| per core, by CPU time: the same, both on all cores | %s |" % spread(cpu_ratio_all),
              "| per core, by CPU time: both settings' pairs together | %s |" % spread(per_core_cpu),
              "| per core, by wall time: `record-export` on 1 core / `flac -V` on 1 core | %s |" % spread(per_core),
              "| `record-export` on %s cores / `flac -V` on 1 core | %s |" % (ncpu, spread(all_vs_flac1)),
              "| `record-export` on %s cores / `flac -V`, %s processes at a time | %s |" % (
                  ncpu, ncpu, spread(all_vs_flacall)),
              "| `record-export`'s own scaling: %s cores / 1 core | %s |" % (ncpu, spread(scaling)),
              "| `flac`'s scaling, for comparison: %s processes / 1 | %s |" % (ncpu, spread(flac_scaling)),
              "| cores `record-export` kept busy on %s cores: its CPU s / wall s | %s |" % (ncpu, spread(busy))]

    # The other work on the machine left record-export's workers well under
    # the cores they were given.
    # (It runs a worker per file, so no more cores than files can be busy.)
    crowded = med(busy) is not None and ncpu not in ("?", "1") and med(busy) < 0.75 * min(float(ncpu), files)

    def verdict(values, limit):
        m = med(values)
        return "n/a" if m is None else ("met" if m >= limit else "NOT met")

    goals = ["| goal | measured (median) | verdict |", "|---|---|---|",
             "| at least 1.0x flac's throughput per core (audio per CPU second; %d pairs) | %sx | %s |" % (
                 len(per_core_cpu), fmt(med(per_core_cpu)), verdict(per_core_cpu, 1.0)),
             "| at least 1.8x flac's throughput with two cores (record-export on %s cores against "
             "flac on one) | %sx | %s |" % (ncpu, fmt(med(all_vs_flac1)), verdict(all_vs_flac1, 1.8) +
                                             (" in this run (no idle core: see below)" if crowded else "")),
             "| the spectra add at most 25 %% to the export's CPU time on one core (with sidecars against "
             "`--no-spectra`, %d pairs) | %s %% | %s |" % (
                 len(spectra_cost), fmt(med(spectra_cost), "%+.1f"),
                 "n/a" if med(spectra_cost) is None else ("met" if med(spectra_cost) <= 25 else "NOT met"))]
    spectra = ("The spectra's cost, pair by pair within a round on one core: `record-export` took %s CPU s "
               "(median) with its sidecars and %s CPU s with `--no-spectra`: %s %% (range %s to %s %%); "
               "a 10-minute file's sidecar holds %s. Without them `record-export`'s throughput per core "
               "is %sx `flac -V`'s (CPU s, pair by pair on one core): the spectra's share of the goals "
               "against `flac` above."
               % (fmt(med(cpus("export", "1"))), fmt(med(bare_cpu)), fmt(med(spectra_cost), "%+.1f"),
                  fmt(min(spectra_cost) if spectra_cost else None, "%+.1f"),
                  fmt(max(spectra_cost) if spectra_cost else None, "%+.1f"),
                  "%.2f MB" % (med(sidecar_bytes) / 1e6) if sidecar_bytes else "n/a", fmt(med(bare_vs_flac))))

    size_rows = ["| audio | raw | record-export FLAC | of raw | `flac -V` | of raw | hours per GB (raw: %.2f) |"
                 % (1e9 / RAW_BYTES_PER_HOUR), "|---|---|---|---|---|---|---|"]
    size_figs = {}
    for kind, label in KINDS:
        raw = sizes(x, "size-%s-raw.files" % kind)
        if kind == "field":
            first = runs.get((1, "export", "all")) or {"files": []}
            ex = sum(s for n, s in first["files"] if n.endswith(".flac"))
            fl_run = runs.get((1, "flac", "all")) or {"files": []}
            fl = sum(s for n, s in fl_run["files"] if n.endswith(".flac"))
        else:
            ex = sizes(x, "size-%s-export.files" % kind, ".flac")
            fl = sizes(x, "size-%s-flac.files" % kind)
        if not raw or not ex:
            size_rows.append("| %s | n/a | | | | | |" % label)
            continue
        share = ex / raw
        size_figs[kind] = share
        size_rows.append("| %s | %.1f MB (%.0f min) | %.2f MB | %.1f%% | %s | %s | %.1f |" % (
            label, raw / 1e6, raw / 192000 / 60, ex / 1e6, 100 * share,
            "%.2f MB" % (fl / 1e6) if fl else "n/a", "%.1f%%" % (100 * fl / raw) if fl else "n/a",
            1e9 / (RAW_BYTES_PER_HOUR * share)))

    cross = read(os.path.join(x, "crosscheck.txt"), "") or ""
    return {"setup": setup, "machine": machine, "speed": speed, "ratios": ratios, "goals": goals,
            "sizes": size_rows, "failed": failed, "cross": cross, "files": files, "rounds": rounds,
            "audio_s": audio_s, "size_figs": size_figs, "busy": med(busy), "ncpu": ncpu,
            "crowded": crowded, "spectra": spectra}


def section(rep):
    s, m = rep["setup"], rep["machine"]
    L = [BEGIN, "## Export to FLAC: record-export against flac", ""]
    w = L.append
    w("Measured on %s (%s, %s cores; load average %s at the start of this part, %s at its end), "
      "%s, libFLAC %s. `scripts/bench export` makes a data directory as the recorder leaves it (`record` "
      "built against the simulated device, health report on) and overwrites its data files with audio "
      "from `bench/export_audio.sh`: %d full data files (%d minutes) of field audio for the speed, %s "
      "minutes of each other kind for the sizes. Everything lies on a tmpfs, so that the disk's speed "
      "(and `record-export`'s `fsync` of every output) does not enter. Each round runs, one after the "
      "other, `record-export --prefix bench -o <new dir> <data dir>` and `flac -V` at its default level "
      "(`%s`) on the same files, first both pinned to one core (`taskset -c %s`; `flac` given all files "
      "in one process), then on all %s cores (`flac` as one process per file, %s at a time, through "
      "`xargs -P`: this `flac` has no threads of its own); the order of the two programs turns every "
      "other round. Both verify: `flac -V` decodes each frame as it encodes it, `record-export` decodes "
      "each output back and compares it with the raw file before it counts as exported. Times are "
      "`/usr/bin/time`'s. The machine is shared with other work and timings on it are noisy: every "
      "figure is the median of %d rounds, and each ratio is taken within a round, both programs having "
      "met the same moment of the machine, before the median is taken."
      % (m.get("date", "?"), m.get("cpu", "?"), s.get("nproc", "?"), s.get("load_start", "?"),
         s.get("load_end", "?"), s.get("flac", "flac"), s.get("libflac", "?"), rep["files"],
         rep["files"] * 10, s.get("kind_minutes", "?"),
         "flac --force-raw-format --endian=little --sign=signed --channels=2 --bps=16 --sample-rate=48000 -V",
         s.get("core", "?"), s.get("nproc", "?"), s.get("nproc", "?"), rep["rounds"]))
    w("")
    w("### 8a. Speed: %d data files, %d minutes of field audio, encoded and verified (median of %d rounds; "
      "range)" % (rep["files"], rep["audio_s"] // 60, rep["rounds"]))
    w("")
    L.extend(rep["speed"])
    w("")
    L.extend(rep["ratios"])
    w("")
    L.extend(rep["goals"])
    w("")
    w(rep["spectra"])
    w("")
    if rep["failed"]:
        w("Runs that failed or made the wrong number of files (left in the figures above): " +
          "; ".join(rep["failed"]) + ".")
        w("")
    busy = rep["busy"]
    w("Per core the figure that counts is CPU time: audio per CPU second does not depend on how many other "
      "programs share the cores, where wall time does. `record-export` reads its raw files with `pread` in "
      "256 KiB windows, so that a file that shrinks under it (or a failing card) is a failure named for "
      "that file instead of a SIGBUS; its peak memory is those windows and the encoder's and the spectra's "
      "buffers, per worker (a worker per file, so no more cores busy than files). `flac` reads in small "
      "blocks too.")
    if rep["crowded"]:
        w("")
        w("**The machine had no idle core in this run**: on all %s cores, `record-export`'s workers together "
          "got %.2f of a core (CPU s over wall s, median), the rest going to other work on the machine. "
          "What two cores give over one cannot be judged from this run; rerun `scripts/bench export` on a "
          "quiet machine for that goal." % (rep["ncpu"], busy))
    w("")
    cross = rep["cross"].split("\n")
    cross = [c for c in cross if c.strip()]
    if cross:
        same = all(c.endswith(" same") for c in cross)
        w("`flac -d` decodes each of `record-export`'s FLAC files back to its raw data file byte for byte: "
          "%s (%d files)." % ("yes" if same else "NO: " + "; ".join(cross), len(cross)))
        w("")
    w("### 8b. Size against raw, by kind of audio (the FLAC files with their metadata)")
    w("")
    L.extend(rep["sizes"])
    w("")
    f = rep["size_figs"]
    if f:
        w("Hours per GB is how much audio a gigabyte of card holds as FLAC: raw audio takes %.1f MB an hour "
          "(%.2f hours per GB). Digital silence shrinks to almost nothing; what a quiet field recording costs "
          "is set by its noise floor, not by what is heard above it: speech and sweeps over a -60 dBFS noise "
          "take about as much as the noise alone, while the same speech over digital silence takes a fraction. "
          "`flac -V` and `record-export` use the same encoder at the same level, so their sizes differ only "
          "by metadata." % (RAW_BYTES_PER_HOUR / 1e6, 1e9 / RAW_BYTES_PER_HOUR))
        w("")
    w(END)
    return "\n".join(L)


def replace_section(path, text):
    replace_between(path, BEGIN, END, text)


def main():
    if len(sys.argv) not in (2, 4) or (len(sys.argv) == 4 and sys.argv[2] != "--doc"):
        print(__doc__, file=sys.stderr)
        return 2
    rep = build(sys.argv[1])
    text = section(rep)
    print(text)
    if len(sys.argv) == 4:
        replace_section(sys.argv[3], text)
        print("wrote the export section of", sys.argv[3])
    return 0


if __name__ == "__main__":
    sys.exit(main())
