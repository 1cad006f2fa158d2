"""Drives the real Kiv window: the application started in its automation mode
by WebKitWebDriver, a private HOME, and a stand-in desktop portal that answers
the native save dialog. Needs a display and a session bus (run the tests
under `dbus-run-session -- xvfb-run -a`).

    with KivWindow(build_dir) as kiv:
        kiv.wait_for_page()
        assert kiv.invoke("backend_listener")["ok"]
"""
import base64
import contextlib
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request
from pathlib import Path

HERE = Path(__file__).resolve().parent
DRIVER = shutil.which("WebKitWebDriver") or "/usr/bin/WebKitWebDriver"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def process_name(pid):
    try:
        return Path(f"/proc/{pid}/comm").read_text().strip()
    except OSError:
        return ""


def children_of(pid):
    """The running processes whose parent is `pid`."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        state, parent = stat[stat.rindex(")") + 2:].split()[:2]
        if int(parent) == pid and state != "Z":
            found.append(int(entry.name))
    return found


def start_ticks(pid):
    """The process's start time (clock ticks since boot) while it runs, else None:
    with its pid it names one process for good."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return None
    fields = stat[stat.rindex(")") + 2:].split()
    return None if fields[0] == "Z" else int(fields[19])


def descendants_of(pid):
    """(pid, start ticks) of every running process below `pid`."""
    found, todo = [], [pid]
    while todo:
        for child in children_of(todo.pop()):
            ticks = start_ticks(child)
            if ticks is not None:
                found.append((child, ticks))
                todo.append(child)
    return found


def still_running(processes):
    return [(pid, ticks) for pid, ticks in processes if start_ticks(pid) == ticks]


def wait_for_end(processes, timeout):
    """Waits up to `timeout` for the processes to end; answers those that still run."""
    deadline = time.monotonic() + timeout
    while still_running(processes) and time.monotonic() < deadline:
        time.sleep(0.05)
    return still_running(processes)


def window_titles():
    """The titles of the top-level windows on the display (DISPLAY), read with Xlib."""
    import ctypes
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                               ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                               ctypes.POINTER(ctypes.c_uint)]
    x11.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_char_p)]
    x11.XFree.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(None)
    assert display, "no display"
    try:
        root, parent = ctypes.c_ulong(), ctypes.c_ulong()
        windows, count = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
        x11.XQueryTree(display, x11.XDefaultRootWindow(display), ctypes.byref(root), ctypes.byref(parent),
                       ctypes.byref(windows), ctypes.byref(count))
        titles = []
        for i in range(count.value):
            name = ctypes.c_char_p()
            if x11.XFetchName(display, windows[i], ctypes.byref(name)) and name.value is not None:
                titles.append(name.value.decode(errors="replace"))
        if windows:
            x11.XFree(windows)
        return titles
    finally:
        x11.XCloseDisplay(display)


class WebDriverError(RuntimeError):
    pass


