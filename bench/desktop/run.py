#!/usr/bin/env python3
"""The desktop program as a user meets it: start-up time with a long list, idle CPU, memory.

Starts build/release/src/app/velloran under its own Xvfb, window manager and session bus with
temporary XDG folders, optionally seeded with a downloads.json of N finished records, and prints:

  start     seconds from launch until the main window's list area stops changing (the rows drawn)
  idle      CPU of the program and every child (web processes) over a sampling window, in % of a core
  pss       proportional set size summed over the program and its children, in MiB
  popups    what the done popup, the confirm popup and the widget each add to that sum
  sitting   the window left open on a list of N finished records (and on an empty one) for
            --minutes M: each process's anonymous memory after a settling minute and at the end,
            and its growth per hour

Usage: bench/desktop/run.py [--records N] [--idle-seconds S] [--binary PATH] [--minutes M]
                            [--scenario startup|idle|popups|footprint|sitting|all]
Not a test: figures on shared machines swing; compare within one run.
"""
import argparse
import ctypes
import ctypes.util
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def record(i):
    return {
        "id": "%032x" % (0x10000000 + i), "kind": "http",
        "url": "https://files.example.test/file-%05d.zip" % i, "pageUrl": None,
        "title": "file-%05d.zip" % i, "fileName": "file-%05d.zip" % i, "dir": "/tmp/velloran-bench",
        "category": "Compressed", "status": "completed", "total": 1048576 + i, "done": 1048576 + i,
        "speed": 0, "eta": None, "connections": 0, "maxConnections": 8, "resumable": True,
        "segments": [], "error": None, "retries": 0, "createdAt": 1700000000000 + i * 1000,
        "finishedAt": 1700000000000 + i * 1000 + 500, "queue": "main", "priority": 0, "headers": {},
        "cookies": None, "etag": None, "lastModified": None, "mime": "application/zip",
        "media": {"format": None, "label": None, "audioFormat": None, "audioKbps": None},
        "torrentFiles": [], "infoHash": None, "peers": None, "uploadSpeed": None, "checksum": None,
        "thumbnail": None, "autoName": False, "torrentFile": None,
    }


class _XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]


_x11 = {}


def x_grab(display, x, y, w, h):
    """RGB bytes of a region of the root window through libX11, or None without it."""
    try:
        if "lib" not in _x11:
            lib = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
            lib.XOpenDisplay.restype = ctypes.c_void_p
            lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
            lib.XDefaultRootWindow.restype = ctypes.c_ulong
            lib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
            lib.XGetImage.restype = ctypes.POINTER(_XImage)
            lib.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                      ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
            lib.XFree.argtypes = [ctypes.c_void_p]
            _x11["lib"] = lib
        lib = _x11["lib"]
        if display not in _x11:
            _x11[display] = lib.XOpenDisplay(display.encode())
        dpy = _x11[display]
        if not dpy:
            return None
        image = lib.XGetImage(dpy, lib.XDefaultRootWindow(dpy), x, y, w, h, 0xFFFFFFFF, 2)  # ZPixmap
        if not image:
            return None
        img = image.contents
        if img.bits_per_pixel != 32:
            return None
        raw = ctypes.string_at(img.data, img.bytes_per_line * h)
        lib.XFree(img.data)
        lib.XFree(image)
        pixels = b"".join(raw[row * img.bytes_per_line: row * img.bytes_per_line + w * 4] for row in range(h))
        out = bytearray(w * h * 3)
        out[0::3], out[1::3], out[2::3] = pixels[2::4], pixels[1::4], pixels[0::4]  # BGRX to RGB
        return bytes(out)
    except OSError:
        return None


def children_of(pid):
    """pid and every descendant."""
    tree = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            tree.setdefault(int(fields[1]), []).append(int(entry))
        except OSError:
            pass
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(tree.get(p, []))
    return out


def cpu_ticks(pids):
    total = 0
    for p in pids:
        try:
            with open("/proc/%d/stat" % p) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return total


def pss_kib(pids, fields=("Pss:",)):
    total = 0
    for p in pids:
        try:
            with open("/proc/%d/smaps_rollup" % p) as f:
                for line in f:
                    if line.startswith(fields):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def uss_kib(pids):
    """Memory no other process shares: unlike PSS, it does not move with what else runs on the
    machine (another program using the same libraries lowers our PSS)."""
    return pss_kib(pids, ("Private_Clean:", "Private_Dirty:"))


