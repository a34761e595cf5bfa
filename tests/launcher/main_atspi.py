"""The launcher as a person with a screen reader reaches it. A copy of main
lies in a directory of its own beside a stand-in Drovane (Senmora is missing):
the first task and its hint at the start, the hint following the choice, the
about box, "开始" starting Drovane from that directory (not from the launcher's
working directory) and the launcher ending while Drovane runs on; then a second
launcher whose Senmora is missing closes all the same and names the path it
tried on standard error."""
import os
import shutil
import tempfile

import vzatspi

APPLY = "申请制作新印章"
INSTALL = "将制作好的印章写入USBKEY中"
APPLY_HINT = "请确保您已经准备好所有申请资料，并将其压缩为一个压缩文件，压缩文件大小不能超过5M"
INSTALL_HINT = "请准备好您申请制作印章时使用的USBKEY，并保证本机可以连接到互联网"

# Records how it was started, then runs until the test lets it end (the file
# "go" appears) and says it outlived the launcher.
STAND_IN = """#!/bin/sh
{ pwd -P; echo $#; } > .started && mv .started started
while [ ! -e go ]; do sleep 0.05; done
touch survived
"""


def program_directory(session):
    programs = tempfile.mkdtemp(dir=session.tmp)
    shutil.copy2(vzatspi.target("main"), programs)  # a copy: main finds its programs beside its real file
    drovane = os.path.join(programs, "Drovane")
    with open(drovane, "w") as out:
        out.write(STAND_IN)
    os.chmod(drovane, 0o755)
    return os.path.realpath(programs)


def read(path):
    with open(path) as f:
        return f.read()


def test(session):
    programs = program_directory(session)
    launcher = os.path.join(programs, "main")

    app = session.launch(launcher)
    window = app.window("电子签章制作管理")
    identity = session.x_identity(window)
    # the menu entry's StartupWMClass, and the icon in the sizes a title bar and task bar use
    assert identity["class"] == ("main", "main") and {16, 32, 48} <= set(identity["icons"]), identity
    assert window.role == vzatspi.DIALOG
    assert window.radio(APPLY).is_checked() and not window.radio(INSTALL).is_checked()
    hint = window.find("text", "提示")
    assert hint.text == APPLY_HINT, hint.text
    session.screenshot("start")

    window.radio(INSTALL).click()
    vzatspi.wait_for("the second hint", lambda: hint.text == INSTALL_HINT)
    window.radio(APPLY).click()
    vzatspi.wait_for("the first hint again", lambda: hint.text == APPLY_HINT)
    window.radio(INSTALL).click()
    vzatspi.wait_for("the second hint again", lambda: hint.text == INSTALL_HINT)

    window.button("关于 main(&A)...").click()
    about = app.window("关于 main")
    about.label("main，1.0 版")
    session.screenshot("about")
    about.button("确定").click()
    app.wait_gone(about)

    window.button("开始").click()
    assert app.wait_exit() == 0
    started = os.path.join(programs, "started")
    vzatspi.wait_for("Drovane to start", lambda: os.path.exists(started))
    assert read(started) == "%s\n0\n" % programs, read(started)  # its directory, no arguments
    with open(os.path.join(programs, "go"), "w"):
        pass
    vzatspi.wait_for("Drovane to run on after the launcher", lambda: os.path.exists(os.path.join(programs, "survived")))

    second = session.launch(launcher)
    second.window("电子签章制作管理").button("开始").click()  # the first task: Senmora, missing
    assert second.wait_exit() == 0
    lines = second.output().strip().splitlines()
    tried = os.path.join(programs, "Senmora")
    assert len([line for line in lines if tried in line]) == 1, second.output()


vzatspi.main(test)
