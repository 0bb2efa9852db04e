#!/usr/bin/env python3
"""Video downloads through the test host against yt-dlp alone, on loopback. Not a timed test: it
prints medians and ratios for a person to read.

Two fixtures, made by ffmpeg and served by nginx: a DASH manifest with separate picture and sound
(the download merges them) and an HLS master playlist with two variants. Each is fetched with the
same format selection by the test host (add_download, waiting for "download:completed") and by
yt-dlp run alone, in turns. Also counts the "downloads:tick" events that carried the download while
it ran (the page's progress rate).

The test host runs yt-dlp with more than a format: its own progress and print templates and one
fragment thread per connection of the download ("-N", 8 by default). On loopback the extra
threads cost the engine CPU and gain nothing, so two more references are timed beside plain
yt-dlp: yt-dlp with the same "-N", and yt-dlp with the very arguments and environment the test
host gave it (read from /proc during the first download, folders swapped). The last one against
the test host is this program's own cost; the host's engine start and exit are also watched in
/proc, so the time before the engine starts and after it ends is printed apart.

--server-rate puts a per-connection rate limit on nginx (nginx's limit_rate, e.g. 4m), the way
many video servers pace each connection: there the fragment threads pay off.

Usage: bench/media/run.py [--size-mib 200] [--runs 3] [--server-rate 4m]
                          [--testhost build/release/bin/velloran-testhost]
"""
import argparse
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


def make_fixtures(site, size_mib):
    # Constant bit rate with filler, so the size follows the rate whatever the picture.
    seconds = 40
    rate = int(size_mib * MiB * 8 / seconds)
    src = ["-f", "lavfi", "-i", f"testsrc2=size=1280x720:rate=25:duration={seconds}",
           "-f", "lavfi", "-i", f"sine=frequency=440:duration={seconds}"]
    enc = ["-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-g", "50",
           "-b:v", str(rate), "-minrate", str(rate), "-maxrate", str(rate), "-bufsize", str(rate),
           "-x264-params", "nal-hrd=cbr:force-cfr=1", "-c:a", "aac", "-shortest"]
    os.makedirs(f"{site}/dash", exist_ok=True)
    os.makedirs(f"{site}/hls", exist_ok=True)
    subprocess.run(["ffmpeg", "-v", "error", "-y", *src, "-map", "0:v", "-map", "1:a", *enc, "-f", "dash",
                    "-seg_duration", "2", "-use_template", "1", "-use_timeline", "0",
                    "-adaptation_sets", "id=0,streams=v id=1,streams=a", f"{site}/dash/clip.mpd"], check=True)
    subprocess.run(["ffmpeg", "-v", "error", "-y", *src, "-filter_complex", "[0:v]split=2[a][b];[b]scale=640:360[b2]",
                    "-map", "[a]", "-map", "1:a", "-map", "[b2]", "-map", "1:a", *enc, "-f", "hls",
                    "-hls_time", "2", "-hls_playlist_type", "vod", "-master_pl_name", "master.m3u8",
                    "-var_stream_map", "v:0,a:0 v:1,a:1", f"{site}/hls/v%v.m3u8"], check=True)
    for name, src_path in (("dash.html", "dash/clip.mpd"), ("hls.html", "hls/master.m3u8")):
        with open(f"{site}/{name}", "w") as f:
            f.write(f'<!doctype html><title>{name}</title><video><source src="{src_path}"></video>')


class Nginx:
    def __init__(self, root, folder, rate=None):
        self.port = free_port()
        os.makedirs(folder, exist_ok=True)
        conf = f"""daemon off; user root; worker_processes 4;
pid {folder}/nginx.pid; error_log {folder}/error.log;
events {{ worker_connections 1024; }}
http {{
  access_log off; sendfile on; tcp_nopush on;
  types {{ text/html html; video/mp2t ts; application/vnd.apple.mpegurl m3u8; application/dash+xml mpd; }}
  client_body_temp_path {folder}/b; proxy_temp_path {folder}/p; fastcgi_temp_path {folder}/f;
  uwsgi_temp_path {folder}/u; scgi_temp_path {folder}/s;
  server {{ listen 127.0.0.1:{self.port}; root {root}; {f"limit_rate {rate};" if rate else ""} }}
}}
"""
        with open(f"{folder}/nginx.conf", "w") as f:
            f.write(conf)
        self.proc = subprocess.Popen(["/usr/sbin/nginx", "-e", f"{folder}/error.log", "-p", folder,
                                      "-c", f"{folder}/nginx.conf"])
        wait_listening(self.port, "nginx")

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