def comm(p):
    try:
        with open("/proc/%d/comm" % p) as f:
            return f.read().strip()
    except OSError:
        return "?"


def per_process(pid, what):
    """'name value' for each process of the tree: PSS in MiB or CPU ticks."""
    out = []
    for p in children_of(pid):
        out.append("%s %.0f/%.0f" % (comm(p), pss_kib([p]) / 1024, uss_kib([p]) / 1024) if what == "pss"
                   else "%s %d" % (comm(p), cpu_ticks([p])))
    return ", ".join(out)


def load():
    with open("/proc/loadavg") as f:
        return "load %s" % f.read().split()[0]


def idle_percent(pid, seconds, detail=None):
    hz = os.sysconf("SC_CLK_TCK")
    pids = children_of(pid)
    before = {p: cpu_ticks([p]) for p in pids}
    time.sleep(seconds)
    after = {p: cpu_ticks([p]) for p in children_of(pid)}
    if detail is not None:
        detail.extend("%s %.2f" % (comm(p), 100.0 * (after[p] - before.get(p, 0)) / hz / seconds) for p in after)
    before = sum(before.values())
    after = sum(after.values())
    return 100.0 * (after - before) / hz / seconds


class Desktop:
    """Xvfb + openbox + a session bus, torn down on exit."""

    def __init__(self):
        self.tmp = tempfile.mkdtemp(prefix="velloran-desk-")
        # A display of its own each time: one run's server may still be going away when the next
        # one starts.
        n = 200 + os.getpid() % 500
        while os.path.exists("/tmp/.X%d-lock" % n) or os.path.exists("/tmp/.X11-unix/X%d" % n):
            n += 1
        self.display = ":%d" % n
        self.procs = []
        self.xvfb = subprocess.Popen(["Xvfb", self.display, "-screen", "0", "1600x1000x24", "-nolisten", "tcp"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(100):
            if os.path.exists("/tmp/.X11-unix/X%s" % self.display[1:]):
                break
            time.sleep(0.05)
        self.env = dict(os.environ, DISPLAY=self.display)
        for key in ("HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"):
            path = os.path.join(self.tmp, key.lower())
            os.makedirs(path, mode=0o700, exist_ok=True)
            self.env[key] = path
        bus = subprocess.run(["dbus-launch", "--sh-syntax"], env=self.env, capture_output=True, text=True).stdout
        for line in bus.splitlines():
            if line.startswith("DBUS_SESSION_BUS_ADDRESS="):
                self.env["DBUS_SESSION_BUS_ADDRESS"] = line.split("=", 1)[1].rstrip(";").strip("'")
            if line.startswith("DBUS_SESSION_BUS_PID="):
                self.bus_pid = int(line.split("=", 1)[1].rstrip(";"))
        self.procs.append(subprocess.Popen(["openbox"], env=self.env, stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL))

    def data_dir(self):
        return os.path.join(self.env["XDG_DATA_HOME"], "Velloran")

    def seed(self, records, indent=None):
        """A downloads.json of `records` finished downloads for the program to start on, and the
        settings of a user who has them: past the welcome (its animation is not idle cost)."""
        if not records:
            return
        os.makedirs(self.data_dir(), mode=0o700, exist_ok=True)
        for name, value in (("downloads.json", [record(i) for i in range(records)]),
                            ("settings.json", {"onboardingDone": True})):
            with open(os.path.join(self.data_dir(), name), "w") as f:
                json.dump(value, f, indent=indent)
            os.chmod(os.path.join(self.data_dir(), name), 0o600)

    def screenshot(self, geometry):
        """The pixels of a screen region as RGB bytes. Read straight from the X server (a few
        milliseconds); ImageMagick's import, the fallback, takes a few hundred under load, which
        would count as the program's time."""
        size, _, pos = geometry.partition("+")
        w, h = (int(v) for v in size.split("x"))
        x, y = (int(v) for v in pos.split("+"))
        grabbed = x_grab(self.display, x, y, w, h)
        if grabbed is not None:
            return grabbed
        out = subprocess.run(["import", "-display", self.display, "-window", "root", "-crop", geometry,
                              "-depth", "8", "rgb:-"], capture_output=True)
        return out.stdout

    def close(self):
        for p in self.procs:
            p.kill()
        if getattr(self, "bus_pid", None):
            try:
                os.kill(self.bus_pid, signal.SIGTERM)
            except OSError:
                pass
        self.xvfb.kill()
        self.xvfb.wait()
        shutil.rmtree(self.tmp, ignore_errors=True)


def main_window_geometry(desk):
    out = subprocess.run(["xwininfo", "-display", desk.display, "-root", "-tree"], capture_output=True,
                         text=True).stdout
    for line in out.splitlines():
        if '"Velloran"' in line and "x" in line:
            # e.g.  0x1200003 "Velloran": ("velloran" "Velloran")  1280x800+160+100  +160+100
            for tok in line.split():
                if "x" in tok and "+" in tok and tok[0].isdigit():
                    size, _, pos = tok.partition("+")
                    w, h = (int(v) for v in size.split("x"))
                    if w > 400 and h > 300:
                        return w, h, line.split()[-1]
    return None


EXTRA_ENV = {}


def end_program(prog):
    """SIGTERM, as a logout sends it; killed when it has not ended 15 s later."""
    prog.send_signal(signal.SIGTERM)
    try:
        prog.wait(15)
    except subprocess.TimeoutExpired:
        prog.kill()


def start_program(desk, binary, args=()):
    log = open(os.path.join(desk.tmp, "program.log"), "w")
    return subprocess.Popen([binary, *args], env=dict(desk.env, **EXTRA_ENV), stdout=log, stderr=log)


def run_startup(binary, records, keep=None):
    desk = Desktop()
    try:
        desk.seed(records, indent=2)
        t0 = time.monotonic()
        prog = start_program(desk, binary)
        window_at = None
        geom = None
        while time.monotonic() - t0 < 60:
            geom = main_window_geometry(desk)
            if geom:
                window_at = time.monotonic() - t0
                break
            time.sleep(0.05)
        if not geom:
            print("startup: no main window within 60 s; the program %s" %
                  ("ended with %s" % prog.returncode if prog.poll() is not None else "still runs"))
            for name in ("program.log",):
                with open(os.path.join(desk.tmp, name), errors="replace") as f:
                    print("".join(f.readlines()[-15:]))
            logs = os.path.join(desk.data_dir(), "logs")
            for name in sorted(os.listdir(logs)) if os.path.isdir(logs) else []:
                with open(os.path.join(logs, name), errors="replace") as f:
                    print("".join(line for line in f.readlines() if "glib::GLib-GIO" not in line)[-3000:])
            prog.kill()
            return None
        w, h, pos = geom
        ox, oy = (int(v) for v in pos.strip("+").split("+"))
        # A band of the list area between its heading and the empty view's picture: blank until
        # rows are drawn.
        crop = "%dx%d+%d+%d" % (w // 2, h // 8, ox + w // 4, oy + h * 24 // 100)
        drawn = None
        while time.monotonic() - t0 < 60:
            pic = desk.screenshot(crop)
            at = time.monotonic() - t0
            if pic and len(set(pic[i:i + 3] for i in range(0, len(pic), 3 * 7))) > 4:
                drawn = at
                break
            time.sleep(0.01)
        if keep:
            subprocess.run(["convert", "-size", crop.split("+")[0], "-depth", "8", "rgb:-", keep], input=pic)
        if records and drawn is None:
            print("startup: %d records: rows not drawn within 60 s" % records)
        rss = pss_kib(children_of(prog.pid)) / 1024
        time.sleep(2)
        rss = pss_kib(children_of(prog.pid)) / 1024
        print("startup: %d records: window %.2f s, rows drawn %s, PSS %.0f MiB, USS %.0f MiB (PSS/USS: %s) [%s]" %
              (records, window_at, "%.2f s" % drawn if records else "-", rss, uss_kib(children_of(prog.pid)) / 1024,
               per_process(prog.pid, "pss"), load()))
        end_program(prog)
        return drawn
    finally:
        desk.close()


def run_idle(binary, records, seconds):
    desk = Desktop()
    try:
        desk.seed(records)
        prog = start_program(desk, binary)
        time.sleep(8)
        detail = []
        shown = idle_percent(prog.pid, seconds, detail)
        pss = pss_kib(children_of(prog.pid)) / 1024
        print("idle: %d records, window shown and focused: %.2f %% of a core (%s), PSS %.0f MiB [%s]" %
              (records, shown, ", ".join(detail), pss, load()))
        # Unfocused: give the focus to another window (a plain X client).
        other = subprocess.Popen(["xmessage", "-display", desk.display, "-geometry", "+0+0", "focus"],
                                 env=desk.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1.5)
        subprocess.run(["sh", "-c", "xdotool search --name focus windowactivate 2>/dev/null || true"], env=desk.env)
        time.sleep(1.5)
        detail = []
        unfocused = idle_percent(prog.pid, seconds, detail)
        print("idle: %d records, window shown without focus: %.2f %% of a core (%s) [%s]" %
              (records, unfocused, ", ".join(detail), load()))
        other.kill()
        end_program(prog)
    finally:
        desk.close()


def run_hidden(binary, seconds, minutes, settle=30):
    desk = Desktop()
    try:
        prog = start_program(desk, binary, ["--background"])
        # Past the start-up: the page loads and collects its garbage in the first seconds even
        # when hidden, which is not what a program sitting in the tray costs.
        time.sleep(settle)
        detail = []
        hidden = idle_percent(prog.pid, seconds, detail)
        samples = [pss_kib(children_of(prog.pid)) / 1024]
        print("hidden: %.2f %% of a core (%s), PSS %.0f MiB (PSS/USS: %s) [%s]" %
              (hidden, ", ".join(detail), samples[0], per_process(prog.pid, "pss"), load()))
        end = time.monotonic() + minutes * 60
        while time.monotonic() < end:
            time.sleep(60)
            samples.append(pss_kib(children_of(prog.pid)) / 1024)
        if minutes:
            print("hidden: PSS per minute: " + " ".join("%.0f" % s for s in samples))
        end_program(prog)
    finally:
        desk.close()


def anon_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("RssAnon:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def run_sitting(binary, records, minutes, settle=60):
    """The window open and untouched with nothing running, as a download manager sits for days:
    the anonymous memory of the program, its web process and its network process at the start
    (after a settling minute) and every minute, with the growth per hour at the end."""
    desk = Desktop()
    try:
        desk.seed(records)
        prog = start_program(desk, binary)
        time.sleep(settle)
        procs = children_of(prog.pid)
        first = {p: anon_kib(p) for p in procs}
        t0 = time.monotonic()
        series = {p: [first[p]] for p in procs}
        end = t0 + minutes * 60
        while time.monotonic() < end:
            time.sleep(min(60, max(0, end - time.monotonic())))
            for p in procs:
                series[p].append(anon_kib(p))
        hours = max(time.monotonic() - t0, 1) / 3600
        for p in procs:
            last = series[p][-1]
            print("sitting: %d records, %s: anon %.1f MiB after %d s, %.1f MiB after %.0f min more: "
                  "%+.1f MiB per hour (per minute: %s) [%s]" %
                  (records, comm(p), first[p] / 1024, settle, last / 1024, minutes, (last - first[p]) / 1024 / hours,
                   " ".join("%.0f" % (v / 1024) for v in series[p]), load()))
        end_program(prog)
    finally:
        desk.close()


def visible_windows(desk, pid):
    """The program's windows that are mapped (every one of them is titled "Velloran")."""
    tree = subprocess.run(["xwininfo", "-display", desk.display, "-root", "-tree"], capture_output=True,
                          text=True).stdout
    ids = [line.split()[0] for line in tree.splitlines() if '"Velloran"' in line]
    shown = 0
    for wid in ids:
        info = subprocess.run(["xwininfo", "-display", desk.display, "-id", wid], capture_output=True,
                              text=True).stdout
        shown += "IsViewable" in info
    return shown


def settled_pss(pid, seconds=3.0):
    """PSS once it stops moving: the lowest of a few samples a little apart."""
    samples = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        samples.append(pss_kib(children_of(pid)) / 1024)
        time.sleep(0.5)
    return min(samples)


def bridge_call(desk, msg):
    import socket
    with open(os.path.join(desk.data_dir(), "bridge.json")) as f:
        bridge = json.load(f)
    line = json.dumps({"token": bridge["token"], "origin": "velloran@extension.velloran", "msg": msg}) + "\n"
    with socket.create_connection(("127.0.0.1", bridge["port"]), timeout=10) as s:
        s.sendall(line.encode())
        reply = b""
        while not reply.endswith(b"\n"):
            chunk = s.recv(65536)
            if not chunk:
                break
            reply += chunk
    return json.loads(reply or b"null")


def run_popups(binary, records):
    """What each popup and the widget add to the footprint: the done popup (a download finishing),
    the confirm popup (a browser add waiting), then the widget (the tray icon's click)."""
    import http.server
    import threading
    desk = Desktop()
    served = tempfile.mkdtemp(prefix="velloran-served-")
    with open(os.path.join(served, "small.bin"), "wb") as f:
        f.write(os.urandom(64 * 1024))

    class Quiet(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *a, **k):
            super().__init__(*a, directory=served, **k)

        def log_message(self, *a):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Quiet)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = "http://127.0.0.1:%d/small.bin" % server.server_address[1]
    try:
        desk.seed(records)
        prog = start_program(desk, binary)
        time.sleep(10)
        base = settled_pss(prog.pid)
        print("popups: %d records, main window: PSS %.0f MiB (PSS/USS: %s) [%s]" %
              (records, base, per_process(prog.pid, "pss"), load()))

        def step(name, action):
            nonlocal base
            before = visible_windows(desk, prog.pid)
            action()
            end = time.monotonic() + 15
            while time.monotonic() < end and visible_windows(desk, prog.pid) <= before:
                time.sleep(0.2)
            shown = visible_windows(desk, prog.pid) > before
            # What the window keeps, not the garbage of its start that the script engine has not
            # collected yet.
            time.sleep(10)
            now = settled_pss(prog.pid)
            print("popups: %s %s: +%.0f MiB, PSS %.0f MiB (PSS/USS: %s) [%s]" %
                  (name, "shown" if shown else "NOT SHOWN", now - base, now, per_process(prog.pid, "pss"), load()))
            base = now

        step("done popup", lambda: bridge_call(desk, {"type": "add", "url": url, "mode": "direct"}))
        step("confirm popup", lambda: bridge_call(desk, {"type": "add", "url": url + "?again"}))
        step("widget", lambda: subprocess.run(
            ["sh", "-c", "dest=$(dbus-send --session --dest=org.freedesktop.DBus --type=method_call --print-reply "
             "/org/freedesktop/DBus org.freedesktop.DBus.ListNames | grep -o 'org.kde.StatusNotifierItem-[0-9-]*' "
             "| head -n1) && dbus-send --session --type=method_call --dest=\"$dest\" /StatusNotifierItem "
             "org.kde.StatusNotifierItem.Activate int32:800 int32:10"],
            env=desk.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        end_program(prog)
    finally:
        server.shutdown()
        shutil.rmtree(served, ignore_errors=True)
        desk.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default=os.path.join(ROOT, "build/release/src/app/velloran"))
    ap.add_argument("--records", type=int, default=10000)
    ap.add_argument("--idle-seconds", type=float, default=20)
    ap.add_argument("--minutes", type=float, default=0,
                    help="minutes hidden in the tray for the growth check; minutes open for sitting (default 20)")
    ap.add_argument("--scenario", default="all")
    ap.add_argument("--env", action="append", default=[], help="NAME=VALUE for the program (experiments)")
    ap.add_argument("--repeat", type=int, default=1, help="runs of each scenario")
    a = ap.parse_args()
    EXTRA_ENV.update(kv.split("=", 1) for kv in a.env)
    if a.scenario in ("startup", "all"):
        run_startup(a.binary, 0)
        for _ in range(a.repeat):
            run_startup(a.binary, a.records)
    if a.scenario in ("idle", "all"):
        run_idle(a.binary, 0, a.idle_seconds)
        run_idle(a.binary, a.records, a.idle_seconds)
    if a.scenario in ("popups", "all"):
        run_popups(a.binary, a.records)
    if a.scenario in ("footprint", "hidden", "all"):
        run_hidden(a.binary, a.idle_seconds, a.minutes)
    if a.scenario in ("sitting",):
        run_sitting(a.binary, a.records, a.minutes or 20)
        run_sitting(a.binary, 0, a.minutes or 20)


if __name__ == "__main__":
    sys.exit(main())
