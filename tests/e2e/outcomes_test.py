#!/usr/bin/python3
"""What the real patcher says at the end of a run, and why, in kanade.log.

The built `kanade` runs in a private Xvfb against servers of this test: the
HTTPS server of the hostile-server test for the closing-line table, a silent
server that accepts and never answers, and nginx servers that allow little:
behind a relay that cuts the HTTP/2 connection once in the middle of a run,
with one stream or none at a time, or sending GOAWAY after 10 requests. Checks the closing line,
the "! " reason line after every red line, retries, removed withdrawn files,
two copies started at once, the time a silent server may cost, and the game
still running (game_running_cases.py).

Usage: outcomes_test.py KANADE KANADE_REPO PROBE
(PROBE, kanade_fltk_probe, sends the close requests; KANADE_SECRET_KEY names
the secret of the publisher key the build trusts;
KANADE_E2E_TRANSCRIPTS=DIR keeps the kanade.log of each closing-line row
and record case there, normalised, for compare_transcripts.py.)
"""
import gzip
import hashlib
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

import e2e_common
from e2e_common import (GAME_EXE, MAIN_TITLE, REPO_SERVER, REPOSITORIES, SOURCE_DIR, KanadeLog,
                        Relay, Sandbox, Tinyproxy, check, console_ink, free_port, ini_bytes, main,
                        read_bytes, save_transcript, start_display, wait_until)
from game_running_cases import Background, game_running_cases
from hostile_server_test import Servers, Tools
from record_cases import RELEASE, record_cases
from x11 import die_with_parent, find_window, run, screenshot

# The closing lines.
READY, NOT_APPLIED, REMOVED, NOT_REMOVED = ("> " + e2e_common.READY, "> " + e2e_common.NOT_APPLIED,
                                            "> " + e2e_common.UNINSTALLED,
                                            "> " + e2e_common.NOT_REMOVED)


def red_lines_without_reason(box):
    """Red lines end in these words; each must be followed by a reason."""
    red = (" 失敗", " 不一致", " 拒否", " ハッシュ不一致", " ダウンロード失敗", " 書込失敗",
           "できませんでした。kanade.log を確認してください。")
    lines = box.log.lines()
    return [line for i, line in enumerate(lines)
            if line.endswith(red) and not (i + 1 < len(lines) and lines[i + 1].startswith("! "))]


def transcribe(ctx, box, case):
    save_transcript("linux", case, read_bytes(box.log.path),
                    {ctx.root: "<root>", ctx.server.url: "https://127.0.0.1:<port>"})


def publish_release(ctx, modules_by_repo, serial):
    """Every repository of the server at `serial`; modules_by_repo maps a name
    to (path, body) pairs, the others are empty."""
    for name in REPOSITORIES:
        modules = []
        for relative, body in modules_by_repo.get(name, ()):
            served = "/files/" + hashlib.sha256(body).hexdigest()
            ctx.server.routes.set(served, "body", body)
            modules.append((relative, ctx.server.url + served, body))
        ctx.server.routes.set(f"/repos/{name}.repo", "body",
                               ctx.tools.repository(name, modules, serial))


