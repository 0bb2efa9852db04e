#!/usr/bin/env python3
"""One large torrent over loopback: the program (through velloran-testhost) against aria2c, both
fetching the same torrent from the same seed in the same run. Not a timed test: it prints the
figures for a person to read, with the load average beside them (the machines are shared).

The seed is velloran-test-seeder --fast (a BitTorrent session with its settings for a seed box)
holding one file of --size-mib MiB in pieces of --piece-kib KiB (1 MiB by default), announced to
opentracker on 127.0.0.1.
Each run, in alternating order:

velloran: a fresh test host opens the .torrent file and adds it (open_torrent_file, then
          add_download of "torrent-file:..."); wall time from the add to "download:completed",
          the host's CPU seconds over that span, and its peak anonymous memory (RssAnon sampled
          from /proc every 10 ms; the page cache of the torrent's files is not counted).
aria2c:   aria2c on the .torrent file, finding the seed through the tracker (DHT, local
          discovery and peer exchange off, no seeding afterwards); wall time of the process, its
          CPU seconds and peak RssAnon.

The runs start once the tracker lists the seed. Beside each run: the seed's CPU seconds and what
it read from the disk itself (MiB not served from the page cache), so a run fed by a cold disk or
a busy seed shows as such.

Every fetched file's SHA-256 is checked against the seed's. Targets for the program: >= 400 MiB/s
(1 GiB in <= 2.6 s), CPU <= 2 s, anonymous memory <= 64 MiB.

--files N splits the same bytes into N files of one torrent (a folder "bench"), to see what a long
file list costs. --threads prints the program's CPU seconds by thread over the span; --perf FILE
records the program with `perf record -g` over the span of the first run (read with `perf report`).

--torrents N fetches N such torrents at once (each its own seed; aria2c gets them all in one
process), to see what they cost each other.

Usage: bench/torrent/run.py [--size-mib 1024] [--piece-kib 1024] [--torrents 1] [--files 1] [--runs 3] [--dir build] [--only velloran,aria2c]
                            [--threads] [--perf FILE]
"""
import argparse
import hashlib
import http.client
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from testhost import TestHost, free_port, wait_listening  # noqa: E402

MiB = 1 << 20
TICK = os.sysconf("SC_CLK_TCK")


def load():
    return " ".join(open("/proc/loadavg").read().split()[:3])


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(8 * MiB):
            h.update(chunk)
    return h.hexdigest()


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime, stime


def read_bytes(pid):
    """Bytes the process has had read from the disk itself (not from the page cache)."""
    for line in open(f"/proc/{pid}/io"):
        if line.startswith("read_bytes:"):
            return int(line.split()[1])
    return 0


