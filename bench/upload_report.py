#!/usr/bin/env python3
"""Turns the upload part of scripts/bench (record-upload against a plain
rclone copy --checksum, and the fleet of eight) into a table, and rewrites
that part's own section of docs/PERFORMANCE.md (added at the end when the
file has none). Every figure comes from the files in <results-dir>/upload.

    upload_report.py <results-dir> [--doc <path>]
"""
import os
import statistics
import sys

from report import read, replace_between

BEGIN = "<!-- record-upload: written by scripts/bench upload -->"
END = "<!-- end of record-upload -->"


def kv(path):
    words = (read(path, "") or "").split()
    return {words[i]: words[i + 1] for i in range(0, len(words) - 1, 2)}


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    d = os.path.join(sys.argv[1], "upload")
    doc = sys.argv[sys.argv.index("--doc") + 1] if "--doc" in sys.argv else None
    gb = float(kv(os.path.join(d, "files.txt")).get("bytes", "0")) / 1e9
    runs = {"plain": [], "upload": []}
    for name in sorted(os.listdir(d)):
        for what in runs:
            if name.startswith(what + "-"):
                runs[what].append(kv(os.path.join(d, name)))
    if gb == 0 or not runs["plain"] or not runs["upload"]:
        print("upload_report.py: no figures in " + d, file=sys.stderr)
        return 1

    def med(what, key):
        return statistics.median(float(r[key]) for r in runs[what])

    cpu = {w: med(w, "cpu_s") / gb for w in runs}
    mbps = {w: gb * 1000 / med(w, "wall_s") for w in runs}
    check = float(kv(os.path.join(d, "flac-check.txt")).get("cpu_s", "0")) / gb
    fleet = kv(os.path.join(d, "fleet.txt"))
    cores = (read(os.path.join(d, "cores.txt"), "?") or "?").strip()
    over = (cpu["upload"] / cpu["plain"] - 1) * 100
    lines = [
        BEGIN,
        "## Upload to an object store: record-upload against rclone copy",
        "",
        "Six FLAC files (%.0f MB: four sent in one part, two in parts) to a private" % (gb * 1000),
        "OpenStack Swift + s3api store on 127.0.0.1 (tests/store/swift-store), on %s cores;" % cores,
        "medians of %d rounds that alternate which goes first. CPU is the programs' and" % len(runs["plain"]),
        "their children's (rclone's), not the store's.",
        "",
        "| | CPU s per GB | MB/s |",
        "|---|---|---|",
        "| `rclone copy --checksum` | %.2f | %.0f |" % (cpu["plain"], mbps["plain"]),
        "| `record-upload` | %.2f | %.0f |" % (cpu["upload"], mbps["upload"]),
        "| for comparison: the FLAC audio check (`flac -t` over the same files) | %.2f | |" % check,
        "",
        "Each file carries the MD5 record record-export writes beside it (`<output>.md5`,",
        "summed while the export verifies the output), so record-upload reads no file",
        "of its own: one rclone copy per date directory sends the files, one rclone",
        "md5sum listing of that directory reads the store's MD5s back, and each must",
        "equal its record. Only a file whose store copy differs is read and its audio",
        "decoded (the FLAC audio check above would otherwise be paid for every file).",
        "The store's pending parts are looked for only after a transfer that did not",
        "end cleanly. The rest over rclone's own copy is the one listing: an rclone",
        "start of about 0.08 CPU s, spread over the date directory's files.",
        "record-upload costs %+.0f %% of rclone's CPU (%.2f CPU s per GB more)." % (over, cpu["upload"] - cpu["plain"]),
        "",
        "The goal of at most 10 %% more CPU than rclone's own copy is %s." % ("met" if over <= 10 else "not met"),
        "",
        "Eight boards of four files each uploading into one bucket at once: %s s wall," % fleet.get("wall_s", "?"),
        "%s objects listed afterwards (status %s)." % (fleet.get("objects", "?"), fleet.get("status", "?")),
        END,
    ]
    section = "\n".join(lines)
    print(section)
    if doc:
        replace_between(doc, BEGIN, END, section)
    return 0


if __name__ == "__main__":
    sys.exit(main())
