#!/usr/bin/env python3
"""Compares the HTTP engine with aria2c, curl and wget on one large file served by nginx on
loopback. Not a timed test: it prints medians and ratios for a person to read.

Scenario 1: the file as fast as loopback allows (engine with 8 connections, aria2c -x8 -s8,
curl, wget), each tool several times, in alternating order.
Scenario 2: nginx throttles every connection to 8 MiB/s and its third connection to 1 MiB/s;
the engine and aria2c (8 connections each) against the ideal time, size / (8 x 8 MiB/s).

Usage: bench/http/run.py [--size-mib 1024] [--runs 3] [--fetch build/release/bench/http/velloran_http_fetch]
"""
import argparse
import hashlib
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

MiB = 1 << 20


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Nginx:
    def __init__(self, root, folder, throttled):
        self.port = free_port()
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        rate = ""
        http_extra = ""
        if throttled:
            # Connections are numbered from 1 in each nginx run; the third is the straggler.
            http_extra = 'map $connection $bench_rate { "3" 1m; default 8m; }\n'
            rate = "limit_rate $bench_rate;"
        # Four worker processes, so that the server is not the one core every tool waits on; with
        # the throttled scenario connection numbers still start at 1 in each run.
        conf = f"""daemon off; user root; worker_processes 4;
pid {folder}/nginx.pid; error_log {folder}/error.log;
events {{ worker_connections 1024; }}
http {{
  access_log off; sendfile on; tcp_nopush on; keepalive_requests 100000;
  client_body_temp_path {folder}/b; proxy_temp_path {folder}/p; fastcgi_temp_path {folder}/f;
  uwsgi_temp_path {folder}/u; scgi_temp_path {folder}/s;
  {http_extra}
  server {{ listen 127.0.0.1:{self.port}; root {root}; location / {{ {rate} }} }}
}}
"""
        with open(os.path.join(folder, "nginx.conf"), "w") as f:
            f.write(conf)
        self.proc = subprocess.Popen(["/usr/sbin/nginx", "-e", f"{folder}/error.log", "-p", folder,
                                      "-c", f"{folder}/nginx.conf"])
        for _ in range(250):
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                return
            except OSError:
                time.sleep(0.02)
        raise RuntimeError("nginx did not start")

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def measure(cmd):
    # GNU time reports the child's own peak RSS; a child forked from this script would count
    # the script's memory too.
    with tempfile.NamedTemporaryFile("r") as stats:
        start = time.monotonic()
        proc = subprocess.run(["/usr/bin/time", "-f", "%U %S %M", "-o", stats.name] + cmd,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        wall = time.monotonic() - start
        if proc.returncode != 0:
            raise RuntimeError(f"{cmd[0]} failed: {proc.stderr.decode(errors='replace').strip()}")
        user, system, rss_kib = stats.read().split()[-3:]
    return wall, float(user) + float(system), int(rss_kib) / 1024.0


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(8 * MiB):
            h.update(chunk)
    return h.hexdigest()


def commands(fetch, url, out):
    d, name = os.path.split(out)
    return {
        "velloran": [fetch, url, out, "8"],
        # falloc: the same sparse-or-fast allocation the engine uses, instead of writing zeros first.
        "aria2c": ["aria2c", "-x8", "-s8", "--file-allocation=falloc", "--allow-overwrite=true",
                   "--auto-file-renaming=false", "--console-log-level=error", "--summary-interval=0",
                   "-d", d, "-o", name, url],
        "curl": ["curl", "-sS", "-o", out, url],
        "wget": ["wget", "-q", "-O", out, url],
    }


def report(results, reference="aria2c"):
    ref = results.get(reference)
    print(f"{'tool':10} {'wall s':>8} {'cpu s':>8} {'peak MiB':>9}   {'wall/ref':>8} {'cpu/ref':>8}")
    for tool, rows in results.items():
        wall = statistics.median(r[0] for r in rows)
        cpu = statistics.median(r[1] for r in rows)
        rss = max(r[2] for r in rows)
        line = f"{tool:10} {wall:8.2f} {cpu:8.2f} {rss:9.1f}"
        if ref:
            line += f"   {wall / statistics.median(r[0] for r in ref):8.2f} {cpu / statistics.median(r[1] for r in ref):8.2f}"
        print(line)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size-mib", type=int, default=1024)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--fetch", default=os.path.join(os.path.dirname(__file__), "../../build/release/bench/http/velloran_http_fetch"))
    parser.add_argument("--skip-throttled", action="store_true")
    # Downloads are written to memory by default, so that the comparison measures the tools
    # rather than this machine's disk.
    parser.add_argument("--out-dir", default="/dev/shm" if os.path.isdir("/dev/shm") else None)
    args = parser.parse_args()
    for tool in ("aria2c", "curl", "wget", "/usr/sbin/nginx", "/usr/bin/time"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is not installed (Debian: aria2, curl, wget, nginx-light, time)")
    if not os.access(args.fetch, os.X_OK):
        sys.exit(f"{args.fetch} not found: build the release preset first (scripts/build release)")

    work = tempfile.mkdtemp(prefix="vl-bench-http-")
    try:
        root = os.path.join(work, "www")
        os.makedirs(root)
        source = os.path.join(root, "file.bin")
        with open(source, "wb") as f:
            for _ in range(args.size_mib):
                f.write(os.urandom(MiB))
        want = sha256(source)
        out_dir = tempfile.mkdtemp(prefix="vl-bench-out-", dir=args.out_dir)
        out = os.path.join(out_dir, "out.bin")
        size = args.size_mib * MiB

        print(f"== {args.size_mib} MiB from nginx on loopback, {args.runs} runs each, alternating")
        nginx = Nginx(root, os.path.join(work, "nginx"), throttled=False)
        url = f"http://127.0.0.1:{nginx.port}/file.bin"
        results = {}
        try:
            for _ in range(args.runs):
                for tool, cmd in commands(args.fetch, url, out).items():
                    if os.path.exists(out):
                        os.remove(out)
                    results.setdefault(tool, []).append(measure(cmd))
                    if sha256(out) != want:
                        raise RuntimeError(f"{tool}: wrong bytes")
        finally:
            nginx.stop()
        report(results)

        if args.skip_throttled:
            return
        ideal = size / (8 * 8 * MiB)
        print(f"\n== every connection at 8 MiB/s, the third at 1 MiB/s; ideal {ideal:.2f} s")
        results = {}
        for run in range(args.runs):
            for tool in ("velloran", "aria2c"):
                nginx = Nginx(root, os.path.join(work, f"nginx-t{run}-{tool}"), throttled=True)
                try:
                    cmd = commands(args.fetch, f"http://127.0.0.1:{nginx.port}/file.bin", out)[tool]
                    if os.path.exists(out):
                        os.remove(out)
                    results.setdefault(tool, []).append(measure(cmd))
                    if sha256(out) != want:
                        raise RuntimeError(f"{tool}: wrong bytes")
                finally:
                    nginx.stop()
        report(results)
        for tool, rows in results.items():
            print(f"{tool}: {statistics.median(r[0] for r in rows) / ideal:.2f} x ideal")
    finally:
        shutil.rmtree(work, ignore_errors=True)
        if "out_dir" in locals():
            shutil.rmtree(out_dir, ignore_errors=True)


if __name__ == "__main__":
    main()