def closing_rows_case(ctx):
    """The closing-line table on the real binary: green only when the
    translation is in place, red with its reason otherwise."""
    translation = [("Language.txt", b"ja"), ("Data/ui.txt", b"ui")]
    rows = []

    def row(name, expected, arrange, args=(), reason=None):
        rows.append((name, expected, arrange, args, reason))

    def gone(*names):
        return lambda box: [ctx.server.routes.set(f"/repos/{n}.repo", "status", 404)
                            for n in names]

    def kept_then_gone(box):
        box.run_to_end()
        gone("kanade-test")(box)

    def tampered(box):
        served = "/files/" + hashlib.sha256(b"ja").hexdigest()
        ctx.server.routes.set(served, "body", b"tampered")

    def refused_path(box):
        publish_release(ctx, {"kanade-test": translation + [("CON.txt", b"x")]}, ctx.serial + 1)

    def off_server_down(box):
        box.run_to_end()
        box.write_ini(ini_bytes(0, "kanade-test", box.game))
        box.env_url = "https://127.0.0.1:9"

    def installed_server_down(box):
        box.run_to_end()
        box.env_url = "https://127.0.0.1:9"

    def locked(box):
        box.run_to_end()
        os.chmod(os.path.join(box.game, "Language.txt"), 0o444)

    def no_game(box):
        os.remove(os.path.join(box.game, GAME_EXE))

    # The player moved Data to another drive and left a link in its place.
    def data_moved(owner):
        def arrange(box):
            moved = os.path.join(box.path, "other drive", "Data")
            os.makedirs(moved)
            os.symlink(moved, os.path.join(box.game, "Data"))
            os.lchown(os.path.join(box.game, "Data"), owner, owner)
        return arrange

    row("all good", READY, lambda box: None)
    row("unused repositories 404", READY, gone("kanade-prefixed", "kanade-lua"))
    row("the active repository 404, a kept copy", READY, kept_then_gone)
    row("the active repository 404, no copy", NOT_APPLIED, gone("kanade-test"))
    row("a module's digest differs", NOT_APPLIED, tampered)
    row("a refused path", NOT_APPLIED, refused_path)
    row("translation off, the server down", READY, off_server_down)
    row("uninstall, the server down", REMOVED, installed_server_down, ("-uninstall",))
    row("uninstall, a locked file", NOT_REMOVED, locked, ("-uninstall",))
    row("no game folder", NOT_APPLIED, no_game)
    row("Data is root's link to another drive", READY, data_moved(0))
    row("Data is another user's link", NOT_APPLIED, data_moved(65534),
        reason=", made by nobody (uid 65534)")

    for i, (name, expected, arrange, args, reason) in enumerate(rows):
        ctx.serial += 1
        publish_release(ctx, {"kanade-test": translation}, ctx.serial)
        box = Sandbox(ctx, f"row{i}")
        box.env_url = None
        arrange(box)
        check(box.run_to_end(*args, url=box.env_url), f"{name}: the run ends")
        check(box.closing_line() == expected, f"{name}: {box.closing_line()}")
        missing = red_lines_without_reason(box)
        check(missing == [], f"{name}: every red line has its reason {missing}")
        if expected == REMOVED:
            check(not os.path.exists(os.path.join(box.game, "Language.txt")),
                  f"{name}: the kept copy served the uninstall")
        if reason:
            check(any(line.startswith("! ") and line.endswith(reason) for line in box.log.lines()),
                  f"{name}: a reason ends with {reason!r}")
        transcribe(ctx, box, f"closing {i:02} {name}")


def withdrawn_case(ctx):
    """A release that drops files: the next run removes them, unless the
    player changed one."""
    ctx.serial += 1
    files = [("Language.txt", b"ja"), ("Old.txt", b"old"), ("Edited.txt", b"edited")]
    publish_release(ctx, {"kanade-test": files}, ctx.serial)
    box = Sandbox(ctx, "withdrawn")
    check(box.run_to_end(), "withdrawn: the first run ends")
    check(box.read(os.path.join(box.game, "Old.txt")) == b"old", "withdrawn: installed first")
    box.write("Edited.txt", b"the player's own")
    ctx.serial += 1
    publish_release(ctx, {"kanade-test": files[:1]}, ctx.serial)
    check(box.run_to_end(), "withdrawn: the second run ends")
    check(not os.path.exists(os.path.join(box.game, "Old.txt")), "withdrawn: Old.txt is removed")
    check(f"< - 削除: {box.game}/Old.txt 成功" in box.log.lines(),
          "withdrawn: reported as a removal")
    check(box.read(os.path.join(box.game, "Edited.txt")) == b"the player's own",
          "withdrawn: the edited file stays")
    check(box.closing_line() == READY, "withdrawn: the run ends ready")
    transcribe(ctx, box, "withdrawn")


def two_copies_case(ctx):
    """Two copies started at once in one folder (a second click): the second
    waits for the first one's run instead of clearing its downloads away as
    leftovers, and both end ready."""
    ctx.serial += 1
    modules = [(f"Data/m{i}.txt", b"%d" % i * 20000) for i in range(200)]
    publish_release(ctx, {"kanade-test": modules}, ctx.serial)
    box = Sandbox(ctx, "two-copies")
    copies = [box.start(), box.start()]
    ended = wait_until(lambda: len(box.log.closing()) >= 2, 60)
    for proc in copies:
        proc.kill()
        proc.wait()
    lines = box.log.lines()
    check(ended, "two copies: both runs end")
    check(box.log.closing() == [READY, READY],
          "two copies: both end ready")
    check("< 他の Kanade Patcher の処理を待機中... 完了" in lines,
          "two copies: the second waited for the first")
    failed = [line for line in lines if line.endswith(("失敗", "拒否"))]
    check(failed == [], f"two copies: nothing failed {failed[:3]}")
    wrong = [path for path, body in modules
             if box.read(os.path.join(box.game, path)) != body]
    check(wrong == [] and box.leftovers() == [], f"two copies: every file in place {wrong[:3]}")