class Host(TestHost):
    """The test host with a page of its own, and what its video engine child is doing."""

    def __init__(self, program, folder):
        super().__init__(program, folder, page=True)

    @staticmethod
    def running(pid):
        try:
            with open(f"/proc/{pid}/stat") as f:
                return f.read().rsplit(")", 1)[1].split()[0] != "Z"
        except (OSError, IndexError):
            return False

    def engine_child(self):
        """The test host's running yt-dlp child: (pid, argv, environment) or None. Its argv and
        environment are read once: reading them takes the engine's memory map lock, which its
        threads want too."""
        try:
            tasks = os.listdir(f"/proc/{self.proc.pid}/task")
        except OSError:
            return None
        for task in tasks:
            try:
                with open(f"/proc/{self.proc.pid}/task/{task}/children") as f:
                    pids = f.read().split()
            except OSError:
                continue
            for pid in pids:
                if not self.running(pid):
                    continue
                try:
                    with open(f"/proc/{pid}/cmdline", "rb") as f:
                        argv = [a.decode() for a in f.read().split(b"\0")[:-1]]
                    with open(f"/proc/{pid}/environ", "rb") as f:
                        env = dict(e.decode().split("=", 1) for e in f.read().split(b"\0") if b"=" in e)
                except (OSError, IndexError, UnicodeDecodeError):
                    continue
                # A script shows its interpreter first.
                if len(argv) > 1 and os.path.basename(argv[0]).startswith("python"):
                    argv = argv[1:]
                if argv and os.path.basename(argv[0]) == "yt-dlp":
                    return int(pid), argv, env
        return None

    def download(self, url, fmt):
        """Wall time from add_download to "download:completed", tick rate, the engine's argv and
        environment, and the engine's first and last sighting (seconds after the add)."""
        start = time.monotonic()
        added = self.invoke("add_download", {"req": {"url": url, "kind": "media", "media": {"format": fmt}}})
        ident = added["id"]
        engine = None
        seen = [None, None]
        while True:
            now = time.monotonic() - start
            if engine is None:
                engine = self.engine_child()
                if engine:
                    seen = [now, now]
            elif self.running(engine[0]):
                seen[1] = now
            with self.cond:
                done = [e for e in self.events if e[1] in ("download:completed", "download:failed")
                        and e[2].get("id") == ident]
                ticks = [e[0] for e in self.events if e[1] == "downloads:tick"
                         and any(i["id"] == ident and i["status"] == "downloading" for i in e[2])]
            if done:
                if done[0][1] != "download:completed":
                    raise RuntimeError(f"download failed: {done[0][2]}")
                wall = done[0][0] - start
                span = (ticks[-1] - ticks[0]) if len(ticks) > 1 else 0
                rate = (len(ticks) - 1) / span if span > 0 else 0
                return wall, rate, engine, seen
            time.sleep(0.005)


