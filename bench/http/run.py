#!/usr/bin/env python3
"""Compares the HTTP engine with aria2c, curl and wget on files served by nginx on loopback. Not
a timed test: it prints medians and ratios for a person to read, every figure of one run
measured side by side (the shared machines swing by 2x from run to run).

engine:  the file as fast as loopback allows, into memory (engine with 8 connections, aria2c
         -x8 -s8, curl, wget), each tool several times, in alternating order.
durable: the file onto the disk, as the user gets it: through velloran-testhost (add_download to
         "download:completed", the file flushed) against `dd conv=fdatasync` of the same bytes
         and aria2c -x8 -s8 followed by an fdatasync of its file; a `sync` before each run.
         Targets: <= 1.3x dd, <= 0.5x durable aria2c.
tail:    128 MiB, nginx throttles every connection to 8 MiB/s and one of them 8x (then 32x)
         slower; the engine and aria2c against the ideal, size / (sum of the rates).
         Target: <= 1.2x ideal for both.
small:   256 KiB files through velloran-testhost: one at a time, from its first answer (the
         record's size arrives) to "download:completed" (target <= 25 ms); and 300 of them in
         one add_many with the default parallel limit against aria2c -j with that limit followed
         by an fdatasync of each of its files, since "completed" means flushed for us (target
         <= 0.5x); every file of both checked against the served bytes.

tls:     64 MiB over HTTPS from nginx with a throw-away authority that only the tools of the run
         trust (given as the system's certificates plus that authority, as a user's system store
         holding it would be read), 8 connections, beside curl and aria2c -x8 -s8 in the same run,
         and the same file over plain HTTP: time, CPU and the bytes the server sent per file.
         Targets: CPU <= 1.2x curl's, time <= curl's, bytes sent <= 1.02x the file.

list:    a list of 10,000 records (--records 10000,50000 for more sizes): single adds answered
         (target <= 20 ms median, 60 ms at worst), get_settings right behind an add, each kind of
         command while changes keep the full save busy (target: every one <= 20 ms at worst), and
         whether pausing a paused record writes anything.
         With --beside, an earlier build's test host runs small and list in the same run.

Usage: bench/http/run.py [--size-mib 1024] [--runs 3] [--only durable,tail,small,engine,tls,list] [--records 10000]
       [--beside other/build/release/bin/velloran-testhost]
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


class Nginx:
    def __init__(self, root, folder, throttled, slow_rate="1m", fast_rate="8m", tls=None, log_sent=False):
        self.port = free_port()
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        rate = ""
        http_extra = ""
        if throttled:
            # Connections are numbered from 1 in each nginx run; the third is the straggler.
            http_extra = f'map $connection $bench_rate {{ "3" {slow_rate}; default {fast_rate}; }}\n'
            rate = "limit_rate $bench_rate;"
        # Four worker processes, so that the server is not the one core every tool waits on; with
        # the throttled scenario connection numbers still start at 1 in each run.
        # With tls (a certificate and key) the server speaks HTTPS; with log_sent, each answer's
        # bytes on the wire go to sent.log.
        self.sent_log = os.path.join(folder, "sent.log")
        server = f"listen 127.0.0.1:{self.port};"
        if tls:
            server = (f"listen 127.0.0.1:{self.port} ssl; ssl_certificate {tls[0]}; ssl_certificate_key {tls[1]};"
                      f" ssl_protocols TLSv1.2 TLSv1.3;")
        if log_sent:
            http_extra += "log_format sent '$bytes_sent';\n"
            server += f" access_log {self.sent_log} sent;"
        conf = f"""daemon off; user root; worker_processes 4;