class KivWindow:
    def __init__(self, build_dir, home=None, env=None):
        self.build_dir = Path(build_dir)
        self.binary = self.build_dir / "kiv"
        self._own_home = home is None
        self.home = Path(home or tempfile.mkdtemp(prefix="kiv-window-"))
        self.portal_state = self.home / "portal"
        self.portal_state.mkdir(parents=True, exist_ok=True)
        self.set_save_answer(None)
        self.env = dict(os.environ)
        self.env.update({
            "HOME": str(self.home),
            "XDG_DATA_HOME": str(self.home / ".local/share"),
            "XDG_CONFIG_HOME": str(self.home / ".config"),
            "XDG_CACHE_HOME": str(self.home / ".cache"),
            # The save dialog and the opener go through the portal stand-in;
            # GIO's network pieces stay local.
            "GTK_USE_PORTAL": "1",
            "GIO_USE_PROXY_RESOLVER": "dummy",
            "GIO_USE_NETWORK_MONITOR": "base",
            "NO_AT_BRIDGE": "1",
            # Only with it does the application accept a WebDriver session.
            "KIV_TEST_AUTOMATION": "1",
        })
        self.env.update(env or {})
        self.driver = self.portal = None
        self.session = None
        self.request_timeout = 120  # seconds for one WebDriver request

    # --- life cycle -------------------------------------------------------
    def start(self):
        return self.start_with_args(["--automation-mode"])

    def start_with_args(self, args):
        """Starts `self.binary` (Kiv by default) under WebKitWebDriver with these arguments."""
        return self.prepare().open_session(args)

    def prepare(self):
        """The portal stand-in and the driver, ready for open_session."""
        self.portal = subprocess.Popen([sys.executable, str(HERE / "fake_portal.py"), str(self.portal_state)],
                                       env=self.env)
        self._until(lambda: (self.portal_state / "ready").exists(), 10, "the portal stand-in did not start")
        self.port = free_port()
        # The application's own output goes to <home>/kiv.log.
        self.log = open(self.home / "kiv.log", "ab")
        self.driver = subprocess.Popen([DRIVER, f"--port={self.port}", "--host=127.0.0.1"], env=self.env,
                                       stdout=self.log, stderr=self.log)
        self._until(self._driver_up, 10, "WebKitWebDriver did not start")
        return self

    def open_session(self, args=("--automation-mode",)):
        """The driver starts the application: answers once its window is open to the session."""
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": str(self.binary), "args": list(args)}}}}
        self.session = self._request("POST", "/session", caps)["sessionId"]
        return self

    def stop(self):
        # The application closes as a user closes it (the driver would kill it,
        # leaving its engines running), and the next window opens only once it
        # and everything it started have ended: killed by pid past a bound.
        started = descendants_of(self.driver.pid) if self.driver else []
        hosts = [(pid, ticks) for pid, ticks in started if self._is_host(pid)]
        for pid, _ in still_running(hosts):
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGTERM)
        wait_for_end(hosts, 60)
        if self.session:
            try:
                self._request("DELETE", f"/session/{self.session}")
            except Exception:
                pass
            self.session = None
        for proc in (self.driver, self.portal):
            if proc and proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        for pid, _ in wait_for_end(started, 30):
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)
        wait_for_end(started, 10)
        if getattr(self, "log", None):
            self.log.close()
        if self._own_home:
            shutil.rmtree(self.home, ignore_errors=True)

    def _is_host(self, pid):
        """True when the process runs the application (directly or under a tool such as valgrind)."""
        kiv = (self.build_dir / "kiv").resolve()
        try:
            if Path(f"/proc/{pid}/exe").resolve() == kiv:
                return True
            argv = Path(f"/proc/{pid}/cmdline").read_bytes().decode(errors="replace").split("\0")
        except OSError:
            return False
        return any(arg.startswith("/") and Path(arg).resolve() == kiv for arg in argv)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # --- the page ---------------------------------------------------------
    def url(self):
        return self._request("GET", f"/session/{self.session}/url")

    def run(self, script, *args):
        return self._request("POST", f"/session/{self.session}/execute/sync", {"script": script, "args": list(args)})

    def run_async(self, script, *args, timeout=30):
        self._request("POST", f"/session/{self.session}/timeouts", {"script": int(timeout * 1000)})
        return self._request("POST", f"/session/{self.session}/execute/async",
                             {"script": script, "args": list(args)})

    def wait_for_page(self, timeout=30):
        self._until(lambda: self.run("return !!(window.__KIV_HOST__ && document.readyState === 'complete')"),
                    timeout, "the page did not load with its bridge")

    def invoke(self, cmd, args=None, timeout=30):
        """{"ok": True, "value": ...} or {"ok": False, "error": "..."}, through window.__KIV_HOST__."""
        return self.run_async(
            "const [cmd, args, done] = arguments;"
            "window.__KIV_HOST__.invoke(cmd, args === null ? undefined : args)"
            ".then(value => done({ok: true, value}), error => done({ok: false, error, type: typeof error}));",
            cmd, args, timeout=timeout)

    def screenshot(self):
        """The window's view as PNG bytes, once the page's images are loaded and
        two frames have rendered: without that wait WebKit may hand back the
        frame from before the last change of the page."""
        self.run_async(
            "const done = arguments[0];"
            "const loaded = [...document.images].map(i => i.complete ? null : new Promise(r => i.onload = i.onerror = r));"
            "Promise.all([document.fonts.ready, ...loaded])"
            ".then(() => requestAnimationFrame(() => requestAnimationFrame(() => done(true))));")
        return base64.b64decode(self._request("GET", f"/session/{self.session}/screenshot"))

    def window_handles(self):
        return self._request("GET", f"/session/{self.session}/window/handles")

    def close_window(self):
        return self._request("DELETE", f"/session/{self.session}/window")

    # --- the save dialog (portal stand-in) --------------------------------
    def set_save_answer(self, path):
        (self.portal_state / "answer.json").write_text(json.dumps({"path": None if path is None else str(path)}))

    def hold_dialog(self, held):
        hold = self.portal_state / "hold"
        if held:
            hold.write_text("")
        elif hold.exists():
            hold.unlink()

    def portal_calls(self):
        log = self.portal_state / "calls.jsonl"
        if not log.exists():
            return []
        return [json.loads(line) for line in log.read_text().splitlines() if line.strip()]

    # --- the processes ------------------------------------------------------
    def host_pid(self):
        """The pid of the application the driver started (its child running `self.binary`)."""
        for pid in children_of(self.driver.pid):
            try:
                if Path(f"/proc/{pid}/exe").resolve() == self.binary.resolve():
                    return pid
            except OSError:
                continue
        raise AssertionError(f"no process of {self.binary} under the driver")

    # --- a second start of the program ------------------------------------
    def start_again(self, *args, timeout=20):
        return subprocess.run([str(self.binary), *args], env=self.env, timeout=timeout,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    # --- plumbing ---------------------------------------------------------
    def _driver_up(self):
        try:
            self._request("GET", "/status")
            return True
        except Exception:
            return False

    def _request(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=self.request_timeout) as resp:
                payload = json.loads(resp.read() or b"{}")
        except urllib.error.HTTPError as e:
            text = e.read().decode(errors="replace")
            if "invalid session id" in text:
                # The application or its page is gone: what it last said tells why.
                text += "\n--- the end of kiv.log ---\n" + self._log_tail()
            raise WebDriverError(text) from None
        return payload.get("value")

    def _log_tail(self, lines=40):
        try:
            return "\n".join((self.home / "kiv.log").read_text(errors="replace").splitlines()[-lines:])
        except OSError as e:
            return f"(unreadable: {e})"

    @staticmethod
    def _until(check, timeout, message):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if check():
                return
            time.sleep(0.1)
        raise TimeoutError(message)