def thread_cpu(pid):
    """CPU seconds of each live thread of the process, by thread id: (name, seconds)."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            text = open(f"/proc/{pid}/task/{tid}/stat").read()
        except OSError:
            continue
        name = text[text.index("(") + 1:text.rindex(")")]
        fields = text.rsplit(")", 1)[1].split()
        out[tid] = (name, (int(fields[11]) + int(fields[12])) / TICK)
    return out


def thread_cpu_delta(before, after):
    """CPU seconds each thread spent between two readings, largest first, as ("name/tid", seconds)."""
    spent = [(f"{name}/{tid}", seconds - before.get(tid, (name, 0.0))[1]) for tid, (name, seconds) in after.items()]
    return sorted(spent, key=lambda kv: -kv[1])


class AnonPeak:
    """The peak RssAnon of a process, sampled from /proc on a thread."""

    def __init__(self, pid, every=0.01):
        self.pid = pid
        self.peak_kib = 0
        self.every = every
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.done.is_set():
            try:
                with open(f"/proc/{self.pid}/status") as f:
                    for line in f:
                        if line.startswith("RssAnon:"):
                            self.peak_kib = max(self.peak_kib, int(line.split()[1]))
                            break
            except OSError:
                return
            self.done.wait(self.every)

    def stop(self):
        self.done.set()
        self.thread.join()
        return self.peak_kib / 1024.0


class Tracker:
    """opentracker on 127.0.0.1; it serves only the info hashes on its list (Debian builds it so)."""

    def __init__(self, folder):
        # It reads its list after dropping to the user "nobody", inside this folder.
        os.makedirs(folder)
        os.chmod(folder, 0o755)
        self.port = free_port()
        self.listing = os.path.join(folder, "whitelist")
        open(self.listing, "w").close()
        self.proc = subprocess.Popen(["opentracker", "-i", "127.0.0.1", "-p", str(self.port), "-P", str(self.port),
                                      "-d", folder, "-w", "whitelist"],
                                     cwd=folder, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_listening(self.port, "opentracker")

    def url(self):
        return f"http://127.0.0.1:{self.port}/announce"

    def allow(self, info_hash):
        with open(self.listing, "a") as f:
            f.write(info_hash + "\n")
        self.proc.send_signal(1)  # SIGHUP: read the list again
        time.sleep(0.3)

    def seeds(self, info_hash):
        """How many seeds the tracker lists for the torrent (its scrape's "complete")."""
        raw = bytes.fromhex(info_hash)
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=5)
        try:
            conn.request("GET", "/scrape?info_hash=" + "".join(f"%{b:02X}" for b in raw))
            body = conn.getresponse().read()
        finally:
            conn.close()
        at = body.find(b"8:completei")
        return int(body[at + 11:body.index(b"e", at + 11)]) if at >= 0 else 0

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def file_names(count):
    """The files of a seed: one file, or count files in sub-folders of 1,000."""
    if count == 1:
        return [""]
    return [f"d{i // 1000:03}/f{i:06}.bin" for i in range(count)]


def torrent_name(args, index):
    """The name of the index-th torrent: its one file, or its folder of many."""
    stem = "bench" if args.torrents == 1 else f"bench{index}"
    return stem if args.files > 1 else stem + ".bin"


class Seeder:
    def __init__(self, program, folder, name, size_mib, piece_kib, files, tracker_url):
        names = file_names(files)
        each = size_mib * MiB // len(names)
        args = [program, "--dir", folder, "--piece-kib", str(piece_kib), "--fast", "--tracker", tracker_url]
        if files > 1:
            args += ["--name", name]
        else:
            names = [name]
        for i, name in enumerate(names):
            size = each if i + 1 < len(names) else size_mib * MiB - each * (len(names) - 1)
            args += ["--file", f"{name}:{size}"]
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("velloran-test-seeder did not start")
        self.info = json.loads(line)

    def announce(self):
        self.proc.stdin.write("announce\n")
        self.proc.stdin.flush()

    def stop(self):
        self.proc.stdin.close()
        line = self.proc.stdout.readline()
        self.proc.wait()
        return json.loads(line).get("uploaded", 0) if line else 0


