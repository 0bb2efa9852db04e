"""velloran-testhost for the benchmarks: the real manager in folders of its own (no proxy
variables passed on), its event stream read on a thread, commands over its HTTP surface."""

import http.client
import json
import os
import socket
import subprocess
import threading
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, what):
    """Waits up to 5 s for something to accept on 127.0.0.1:port."""
    for _ in range(250):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.02)
    raise RuntimeError(f"{what} did not start")


class TestHost:
    def __init__(self, program, folder, download_dir=None, page=False):
        self.folder = folder
        self.token = "bench-" + os.urandom(8).hex()
        download_dir = download_dir or os.path.join(folder, "home", "Downloads")
        for sub in ("home", "data", "config"):
            os.makedirs(os.path.join(folder, sub), exist_ok=True)
        os.makedirs(download_dir, exist_ok=True)
        with open(os.path.join(folder, "config", "user-dirs.dirs"), "w") as f:
            f.write(f'XDG_DOWNLOAD_DIR="{download_dir}"\n')
        args = [program, "--token", self.token]
        if page:
            # A page of its own, so the host never serves the built one.
            os.makedirs(os.path.join(folder, "page"), exist_ok=True)
            with open(os.path.join(folder, "page", "index.html"), "w") as f:
                f.write("<!doctype html><title>page</title>")
            args += ["--page", os.path.join(folder, "page")]
        env = {k: v for k, v in os.environ.items()
               if not k.startswith("XDG_") and k != "HOME" and "proxy" not in k.lower()}
        env.update(HOME=os.path.join(folder, "home"), XDG_DATA_HOME=os.path.join(folder, "data"),
                   XDG_CONFIG_HOME=os.path.join(folder, "config"))
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, text=True)
        line = self.proc.stdout.readline()
        if "listening on" not in line:
            raise RuntimeError(f"velloran-testhost did not start: {line!r}")
        self.port = int(line.rsplit(":", 1)[1])
        self.events = []  # (monotonic time, name, payload)
        self.cond = threading.Condition()
        self.connected = False
        threading.Thread(target=self._read_events, daemon=True).start()
        self.wait(lambda: self.connected, 10)

    def headers(self):
        return {"X-Velloran-Token": self.token, "Host": f"127.0.0.1:{self.port}"}

    def _read_events(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.port)
        conn.request("GET", "/events", headers=self.headers())
        resp = conn.getresponse()
        name = None
        while line := resp.fp.readline():
            line = line.decode(errors="replace").rstrip("\n")
            now = time.monotonic()
            if line.startswith(": connected"):
                with self.cond:
                    self.connected = True
                    self.cond.notify_all()
            elif line.startswith("event: "):
                name = line[7:]
            elif line.startswith("data: ") and name:
                payload = json.loads(line[6:])
                with self.cond:
                    self.events.append((now, name, payload))
                    self.cond.notify_all()
                name = None

    def wait(self, predicate, timeout=600):
        with self.cond:
            if not self.cond.wait_for(predicate, timeout):
                raise RuntimeError("velloran-testhost: timed out waiting for events")

    def invoke(self, command, args):
        conn = http.client.HTTPConnection("127.0.0.1", self.port)
        conn.request("POST", f"/invoke/{command}", body=json.dumps(args),
                     headers=dict(self.headers(), **{"Content-Type": "application/json"}))
        resp = conn.getresponse()
        body = resp.read()
        if resp.status != 200:
            raise RuntimeError(f"{command}: {resp.status} {body!r}")
        return json.loads(body) if body else None

    def event(self, name, download_id):
        """The first event `name` of one download: (time, name, payload), or None."""
        with self.cond:
            for e in self.events:
                if e[1] == name and isinstance(e[2], dict) and e[2].get("id") == download_id:
                    return e
        return None

    def completed(self, ids):
        with self.cond:
            return [e for e in self.events if e[1] == "download:completed" and e[2]["id"] in ids]

    def stop(self, limit=30):
        self.proc.terminate()
        try:
            self.proc.wait(limit)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
