"""Drives programs' real windows through the accessibility tree (AT-SPI).

Each Session owns a private X display (Xvfb on a free display number), a
private D-Bus session bus and the accessibility bus of at-spi2-core; programs
started in it run on the xcb platform with Qt's accessibility always on.
Everything it starts is stopped and every file it makes is removed when the
session ends, whichever way it ends. Every wait is bounded.

    import vzatspi

    def test(session):
        app = session.launch(vzatspi.target("Drovane"), env={"SOFTKEY_DIR": keys})
        window = app.window("印章管理")
        window.button("读取印章列表").click()
        box = app.message_box()
        assert box.text == "请插入USBKEY后再试", box.text
        box.press("确定")

    vzatspi.main(test)

Run it with Debian's /usr/bin/python3 (python3-pyatspi); one session per
process (the AT-SPI library keeps one connection to one bus for its life).
See README.md beside this file.
"""

import contextlib
import ctypes
import os
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import traceback
import zlib

# Programs built with the sanitizers start and answer several times slower;
# VZ_ATSPI_WAIT_SCALE overrides the factor.
SCALE = float(os.environ.get("VZ_ATSPI_WAIT_SCALE") or (2 if os.environ.get("ASAN_OPTIONS") else 1))
WAIT = 10.0 * SCALE        # seconds a window or control may take to appear
START_WAIT = 15.0 * SCALE  # seconds the display, the buses or a program may take to start
POLL = 0.05
CALL_TIMEOUT_MS = int(5000 * SCALE)  # a program that does not answer a call within this fails the test

# The roles tests ask for, by the names AT-SPI gives them.
PUSH_BUTTON = "push button"
TEXT = "text"
PASSWORD_TEXT = "password text"
COMBO_BOX = "combo box"
LIST = "list"
LIST_ITEM = "list item"
TABLE = "table"
TREE = "tree"
TREE_TABLE = "tree table"
CHECK_BOX = "check box"
RADIO_BUTTON = "radio button"
LABEL = "label"
DIALOG = "dialog"
ALERT = "alert"
FRAME = "frame"
WINDOW_ROLES = (DIALOG, ALERT, FRAME, "window", "file chooser")


class AtspiError(AssertionError):
    """A step of a test failed: what was expected and what was there."""
    final = False  # true: waiting longer cannot help


class ProgramGone(AtspiError):
    """The program ended or stopped answering."""
    final = True


class Ambiguous(AtspiError):
    """Several windows or controls match where the test means one: name it better."""
    final = True


# ---- where things are --------------------------------------------------------

def build_dir():
    return os.environ["VZ_BUILD_DIR"]


def source_dir():
    return os.environ["VZ_SOURCE_DIR"]


def target(name):
    """The file of a CMake target named in the test's DEPENDS (else bin/<name>)."""
    path = os.environ.get("VZ_TARGET_" + name) or os.path.join(
        os.environ.get("VZ_BIN_DIR", os.path.join(build_dir(), "bin")), name)
    if not os.access(path, os.X_OK):
        raise AtspiError("no program %s at %s (built? named in DEPENDS?)" % (name, path))
    return path


def screenshot_dir():
    return os.path.join(build_dir(), "screenshots")


# ---- waiting -----------------------------------------------------------------

def wait_for(what, probe, timeout=WAIT, pump=None):
    """Calls probe until it returns something true and returns that; fails
    after timeout seconds, saying what was awaited and what probe last said
    (probe may raise AtspiError to explain why it is not there yet)."""
    deadline = time.monotonic() + timeout
    last = None
    while True:
        try:
            if pump is not None:
                pump()
            found = probe()
            if found:
                return found
        except AtspiError as error:
            if error.final:
                raise AtspiError("%s while waiting for %s" % (error, what)) if isinstance(error, Ambiguous) else error
            last = str(error)
        except Exception as error:  # GLib.Error of a D-Bus call
            if _no_reply(error):
                raise _not_answering("waiting for " + what) from None
            if not _vanished(error):
                raise
            last = str(error)  # the tree changed while it was read: look again
        if time.monotonic() >= deadline:
            raise AtspiError("waited %.1f s for %s%s" % (timeout, what, ": " + last if last else ""))
        time.sleep(POLL)


def _no_reply(error):
    text = str(error)
    return any(sign in text for sign in ("Did not receive a reply", "Timeout", "NoReply", "timed out"))


def _vanished(error):
    """An object that went away between being listed and being asked (a window
    opening or closing at that moment)."""
    text = str(error)
    return "No such object path" in text or "UnknownObject" in text