def silent_server_case(ctx):
    """A server that accepts and never answers (not even the TLS handshake)
    costs one connect time-out, not one per repository."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    held = []
    stop = threading.Event()

    def accept():
        listener.settimeout(0.5)
        while not stop.is_set():
            try:
                held.append(listener.accept()[0])
            except OSError:
                pass

    threading.Thread(target=accept, daemon=True).start()
    box = Sandbox(ctx, "silent")
    started = time.time()
    try:
        ended = box.run_to_end(timeout=90,
                               url=f"https://127.0.0.1:{listener.getsockname()[1]}")
    finally:
        stop.set()
        for conn in held:
            conn.close()
        listener.close()
    elapsed = time.time() - started
    check(ended, "silent: the run ends")
    check(elapsed < 45, f"silent: the end line within 45 s ({elapsed:.1f} s)")
    check(red_lines_without_reason(box) == [], "silent: every red line has its reason")


def manners_case(ctx):
    """A server that is overloaded or silent: few retries, Retry-After
    obeyed for at most 10 s, and the end line within 45 s. One object
    refused once, with a Retry-After of 30 s, among 60: all installed."""
    modules = [(f"Data/m{i:02}.txt", b"module %d" % i) for i in range(60)]

    def refused_once(box):
        ctx.serial += 1
        publish_release(ctx, {"kanade-test": modules}, ctx.serial)
        served = "/files/" + hashlib.sha256(modules[17][1]).hexdigest()
        ctx.server.routes.set(served, "busy_once", 503, "30", modules[17][1])

    def answer_repositories(*answer):
        return lambda box: [ctx.server.routes.set(f"/repos/{name}.repo", *answer)
                            for name in REPOSITORIES]

    # (what, arrange, most requests, words in the log, the closing line)
    rows = [("always 503", answer_repositories("busy", 503), 8, "! HTTP 503", NOT_APPLIED),
            ("503, come back in 2 minutes", answer_repositories("busy", 503, "120"), 8,
             "the server asks to wait 120 s", NOT_APPLIED),
            ("429, come back in a second", answer_repositories("busy", 429, "1"), 8, "! HTTP 429",
             NOT_APPLIED),
            ("the request taken, no answer", answer_repositories("hang"), 5,
             "no answer within 20 s", NOT_APPLIED),
            ("headers, then nothing", answer_repositories("headers_then_hang"), 5,
             "no byte of the body within 20 s", NOT_APPLIED),
            ("one of 60 modules refused once for 30 s", refused_once, 5 + 60 + 1,
             ": HTTP 503; the server asks to wait 30 s", READY)]
    for i, (what, arrange, most, words, closing) in enumerate(rows):
        box = Sandbox(ctx, f"manners{i}")
        arrange(box)
        before = len(ctx.server.routes.requests)
        started = time.time()
        ended = box.run_to_end(timeout=90)
        elapsed = time.time() - started
        asked = len(ctx.server.routes.requests) - before
        check(ended and elapsed < 45, f"{what}: the end line within 45 s ({elapsed:.1f} s)")
        check(box.closing_line() == closing, f"{what}: {box.closing_line()}")
        check(asked <= most, f"{what}: {asked} requests, at most {most}")
        check(any(words in line for line in box.log.lines()), f"{what}: the log says {words!r}")
        check(red_lines_without_reason(box) == [], f"{what}: every red line has its reason")
    wrong = [path for path, body in modules if box.read(os.path.join(box.game, path)) != body]
    check(wrong == [], f"one refused once: every module in place {wrong[:3]}")


def full_disk_case(ctx):
    """A module line without a size, answered with a compressed body of
    zeros, on a 64 MiB file system: the download stops while 5 % of it is
    still free, says why, and leaves nothing behind."""
    box = Sandbox(ctx, "disk")
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64m", "tmpfs", box.game],
                             capture_output=True, text=True)
    if mounted.returncode != 0:
        print("full disk: skipped, no tmpfs can be mounted here: " + mounted.stderr.strip())
        return
    try:
        open(os.path.join(box.game, GAME_EXE), "wb").close()
        body = bytes(256 << 20)
        ctx.server.routes.set("/files/zeros", "gzip", gzip.compress(body, 9))
        ctx.serial += 1
        for name in REPOSITORIES:
            modules = [("zeros.bin", ctx.server.url + "/files/zeros", body)] \
                if name == "kanade-test" else []
            ctx.server.routes.set(f"/repos/{name}.repo", "body",
                                   ctx.tools.repository(name, modules, ctx.serial, sized=False))
        check(box.run_to_end(timeout=120), "full disk: the run ends")
        stats = os.statvfs(box.game)
        free, total = stats.f_bavail * stats.f_frsize, stats.f_blocks * stats.f_frsize
        check(free >= total * 5 // 100, f"full disk: 5 % stays free ({free} of {total})")
        check(f"< - 更新: {box.game}/zeros.bin 書込失敗" in box.log.lines(),
              "full disk: the module fails to be written")
        check(any(line.startswith("! stopped: ") for line in box.log.lines()),
              "full disk: the log says why")
        check(box.leftovers() == [], "full disk: no temporary file is left")
    finally:
        subprocess.run(["umount", box.game], capture_output=True)


def stingy_server_case(ctx):
    """nginx over HTTP/2 that allows little, each time with modules enough
    for many streams: a relay that cuts the connection once in the middle,
    one stream or none at a time (MAX_CONCURRENT_STREAMS 1 and 0), and
    GOAWAY after every 10 requests. Every module arrives in that same run,
    the log shows the retries where streams failed, and nginx never saw
    more streams at once than it allowed. A server that allows enough gets
    two connections at most, however many modules wait for a stream: each
    more would cost a handshake; one that speaks HTTP/1.1 only gets a
    connection for each repository file requested together."""
    rows = [
        # name, modules (count, bytes), repo-server.sh settings, cut after, retries shown,
        # connections (least, most)
        ("cut", (20, 100_000), {}, 700 * 1024, True, None),
        ("one stream", (150, 4096), {"KANADE_SERVER_STREAMS": "1"}, None, False, None),
        ("no stream", (150, 4096), {"KANADE_SERVER_STREAMS": "0"}, None, False, None),
        ("goaway", (150, 4096), {"KANADE_SERVER_REQUESTS": "10"}, None, False, None),
        ("plenty", (400, 4096), {}, None, False, (1, 2)),
        ("http/1.1", (1, 4096), {"KANADE_SERVER_HTTP2": "0"}, None, False, (5, 8)),
    ]
    for n, (name, (count, size), settings, cut_after, retried, connections) in enumerate(rows):
        root = os.path.join(ctx.root, f"stingy-{n}")
        www = os.path.join(root, "www")
        files = os.path.join(www, "files")
        os.makedirs(os.path.join(www, "repos"))
        bodies = {f"m/{i // 50}/{i:03}.bin": os.urandom(size) for i in range(count)}
        for relative, body in bodies.items():
            os.makedirs(os.path.dirname(os.path.join(files, relative)), exist_ok=True)
            with open(os.path.join(files, relative), "wb") as f:
                f.write(body)
        state = os.path.join(root, "nginx")
        env = dict(os.environ, KANADE_SERVER_LIFETIME="120", KANADE_SERVER_LOG_LEVEL="info",
                   **settings)
        # A server that takes no stream at all fails the script's own
        # HTTP/2 probe; it still serves HTTP/1.1.
        env["KANADE_SERVER_PROBE"] = "--http1.1"
        started = subprocess.run(["bash", REPO_SERVER, "start", state, www], env=env,
                                 capture_output=True, text=True, timeout=60)
        if not check(started.returncode == 0, f"{name}: nginx starts " + started.stderr.strip()):
            continue
        url = started.stdout.strip().splitlines()[-1]
        relay = None
        if cut_after is not None or connections is not None:
            relay = Relay(int(url.rsplit(":", 1)[1]), cut_after)
            if connections is not None:
                # Streams stay taken, and a new connection answers late.
                relay.rate, relay.hello_delay = 2_000_000, 0.2
            url = f"https://127.0.0.1:{relay.port}"
        try:
            for repo in REPOSITORIES:
                folder = os.path.join(root, "empty") if repo != "kanade-test" else files
                os.makedirs(folder, exist_ok=True)
                subprocess.run([ctx.repo_tool, "build", folder, url + "/files", "-o",
                                os.path.join(www, "repos", repo + ".repo"), "--key",
                                os.environ["KANADE_SECRET_KEY"], "--name", repo],
                               check=True, capture_output=True, timeout=60)
            box = Sandbox(ctx, f"stingy-{n}/box")
            box.ca = os.path.join(state, "ca.pem")
            check(box.run_to_end(timeout=90, url=url), f"{name}: the run ends")
            missing = [r for r, body in bodies.items()
                       if box.read(os.path.join(box.game, r)) != body]
            check(missing == [], f"{name}: every module arrived (missing: {missing[:3]})")
            check(box.closing_line() == READY, f"{name}: {box.closing_line()}")
            if retried:
                check(any(line.startswith("! retry ") for line in box.log.lines()),
                      f"{name}: the log shows the retries")
            if cut_after is not None:
                check(relay.cut, f"{name}: the connection was cut")
            if connections is not None:
                least, most = connections
                check(least <= relay.connections <= most,
                      f"{name}: {relay.connections} connections, {least} to {most} expected")
            with open(os.path.join(state, "error.log"), errors="replace") as f:
                exceeded = [line for line in f if "concurrent streams exceeded" in line]
            check(exceeded == [] or settings.get("KANADE_SERVER_STREAMS") == "0", f"{name}: more streams than allowed: {exceeded[:1]}")
        finally:
            if relay is not None:
                relay.stop()
            subprocess.run(["bash", REPO_SERVER, "stop", state], capture_output=True, timeout=30)


def proxy_case(ctx):
    """The proxy of the environment, as players set it: a name and password
    in its URL never reach the log, which names the proxy, or says direct
    where no_proxy names the server; a stopped proxy is named in each
    reason."""
    server_port = int(ctx.server.url.rsplit(":", 1)[1])
    proxy = Tinyproxy(ctx.root, server_port, auth=("player", "PASSWORD"))
    ctx.cleanup.callback(proxy.stop)
    via = f"http://player:PASSWORD@127.0.0.1:{proxy.port}"
    dead = f"http://player:PASSWORD@127.0.0.1:{free_port()}"
    ctx.serial += 1
    publish_release(ctx, {"kanade-test": [("Language.txt", b"ja")]}, ctx.serial)
    shown = f"http://***@127.0.0.1:{proxy.port}"
    # (what, environment, closing line, through the proxy, words in the log)
    rows = [("a proxy that wants a password", {"https_proxy": via}, READY, True,
             f"! proxy {shown}, from the environment variable https_proxy"),
            ("the proxy stopped", {"https_proxy": dead}, NOT_APPLIED, False,
             "; through the proxy http://***@127.0.0.1:"),
            ("no_proxy names the server", {"https_proxy": dead, "no_proxy": "localhost,127.0.0.1"},
             READY, False, "! direct: the environment variable no_proxy names the repository host")]
    for i, (what, env, closing, through, words) in enumerate(rows):
        box = Sandbox(ctx, f"proxy{i}")
        box.extra_env = env
        tunnels = len(proxy.connects())
        check(box.run_to_end(), f"{what}: the run ends")
        check(box.closing_line() == closing, f"{what}: {box.closing_line()}")
        logged = read_bytes(box.log.path) or b""
        check(b"PASSWORD" not in logged and b"player" not in logged,
              f"{what}: no name or password in the log")
        check(any(words in line for line in box.log.lines()), f"{what}: the log says {words!r}")
        check((len(proxy.connects()) > tunnels) == through,
              f"{what}: {len(proxy.connects()) - tunnels} tunnels through the proxy")
        check(red_lines_without_reason(box) == [], f"{what}: every red line has its reason")


def narrow_line_case(ctx):
    """A capped mobile line: the relay of the benchmarks gives the whole
    line 4,000 bytes a second toward the player, a 100 ms round trip, and
    holds at most 2 s of data (bench/delay_relay.py). Four modules of 40 KiB
    over HTTP/2 take it 41 s, and nginx sends them one after another: each
    waits its turn behind the others' bodies, which is no silence of the
    server. Every module arrives in that one run, and the window shows the
    progress line (demo/screenshots/narrow-line.png)."""
    root = os.path.join(ctx.root, "narrow")
    www, files = os.path.join(root, "www"), os.path.join(root, "www", "files")
    bodies = {f"Data/m{i}.bin": os.urandom(40 * 1024) for i in range(4)}
    for relative, body in bodies.items():
        os.makedirs(os.path.dirname(os.path.join(files, relative)), exist_ok=True)
        with open(os.path.join(files, relative), "wb") as f:
            f.write(body)
    os.makedirs(os.path.join(www, "repos"))
    os.makedirs(os.path.join(root, "empty"))
    state = os.path.join(root, "nginx")
    started = subprocess.run(["bash", REPO_SERVER, "start", state, www],
                             env=dict(os.environ, KANADE_SERVER_LIFETIME="300"),
                             capture_output=True, text=True, timeout=60)
    if not check(started.returncode == 0, "narrow line: nginx starts " + started.stderr.strip()):
        return
    ctx.cleanup.callback(subprocess.run, ["bash", REPO_SERVER, "stop", state],
                         capture_output=True, timeout=30)
    port = started.stdout.strip().splitlines()[-1].rsplit(":", 1)[1]
    relay = subprocess.Popen(
        [sys.executable, os.path.join(SOURCE_DIR, "bench", "delay_relay.py"), port, "50",
         "--rate", "4000", "--queue", "2"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
        text=True, preexec_fn=die_with_parent)
    ctx.cleanup.callback(relay.kill)
    url = "https://127.0.0.1:" + relay.stdout.readline().strip()
    for repo in REPOSITORIES:
        folder = files if repo == "kanade-test" else os.path.join(root, "empty")
        subprocess.run([ctx.repo_tool, "build", folder, url + "/files", "-o",
                        os.path.join(www, "repos", repo + ".repo"), "--key",
                        os.environ["KANADE_SECRET_KEY"], "--name", repo],
                       check=True, capture_output=True, timeout=60)
    box = Sandbox(ctx, "narrow/box")
    box.ca = os.path.join(state, "ca.pem")
    began = time.time()
    proc = box.start(url=url)
    try:
        # The picture once the time left shows.
        shown = wait_until(lambda: any(line.startswith("~ ") and "残り約" in line
                                       for line in box.log.lines()), 60)
        window = find_window(box.env(), MAIN_TITLE) if shown else None
        picture = None
        if window:
            folder = os.path.join(os.environ.get("KANADE_DEMO_DIR") or
                                  os.path.join(SOURCE_DIR, "demo"), "screenshots")
            os.makedirs(folder, exist_ok=True)
            picture = screenshot(box.env(), window, os.path.join(folder, "narrow-line.png"))
        ended = wait_until(lambda: box.log.closing(), 120)
    finally:
        proc.kill()
        proc.wait()
    elapsed = time.time() - began
    check(bool(shown), "narrow line: the progress line shows, with the time left")
    check(picture is not None and console_ink(picture, 8) != frozenset(),
          "narrow line: the picture shows a line at the console's foot")
    check(ended == [READY], f"narrow line: {ended}")
    missing = [r for r, body in bodies.items() if box.read(os.path.join(box.game, r)) != body]
    check(missing == [], f"narrow line: every module arrived (missing: {missing})")
    check(41 <= elapsed < 90, f"narrow line: {elapsed:.0f} s, about what the line takes")
    check(red_lines_without_reason(box) == [], "narrow line: every red line has its reason")


class RecordBox:
    """The sandbox of the shared record cases (record_cases.py) on Linux."""

    def __init__(self, ctx, name="record"):
        self.ctx = ctx
        self.name = name
        self.count = 0
        self.box = None
        self.cleanups = []
        self.files = {}
        self.program_body = None

    def finish(self):
        while self.cleanups:
            self.cleanups.pop()()

    def fresh(self):
        self.finish()
        self.count += 1
        self.box = Sandbox(self.ctx, f"{self.name}{self.count}")
        self.game, self.program = self.box.game, self.box.program
        self.program_body = None

    def as_player(self, uid):
        """Runs from now on as `uid`, a player who is not root, whose sandbox it
        is, made with umask 002 (folders 0775, files 0664)."""
        os.chmod(self.ctx.root, 0o755)
        for base, folders, files in os.walk(self.box.path):
            os.chown(base, uid, uid)
            os.chmod(base, 0o775)
            for name in files:
                os.chown(os.path.join(base, name), uid, uid)
        self.box.user = uid

    def mount_drive(self):
        """An exFAT drive on a loop device, mounted as guides for shared Steam
        libraries advise (umask=000): every folder 0777, every file root's."""
        image = os.path.join(self.box.path, "drive.img")
        mount = os.path.join(self.box.path, "drive")
        os.makedirs(mount)
        with open(image, "wb") as f:
            f.truncate(64 << 20)
        subprocess.run(["mkfs.exfat", image], check=True, capture_output=True)
        device = subprocess.run(["losetup", "-f", "--show", image], check=True,
                                capture_output=True, text=True).stdout.strip()
        self.cleanups.append(lambda: subprocess.run(["losetup", "-d", device]))
        subprocess.run(["mount.exfat-fuse", "-o", "uid=0,gid=0,umask=000,allow_other", device,
                        mount], check=True, capture_output=True)
        self.cleanups.append(lambda: subprocess.run(["umount", mount]))
        return mount

    def relocate(self, root):
        """The program and the game folder moved below `root`."""
        for attribute in ("program", "game"):
            moved = os.path.join(root, attribute)
            shutil.move(getattr(self, attribute), moved)
            setattr(self, attribute, moved)
            setattr(self.box, attribute, moved)
        self.box.ini = os.path.join(self.program, "kanade.ini")
        self.box.log = KanadeLog(os.path.join(self.program, "kanade.log"))
        self.box.write_ini(ini_bytes(1, "kanade-test", self.game))

    def move_game(self):
        moved = os.path.join(self.box.path, "other drive", "game")
        os.makedirs(os.path.dirname(moved))
        shutil.move(self.game, moved)
        self.box.game = self.game = moved
        self.box.write_ini(ini_bytes(1, "kanade-test", moved))

    def publish(self, files):
        self.files = files
        self.ctx.serial += 1
        release = {"kanade-test": list(files.items())}
        if self.program_body is not None:
            release["kanade-patcher-linux"] = [("kanade", self.program_body)]
        publish_release(self.ctx, release, self.ctx.serial)

    def run(self, *args, server_down=False):
        url = "https://127.0.0.1:9" if server_down else None
        return self.box.closing_line() if self.box.run_to_end(*args, url=url) else None

    def transcribe(self, case):
        transcribe(self.ctx, self.box, "record " + case)

    # For game_running_cases.py.
    locks_files = False
    exe = "kanade"

    @property
    def build(self):
        return read_bytes(self.ctx.kanade)

    def start(self, *args):
        return self.box.start(*args)

    start_own = start

    def own_program(self):
        return os.path.join(self.program, self.exe)

    def publish_program(self, body):
        self.program_body = body
        self.publish(self.files)

    def close(self, proc):
        env = self.box.env()
        window = find_window(env, MAIN_TITLE)
        if window is None:
            return None
        run(env, self.ctx.probe, "close", window)
        try:
            return proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            return None

    def stop(self, proc):
        if proc.poll() is None:
            proc.kill()
        proc.wait()

    def end_all(self):
        """Every generation an upgrade started from the program folder."""
        for pid in os.listdir("/proc"):
            try:
                exe = os.readlink(f"/proc/{pid}/exe").removesuffix(" (deleted)")
                if os.path.dirname(exe) == self.program:
                    os.kill(int(pid), signal.SIGKILL)
            except (OSError, ValueError):
                pass

    def hold(self, relative, as_game):
        return Holder(os.path.join(self.game, relative), self.game, self.box.path, as_game)

    def shell(self):
        return Background(subprocess.Popen(["bash"], cwd=self.game, stdin=subprocess.PIPE,
                                           preexec_fn=die_with_parent))

    def foreign_lock(self):
        """nobody's flock on the program folder, as the issue's attacker
        holds it; the folders above are opened to reach it."""
        folder = self.program
        while folder != os.path.dirname(folder):
            os.chmod(folder, os.stat(folder).st_mode | 0o005)
            if folder == self.ctx.root:
                break
            folder = os.path.dirname(folder)
        proc = subprocess.Popen(["runuser", "-u", "nobody", "--", "flock", "-x", self.program,
                                 "sleep", "300"], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, start_new_session=True)
        held = wait_until(lambda: subprocess.run(["flock", "-n", "-x", self.program, "true"])
                          .returncode != 0, 10)
        check(held, "nobody holds the program folder's flock")
        return Background(proc)


