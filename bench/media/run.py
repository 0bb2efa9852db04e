#!/usr/bin/env python3
"""Video downloads through the test host against yt-dlp alone, on loopback. Not a timed test: it
prints medians and ratios for a person to read.

Two fixtures, made by ffmpeg and served by nginx: a DASH manifest with separate picture and sound
(the download merges them) and an HLS master playlist with two variants. Each is fetched with the
same format selection by the test host (add_download, waiting for "download:completed") and by
yt-dlp run alone, in alternating order. Also counts the "downloads:tick" events that carried the
download while it ran (the page's progress rate).

Usage: bench/media/run.py [--size-mib 200] [--runs 3] [--testhost build/release/bin/velloran-testhost]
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

MiB = 1 << 20


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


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
    def __init__(self, root, folder):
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
  server {{ listen 127.0.0.1:{self.port}; root {root}; }}
}}
"""
        with open(f"{folder}/nginx.conf", "w") as f:
            f.write(conf)
        self.proc = subprocess.Popen(["/usr/sbin/nginx", "-e", f"{folder}/error.log", "-p", folder,
                                      "-c", f"{folder}/nginx.conf"])
        wait_port(self.port)

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def wait_port(port):
    for _ in range(250):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.02)
    raise RuntimeError(f"nothing listens on {port}")


class Host:
    TOKEN = "bench-token"

    def __init__(self, program, folder):
        self.folder = folder
        downloads = f"{folder}/home/Downloads"
        os.makedirs(downloads, exist_ok=True)
        os.makedirs(f"{folder}/config", exist_ok=True)
        os.makedirs(f"{folder}/page", exist_ok=True)
        with open(f"{folder}/config/user-dirs.dirs", "w") as f:
            f.write(f'XDG_DOWNLOAD_DIR="{downloads}"\n')
        with open(f"{folder}/page/index.html", "w") as f:
            f.write("<!doctype html><title>page</title>")
        env = {k: v for k, v in os.environ.items()
               if not (k.startswith("XDG_") or k == "HOME" or k.lower().endswith("_proxy"))}
        env.update(HOME=f"{folder}/home", XDG_DATA_HOME=f"{folder}/data", XDG_CONFIG_HOME=f"{folder}/config")
        self.proc = subprocess.Popen([program, "--token", self.TOKEN, "--page", f"{folder}/page"],
                                     stdout=subprocess.PIPE, env=env)
        line = self.proc.stdout.readline().decode()
        self.port = int(line.rsplit(":", 1)[1])
        self.events = []
        self.lock = threading.Lock()
        self.sock = socket.create_connection(("127.0.0.1", self.port))
        self.sock.sendall(f"GET /events HTTP/1.1\r\n{self.head()}\r\n".encode())
        threading.Thread(target=self.read_events, daemon=True).start()
        time.sleep(0.2)

    def head(self):
        return f"Host: 127.0.0.1:{self.port}\r\nX-Velloran-Token: {self.TOKEN}\r\n"

    def read_events(self):
        buf = b""
        while True:
            try:
                data = self.sock.recv(65536)
            except OSError:
                return
            if not data:
                return
            buf += data
            while b"\n\n" in buf:
                frame, buf = buf.split(b"\n\n", 1)
                text = frame.decode(errors="replace")
                if "event: " in text and "\ndata: " in text:
                    name = text.split("event: ", 1)[1].split("\n", 1)[0]
                    payload = json.loads(text.split("\ndata: ", 1)[1])
                    with self.lock:
                        self.events.append((time.monotonic(), name, payload))

    def invoke(self, command, args):
        body = json.dumps(args).encode()
        with socket.create_connection(("127.0.0.1", self.port)) as s:
            s.sendall(f"POST /invoke/{command} HTTP/1.1\r\n{self.head()}Content-Type: application/json\r\n"
                      f"Content-Length: {len(body)}\r\n\r\n".encode() + body)
            data = b""
            while chunk := s.recv(65536):
                data += chunk
        return json.loads(data.split(b"\r\n\r\n", 1)[1])

    def download(self, url, fmt):
        start = time.monotonic()
        added = self.invoke("add_download", {"req": {"url": url, "kind": "media", "media": {"format": fmt}}})
        ident = added["id"]
        while True:
            with self.lock:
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
                return wall, rate
            time.sleep(0.01)

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def alone(url, fmt, out):
    start = time.monotonic()
    subprocess.run(["yt-dlp", "--ignore-config", "--no-playlist", "-f", fmt, "--merge-output-format", "mp4",
                    "-P", out, "-o", "clip.%(ext)s", "--", url], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.monotonic() - start


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--size-mib", type=float, default=200)
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--testhost", default="build/release/bin/velloran-testhost")
    a = p.parse_args()
    work = tempfile.mkdtemp(prefix="velloran-media-bench-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    try:
        site = f"{work}/site"
        print(f"making fixtures of about {a.size_mib:.0f} MiB ...", flush=True)
        make_fixtures(site, a.size_mib)
        nginx = Nginx(site, f"{work}/nginx")
        host = Host(os.path.abspath(a.testhost), f"{work}/host")
        cases = [("DASH (merge)", nginx.url("/dash.html"), "0+1"),
                 ("HLS (720p variant)", nginx.url("/hls.html"), "bv*[height=720]+ba/b[height=720]")]
        try:
            for name, url, fmt in cases:
                ours, theirs, rates = [], [], []
                for run in range(a.runs):
                    order = ["ours", "alone"] if run % 2 == 0 else ["alone", "ours"]
                    for who in order:
                        if who == "ours":
                            wall, rate = host.download(url, fmt)
                            ours.append(wall)
                            rates.append(rate)
                        else:
                            out = f"{work}/alone-{run}"
                            theirs.append(alone(url, fmt, out))
                            shutil.rmtree(out, ignore_errors=True)
                    shutil.rmtree(f"{work}/host/home/Downloads", ignore_errors=True)
                    os.makedirs(f"{work}/host/home/Downloads", exist_ok=True)
                m_ours, m_alone = statistics.median(ours), statistics.median(theirs)
                print(f"{name}: test host {m_ours:.2f} s, yt-dlp alone {m_alone:.2f} s, "
                      f"ratio {m_ours / m_alone:.3f}, limit {1.05 * m_alone + 0.3:.2f} s, "
                      f"ticks while downloading {min(rates):.2f}/s (lowest run)")
        finally:
            host.stop()
            nginx.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
