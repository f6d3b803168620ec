#!/usr/bin/python3
"""The live dashboard of vorlan-host in a real browser.

    dashboard_browser.py --host BUILD/vorlan-host --examples SOURCE/examples --folder BUILD/dashboard

A small game: examples/server.lua with --dashboard, a verification key and
an accounts file, and two examples/client.lua players walking their avatars.
Once the server's samples show both players, headless Chromium loads the
page twice: its sample counter and byte totals must have moved between the
loads, the peers, counts and legends must be there, and neither the page nor
its JSON may hold the key or a password.  The screenshot stays at
FOLDER/dashboard.png.  Every wait polls with a bound; nothing waits on a
fixed sleep, and the nodes are always stopped.
"""
import argparse
import json
import os
import re
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

READY_SECONDS = 60        # both players joined and seen by the server's samples
ADVANCE_SECONDS = 20      # the server's samples move on between the two loads
BROWSER_SECONDS = 60      # one headless Chromium run
NODE_SECONDS = 150        # every node ends by itself after this, whatever happens here


class Failure(Exception):
    pass


def free_port(kind):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def fetch(url):
    with urllib.request.urlopen(url, timeout=5) as r:
        return r.read().decode("utf-8")


def wait_for(what, seconds, check, nodes):
    """Polls check() (a value or None) until it answers, a node dies, or the bound."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for n in nodes:
            if n["proc"].poll() is not None:
                raise Failure("%s ended (status %s) while waiting for %s:\n%s" %
                              (n["name"], n["proc"].returncode, what, tail(n)))
        try:
            value = check()
        except (OSError, ValueError, KeyError, IndexError):   # not there yet
            value = None
        if value is not None:
            return value
        time.sleep(0.1)
    raise Failure("no %s within %d s" % (what, seconds))


def tail(node, lines=30):
    if not node["log"].closed:
        node["log"].flush()
    with open(node["log"].name, errors="replace") as f:
        return "".join(f.readlines()[-lines:])


def browser(chromium, profile, url, extra):
    argv = [chromium, "--headless", "--disable-gpu", "--no-first-run", "--disable-dev-shm-usage",
            "--disable-extensions", "--disable-background-networking", "--hide-scrollbars", "--mute-audio",
            "--user-data-dir=" + profile, "--virtual-time-budget=3000"] + extra + [url]
    if os.geteuid() == 0:
        argv.insert(1, "--no-sandbox")   # Chromium's sandbox refuses to run as root
    try:
        r = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=BROWSER_SECONDS)
    except subprocess.TimeoutExpired:
        raise Failure("chromium did not finish within %d s" % BROWSER_SECONDS)
    if r.returncode != 0:
        raise Failure("chromium ended with %d:\n%s" % (r.returncode, r.stderr[-3000:]))
    return r.stdout


def element(dom, ident):
    m = re.search(r'id="%s"[^>]*>([^<]*)<' % re.escape(ident), dom)
    if not m:
        raise Failure("the page has no element %s" % ident)
    return m.group(1)


def number(dom, ident):
    text = element(dom, ident)
    try:
        return float(text)
    except ValueError:
        raise Failure("element %s holds %r, not a number" % (ident, text))


def listens_on_loopback_only(port):
    """True when the only listening TCP socket on port is 127.0.0.1's (Linux's /proc)."""
    found = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        if not os.path.exists(table):
            continue
        with open(table) as f:
            next(f)
            for line in f:
                fields = line.split()
                address, state = fields[1], fields[3]
                if state == "0A" and int(address.split(":")[1], 16) == port:
                    found.append(address.split(":")[0])
    return found == ["0100007F"], found


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", required=True)
    ap.add_argument("--examples", required=True)
    ap.add_argument("--folder", required=True)
    args = ap.parse_args()

    chromium = shutil.which("chromium")
    if chromium is None:
        raise Failure("chromium is not installed (scripts/install-deps installs it)")
    folder = os.path.abspath(args.folder)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    shot = os.path.join(folder, "dashboard.png")

    # This run's secrets: what the page must never show.
    key = "key-" + secrets.token_hex(8)
    passwords = {"alice": "pw-" + secrets.token_hex(6), "bob": "pw-" + secrets.token_hex(6)}
    accounts = os.path.join(folder, "accounts.txt")
    with open(accounts, "w") as f:
        for name, password in passwords.items():
            f.write("%s %s\n" % (name, password))

    env = dict(os.environ, VORLAN_KEY=key)
    env.setdefault("ASAN_OPTIONS", "detect_leaks=1:abort_on_error=0")
    nodes = []

    def start(name, script, script_args, extra):
        work = os.path.join(folder, name)
        os.makedirs(work, exist_ok=True)
        log = open(os.path.join(folder, name + ".log"), "w")
        argv = [args.host, "--name", name, "--work", work + "/", "--seconds", str(NODE_SECONDS)] + extra + [
            os.path.join(args.examples, script)] + script_args
        node = {"name": name, "log": log,
                "proc": subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, env=env)}
        nodes.append(node)
        return node

    try:
        # A port another program takes between the look-up and the start makes
        # the server end at once: it starts again on other ports.
        for attempt in range(5):
            http_port, game_port = free_port(socket.SOCK_STREAM), free_port(socket.SOCK_DGRAM)
            server = start("server", "server.lua", [str(game_port), "accounts=" + accounts],
                           ["--dashboard", str(http_port)])
            base = "http://127.0.0.1:%d/" % http_port
            end = time.monotonic() + READY_SECONDS
            while server["proc"].poll() is None and time.monotonic() < end:
                try:
                    fetch(base + "samples.json")
                    break
                except OSError:
                    time.sleep(0.05)
            if server["proc"].poll() is None:
                break
            print("dashboard_browser: the server ended at its start (ports %d, %d), again:\n%s" %
                  (http_port, game_port, tail(server)))
            nodes.remove(server)
        else:
            raise Failure("the server did not start in 5 attempts")

        only, found = listens_on_loopback_only(http_port)
        if not only:
            raise Failure("the dashboard listens on %s, not on 127.0.0.1 alone" % found)
        for name in passwords:
            start(name, "client.lua", ["127.0.0.1", str(game_port), name, "password=" + passwords[name]], [])

        def both_players():
            newest = json.loads(fetch(base + "samples.json"))["samples"][-1]
            profile = newest["profile"]
            ids = sorted(p["id"] for p in profile["peers"])
            moving = profile["types"].get("EUB", {}).get("recv", [0, 0])[0] > 0
            return newest if ids == [1, 2] and profile["counts"]["entities"] >= 3 and moving else None
        ready = wait_for("sample with both players", READY_SECONDS, both_players, nodes)

        profile_dir = tempfile.mkdtemp(prefix="chromium-", dir=folder)
        first = browser(chromium, profile_dir, base, ["--dump-dom"])
        if 'data-state="live"' not in first:
            raise Failure("the page is not live after its first load:\n" + first[:3000])
        seq1, sent1 = number(first, "seq"), number(first, "total-sent")
        if seq1 < ready["seq"]:
            raise Failure("the page shows sample %d, the server had %d before it loaded" % (seq1, ready["seq"]))
        if element(first, "node") != "server" or number(first, "count-entities") < 3:
            raise Failure("node name or entity count wrong: %s, %s" %
                          (element(first, "node"), element(first, "count-entities")))
        for text in ("client 1", "client 2", "EUB (entity state batches)",
                     'id="plot-rtt"', 'id="plot-loss"', 'id="plot-types-sent"'):
            if text not in first:
                raise Failure("the page lacks %r:\n%s" % (text, first[:6000]))

        wait_for("newer samples", ADVANCE_SECONDS,
                 lambda: True if json.loads(fetch(base + "samples.json?after=%d" % (seq1 + 4)))["samples"] else None,
                 nodes)
        second = browser(chromium, profile_dir, base,
                         ["--window-size=1300,1700", "--screenshot=" + shot, "--dump-dom"])
        seq2, sent2 = number(second, "seq"), number(second, "total-sent")
        if not (seq2 > seq1 and sent2 > sent1):
            raise Failure("the figures did not move between the loads: sample %d -> %d, sent %d -> %d" %
                          (seq1, seq2, sent1, sent2))
        if not os.path.exists(shot):
            raise Failure("chromium wrote no screenshot at " + shot)
        with open(shot, "rb") as f:
            if f.read(8) != b"\x89PNG\r\n\x1a\n" or os.path.getsize(shot) < 10000:
                raise Failure("the screenshot %s is not a picture of the page" % shot)

        # Nothing secret in what is served or what the browser made of it.
        served = {"page": fetch(base), "samples.json": fetch(base + "samples.json"),
                  "first load": first, "second load": second}
        for where, text in served.items():
            for secret in [key] + list(passwords.values()):
                if secret in text:
                    raise Failure("%s shows a secret the game set" % where)
        if 'EUA: "script arrays"' not in served["page"]:
            raise Failure("the page does not say that EUA carries script arrays")
        print("dashboard_browser: samples %d -> %d, bytes sent %d -> %d; screenshot %s" %
              (seq1, seq2, sent1, sent2, shot))
    finally:
        for n in nodes:
            if n["proc"].poll() is None:
                n["proc"].send_signal(signal.SIGTERM)
        for n in nodes:
            try:
                n["proc"].wait(timeout=20)
            except subprocess.TimeoutExpired:
                n["proc"].kill()
                n["proc"].wait()
            n["log"].close()
    # The server (and its HTTP thread) must have ended cleanly.
    server_status = [n for n in nodes if n["name"] == "server"][0]["proc"].returncode
    if server_status != 0:
        raise Failure("the server ended with status %d:\n%s" % (server_status, tail(nodes[0])))
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Failure as e:
        print("dashboard_browser: FAILED: %s" % e, file=sys.stderr)
        sys.exit(1)
