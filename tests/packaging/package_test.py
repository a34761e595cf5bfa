"""The Debian package as a user gets it: cpack builds vidozozir_<version>_<arch>.deb
from the build tree, dpkg-deb unpacks it into a throw-away root, and the
programs run from there offscreen, with nothing of the build tree on their
paths: softkey --help answers and softkey enrols a key under the packaged
demo CA; main shows its window and starts the installed Drovane from its own
directory, which shows its window; Senmora shows its window (a probe preloaded
into the programs reports each window and saves its picture). lintian finds no error in the package; its
other findings are printed.

Skipped (status 77) when a Debian packaging tool is missing (cpack needs file and
dpkg-shlibdeps for the dependencies)."""
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

BUILD = os.environ["VZ_BUILD_DIR"]
PROBE = os.environ["VZ_WINDOW_PROBE"]
VERSION = os.environ["VZ_VERSION"]
SKIP = 77
WAIT = 30  # seconds for a program to show its window or end

PROGRAMS = ["main", "Senmora", "Drovane", "softkey", "yastel-stamp", "appserver"]
LIBRARIES = ["libOlbrith.so", "libPellix.so", "libTurvex.so", "libYastel.so", "libsoftkey-pkcs11.so"]
STARTED_BY_A_USER = ["main", "Senmora", "Drovane"]


def fail(message):
    print("FAILED: " + message, file=sys.stderr)
    sys.exit(1)


def run(argv, **kwargs):
    done = subprocess.run(argv, capture_output=True, text=True, **kwargs)
    if done.returncode != 0:
        fail("%s exited with %d:\n%s%s" % (" ".join(argv), done.returncode, done.stdout, done.stderr))
    return done.stdout


def require_tools():
    for tool, package in (("dpkg-deb", "dpkg"), ("dpkg-shlibdeps", "dpkg-dev"), ("file", "file"),
                          ("lintian", "lintian"), ("cpack", "cmake")):
        if shutil.which(tool) is None:
            print("SKIPPED: %s is missing: install the Debian package %s (./dev installs it)" % (tool, package))
            sys.exit(SKIP)


def build_package(out):
    run(["cpack", "-G", "DEB", "--config", os.path.join(BUILD, "CPackConfig.cmake"), "-B", out], cwd=out)
    arch = run(["dpkg", "--print-architecture"]).strip()
    package = os.path.join(out, "vidozozir_%s_%s.deb" % (VERSION, arch))
    if not os.path.isfile(package):
        fail("no %s among %s" % (os.path.basename(package), os.listdir(out)))
    return package


def check_control(package):
    control = run(["dpkg-deb", "--field", package])
    depends = next((line for line in control.splitlines() if line.startswith("Depends:")), "")
    for library in ("libc6", "libqt6widgets6", "libssl3", "libcurl4"):
        if library not in depends:
            fail("the computed dependencies lack %s: %r" % (library, depends))


def check_layout(root):
    usr = os.path.join(root, "usr")
    missing = [p for p in PROGRAMS if not os.access(os.path.join(usr, "bin", p), os.X_OK)]
    libdirs = glob.glob(os.path.join(usr, "lib", "**", "vidozozir"), recursive=True)
    if len(libdirs) != 1:
        fail("one private library folder expected under usr/lib, found %s" % libdirs)
    missing += [l for l in LIBRARIES if not os.path.isfile(os.path.join(libdirs[0], l))]
    share = os.path.join(usr, "share")
    expected = ["vidozozir/demo-pki/ca-root.crt", "vidozozir/demo-pki/platform.key", "doc/vidozozir/copyright",
                "doc/vidozozir/changelog.gz"]
    expected += ["man/man1/%s.1.gz" % p for p in PROGRAMS]
    for program in STARTED_BY_A_USER:
        expected += ["applications/vidozozir-%s.desktop" % program,
                     "icons/hicolor/scalable/apps/vidozozir-%s.svg" % program,
                     "icons/hicolor/48x48/apps/vidozozir-%s.png" % program,
                     "icons/hicolor/256x256/apps/vidozozir-%s.png" % program]
    missing += [f for f in expected if not os.path.isfile(os.path.join(share, f))]
    # Modules registered with p11-kit name files of the package.
    for registration in glob.glob(os.path.join(share, "p11-kit", "modules", "*.module")):
        named = [line.split(":", 1)[1].strip() for line in read(registration).splitlines()
                 if line.startswith("module:")]
        missing += ["%s (named by %s)" % (m, os.path.basename(registration)) for m in named
                    if not os.path.isfile(root + m)]
    if missing:
        fail("missing from the package: %s" % missing)
    return libdirs[0]


def check_run_paths(root, libdir):
    """Every program and library finds the libraries it needs inside the package alone."""
    env = dict(os.environ)
    env.pop("LD_LIBRARY_PATH", None)
    for path in [os.path.join(root, "usr", "bin", p) for p in PROGRAMS] + glob.glob(os.path.join(libdir, "*.so")):
        listing = run(["ldd", path], env=env)
        lost = [line.strip() for line in listing.splitlines() if "not found" in line or BUILD in line]
        if lost:
            fail("%s: %s" % (path, lost))


def program_env(root, extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("VIDOZOZIR_", "LD_", "QT_"))}
    env.update({"QT_QPA_PLATFORM": "offscreen", "HOME": os.path.join(root, "home"),
                "XDG_RUNTIME_DIR": os.path.join(root, "runtime"), "SOFTKEY_DIR": os.path.join(root, "keys")})
    env.update(extra)
    return env