class Holder:
    """A process that keeps a file open, working in the game folder. As the
    game it is what Proton runs: Wine's loader whose command line names the
    game's executable as a Windows path of its prefix."""
    SCRIPT = ("import os, sys, time\n"
              "held = open(sys.argv[1], 'ab')\n"
              "open(sys.argv[2] + '.held', 'w').close()\n"
              "while not os.path.exists(sys.argv[2]):\n"
              "    time.sleep(0.02)\n")

    def __init__(self, path, game, scratch, as_game):
        self.name = GAME_EXE if as_game else os.path.basename(sys.executable)
        self.release_file = os.path.join(scratch, "release")
        for leftover in (self.release_file, self.release_file + ".held"):
            if os.path.exists(leftover):
                os.remove(leftover)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        argv0, env = sys.executable, dict(os.environ)
        if as_game:
            prefix = os.path.join(scratch, "pfx")
            os.makedirs(os.path.join(prefix, "dosdevices"), exist_ok=True)
            if not os.path.lexists(os.path.join(prefix, "dosdevices", "z:")):
                os.symlink("/", os.path.join(prefix, "dosdevices", "z:"))
            argv0 = "Z:" + os.path.join(game, GAME_EXE).replace("/", "\\")
            env["WINEPREFIX"] = prefix
        self.proc = subprocess.Popen([argv0, "-c", self.SCRIPT, path, self.release_file],
                                     executable=sys.executable, cwd=game, env=env,
                                     preexec_fn=die_with_parent)
        wait_until(lambda: os.path.exists(self.release_file + ".held"), 10)

    def release(self):
        if self.proc.poll() is None:
            open(self.release_file, "w").close()
            self.proc.wait(timeout=10)


