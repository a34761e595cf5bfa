"""`vidozozir-demo` on a display, as a person follows it: the demo opens the
real Senmora, Drovane and yastel-stamp one after another (a line in the
terminal for each step) and the person answers their windows through the
accessibility tree; the demo then finds every step's outcome on the server's
and the key's side and ends with status 0."""
import os
import tempfile
import time

import vzatspi

PIN = "12345678"
SEAL = "示范单位公章"


class StartedByTheDemo:
    """A program the demo started (not the test's own child): what vzatspi.App
    needs of a process, from /proc. Its exit status is the demo's to see: the
    demo fails the step when the program fails."""

    def __init__(self, pid):
        self.pid = pid

    def poll(self):
        running = os.path.exists("/proc/%d" % self.pid) and not vzatspi._is_zombie(self.pid)
        return None if running else 0

    def wait(self, timeout=None):
        vzatspi.wait_for("process %d to end" % self.pid, lambda: self.poll() is not None, timeout or vzatspi.WAIT)
        return 0


def program_of(session, demo, name, guide):
    """Waits for the demo's line for the step, then for the program it starts."""
    vzatspi.wait_for("the demo's line \"%s\"" % guide, lambda: guide in demo.output(), vzatspi.START_WAIT)

    def started():
        for pid in vzatspi._children_of(demo.pid):
            with open("/proc/%d/comm" % pid) as comm:
                if comm.read().strip() == name and not vzatspi._is_zombie(pid):
                    return pid
        raise vzatspi.AtspiError("the demo runs no %s" % name)
    app = vzatspi.App(session, StartedByTheDemo(vzatspi.wait_for(name + " to start", started)), name, demo.log)
    session.apps.append(app)
    return app


def answer_box(app, caption, text, button):
    box = app.message_box()
    assert (box.caption, box.text) == (caption, text), (box.caption, box.text)
    box.press(button)


def type_pin(app, title, last_window=False):
    pin = app.window(title, vzatspi.DIALOG)
    # A password field does not show its text to the accessibility tree.
    assert pin.edit().accessible.get_editable_text_iface().set_text_contents(PIN)
    vzatspi.wait_for("the PIN window's OK button to be enabled", pin.button("确定").is_enabled, pump=app.refresh)
    pin.button("确定").click()
    if last_window:  # the program may be gone as soon as the window is
        assert app.wait_exit(30) == 0
    else:
        app.wait_gone(pin)


def apply_in_senmora(app, archive):
    window = app.window("印章制作申请")
    window.edit("当前申请印章全称").set_text(SEAL)
    window.combo("请选择要申请的印章类型：").select("企业公章")
    window.edit("联系人姓名").set_text("张三")
    window.edit("联系人电话").set_text("010-12345678")
    window.button("浏览").click()
    dialog = app.window("打开")
    dialog.edit("文件名(N):").set_text(archive)
    dialog.button("打开").click()
    app.wait_gone(dialog)
    window.button("提交申请").click()
    type_pin(app, "请输入USBKEY的PIN码")
    box = app.message_box()
    assert box.text.startswith("提示：此USBKEY属于 示范单位"), box.text
    box.press("确定")
    box = app.message_box(timeout=30)
    assert box.text.startswith("申请资料上传成功"), box.text
    box.node.button("取消").click()  # no other seal: the box, the window and the program close at once
    assert app.wait_exit() == 0


def install_in_drovane(app, session):
    window = app.window("电子印章管理工具")
    window.button("读取印章列表").click()
    answer_box(app, "印章管理", "USBKEY 中尚未导入印章", "确定")
    window.button("下载印章数据").click()
    type_pin(app, "验证 USBKEY 的 PIN 码")
    answer_box(app, "印章管理", "印章信息下载成功，您可以将其导入USBKEY中", "确定")
    window.list().select(SEAL)
    window.button("将印章写入UK").click()
    preview = app.window("导入新印章")
    time.sleep(1)  # the picture follows the window by a moment; the screenshot is for a person to look at
    session.screenshot("preview")
    preview.button("导入USBKEY").click()
    answer_box(app, "印章管理", "将印章写入USBKEY成功", "确定")
    vzatspi.wait_for("the seal in the drop-down list", lambda: window.combo("当前印章").name == SEAL)
    window.button("我的申请").click()
    info = app.window("申请信息")
    lines = [item.name for item in info.view().items()]
    assert SEAL in lines and "制作完毕，可下载" in lines, lines
    info.button("退出").click()
    app.wait_gone(info)
    window.button("退出").click()
    assert app.wait_exit() == 0


def test(session):
    folder = os.path.join(session.tmp, "demo")
    runtime = tempfile.mkdtemp(dir=session.tmp)
    os.chmod(runtime, 0o700)
    demo = session.launch(vzatspi.target("vidozozir-demo"), [folder], env={"XDG_RUNTIME_DIR": runtime})

    apply_in_senmora(program_of(session, demo, "Senmora", "Senmora is open"), os.path.join(folder, "申请资料.zip"))
    install_in_drovane(program_of(session, demo, "Drovane", "Drovane is open"), session)
    stamp = program_of(session, demo, "yastel-stamp", "yastel-stamp asks for the key's PIN")
    type_pin(stamp, "验证 USBKEY 的 PIN 码", last_window=True)

    status = demo.wait_exit(60)
    output = demo.output()
    assert status == 0 and "the life of a seal: done" in output, "vidozozir-demo %s:\n%s" % (status, output)
    assert "The life of a seal, on X11 display" in output, output
    assert "the signature holds" in output, output
    print(output[output.index("== the life of a seal"):])  # the summary, with the programs' memory on screen


vzatspi.main(test)