def run_velloran(args, work, run, seeds):
    out = os.path.join(work, f"velloran-{run}")
    os.makedirs(out)
    host = TestHost(args.testhost, os.path.join(work, f"host-{run}"), out)
    try:
        opened = [host.invoke("open_torrent_file", {"path": seed.info["torrent"]}) for seed in seeds]
        peak = AnonPeak(host.proc.pid)
        threads_before = thread_cpu(host.proc.pid)
        perf = None
        if args.perf and run == 0:
            perf = subprocess.Popen(["perf", "record", "-g", "-F", "999", "-o", args.perf, "-p", str(host.proc.pid)],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(0.5)
        cpu_before = cpu_seconds(host.proc.pid)
        start = time.monotonic()
        added = [host.invoke("add_download", {"req": {"url": "torrent-file:" + o["stored"], "dir": out,
                                                     "title": o["preview"]["name"]}}) for o in opened]
        for a in added:
            host.wait(lambda: host.event("download:completed", a["id"]) or host.event("download:failed", a["id"]))
        end = time.monotonic()
        cpu = cpu_seconds(host.proc.pid) - cpu_before
        threads = thread_cpu_delta(threads_before, thread_cpu(host.proc.pid))
        if perf:
            perf.send_signal(2)
            perf.wait()
        anon = peak.stop()
        paths = []
        listed = host.invoke("list_downloads", {})
        for i, a in enumerate(added):
            record = next(d for d in listed if d["id"] == a["id"])
            if record["status"] != "completed":
                raise RuntimeError(f"velloran: {record['status']}: {record.get('error')}")
            # The torrent's one file, or its folder of many, is the record's name in the record's folder.
            paths.append(os.path.join(record["dir"], record["fileName"]))
        if args.threads:
            print("      velloran cpu by thread: " + ", ".join(f"{n} {s:.2f}" for n, s in threads if s >= 0.01))
    finally:
        host.stop()
    return end - start, cpu, anon, paths


def run_aria2c(args, work, run, seeds):
    out = os.path.join(work, f"aria2c-{run}")
    os.makedirs(out)
    port = free_port()
    cmd = ["aria2c", "--seed-time=0", "--enable-dht=false", "--enable-dht6=false", "--bt-enable-lpd=false",
           "--enable-peer-exchange=false", f"--listen-port={port}", f"--dht-listen-port={port}",
           "--file-allocation=falloc", "--console-log-level=error", "--summary-interval=0",
           "--allow-overwrite=true", "--auto-file-renaming=false", "-d", out] + [seed.info["torrent"] for seed in seeds]
    start = time.monotonic()
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    peak = AnonPeak(proc.pid)
    _, status, usage = os.wait4(proc.pid, 0)
    end = time.monotonic()
    anon = peak.stop()
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        raise RuntimeError(f"aria2c failed: {proc.stderr.read().decode(errors='replace').strip()}")
    return end - start, usage.ru_utime + usage.ru_stime, anon, [os.path.join(out, torrent_name(args, i))
                                                                 for i in range(len(seeds))]


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size-mib", type=int, default=1024)
    parser.add_argument("--piece-kib", type=int, default=1024, help="the torrent's piece size")
    parser.add_argument("--torrents", type=int, default=1, help="this many torrents at once, each from its own seed")
    parser.add_argument("--files", type=int, default=1, help="split the bytes into this many files")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--threads", action="store_true", help="print the program's CPU by thread")
    parser.add_argument("--perf", default=None, help="perf record the program's first run into this file")
    parser.add_argument("--only", default="velloran,aria2c")
    parser.add_argument("--dir", default=None, help="where the seed and the downloads go (default: next to this clone)")
    parser.add_argument("--testhost", default=os.path.join(here, "../../build/release/bin/velloran-testhost"))
    parser.add_argument("--seeder", default=os.path.join(here, "../../build/release/bin/velloran-test-seeder"))
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    args = parser.parse_args()
    tools = [t for t in args.only.split(",") if t]
    for tool in ("aria2c", "opentracker"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is not installed (Debian: aria2, opentracker)")
    for program in (args.testhost, args.seeder):
        if not os.access(program, os.X_OK):
            sys.exit(f"{program} not found: build the release preset first (scripts/build release)")

    parent = os.path.realpath(args.dir or os.path.join(here, "../../build"))
    os.makedirs(parent, exist_ok=True)
    work = tempfile.mkdtemp(prefix="vl-bench-torrent-", dir=parent)
    tracker = None
    seeders = []
    try:
        tracker = Tracker(os.path.join(work, "tracker"))
        print(f"making the seed{'s' if args.torrents > 1 else ''}: {args.torrents} x {args.size_mib} MiB in "
              f"{args.files} file(s), {args.piece_kib} KiB pieces ...", flush=True)
        for i in range(args.torrents):
            seeders.append(Seeder(args.seeder, os.path.join(work, f"seed{i}"), torrent_name(args, i), args.size_mib,
                                  args.piece_kib, args.files, tracker.url()))
            tracker.allow(seeders[-1].info["info_hash"])
        # The seed must be on the tracker's list before the first download announces. Otherwise
        # that download finds no peer, the seed learns of it from its own late announce and dials
        # it, over uTP by the seed's defaults, and the run measures a uTP stream (about 45 MiB/s at
        # several times the CPU) instead of the TCP one the later runs get.
        deadline = time.monotonic() + 60
        for seeder in seeders:
            while True:
                seeder.announce()
                time.sleep(0.2)
                if tracker.seeds(seeder.info["info_hash"]) >= 1:
                    break
                if time.monotonic() > deadline:
                    raise RuntimeError("the tracker never listed the seed")
        total_mib = args.size_mib * args.torrents
        runners = {"velloran": run_velloran, "aria2c": run_aria2c}
        results = {t: [] for t in tools}
        print(f"\n{args.torrents} x {args.size_mib} MiB in {args.files} file(s), {args.piece_kib} KiB pieces, over loopback from velloran-test-seeder --fast, {args.runs} runs, alternating")
        print(f"{'run':>3} {'tool':9} {'wall s':>7} {'MiB/s':>7} {'cpu s':>6} {'anon MiB':>9} {'seed cpu':>8} {'seed disk':>9}   load average")
        for run in range(args.runs):
            order = tools if run % 2 == 0 else list(reversed(tools))
            for tool in order:
                subprocess.run(["sync"], check=True)
                seed_cpu = sum(cpu_seconds(s.proc.pid) for s in seeders)
                seed_read = sum(read_bytes(s.proc.pid) for s in seeders)
                seed_threads = thread_cpu(seeders[0].proc.pid)
                wall, cpu, anon, paths = runners[tool](args, work, run, seeders)
                seed_cpu = sum(cpu_seconds(s.proc.pid) for s in seeders) - seed_cpu
                if args.threads:
                    spent = thread_cpu_delta(seed_threads, thread_cpu(seeders[0].proc.pid))
                    print("      seed cpu by thread: " + ", ".join(f"{n} {s:.2f}" for n, s in spent if s >= 0.01))
                seed_read = (sum(read_bytes(s.proc.pid) for s in seeders) - seed_read) / MiB
                for seeder, path in zip(seeders, paths):
                    for f in seeder.info["files"]:
                        got = path if args.files == 1 else os.path.join(path, f["path"])
                        if sha256(got) != f["sha256"]:
                            raise RuntimeError(f"{tool}: wrong bytes in {got}")
                shutil.rmtree(os.path.join(work, f"{tool}-{run}"), ignore_errors=True)
                results[tool].append((wall, cpu, anon))
                print(f"{run + 1:>3} {tool:9} {wall:7.2f} {total_mib / wall:7.0f} {cpu:6.2f} {anon:9.1f} {seed_cpu:8.2f} {seed_read:9.0f}   {load()}",
                      flush=True)
        print(f"\nmedians ({args.runs} runs); targets for velloran: >= 400 MiB/s, cpu <= 2 s, anon <= 64 MiB")
        medians = {}
        for tool, rows in results.items():
            wall = statistics.median(r[0] for r in rows)
            cpu = statistics.median(r[1] for r in rows)
            medians[tool] = (wall, cpu)
            print(f"    {tool:9} {wall:7.2f} s {total_mib / wall:7.0f} MiB/s   cpu {cpu:5.2f} s"
                  f"   anon max {max(r[2] for r in rows):6.1f} MiB")
        if len(medians) == 2:
            (vw, vc), (aw, ac) = medians["velloran"], medians["aria2c"]
            print(f"velloran against aria2c: {aw / vw:.1f} x its speed (goal >= 5), {vc / ac:.2f} x its cpu (goal <= 1), "
                  f"anon max {max(r[2] for r in results['velloran']):.1f} MiB (goal <= 16)")
    finally:
        if seeders:
            print(f"seeds uploaded {sum(s.stop() for s in seeders) / MiB:.0f} MiB")
        if tracker:
            tracker.stop()
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