def _not_answering(doing):
    return ProgramGone("the program did not answer an accessibility call within %d s (%s)"
                       % (CALL_TIMEOUT_MS // 1000, doing))


# ---- processes ---------------------------------------------------------------

_PR_SET_CHILD_SUBREAPER = 36


def _become_subreaper():
    """Daemons that the buses start (the accessibility bus, its registry) come
    back to this process when their parents die, so that they are reaped and
    stopped here instead of lingering."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(_PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)


def _children_of(pid):
    """Process ids whose parent is pid (from /proc)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry, "rb") as stat:
                fields = stat.read().rsplit(b")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            found.append(int(entry))
    return found


def _descendants_of(pid):
    found = []
    for child in _children_of(pid):
        found.append(child)
        found.extend(_descendants_of(child))
    return found


def _signal(pid, sig):
    with contextlib.suppress(ProcessLookupError, PermissionError):
        os.kill(pid, sig)


def _reap_all():
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def _stop_tree(root_pid, grace):
    """Stops root_pid and everything below it: SIGTERM, then SIGKILL after grace seconds."""
    pids = _descendants_of(root_pid) + [root_pid]
    for pid in pids:
        _signal(pid, signal.SIGTERM)
    deadline = time.monotonic() + grace
    while time.monotonic() < deadline:
        _reap_all()
        if not any(os.path.exists("/proc/%d" % pid) and not _is_zombie(pid) for pid in pids):
            return
        time.sleep(POLL)
    for pid in _descendants_of(root_pid) + pids:
        _signal(pid, signal.SIGKILL)
    _reap_all()


def _is_zombie(pid):
    try:
        with open("/proc/%d/stat" % pid, "rb") as stat:
            return stat.read().rsplit(b")", 1)[1].split()[0] == b"Z"
    except OSError:
        return True


def _read_line_from(fd, process, what, timeout=START_WAIT):
    """The first line a starting daemon writes to fd, or a failure naming it."""
    deadline = time.monotonic() + timeout
    data = b""
    while b"\n" not in data:
        left = deadline - time.monotonic()
        if left <= 0:
            raise AtspiError("%s did not start within %.0f s" % (what, timeout))
        ready, _, _ = select.select([fd], [], [], min(left, 0.2))
        if ready:
            chunk = os.read(fd, 4096)
            if not chunk:
                break
            data += chunk
        elif process.poll() is not None:
            break
    if b"\n" not in data:
        raise AtspiError("%s exited (status %s) before it was ready" % (what, process.poll()))
    return data.split(b"\n", 1)[0].decode().strip()


_BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=%s</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


# ---- screenshots -------------------------------------------------------------

def _png(width, height, rgb_rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
    raw = b"".join(b"\x00" + row for row in rgb_rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))


def xwd_to_png(xwd_path, png_path):
    """Converts the frame buffer Xvfb keeps in XWD form (-fbdir) to a PNG file."""
    with open(xwd_path, "rb") as source:
        data = source.read()
    if len(data) < 100:
        raise AtspiError("frame buffer %s is too short" % xwd_path)
    header = struct.unpack(">25I", data[:100])
    header_size, version, _, depth, width, height = header[0:6]
    byte_order, bits_per_pixel, bytes_per_line = header[7], header[11], header[12]
    ncolors = header[19]
    if version != 7 or bits_per_pixel != 32 or depth != 24:
        raise AtspiError("frame buffer format not handled (version %d, %d bits per pixel, depth %d)"
                         % (version, bits_per_pixel, depth))
    offset = header_size + ncolors * 12
    if len(data) < offset + bytes_per_line * height:
        raise AtspiError("frame buffer %s is truncated" % xwd_path)
    rows = []
    for y in range(height):
        row = data[offset + y * bytes_per_line: offset + y * bytes_per_line + width * 4]
        if byte_order == 0:  # least significant byte first: B G R x
            b, g, r = row[0::4], row[1::4], row[2::4]
        else:                # x R G B
            r, g, b = row[1::4], row[2::4], row[3::4]
        rgb = bytearray(width * 3)
        rgb[0::3], rgb[1::3], rgb[2::3] = r, g, b
        rows.append(bytes(rgb))
    os.makedirs(os.path.dirname(png_path) or ".", exist_ok=True)
    with open(png_path, "wb") as out:
        out.write(_png(width, height, rows))
    return png_path


# ---- the session -------------------------------------------------------------

Atspi = None  # gi.repository.Atspi, imported once the session's buses exist


def _import_atspi():
    global Atspi
    if Atspi is None:
        import gi
        gi.require_version("Atspi", "2.0")
        from gi.repository import Atspi as module
        Atspi = module
        # A program that stops answering fails the call within seconds.
        Atspi.set_timeout(CALL_TIMEOUT_MS, CALL_TIMEOUT_MS)
    return Atspi


class Session:
    """A private display and accessibility bus for one test. Use as a context
    manager, or through main()."""

    _used = False

    def __init__(self, name=None, screen="1280x1024x24"):
        self.name = name or os.path.splitext(os.path.basename(sys.argv[0]))[0]
        self.screen = screen
        self.tmp = None
        self.env = {}
        self._daemons = []   # Popen of Xvfb, dbus-daemon, at-spi-bus-launcher
        self.apps = []
        self._shots = 0

    # -- start and stop --

    def __enter__(self):
        if Session._used:
            raise AtspiError("one session per process: the AT-SPI library stays bound to its first bus")
        Session._used = True
        try:
            self._start()
        except BaseException:
            self._stop()
            raise
        return self

    def __exit__(self, kind, error, trace):
        try:
            if error is None:
                self._check_programs_ended_cleanly()
            elif not isinstance(error, KeyboardInterrupt):
                self.report_failure()
        finally:
            self._stop()
        return False

    def _check_programs_ended_cleanly(self):
        """A sanitizer report or a crash of a program fails the test even when
        every step passed (the program may have failed after the last one)."""
        for app in self.apps:
            problem = app.problem()
            if problem:
                self.report_failure()
                raise AtspiError("%s %s" % (app.name, problem))

    def _start(self):
        for tool, package in (("Xvfb", "xvfb"), ("dbus-daemon", "dbus"), ("dbus-send", "dbus"),
                              ("/usr/libexec/at-spi-bus-launcher", "at-spi2-core"), ("xprop", "x11-utils"),
                              ("xwininfo", "x11-utils")):
            if shutil.which(tool) is None:
                raise AtspiError("%s is missing: install the Debian package %s (./dev installs it)" % (tool, package))
        _become_subreaper()
        self.tmp = tempfile.mkdtemp(prefix="vzatspi-")
        os.chmod(self.tmp, 0o700)
        runtime = os.path.join(self.tmp, "runtime")
        os.mkdir(runtime, 0o700)
        display = self._start_xvfb()
        self.env = {"DISPLAY": display, "XDG_RUNTIME_DIR": runtime, "GSETTINGS_BACKEND": "memory"}
        self.env["DBUS_SESSION_BUS_ADDRESS"] = self._start_session_bus()
        # Programs find the accessibility bus as on a desktop (the display's
        # AT_SPI_BUS property, org.a11y.Bus): Qt 6.4 given AT_SPI_BUS_ADDRESS
        # connects but never registers with the registry.
        self.accessibility_bus = self._start_accessibility_bus()
        os.environ.update(self.env)
        _import_atspi()

    def _spawn(self, argv, log_name, env=None, pass_fds=()):
        log = open(os.path.join(self.tmp, log_name), "wb")
        try:
            process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                       env=env, pass_fds=pass_fds, cwd=self.tmp)
        finally:
            log.close()
        return process

    def _start_xvfb(self):
        read_end, write_end = os.pipe()
        try:
            xvfb = self._spawn(["Xvfb", "-displayfd", str(write_end), "-screen", "0", self.screen,
                                "-nolisten", "tcp", "-noreset", "-fbdir", self.tmp], "xvfb.log",
                               pass_fds=(write_end,))
            self._daemons.append(xvfb)
            os.close(write_end)
            write_end = None
            return ":" + _read_line_from(read_end, xvfb, "Xvfb")
        finally:
            os.close(read_end)
            if write_end is not None:
                os.close(write_end)

    def _start_session_bus(self):
        config = os.path.join(self.tmp, "session-bus.conf")
        with open(config, "w") as out:
            out.write(_BUS_CONFIG % self.tmp)
        read_end, write_end = os.pipe()
        try:
            bus = self._spawn(["dbus-daemon", "--config-file=" + config, "--nofork",
                               "--print-address=%d" % write_end], "session-bus.log", pass_fds=(write_end,))
            self._daemons.append(bus)
            os.close(write_end)
            write_end = None
            return _read_line_from(read_end, bus, "the D-Bus session bus")
        finally:
            os.close(read_end)
            if write_end is not None:
                os.close(write_end)

    def _start_accessibility_bus(self):
        env = dict(os.environ, **self.env)
        launcher = self._spawn(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"],
                               "at-spi-bus-launcher.log", env=env)
        self._daemons.append(launcher)

        def address():
            if launcher.poll() is not None:
                raise AtspiError("at-spi-bus-launcher exited with status %s" % launcher.returncode)
            reply = subprocess.run(["dbus-send", "--session", "--print-reply=literal", "--reply-timeout=2000",
                                    "--dest=org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus.GetAddress"],
                                   env=env, capture_output=True, text=True, timeout=5)
            if reply.returncode != 0:
                raise AtspiError(reply.stderr.strip())
            return reply.stdout.strip()
        return wait_for("the accessibility bus", address, START_WAIT)

    def _stop(self):
        for app in self.apps:
            app.stop()
        for daemon in reversed(self._daemons):
            _stop_tree(daemon.pid, 3.0)
        # Whatever the buses started and left behind came back to this process.
        for orphan in _children_of(os.getpid()):
            _stop_tree(orphan, 1.0)
        _reap_all()
        self._daemons = []
        if self.tmp is not None:
            shutil.rmtree(self.tmp, ignore_errors=True)
            self.tmp = None

    # -- programs --

    def launch(self, program, args=(), env=None, name=None):
        """Starts a program on the session's display; env adds to (or, with
        None values, removes from) the test's environment."""
        child_env = dict(os.environ)
        child_env.update(self.env)
        child_env.update({"QT_QPA_PLATFORM": "xcb", "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1"})
        if child_env.get("ASAN_OPTIONS"):
            # libxkbcommon-x11 strndup()s the X server's atom names, which are
            # not NUL-terminated; strict string checking takes that bounded
            # read for an overflow. The rest of the sanitizer tree's options stay.
            child_env["ASAN_OPTIONS"] += ":strict_string_checks=0"
        for key, value in (env or {}).items():
            if value is None:
                child_env.pop(key, None)
            else:
                child_env[key] = str(value)
        name = name or os.path.basename(program)
        log = "%s-%d.log" % (name, len(self.apps))
        process = self._spawn([program] + [str(arg) for arg in args], log, env=child_env)
        app = App(self, process, name, os.path.join(self.tmp, log))
        self.apps.append(app)
        return app

    # -- the screen --

    def screenshot(self, name=None):
        """Saves the whole display as <build>/screenshots/atspi-<test>-<name>.png; returns the path."""
        self._shots += 1
        name = name or "shot%d" % self._shots
        path = os.path.join(screenshot_dir(), "atspi-%s-%s.png" % (self.name, name))
        return xwd_to_png(os.path.join(self.tmp, "Xvfb_screen0"), path)

    def x_windows(self):
        """The program windows on the display (children of the root window):
        a list of dicts with id, title (_NET_WM_NAME, None when absent),
        wm_name (WM_NAME, None when absent), viewable and geometry (x, y,
        width, height)."""
        tree = self._x_tool(["xwininfo", "-root", "-children"])
        windows = []
        for window_id in re.findall(r"^\s+(0x[0-9a-f]+) ", tree, re.M):
            info = self._x_tool(["xwininfo", "-id", window_id])
            geometry = tuple(int(re.search(field + r":\s+(-?\d+)", info).group(1)) for field in
                             ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"))
            windows.append({"id": window_id, "title": self._x_text(window_id, "_NET_WM_NAME"),
                            "wm_name": self._x_text(window_id, "WM_NAME"),
                            "viewable": "IsViewable" in info, "geometry": geometry})
        return windows

    def x_window_of(self, node):
        """The X window showing a top-level window of the tree (found by its place on screen)."""
        extents = node.accessible.get_extents(Atspi.CoordType.SCREEN)
        place = (extents.x, extents.y, extents.width, extents.height)
        windows = [w for w in self.x_windows() if w["viewable"] and w["geometry"] == place]
        if len(windows) != 1:
            raise AtspiError("%d X windows at %s for %s: %s" % (len(windows), place, node, self.x_windows()))
        return windows[0]

    def x_identity(self, node):
        """How desktops know a top-level window's program: its X window class
        (WM_CLASS: instance and class) and the sizes of its icons
        (_NET_WM_ICON), for instance {"class": ("main", "main"), "icons": [16, 32, 48, 256]}."""
        window_id = self.x_window_of(node)["id"]
        wm_class = self._x_tool(["xprop", "-id", window_id, "-notype", "WM_CLASS"])
        icons = self._x_tool(["xprop", "-id", window_id, "-notype", "_NET_WM_ICON"])
        return {"class": tuple(re.findall(r'"([^"]*)"', wm_class)),
                "icons": sorted(int(w) for w, h in re.findall(r"Icon \((\d+) x (\d+)\)", icons) if w == h)}

    def _x_tool(self, argv):
        done = subprocess.run(argv, env=dict(os.environ, LC_ALL="C.UTF-8", **self.env),
                              capture_output=True, text=True, timeout=5)
        if done.returncode != 0:
            raise AtspiError("%s failed: %s" % (" ".join(argv), done.stderr.strip()))
        return done.stdout

    def _x_text(self, window_id, prop):
        """A text property of an X window: "" when empty, None when absent."""
        out = self._x_tool(["xprop", "-id", window_id, "-notype", prop]).strip()
        match = re.match(re.escape(prop) + r' =(?: "(.*)")?$', out, re.S)
        if match is None:
            return None
        return re.sub(r'\\(["\\])', r"\1", match.group(1) or "")

    # -- failures --

    def report_failure(self):
        """On a failed step: a picture of the display, each program's tree and output."""
        print("---- AT-SPI test %s failed" % self.name, file=sys.stderr)
        with contextlib.suppress(Exception):
            print("screenshot: %s" % self.screenshot("failure"), file=sys.stderr)
        for app in self.apps:
            print("---- accessibility tree of %s:\n%s" % (app.name, app.dump()), file=sys.stderr)
            print("---- output of %s (%s):\n%s" % (app.name, app.status(), app.output()), file=sys.stderr)


# ---- programs ----------------------------------------------------------------

class App:
    """A program started in a session."""

    def __init__(self, session, process, name, log):
        self.session = session
        self.process = process
        self.name = name
        self.log = log
        self._root = None
        self.answering = True  # false once an accessibility call went unanswered

    @property
    def pid(self):
        return self.process.pid

    def output(self):
        with open(self.log, "rb") as log:
            return log.read().decode("utf-8", "replace")

    def status(self):
        code = self.process.poll()
        return "running" if code is None else "exited with status %d" % code

    def problem(self):
        """What went wrong inside the program, as far as its output and status tell."""
        output = self.output()
        for marker in ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"):
            if marker in output:
                return "reported %r; its output:\n%s" % (marker, output)
        code = self.process.poll()
        if code is not None and code < 0 and -code not in (signal.SIGTERM, signal.SIGKILL):
            return "died of signal %d; its output:\n%s" % (-code, output)
        return None

    def _check_running(self):
        if self.process.poll() is not None:
            raise ProgramGone("%s %s; its output:\n%s" % (self.name, self.status(), self.output()))

    def root(self, timeout=START_WAIT):
        """The program's application object in the accessibility registry."""
        if self._root is None:
            def find():
                self._check_running()
                desktop = Atspi.get_desktop(0)
                Atspi.Accessible.clear_cache(desktop)
                for index in range(desktop.get_child_count()):
                    candidate = desktop.get_child_at_index(index)
                    if candidate is not None and candidate.get_process_id() == self.pid:
                        return candidate
                return None
            self._root = wait_for("%s to appear in the accessibility registry" % self.name, find, timeout)
        return self._root

    def refresh(self):
        _pump()
        Atspi.Accessible.clear_cache(self.root())

    def windows(self):
        """The program's top-level windows now (those showing)."""
        self.refresh()
        return [node for node in _children(self, self.root()) if _is_showing(node.accessible)]

    def window(self, name=None, role=None, timeout=WAIT):
        """Waits for a showing top-level window with this title (and/or role)."""
        def find():
            self._check_running()
            windows = self.windows()
            matches = [w for w in windows if (name is None or _same_label(w.name, name)) and
                       (role is None or w.role == role)]
            if len(matches) > 1:
                raise Ambiguous("several windows match: %s" % _listing(matches))
            if not matches:
                raise AtspiError("windows open: %s" % (_listing(windows) or "none"))
            return matches[0]
        return wait_for("window %s%s of %s" % (_quoted(name), " (%s)" % role if role else "", self.name),
                        find, timeout)

    def message_box(self, caption=None, timeout=WAIT):
        """Waits for a message box (an alert window); caption=None takes any,
        else the one whose title on screen is caption ("" for an untitled box)."""
        if caption is None:
            return MessageBox(self.window(None, ALERT, timeout))

        def find():
            self._check_running()
            boxes = [MessageBox(node) for node in self.windows() if node.role == ALERT]
            for box in boxes:
                if box.caption == caption:
                    return box
            raise AtspiError("message boxes open: %s" % (", ".join(_quoted(box.caption) for box in boxes) or "none"))
        return wait_for("message box %s of %s" % (_quoted(caption), self.name), find, timeout)

    def wait_gone(self, node, timeout=WAIT):
        """Waits until a window is no longer showing."""
        def gone():
            self._check_running()
            self.refresh()
            return not _is_showing(node.accessible)
        wait_for("window %s to close" % _quoted(node.name), gone, timeout)

    def wait_exit(self, timeout=WAIT):
        """Waits for the program to end by itself; returns its exit status."""
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AtspiError("%s did not exit within %.0f s" % (self.name, timeout)) from None

    def stop(self):
        if self.process.poll() is None:
            _stop_tree(self.process.pid, 3.0)
        with contextlib.suppress(subprocess.TimeoutExpired):
            self.process.wait(1)

    def dump(self):
        """The program's tree as text (for failure reports); never fails."""
        if self.process.poll() is not None:
            return "(%s)" % self.status()
        if not self.answering:
            return "(not answering)"
        try:
            return Node(self, self.root(timeout=1)).dump()
        except Exception as error:
            return "(not available: %s)" % ("not answering" if _no_reply(error) else error)


def _children(app, accessible):
    """The children of an object; a program that does not answer fails the test
    (the AT-SPI library then reports -1 children)."""
    count = accessible.get_child_count()
    if count < 0:
        app.answering = False
        raise _not_answering("listing the contents of %s" % app.name)
    found = []
    for index in range(count):
        child = accessible.get_child_at_index(index)
        if child is None:
            continue
        try:
            found.append(Node(app, child, child.get_role_name(), child.get_name() or ""))
        except Exception as error:  # GLib.Error of a D-Bus call
            if not _vanished(error):
                raise
    return found


def _pump():
    """Lets the AT-SPI library handle the events queued for it."""
    from gi.repository import GLib
    context = GLib.MainContext.default()
    while context.pending():
        context.iteration(False)


def _is_showing(accessible):
    try:
        return accessible.get_state_set().contains(Atspi.StateType.SHOWING)
    except Exception as error:  # gone with its window, unless the program stopped answering
        if _no_reply(error):
            raise
        return False


def _strip_mnemonic(label):
    """"持有人(H)" and "持有人(&H)" read as "持有人"; trailing colons go too."""
    label = re.sub(r"\(&?[A-Za-z0-9]\)$", "", label or "")
    return label.replace("&", "").rstrip(":：")


def _same_label(label, wanted):
    return label == wanted or _strip_mnemonic(label) == _strip_mnemonic(wanted)


def _quoted(name):
    return '"%s"' % name if name is not None else "(any)"


def _listing(nodes):
    return ", ".join("%s %s" % (n.role, _quoted(n.name)) for n in nodes)


# ---- controls ----------------------------------------------------------------

# Action names, most likely first, for "click" (a person's click or activation).
_CLICK_ACTIONS = ("press", "click", "activate", "toggle", "jump")


class Node:
    """One object of a program's accessibility tree: a window or a control."""

    def __init__(self, app, accessible, role=None, name=None):
        self.app = app
        self.accessible = accessible
        self._seen = (role, name)  # as found, for messages that must not call the program

    # -- what it is --

    @property
    def role(self):
        return self.accessible.get_role_name()

    @property
    def name(self):
        return self.accessible.get_name() or ""

    def labels(self):
        """Its name and the names of the labels that label it (how a screen
        reader names a combo box or a list next to its label)."""
        names = [self.name]
        for target in _relation_targets(self.accessible, Atspi.RelationType.LABELLED_BY):
            names.append(target.get_name() or "")
        return names

    @property
    def text(self):
        """The text it shows: its Text interface, else its name."""
        text = self.accessible.get_text_iface() if _has(self.accessible, "Text") else None
        if text is not None:
            return text.get_text(0, text.get_character_count())
        return self.name

    def states(self):
        return {state.value_nick for state in self.accessible.get_state_set().get_states()}

    def is_enabled(self):
        return "enabled" in self.states()

    def is_checked(self):
        return "checked" in self.states()

    def __repr__(self):
        role, name = self._seen
        if role is None:
            role, name = self.role, self.name
            self._seen = (role, name)
        return "<%s %s>" % (role, _quoted(name))

    # -- finding controls inside it --

    def children(self):
        return _children(self.app, self.accessible)

    def descendants(self):
        for child in self.children():
            yield child
            yield from child.descendants()

    def find_all(self, role=None, name=None):
        """Controls inside it with this role and accessible name (or label), now."""
        self.app.refresh()
        nodes = list(self.descendants())
        # Qt gives some controls (lists, tables) no labelled-by relation, only
        # their label a label-for one.
        labelled = {}
        for node in nodes:
            for target in _relation_targets(node.accessible, Atspi.RelationType.LABEL_FOR):
                labelled.setdefault(_key(target), []).append(node.name)
        return [node for node in nodes
                if (role is None or node.role == role) and
                (name is None or any(_same_label(label, name)
                                     for label in node.labels() + labelled.get(_key(node.accessible), [])))]

    def find(self, role=None, name=None, timeout=WAIT):
        """Waits for the one control with this role and name; fails when
        there is none in time or when several match."""
        def one():
            self.app._check_running()
            matches = [node for node in self.find_all(role, name) if _is_showing(node.accessible)]
            if role is None and any(node.role != LABEL for node in matches):
                matches = [node for node in matches if node.role != LABEL]  # the control, not its label
            if len(matches) > 1:
                raise Ambiguous("%d controls match: %s" % (len(matches), _listing(matches)))
            return matches[0] if matches else None
        return wait_for("%s %s in %s" % (role or "control", _quoted(name), self), one, timeout)

    def button(self, name, timeout=WAIT):
        return self.find(PUSH_BUTTON, name, timeout)

    def edit(self, name=None, timeout=WAIT):
        """An edit field (text or password text) by its label."""
        def one():
            matches = [n for n in self.find_all(None, name)
                       if n.role in (TEXT, PASSWORD_TEXT) and _has(n.accessible, "EditableText")
                       and _is_showing(n.accessible)]
            if len(matches) > 1:
                raise Ambiguous("%d edit fields match: %s" % (len(matches), _listing(matches)))
            return matches[0] if matches else None
        return wait_for("edit field %s in %s" % (_quoted(name), self), one, timeout)

    def combo(self, name, timeout=WAIT):
        return self.find(COMBO_BOX, name, timeout)

    def list(self, name=None, timeout=WAIT):
        return self.find(LIST, name, timeout)

    def view(self, name=None, timeout=WAIT):
        """A list, table or tree (a list with columns) by its label."""
        def one():
            matches = [n for n in self.find_all(None, name)
                       if n.role in (LIST, TABLE, TREE, TREE_TABLE) and _is_showing(n.accessible)]
            if len(matches) > 1:
                raise Ambiguous("%d lists match: %s" % (len(matches), _listing(matches)))
            return matches[0] if matches else None
        return wait_for("list, table or tree %s in %s" % (_quoted(name), self), one, timeout)

    def check_box(self, name, timeout=WAIT):
        return self.find(CHECK_BOX, name, timeout)

    def radio(self, name, timeout=WAIT):
        return self.find(RADIO_BUTTON, name, timeout)

    def label(self, name, timeout=WAIT):
        return self.find(LABEL, name, timeout)

    def wait_label(self, text, timeout=WAIT):
        """Waits until a label showing this text is in the window (a status
        line, a result); fails listing the labels there."""
        def shown():
            labels = [n for n in self.find_all(LABEL) if _is_showing(n.accessible)]
            if any(n.text == text for n in labels):
                return True
            raise AtspiError("labels: %s" % [n.text for n in labels])
        return wait_for("label %r in %s" % (text, self), shown, timeout)

    # -- acting on it --

    def actions(self):
        if not _has(self.accessible, "Action"):
            return []
        action = self.accessible.get_action_iface()
        return [action.get_action_name(i) for i in range(action.get_n_actions())]

    def do(self, action_name):
        """Runs the named action (as a screen reader's user would)."""
        names = [n.lower() for n in self.actions()]
        if action_name.lower() not in names:
            raise AtspiError("%s has no action %s; it has %s" % (self, action_name, self.actions() or "none"))
        if not self.accessible.get_action_iface().do_action(names.index(action_name.lower())):
            raise AtspiError("%s refused the action %s" % (self, action_name))

    def click(self):
        """Presses a button, toggles a check box, checks a radio button."""
        if not self.is_enabled():
            raise AtspiError("%s is disabled" % self)
        names = [n.lower() for n in self.actions()]
        for wanted in _CLICK_ACTIONS:
            if wanted in names:
                return self.do(wanted)
        raise AtspiError("%s has no press action; it has %s" % (self, self.actions() or "none"))

    def set_text(self, text):
        """Replaces the text of an edit field and checks that it took it."""
        if not _has(self.accessible, "EditableText"):
            raise AtspiError("%s cannot be edited" % self)
        if not self.accessible.get_editable_text_iface().set_text_contents(text):
            raise AtspiError("%s refused the text %r" % (self, text))
        wait_for("%s to show %r" % (self, text), lambda: self.text == text, 2.0, pump=self.app.refresh)

    def type_text(self, text):
        """Types into an edit field key by key (the X server's keyboard, as a
        person types: the program sees key presses and textEdited), after
        giving it the focus; checks that the field ends with the text.
        Only characters of the keyboard (ASCII): set_text() takes the others."""
        if not text.isascii():
            raise AtspiError("type_text() types ASCII only (the X keyboard has no key for %r); use set_text()" % text)
        before = self.text
        self.focus()
        Atspi.generate_keyboard_event(0, text, Atspi.KeySynthType.STRING)
        wait_for("%s to show %r typed after %r" % (self, text, before), lambda: self.text.endswith(text), 2.0,
                 pump=self.app.refresh)

    def press_key(self, key):
        """Presses one key ("Escape", "Return", "Tab", "BackSpace", "Down"...)
        on the keyboard, to whatever has the focus."""
        keysym = _keysym(key)
        if not Atspi.generate_keyboard_event(keysym, None, Atspi.KeySynthType.SYM):
            raise AtspiError("the key %s could not be pressed" % key)

    def focus(self):
        """Gives it the keyboard focus (and its window the activation)."""
        if not self.accessible.get_component_iface().grab_focus():
            raise AtspiError("%s did not take the focus" % self)
        wait_for("%s to have the focus" % self, lambda: "focused" in self.states(), 2.0, pump=self.app.refresh)

    def mouse_click(self, double=False):
        """A real mouse click (XTest) in the middle of the control."""
        extents = self.accessible.get_extents(Atspi.CoordType.SCREEN)
        if extents.width <= 0 or extents.height <= 0:
            raise AtspiError("%s has no area on screen to click" % self)
        x, y = extents.x + extents.width // 2, extents.y + extents.height // 2
        Atspi.generate_mouse_event(x, y, "b1d" if double else "b1c")

    def items(self):
        """The item nodes of a list, combo box, table or tree."""
        return [n for n in self.descendants() if n.role in (LIST_ITEM, "table cell", "tree item", "menu item")]

    def select(self, item, double=False):
        """Picks the item with this text in a list (a click on it) or in a
        combo box (opens its list, then a click on the item); double=True
        double-clicks a list item."""
        if self.role == COMBO_BOX:
            return self._select_in_combo(item)
        node = self._item(item)
        if not _is_showing(node.accessible):
            raise AtspiError("item %r of %s is scrolled out of sight" % (item, self))
        node.mouse_click(double)
        if not double:
            wait_for("item %r of %s to be selected" % (item, self), lambda: "selected" in node.states(),
                     2.0, pump=self.app.refresh)
        return node

    def _item(self, item):
        self.app.refresh()
        items = self.items()
        for node in items:
            if node.name == item:
                return node
        raise AtspiError("%s has no item %r; items: %s" % (self, item, [n.name for n in items]))

    def _select_in_combo(self, item):
        if self.name == item:
            return self
        self._item(item)  # fails at once, listing the items, when there is no such item
        self.do("press")
        node = wait_for("the list of %s to open" % self,
                        lambda: next((n for n in self.items() if n.name == item and _is_showing(n.accessible)), None),
                        2.0, pump=self.app.refresh)
        node.mouse_click()
        wait_for("%s to show %r" % (self, item), lambda: self.name == item, 2.0, pump=self.app.refresh)
        return self

    # -- for failure reports --

    def dump(self, depth=0):
        line = "%s%s %s" % ("  " * depth, self.role, _quoted(self.name))
        extra = [label for label in self.labels()[1:] if label]
        if extra:
            line += " labelled %s" % extra
        if self.role in (TEXT, PASSWORD_TEXT, LABEL) and self.text != self.name:
            line += " text %r" % self.text
        lines = [line]
        for child in self.children():
            lines.append(child.dump(depth + 1))
        return "\n".join(lines)


def _keysym(name):
    """The X keysym of a key name ("Escape", "Return", "a")."""
    xlib = ctypes.CDLL("libX11.so.6")
    xlib.XStringToKeysym.restype = ctypes.c_ulong
    xlib.XStringToKeysym.argtypes = [ctypes.c_char_p]
    keysym = xlib.XStringToKeysym(name.encode())
    if keysym == 0:
        raise AtspiError("no key named %r" % name)
    return keysym


def _relation_targets(accessible, kind):
    targets = []
    for relation in accessible.get_relation_set() or []:
        if relation.get_relation_type() == kind:
            targets.extend(relation.get_target(i) for i in range(relation.get_n_targets()))
    return targets


def _key(accessible):
    """Identifies an object of one program's tree across lookups: its object path."""
    return accessible.path


def _has(accessible, interface):
    try:
        return interface in accessible.get_interfaces()
    except Exception as error:
        if _no_reply(error):
            raise
        return False


class MessageBox:
    """A message box: its caption, its text and its buttons."""

    def __init__(self, node):
        self.node = node

    @property
    def caption(self):
        """The title a person sees on the box (its X window's _NET_WM_NAME).
        Its accessible name is no substitute: Qt names a box without a
        caption after its text."""
        return self.node.app.session.x_window_of(self.node)["title"]

    @property
    def text(self):
        """The message: the box's label that is not the caption (the longest)."""
        self.node.app.refresh()
        labels = [n.text for n in self.node.descendants() if n.role == LABEL and n.text]
        if not labels:
            raise AtspiError("message box %s shows no text" % _quoted(self.caption))
        return max(labels, key=len)

    def buttons(self):
        return [n.name for n in self.node.find_all(PUSH_BUTTON)]

    def press(self, button, timeout=WAIT):
        """Presses the button with this text ("确定", "取消", "是", "否") and waits for the box to close."""
        self.node.button(button, timeout=2.0).click()
        self.node.app.wait_gone(self.node, timeout)

    def __repr__(self):
        return "<message box %s>" % _quoted(self.caption)


# ---- running a test ----------------------------------------------------------

def main(test, **session_options):
    """Runs test(session) in a fresh session and exits 0 when it passes; on a
    failure prints the step, a screenshot path, the programs' trees and
    output, and exits 1. The whole run is bounded by VZ_ATSPI_TIMEOUT (set by
    vz_atspi_test) less a margin for the tear-down."""
    limit = int(os.environ.get("VZ_ATSPI_TIMEOUT", "120"))

    def overtime(signum, frame):
        raise AtspiError("the test ran out of its %d s" % limit)
    signal.signal(signal.SIGALRM, overtime)
    signal.alarm(max(limit - 15, 10))
    signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit("stopped by SIGTERM"))
    try:
        with Session(**session_options) as session:
            test(session)
    except AtspiError as error:
        signal.alarm(0)
        traceback.print_exc()
        print("FAILED: %s" % error, file=sys.stderr)
        sys.exit(1)
    except Exception as error:
        signal.alarm(0)
        traceback.print_exc()
        if _no_reply(error):
            print("FAILED: %s" % _not_answering("see the step above"), file=sys.stderr)
        sys.exit(1)
    signal.alarm(0)
    print("passed")
    sys.exit(0)