PLAYER = 4242  # a player who is not root, without a name on this machine
FOREIGN_FOLDER = ("> 管理者として他のユーザーのフォルダーで起動されました。"
                  "フォルダーの持ち主として起動してください。")


def players_own_link(box):
    """A player who is not root, with umask 002, keeps game data on another
    drive behind a link of their own in a 0775 folder: it is followed.
    Another user's link in its place, where that user may write, is refused."""
    box.as_player(PLAYER)
    elsewhere = os.path.join(box.box.outside, "data")
    link = os.path.join(box.game, "Data")

    def link_made_by(uid):
        if os.path.lexists(link):
            os.remove(link)
        os.symlink(elsewhere, link)
        os.lchown(link, uid, uid)
    os.makedirs(elsewhere)
    os.chown(elsewhere, PLAYER, PLAYER)
    link_made_by(PLAYER)
    box.publish(RELEASE)
    check(box.run() == READY, "player's own link: followed")
    check(read_bytes(os.path.join(elsewhere, "Old.txt")) == b"old",
          "player's own link: the file lies where it leads")
    os.chmod(box.game, 0o777)
    link_made_by(65534)
    box.publish({**RELEASE, "Data/Old.txt": b"old 2"})
    check(box.run() == NOT_APPLIED, "another user's link: refused")
    check(read_bytes(os.path.join(elsewhere, "Old.txt")) == b"old",
          "another user's link: nothing written through it")
    link_made_by(PLAYER)
    return box.run("-uninstall"), REMOVED