pid {folder}/nginx.pid; error_log {folder}/error.log;
events {{ worker_connections 1024; }}
http {{
  access_log off; sendfile on; tcp_nopush on; keepalive_requests 100000;
  client_body_temp_path {folder}/b; proxy_temp_path {folder}/p; fastcgi_temp_path {folder}/f;
  uwsgi_temp_path {folder}/u; scgi_temp_path {folder}/s;
  {http_extra}
  server {{ {server} root {root}; location / {{ {rate} }} }}
}}
"""
        with open(os.path.join(folder, "nginx.conf"), "w") as f:
            f.write(conf)
        self.proc = subprocess.Popen(["/usr/sbin/nginx", "-e", f"{folder}/error.log", "-p", folder,
                                      "-c", f"{folder}/nginx.conf"])
        wait_listening(self.port, "nginx")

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


def commands(fetch, url, out, ca=None):
    d, name = os.path.split(out)
    trust = {"velloran": [ca] if ca else [], "aria2c": [f"--ca-certificate={ca}"] if ca else [],
             "curl": ["--cacert", ca] if ca else [], "wget": [f"--ca-certificate={ca}"] if ca else []}
    return {
        "velloran": [fetch, url, out, "8"] + trust["velloran"],
        # falloc: the same sparse-or-fast allocation the engine uses, instead of writing zeros first.
        "aria2c": ["aria2c", "-x8", "-s8", "--file-allocation=falloc", "--allow-overwrite=true",
                   "--auto-file-renaming=false", "--console-log-level=error", "--summary-interval=0",
                   "-d", d, "-o", name] + trust["aria2c"] + [url],
        "curl": ["curl", "-sS"] + trust["curl"] + ["-o", out, url],
        "wget": ["wget", "-q"] + trust["wget"] + ["-O", out, url],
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


def clean(path):
    if os.path.isdir(path):
        shutil.rmtree(path, ignore_errors=True)
    elif os.path.exists(path):
        os.remove(path)


def median(rows):
    return statistics.median(rows)


def durable_scenario(args, work, root, want, disk_dir):
    print(f"\n== durable: {args.size_mib} MiB onto the disk ({disk_dir}), {args.runs} runs each, sync before each")
    nginx = Nginx(root, os.path.join(work, "nginx-durable"), throttled=False)
    url = f"http://127.0.0.1:{nginx.port}/file.bin"
    source = os.path.join(root, "file.bin")
    out = os.path.join(disk_dir, "file.bin")
    times = {"velloran": [], "dd": [], "aria2c+fdatasync": []}
    try:
        for run in range(args.runs):
            for tool in times:
                clean(out)
                subprocess.run(["sync"], check=True)
                if tool == "velloran":
                    host = TestHost(args.testhost, os.path.join(work, f"host-durable-{run}"), disk_dir)
                    try:
                        start = time.monotonic()
                        added = host.invoke("add_download", {"req": {"url": url, "dir": disk_dir}})
                        host.wait(lambda: host.completed({added["id"]}))
                        at, _, record = host.completed({added["id"]})[0]
                        times[tool].append(at - start)
                        placed = os.path.join(record["dir"], record["fileName"])
                        if placed != out:
                            os.replace(placed, out)
                    finally:
                        host.stop()
                elif tool == "dd":
                    start = time.monotonic()
                    subprocess.run(["dd", f"if={source}", f"of={out}", "bs=4M", "conv=fdatasync", "status=none"],
                                   check=True)
                    times[tool].append(time.monotonic() - start)
                else:
                    cmd = commands(args.fetch, url, out)["aria2c"]
                    start = time.monotonic()
                    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
                    fd = os.open(out, os.O_RDONLY)
                    os.fdatasync(fd)
                    os.close(fd)
                    times[tool].append(time.monotonic() - start)
                if sha256(out) != want:
                    raise RuntimeError(f"{tool}: wrong bytes")
    finally:
        nginx.stop()
        clean(out)
    for tool, rows in times.items():
        print(f"{tool:18} {median(rows):7.2f} s   runs: {' '.join(f'{r:.2f}' for r in rows)}")
    v = median(times["velloran"])
    print(f"velloran / dd               {v / median(times['dd']):5.2f}   (target <= 1.3)")
    print(f"velloran / aria2c+fdatasync {v / median(times['aria2c+fdatasync']):5.2f}   (target <= 0.5)")


def tail_scenario(args, work, root_128, want, out):
    size = 128 * MiB
    print(f"\n== tail: 128 MiB, 8 connections at 8 MiB/s, one of them slower; {args.runs} runs each")
    for factor, slow in ((8, "1m"), (32, "256k")):
        ideal = size / (7 * 8 * MiB + 8 * MiB / factor)
        results = {}
        for run in range(args.runs):
            for tool in ("velloran", "aria2c"):
                nginx = Nginx(root_128, os.path.join(work, f"nginx-tail{factor}-{run}-{tool}"), throttled=True,
                              slow_rate=slow)
                try:
                    cmd = commands(args.fetch, f"http://127.0.0.1:{nginx.port}/file.bin", out)[tool]
                    clean(out)
                    results.setdefault(tool, []).append(measure(cmd)[0])
                    if sha256(out) != want:
                        raise RuntimeError(f"{tool}: wrong bytes")
                finally:
                    nginx.stop()
        for tool, rows in results.items():
            print(f"one connection {factor:2}x slower: {tool:8} {median(rows):6.2f} s = {median(rows) / ideal:4.2f} x ideal "
                  f"({ideal:.2f} s)" + ("   (target <= 1.2)" if tool == "velloran" else ""))


def small_scenario(args, work, disk_dir):
    count = 300
    size = 256 * 1024
    print(f"\n== small: 256 KiB files onto the disk ({disk_dir})")
    www = os.path.join(work, "www-small")
    os.makedirs(www, exist_ok=True)
    want = {}
    for i in range(count):
        body = os.urandom(size)
        want[f"s{i:03}.bin"] = hashlib.sha256(body).hexdigest()
        with open(os.path.join(www, f"s{i:03}.bin"), "wb") as f:
            f.write(body)

    def check(folder, tool):
        # Every file served, once, with its bytes, and nothing else (the program files each by
        # its kind into a folder of the download folder).
        got = {}
        for parent, _, names in os.walk(folder):
            for name in names:
                got.setdefault(name, []).append(os.path.join(parent, name))
        if sorted(got) != sorted(want) or any(len(paths) != 1 for paths in got.values()):
            raise RuntimeError(f"{tool}: {sum(map(len, got.values()))} files, not the {count} served")
        for name, digest in want.items():
            if sha256(got[name][0]) != digest:
                raise RuntimeError(f"{tool}: wrong bytes in {name}")
    nginx = Nginx(www, os.path.join(work, "nginx-small"), throttled=False)
    urls = [f"http://127.0.0.1:{nginx.port}/s{i:03}.bin" for i in range(count)]
    try:
        # One at a time: from the first answer (the record learns its size) to "completed".
        out = os.path.join(disk_dir, "single")
        os.makedirs(out, exist_ok=True)
        host = TestHost(args.testhost, os.path.join(work, "host-single"), out)
        spans = []
        try:
            for url in urls[:20]:
                added = host.invoke("add_download", {"req": {"url": url, "dir": out}})
                host.wait(lambda: host.completed({added["id"]}))
                with host.cond:
                    mine = [e for e in host.events if isinstance(e[2], dict) and e[2].get("id") == added["id"]]
                answered = next(e[0] for e in mine if e[1] == "download:upsert" and e[2].get("total", 0) > 0)
                done = next(e[0] for e in mine if e[1] == "download:completed")
                spans.append((done - answered) * 1000)
        finally:
            host.stop()
        print(f"one 256 KiB file, first answer to completed: median {median(spans):.1f} ms, "
              f"max {max(spans):.1f} ms over {len(spans)}   (target <= 25 ms)")

        limit = 3  # the default parallel limit
        hosts = programs(args)
        walls = {name: [] for name in hosts}
        walls["aria2c"] = []
        for run in range(args.runs):
            many = os.path.join(disk_dir, f"many-{run}")
            for name, program in hosts.items():
                clean(many)
                os.makedirs(many)
                host = TestHost(program, os.path.join(work, f"host-many-{name}-{run}"), many)
                try:
                    start = time.monotonic()
                    result = host.invoke("add_many", {"reqs": [{"url": u, "dir": many} for u in urls]})
                    if result["added"] != count:
                        raise RuntimeError(f"add_many added {result['added']} of {count}")
                    # A fresh host: every completion is one of these.
                    finished = lambda: [e for e in host.events if e[1] == "download:completed"]
                    host.wait(lambda: len(finished()) == count)
                    walls[name].append(max(e[0] for e in finished()) - start)
                finally:
                    host.stop()
                check(many, name)
            clean(many)
            os.makedirs(many)
            listing = os.path.join(work, "list.txt")
            with open(listing, "w") as f:
                f.write("\n".join(urls) + "\n")
            start = time.monotonic()
            subprocess.run(["aria2c", f"-j{limit}", "-x8", "-s8", "--file-allocation=falloc", "--allow-overwrite=true",
                            "--auto-file-renaming=false", "--console-log-level=error", "--summary-interval=0",
                            "-d", many, "-i", listing], check=True, stdout=subprocess.DEVNULL)
            for name in os.listdir(many):
                fd = os.open(os.path.join(many, name), os.O_RDONLY)
                try:
                    os.fdatasync(fd)
                finally:
                    os.close(fd)
            walls["aria2c"].append(time.monotonic() - start)
            check(many, "aria2c")
            clean(many)
        a = median(walls["aria2c"])
        for name in hosts:
            v = median(walls[name])
            print(f"300 x 256 KiB, {limit} at a time: {name} {v:.2f} s, aria2c -j{limit} -x8 -s8 then fdatasync {a:.2f} s = "
                  f"{v / a:.2f} x aria2c   (target <= 0.5; load average {' '.join(open('/proc/loadavg').read().split()[:3])})")
    finally:
        nginx.stop()


def programs(args):
    """The test host measured, and the one given with --beside (an earlier build) in the same run."""
    hosts = {"velloran": args.testhost}
    if args.beside:
        hosts["beside"] = args.beside
    return hosts


def list_scenario(args, work):
    """With a long list (10,000 records, or each size of --records): how long single adds take to
    be answered, how long a read-only command waits when it arrives right behind an add, how long
    each kind of command takes while changes keep the full save of the list busy, and whether
    pausing a record that is already paused writes anything."""
    for records in (int(n) for n in args.records.split(",")):
        list_run(args, work, records)


def list_run(args, work, records):
    print(f"\n== list: {records} records")
    for name, program in programs(args).items():
        folder = os.path.join(work, f"host-list-{name}-{records}")
        out = os.path.join(folder, "out")
        # A first start writes one record in the program's own form; it is then copied many times.
        host = TestHost(program, folder, out)
        try:
            host.invoke("add_download", {"req": {"url": "http://127.0.0.1:9/seed.bin", "dir": out, "startPaused": True}})
        finally:
            host.stop()
        listing = next(os.path.join(p, "downloads.json") for p, _, names in os.walk(os.path.join(folder, "data"))
                       if "downloads.json" in names)
        data_dir = os.path.dirname(listing)
        with open(listing) as f:
            seed = json.load(f)[0]
        many = []
        for i in range(records):
            r = dict(seed)
            r["id"] = os.urandom(16).hex()
            r["url"] = f"http://127.0.0.1:9/filler-{i}.bin"
            r["fileName"] = r["title"] = f"filler-{i}.bin"
            r["description"] = "d" * 200
            r["status"] = "paused"
            many.append(r)
        with open(listing, "w") as f:
            json.dump(many, f, indent=2)
        for extra in os.listdir(data_dir):
            if extra.startswith("downloads.") and extra != "downloads.json":
                os.remove(os.path.join(data_dir, extra))

        def written():
            # What the data folder's list files hold: a change of any means a write.
            state = []
            for entry in sorted(os.listdir(data_dir)):
                if entry.startswith("downloads."):
                    st = os.stat(os.path.join(data_dir, entry))
                    state.append((entry, st.st_ino, st.st_size, st.st_mtime_ns))
            return state

        host = TestHost(program, folder, out)
        try:
            adds = []
            for i in range(40):
                start = time.monotonic()
                host.invoke("add_download", {"req": {"url": f"http://127.0.0.1:9/new-{i}.bin", "dir": out,
                                                     "startPaused": True}})
                adds.append((time.monotonic() - start) * 1000)
            behind = []
            for i in range(20):
                t = threading.Thread(target=host.invoke, args=("add_download", {"req": {
                    "url": f"http://127.0.0.1:9/behind-{i}.bin", "dir": out, "startPaused": True}}))
                t.start()
                time.sleep(0.002)
                start = time.monotonic()
                host.invoke("get_settings", {})
                behind.append((time.monotonic() - start) * 1000)
                t.join()
            alone = []
            for _ in range(20):
                start = time.monotonic()
                host.invoke("get_settings", {})
                alone.append((time.monotonic() - start) * 1000)
            # Each kind of command in turn for 8 s: every change dirties the list, so the checkpoint
            # saves it whole every 2 s meanwhile; an add always comes right after another change.
            kinds = {k: [] for k in ("set_description", "add after a change", "resume", "pause", "remove",
                                     "get_settings")}
            until = time.monotonic() + 8
            i = 0
            while time.monotonic() < until:
                target = many[100 + i]["id"]
                gone = many[records - 1 - i]["id"]
                steps = [("set_description", "set_description", {"id": target, "description": f"note {i}"}),
                         ("add after a change", "add_download", {"req": {
                             "url": f"http://127.0.0.1:9/during-{i}.bin", "dir": out, "startPaused": True}}),
                         ("resume", "resume", {"id": target}),
                         ("pause", "pause", {"id": target}),
                         ("remove", "remove", {"id": gone, "deleteFile": False}),
                         ("get_settings", "get_settings", {})]
                for kind, command, arguments in steps:
                    start = time.monotonic()
                    host.invoke(command, arguments)
                    kinds[kind].append((time.monotonic() - start) * 1000)
                i += 1
            paused_id = many[5000]["id"]
            # The changes are folded into the list by a checkpoint first: wait for quiet.
            before = written()
            for _ in range(10):
                time.sleep(3)
                if written() == before:
                    break
                before = written()
            start = time.monotonic()
            host.invoke("pause", {"id": paused_id})
            pause_ms = (time.monotonic() - start) * 1000
            # A save would come at once after the command; give it a checkpoint's time to show.
            time.sleep(3)
            wrote = written() != before
        finally:
            host.stop()
        print(f"{name:9} single add: median {median(adds):5.1f} ms, max {max(adds):5.1f} ms   (target <= 20 / 60 ms)")
        print(f"{name:9} get_settings behind an add: median {median(behind):5.1f} ms, max {max(behind):5.1f} ms; "
              f"alone {median(alone):4.1f} ms")
        worst = max(max(v) for v in kinds.values())
        print(f"{name:9} while the list saves ({len(kinds['pause'])} rounds), median / max ms: " +
              ", ".join(f"{k} {median(v):.1f} / {max(v):.1f}" for k, v in kinds.items()) +
              f"   (target: every command <= 20 ms; worst {worst:.1f})")
        print(f"{name:9} pause of a paused record: {pause_ms:5.1f} ms, {'writes' if wrote else 'writes nothing'}")


def engine_scenario(args, work, root, want, size):
    out_dir = tempfile.mkdtemp(prefix="vl-bench-out-", dir=args.out_dir)
    out = os.path.join(out_dir, "out.bin")
    try:
        print(f"\n== engine: {args.size_mib} MiB from nginx on loopback into {args.out_dir or 'a temporary folder'}, "
              f"{args.runs} runs each, alternating")
        nginx = Nginx(root, os.path.join(work, "nginx"), throttled=False)
        url = f"http://127.0.0.1:{nginx.port}/file.bin"
        results = {}
        try:
            for _ in range(args.runs):
                for tool, cmd in commands(args.fetch, url, out).items():
                    clean(out)
                    results.setdefault(tool, []).append(measure(cmd))
                    if sha256(out) != want:
                        raise RuntimeError(f"{tool}: wrong bytes")
        finally:
            nginx.stop()
        report(results)
    finally:
        shutil.rmtree(out_dir, ignore_errors=True)


def tls_scenario(args, work, want_64, root_64):
    size = 64 * MiB
    print(f"\n== tls: 64 MiB over HTTPS, 8 connections, beside curl and aria2c; {args.runs} runs each, alternating")
    tls_dir = os.path.join(work, "tls")
    os.makedirs(tls_dir)
    ca_key, ca, key, csr, cert = (os.path.join(tls_dir, n) for n in ("ca.key", "ca.pem", "srv.key", "srv.csr", "srv.pem"))
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL, "check": True}
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", ca_key, "-out", ca, "-days", "2", "-subj", "/CN=bench authority"], **quiet)
    subprocess.run(["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", key,
                    "-out", csr, "-subj", "/CN=127.0.0.1"], **quiet)
    ext = os.path.join(tls_dir, "ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\n")
    subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", cert,
                    "-days", "2", "-extfile", ext], **quiet)
    # Trusted as a user's system store holding the authority would be read: every certificate.
    bundle = os.path.join(tls_dir, "bundle.pem")
    with open(bundle, "wb") as out:
        for part in ("/etc/ssl/certs/ca-certificates.crt", ca):
            if os.path.exists(part):
                with open(part, "rb") as f:
                    out.write(f.read())
    out_dir = tempfile.mkdtemp(prefix="vl-bench-out-", dir=args.out_dir)
    out = os.path.join(out_dir, "out.bin")
    rows = {}
    try:
        for scheme in ("https", "http"):
            nginx = Nginx(root_64, os.path.join(work, f"nginx-{scheme}"), throttled=False,
                          tls=(cert, key) if scheme == "https" else None, log_sent=True)
            url = f"{scheme}://127.0.0.1:{nginx.port}/file.bin"
            try:
                for _ in range(args.runs):
                    for tool, cmd in commands(args.fetch, url, out, bundle if scheme == "https" else None).items():
                        if tool == "wget":
                            continue
                        clean(out)
                        before = os.path.getsize(nginx.sent_log) if os.path.exists(nginx.sent_log) else 0
                        wall, cpu, _ = measure(cmd)
                        if sha256(out) != want_64:
                            raise RuntimeError(f"{tool}: wrong bytes")
                        # Cut answers are logged once nginx sees their connection go.
                        time.sleep(0.5)
                        with open(nginx.sent_log) as f:
                            f.seek(before)
                            sent = sum(int(line) for line in f if line.strip())
                        rows.setdefault((scheme, tool), []).append((wall, cpu, sent))
            finally:
                nginx.stop()
    finally:
        shutil.rmtree(out_dir, ignore_errors=True)
    curl = rows[("https", "curl")]
    curl_wall = median(r[0] for r in curl)
    curl_cpu = median(r[1] for r in curl)
    print(f"{'':6} {'tool':9} {'wall s':>7} {'cpu s':>7} {'wall/curl':>9} {'cpu/curl':>8} {'sent/file':>9}")
    for (scheme, tool), r in rows.items():
        wall = median(x[0] for x in r)
        cpu = median(x[1] for x in r)
        sent = [x[2] for x in r if x[2] is not None]
        sent_text = f"{max(sent) / size:9.3f}" if sent else f"{'':9}"
        print(f"{scheme:6} {tool:9} {wall:7.2f} {cpu:7.2f} {wall / curl_wall:9.2f} {cpu / curl_cpu:8.2f} {sent_text}")
    print("(https targets for velloran: cpu/curl <= 1.2, wall/curl <= 1.0, sent/file <= 1.02 at worst over the runs; "
          f"load average {' '.join(open('/proc/loadavg').read().split()[:3])})")


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size-mib", type=int, default=1024)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--only", default="durable,tail,small,engine,tls")
    parser.add_argument("--records", default="10000", help="list: the sizes of list measured, e.g. 10000,50000")
    parser.add_argument("--fetch", default=os.path.join(here, "../../build/release/bench/http/velloran_http_fetch"))
    parser.add_argument("--testhost", default=os.path.join(here, "../../build/release/bin/velloran-testhost"))
    parser.add_argument("--beside", default=None,
                        help="another build's velloran-testhost, measured in the same run (small, list)")
    # The engine scenario writes to memory by default, so that it measures the tools rather than
    # this machine's disk; the durable and small ones write to the disk (--disk-dir).
    parser.add_argument("--out-dir", default="/dev/shm" if os.path.isdir("/dev/shm") else None)
    parser.add_argument("--disk-dir", default=None, help="a folder on a real disk (default: next to this clone)")
    args = parser.parse_args()
    only = set(args.only.split(","))
    for tool in ("aria2c", "curl", "wget", "/usr/sbin/nginx", "/usr/bin/time", "dd", "sync"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is not installed (Debian: aria2, curl, wget, nginx-light, time)")
    for program in (args.fetch, args.testhost):
        if not os.access(program, os.X_OK):
            sys.exit(f"{program} not found: build the release preset first (scripts/build release)")

    disk_parent = args.disk_dir or os.path.join(here, "../../build")
    os.makedirs(disk_parent, exist_ok=True)
    work = tempfile.mkdtemp(prefix="vl-bench-http-", dir=disk_parent)
    try:
        root = os.path.join(work, "www")
        os.makedirs(root)
        source = os.path.join(root, "file.bin")
        with open(source, "wb") as f:
            for _ in range(args.size_mib):
                f.write(os.urandom(MiB))
        want = sha256(source)
        disk_dir = os.path.join(work, "downloads")
        os.makedirs(disk_dir)
        if "durable" in only:
            durable_scenario(args, work, root, want, disk_dir)
        if "tail" in only:
            root_128 = os.path.join(work, "www-128")
            os.makedirs(root_128)
            with open(source, "rb") as f, open(os.path.join(root_128, "file.bin"), "wb") as g:
                g.write(f.read(128 * MiB))
            tail_dir = tempfile.mkdtemp(prefix="vl-bench-out-", dir=args.out_dir)
            try:
                tail_scenario(args, work, root_128, sha256(os.path.join(root_128, "file.bin")),
                              os.path.join(tail_dir, "out.bin"))
            finally:
                shutil.rmtree(tail_dir, ignore_errors=True)
        if "small" in only:
            small_scenario(args, work, disk_dir)
        if "list" in only:
            list_scenario(args, work)
        if "engine" in only:
            engine_scenario(args, work, root, want, args.size_mib * MiB)
        if "tls" in only and args.size_mib >= 64:
            root_64 = os.path.join(work, "www-64")
            os.makedirs(root_64)
            with open(source, "rb") as f, open(os.path.join(root_64, "file.bin"), "wb") as g:
                g.write(f.read(64 * MiB))
            tls_scenario(args, work, sha256(os.path.join(root_64, "file.bin")), root_64)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