def run_softkey(root):
    """softkey answers --help, and enrols a key: its module comes from the
    package's library folder, the demo CA from the package's share/ folder."""
    softkey = os.path.join(root, "usr", "bin", "softkey")
    env = program_env(root, {})
    out = run([softkey, "--help"], env=env)
    if "create" not in out:
        fail("softkey --help does not describe its commands:\n" + out)
    serial = "VZPACKAGE0000001"
    run([softkey, "create", serial, "--pin", "12345678", "--so-pin", "87654321"], env=env)
    run([softkey, "enrol", serial, "--pin", "12345678"], env=env)
    objects = run([softkey, "objects", serial, "--pin", "12345678"], env=env)
    if objects.count("certificate") < 2:
        fail("the enrolled key holds no two certificates:\n" + objects)
    print("softkey enrolled %s under the packaged demo CA" % serial)


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def windows_reported(report, count):
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        if os.path.exists(report):
            lines = read(report).splitlines()
            if len(lines) >= count:
                return lines
        time.sleep(0.1)
    return read(report).splitlines() if os.path.exists(report) else []


def alive(pid):
    """Running: neither gone nor a zombie that nobody has reaped yet."""
    try:
        with open("/proc/%d/stat" % pid, "rb") as stat:
            return stat.read().rsplit(b")", 1)[1].split()[0] != b"Z"
    except OSError:
        return False


def run_main_and_drovane(root, pictures):
    """main shows its window; the probe chooses the second task and presses "开始";
    the installed Drovane shows its window and the probe closes it."""
    report = os.path.join(root, "windows.txt")
    env = program_env(root, {"LD_PRELOAD": PROBE, "VZ_PROBE_REPORT": report, "VZ_PROBE_PICTURES": pictures,
                             "VZ_PROBE_CLICK_main": "installTask IDOK"})
    log_path = os.path.join(root, "main.log")
    with open(log_path, "w") as log:  # a file: the Drovane it starts keeps writing to it
        main = subprocess.Popen([os.path.join(root, "usr", "bin", "main")], env=env, cwd=root,
                                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
    try:
        main.wait(timeout=WAIT)
    except subprocess.TimeoutExpired:
        main.kill()
        main.wait()
        fail("main did not end within %d s; windows: %s; output:\n%s"
             % (WAIT, windows_reported(report, 0), read(log_path)))
    output = read(log_path)
    if main.returncode != 0:
        fail("main exited with %d; windows: %s; output:\n%s" % (main.returncode, windows_reported(report, 0), output))
    lines = windows_reported(report, 2)
    fields = [line.split(" ", 4) for line in lines]
    shown = [(f[0], f[2], f[4]) for f in fields if len(f) == 5]
    expected = [("main", "CmainDlg", "电子签章制作管理"), ("Drovane", "CDrovaneDlg", "电子印章管理工具")]
    if shown != expected:
        fail("windows shown: %s, expected %s; main's output:\n%s" % (lines, expected, output))
    drovane_pid = int(fields[1][1])
    deadline = time.monotonic() + WAIT
    while alive(drovane_pid) and time.monotonic() < deadline:
        time.sleep(0.1)
    if alive(drovane_pid):
        os.kill(drovane_pid, 9)
        fail("Drovane did not end after its window was closed")
    for program in ("main", "Drovane"):
        picture = os.path.join(pictures, program + ".png")
        if not os.path.isfile(picture) or not os.path.getsize(picture):
            fail("no picture of %s's window" % program)
    print("windows shown: %s" % lines)


def run_senmora(root, pictures):
    """Senmora, started by itself, shows its window; the probe closes it."""
    report = os.path.join(root, "senmora-windows.txt")
    env = program_env(root, {"LD_PRELOAD": PROBE, "VZ_PROBE_REPORT": report, "VZ_PROBE_PICTURES": pictures})
    done = subprocess.run([os.path.join(root, "usr", "bin", "Senmora")], env=env, cwd=root, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=WAIT)
    lines = windows_reported(report, 1)
    shown = [(f[0], f[2], f[4]) for f in (line.split(" ", 4) for line in lines) if len(f) == 5]
    if done.returncode != 0 or shown != [("Senmora", "CSenmoraDlg", "印章制作申请")]:
        fail("Senmora exited with %d, windows shown: %s; output:\n%s%s"
             % (done.returncode, lines, done.stdout, done.stderr))
    print("windows shown: %s" % lines)


def run_lintian(package):
    done = subprocess.run(["lintian", "--tag-display-limit", "0", "--fail-on", "error", package],
                          capture_output=True, text=True)
    findings = [line for line in done.stdout.splitlines() if re.match(r"[EWIPXO]: ", line)]
    print("lintian: %d findings%s" % (len(findings), "".join("\n  " + f for f in findings)))
    errors = [f for f in findings if f.startswith("E: ")]
    if done.returncode != 0 or errors:
        fail("lintian reports errors (status %d):\n%s%s" % (done.returncode, done.stdout, done.stderr))


def main():
    require_tools()
    pictures = os.path.join(BUILD, "screenshots", "package")
    shutil.rmtree(pictures, ignore_errors=True)
    os.makedirs(pictures)
    with tempfile.TemporaryDirectory(prefix="vz-package-") as work:
        out = os.path.join(work, "out")
        root = os.path.join(work, "root")
        os.makedirs(out)
        for folder in ("home", "runtime", "keys"):
            os.makedirs(os.path.join(root, folder), mode=0o700)
        package = build_package(out)
        print("package: %s (%d bytes)" % (os.path.basename(package), os.path.getsize(package)))
        check_control(package)
        run(["dpkg-deb", "-x", package, root])
        libdir = check_layout(root)
        check_run_paths(root, libdir)
        run_softkey(root)
        run_main_and_drovane(root, pictures)
        run_senmora(root, pictures)
        run_lintian(package)
    print("the package installs and runs")


main()