def timed(argv, env=None, cwd=None):
    start = time.monotonic()
    subprocess.run(argv, check=True, env=env, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    return time.monotonic() - start


def alone(url, fmt, out, extra=()):
    return timed(["yt-dlp", "--ignore-config", "--no-playlist", *extra, "-f", fmt, "--merge-output-format", "mp4",
                  "-P", out, "-o", "clip.%(ext)s", "--", url])


def as_host_ran(engine, out):
    """The test host's engine command with its folders swapped for `out` (stdout read by a pipe,
    as the host does)."""
    _, argv, env = engine
    args = list(argv)
    for i in range(1, len(args)):
        if args[i - 1] == "-P":
            args[i] = f"temp:{out}/.temp" if args[i].startswith("temp:") else out
    os.makedirs(f"{out}/.cwd", exist_ok=True)
    return timed(args, env=env, cwd=f"{out}/.cwd")


def fragments_option(engine):
    argv = engine[1]
    return argv[argv.index("-N") + 1] if "-N" in argv else "1"


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--size-mib", type=float, default=200)
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--server-rate", help="per-connection limit of nginx, e.g. 4m")
    p.add_argument("--testhost", default="build/release/bin/velloran-testhost")
    a = p.parse_args()
    work = tempfile.mkdtemp(prefix="velloran-media-bench-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    try:
        site = f"{work}/site"
        print(f"making fixtures of about {a.size_mib:.0f} MiB ...", flush=True)
        make_fixtures(site, a.size_mib)
        nginx = Nginx(site, f"{work}/nginx", a.server_rate)
        host = Host(os.path.abspath(a.testhost), f"{work}/host")
        cases = [("DASH (merge)", nginx.url("/dash.html"), "0+1"),
                 ("HLS (720p variant)", nginx.url("/hls.html"), "bv*[height=720]+ba/b[height=720]")]
        try:
            for name, url, fmt in cases:
                times = {"ours": [], "alone": [], "alone-N": [], "same-args": []}
                rates, before, after = [], [], []
                engine = None
                load_start = load()
                for run in range(a.runs):
                    # The first download shows the engine's arguments, so the test host leads
                    # the first round; later rounds turn the order.
                    order = list(times) if engine is None else list(times)[run % 4:] + list(times)[:run % 4]
                    for who in order:
                        out = f"{work}/alone-{run}"
                        if who == "ours":
                            wall, rate, seen_engine, seen = host.download(url, fmt)
                            engine = engine or seen_engine
                            if engine is None:
                                raise RuntimeError("the test host's engine was not seen in /proc")
                            times["ours"].append(wall)
                            rates.append(rate)
                            if seen[0] is not None:
                                before.append(seen[0])
                                after.append(wall - seen[1])
                        elif who == "alone":
                            times["alone"].append(alone(url, fmt, out))
                        elif who == "alone-N":
                            times["alone-N"].append(alone(url, fmt, out, ("-N", fragments_option(engine))))
                        else:
                            times["same-args"].append(as_host_ran(engine, out))
                        shutil.rmtree(out, ignore_errors=True)
                    shutil.rmtree(f"{work}/host/home/Downloads", ignore_errors=True)
                    os.makedirs(f"{work}/host/home/Downloads", exist_ok=True)
                m = {k: statistics.median(v) for k, v in times.items()}
                n = fragments_option(engine)
                print(f"{name}  (load average {load_start} at the start, {load()} at the end)")
                print(f"  test host                              {m['ours']:6.2f} s   runs {fmt_runs(times['ours'])}")
                for key, label in (("alone", "yt-dlp alone"), ("alone-N", f"yt-dlp alone -N {n}"),
                                   ("same-args", "yt-dlp with the test host's arguments")):
                    print(f"  {label:<38} {m[key]:6.2f} s   runs {fmt_runs(times[key])}   test host / this "
                          f"{m['ours'] / m[key]:.3f}, limit {1.05 * m[key] + 0.3:.2f} s"
                          f" {'met' if m['ours'] <= 1.05 * m[key] + 0.3 else 'missed'}")
                if before:
                    print(f"  test host outside the engine: add to engine start {statistics.median(before) * 1000:.0f} ms, "
                          f"engine end to completed {statistics.median(after) * 1000:.0f} ms (medians, 5 ms polls)")
                print(f"  ticks while downloading {min(rates):.2f}/s (lowest run)", flush=True)
        finally:
            host.stop()
            nginx.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)


def fmt_runs(values):
    return " ".join(f"{v:.2f}" for v in values)


if __name__ == "__main__":
    sys.exit(main())
