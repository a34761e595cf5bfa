"""The seal manager as a person with a screen reader reaches it: a key with
one seal, its list read into the drop-down list, the seal deleted after the
question, the about box, and the program's end by "退出"."""
import os
import struct
import subprocess
import tempfile
import zlib

import vzatspi

PIN = "12345678"


def write_red_square(path, side=64):
    """A small PNG picture: a red square."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\0" + b"\xff\x00\x00" * side for _ in range(side))
    header = struct.pack(">IIBBBBB", side, side, 8, 2, 0, 0, 0)
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows))
                  + chunk(b"IEND", b""))


def make_key_with_one_seal(session):
    keys = tempfile.mkdtemp(dir=session.tmp)
    env = dict(os.environ, SOFTKEY_DIR=keys)
    subprocess.run([vzatspi.target("softkey"), "create", "VZATSPI000000001", "--pin", PIN, "--so-pin", "87654321"],
                   env=env, check=True, capture_output=True)
    picture = os.path.join(keys, "seal.png")
    write_red_square(picture)
    subprocess.run([vzatspi.target("seal_slot_writer"), "1", "示范单位公章", picture],
                   env=env, check=True, capture_output=True)
    return keys


def expect_box(app, text, button):
    box = app.message_box()
    assert box.caption == "印章管理", box.caption
    assert box.text == text, box.text
    box.press(button)


def test(session):
    keys = make_key_with_one_seal(session)
    runtime = tempfile.mkdtemp(dir=session.tmp)
    os.chmod(runtime, 0o700)
    app = session.launch(vzatspi.target("Drovane"), env={"SOFTKEY_DIR": keys, "XDG_RUNTIME_DIR": runtime})
    window = app.window("电子印章管理工具")
    identity = session.x_identity(window)
    # the menu entry's StartupWMClass, and the icon in the sizes a title bar and task bar use
    assert identity["class"] == ("Drovane", "Drovane") and {16, 32, 48} <= set(identity["icons"]), identity
    assert window.role == vzatspi.DIALOG
    assert not window.button("下载印章数据").is_enabled()
    assert not window.button("删除当前印章").is_enabled()

    window.button("读取印章列表").click()  # a seal is found: no message
    vzatspi.wait_for("the seal in the drop-down list", lambda: window.combo("当前印章").name == "示范单位公章")
    assert window.button("下载印章数据").is_enabled()
    assert window.button("删除当前印章").is_enabled()

    window.button("删除当前印章").click()
    expect_box(app, "此印章将从USBKEY中永久删除，不可逆转，是否继续删除操作？", "否")
    assert window.combo("当前印章").name == "示范单位公章"

    window.button("删除当前印章").click()
    expect_box(app, "此印章将从USBKEY中永久删除，不可逆转，是否继续删除操作？", "是")
    expect_box(app, "印章删除成功！", "确定")
    expect_box(app, "USBKEY 中尚未导入印章", "确定")
    vzatspi.wait_for("deletion disabled", lambda: not window.button("删除当前印章").is_enabled())

    window.button("关于 Drovane(&A)...").click()
    about = app.window("关于 Drovane")
    about.label("Drovane，1.0 版")
    about.button("确定").click()
    app.wait_gone(about)

    window.button("退出").click()
    assert app.wait_exit() == 0


vzatspi.main(test)
