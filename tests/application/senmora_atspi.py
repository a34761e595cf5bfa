"""Senmora as a person with a screen reader reaches it: the real program
under Xvfb, driven through the accessibility tree. The form is filled, the
archive chosen in the file dialog, and the submission stops at the key (none
is plugged in) with the two application boxes; the form keeps what was typed
and the program ends when its window closes."""
import os
import tempfile

import vzatspi


def test(session):
    keys = tempfile.mkdtemp(dir=session.tmp)  # a key directory with no key
    archive = os.path.join(session.tmp, "申请资料.zip")
    with open(archive, "wb") as out:
        out.write(b"PK\x03\x04" + bytes(2000))
    app = session.launch(vzatspi.target("Senmora"), env={"SOFTKEY_DIR": keys})
    window = app.window("印章制作申请")
    identity = session.x_identity(window)
    # the menu entry's StartupWMClass, and the icon in the sizes a title bar and task bar use
    assert identity["class"] == ("Senmora", "Senmora") and {16, 32, 48} <= set(identity["icons"]), identity

    window.edit("当前申请印章全称").set_text("示范单位合同专用章")
    window.combo("请选择要申请的印章类型：").select("企业公章")
    window.edit("联系人姓名").set_text("张三")
    window.edit("联系人电话").set_text("010-12345678")

    window.button("浏览").click()
    dialog = app.window("打开")
    dialog.edit("文件名(N):").set_text(archive)
    dialog.button("打开").click()
    app.wait_gone(dialog)
    assert window.edit("申请文件").text == archive, window.edit("申请文件").text

    window.button("提交申请").click()
    for text in ("请插入USBKEY后再试", "获取USBKEY 设备序号失败！"):
        box = app.message_box()
        assert (box.caption, box.text) == ("Senmora", text), (box.caption, box.text)
        box.press("确定")
    assert window.edit("当前申请印章全称").text == "示范单位合同专用章"
    session.screenshot("senmora-atspi")

    window.button("关闭").click()
    assert app.wait_exit() == 0


vzatspi.main(test)