def shared_drive(box):
    """The program and the game on an exFAT drive mounted umask=000: another
    local user appends the player's save to the record; nothing is taken from
    it, and the log says once that the drive keeps no owners."""
    box.relocate(box.mount_drive())
    box.publish(RELEASE)
    check(box.run() == READY, "shared drive: installed")
    forged = subprocess.run(
        ["runuser", "-u", "nobody", "--", sys.executable, "-c",
         "import sys; sys.path.insert(0, sys.argv[1]); import record_cases; "
         "record_cases.forge_record(sys.argv[2], sys.argv[3])",
         os.path.dirname(os.path.abspath(__file__)), box.program, box.game],
        capture_output=True, text=True)
    check(forged.returncode == 0, f"shared drive: another user writes the record {forged.stderr}")
    closing = box.run("-uninstall")
    log = read_bytes(os.path.join(box.program, "kanade.log")).decode("utf-8", "replace")
    check("its seal does not hold" in log, "shared drive: the forged record is not believed")
    check(log.count("keeps no owners") == 2, "shared drive: said once a run")
    return closing, REMOVED


def root_in_a_players_folder(box):
    """Started as root (sudo) in a player's program folder: a red line says so
    and what to do; nothing is fetched or written, the settings stay."""
    box.publish(RELEASE)
    for base, _, files in os.walk(box.program):
        os.chown(base, PLAYER, PLAYER)
        for name in files:
            os.chown(os.path.join(base, name), PLAYER, PLAYER)
    settings = read_bytes(box.box.ini)
    closing = box.run()
    log = read_bytes(os.path.join(box.program, "kanade.log")).decode("utf-8", "replace")
    check(FOREIGN_FOLDER in log, "root in a player's folder: the red line")
    check(read_bytes(box.box.ini) == settings, "root in a player's folder: the settings stay")
    check(os.listdir(os.path.join(box.program, "repos")) == [],
          "root in a player's folder: nothing fetched")
    check(read_bytes(os.path.join(box.game, "Language.txt")) is None,
          "root in a player's folder: nothing installed")
    return closing, NOT_APPLIED


def record_case(ctx):
    """Only what this program wrote, and still holds what it wrote, is removed;
    the player's own links and drives without owners, as players have them."""
    box = RecordBox(ctx)
    try:
        record_cases(box, extra=[players_own_link, shared_drive, root_in_a_players_folder])
    finally:
        box.finish()


def game_running_case(ctx):
    """What runs beside the patcher (game_running_cases.py)."""
    game_running_cases(RecordBox(ctx, "game"))


def setup(ctx):
    ctx.kanade, ctx.repo_tool, ctx.probe = ctx.args
    ctx.serial = 0
    start_display(ctx)
    ctx.server = Servers(ctx.root)
    ctx.tools = Tools(ctx.root, ctx.repo_tool)


if __name__ == "__main__":
    sys.exit(main("outcomes e2e", __doc__, [
        closing_rows_case, withdrawn_case, record_case, game_running_case, two_copies_case,
        full_disk_case, stingy_server_case, silent_server_case, manners_case, proxy_case,
        narrow_line_case], setup,
        arguments=(3,)))
