"""A failing AT-SPI test fails fast, says why, leaves a picture of the
display and leaves nothing behind: each scenario runs as its own process
(one session per process) under this one, which adopts and checks whatever
the scenario might have left running."""
import os
import subprocess
import sys
import time

import vzatspi


def missing_window(session):
    app = session.launch(vzatspi.target("atspi_demo"))
    app.window("不存在的窗口", timeout=2)


def program_that_dies(session):
    app = session.launch("/bin/sh", ["-c", "echo 启动失败 >&2; exit 3"], name="broken")
    app.window("印章演示")


def hung_program(session):
    app = session.launch(vzatspi.target("atspi_demo"))
    window = app.window("印章演示")
    window.button("停顿").click()   # the program sleeps 30 s on its GUI thread
    time.sleep(0.5)
    window.button("显示").click()


def failed_assertion(session):
    app = session.launch(vzatspi.target("atspi_demo"))
    app.window("印章演示")
    assert False, "the test's own check failed"


def sanitizer_report(session):
    # Every step passes; the program's own report must still fail the test.
    app = session.launch("/bin/sh", ["-c", "echo '==1==ERROR: AddressSanitizer: heap-use-after-free' >&2; exit 1"],
                         name="leaky")
    app.wait_exit()


SCENARIOS = {
    # name: (function, texts its report must hold, seconds it may take)
    "missing_window": (missing_window, ['waited 2.0 s for window "不存在的窗口"', 'windows open: dialog "印章演示"',
                                        'push button "显示(S)"'], 15),
    "program_that_dies": (program_that_dies, ["broken exited with status 3", "启动失败"], 15),
    "hung_program": (hung_program, ["did not answer an accessibility call within"], 25),
    "sanitizer_report": (sanitizer_report, ["leaky reported 'ERROR: AddressSanitizer'"], 15),
    "failed_assertion": (failed_assertion, ["the test's own check failed", 'dialog "印章演示"'], 15),
}


def run_scenario(name):
    def scenario(session):
        print("session directory:", session.tmp, flush=True)
        SCENARIOS[name][0](session)
    vzatspi.main(scenario, name="failure-" + name)


def check_scenario(name):
    _, texts, limit = SCENARIOS[name]
    limit *= vzatspi.SCALE
    started = time.monotonic()
    done = subprocess.run([sys.executable, "-B", __file__, name], capture_output=True, text=True, timeout=60)
    took = time.monotonic() - started
    report = done.stdout + done.stderr
    problems = []
    if done.returncode != 1:
        problems.append("exit status %d, not 1" % done.returncode)
    if took > limit:
        problems.append("took %.1f s, more than %.0f s" % (took, limit))
    problems += ["the report lacks %r" % text for text in texts if text not in report]
    shot = os.path.join(vzatspi.screenshot_dir(), "atspi-failure-%s-failure.png" % name)
    if "screenshot: " + shot not in report or not os.path.getsize(shot):
        problems.append("no screenshot at " + shot)
    tmp = [line.split(": ", 1)[1] for line in report.splitlines() if line.startswith("session directory: ")]
    if not tmp or os.path.exists(tmp[0]):
        problems.append("the session directory %s was not removed" % tmp)
    left = vzatspi._children_of(os.getpid())
    if left:
        problems.append("processes left running: %s" % [open("/proc/%d/cmdline" % pid).read() for pid in left])
        for pid in left:
            vzatspi._stop_tree(pid, 1.0)
    print("%s: %.1f s%s" % (name, took, "" if not problems else " FAILED: " + "; ".join(problems)))
    if problems:
        print(report)
    return not problems


if __name__ == "__main__":
    if len(sys.argv) > 1:
        run_scenario(sys.argv[1])
    vzatspi._become_subreaper()
    results = [check_scenario(name) for name in SCENARIOS]
    sys.exit(0 if all(results) else 1)
