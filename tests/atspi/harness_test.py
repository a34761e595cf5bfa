"""The AT-SPI harness drives a real window under Xvfb: every kind of control
the programs' tests use, message boxes opened through ui/, the program's
own exit."""
import vzatspi

SUMMARY = "张三；个人名章；VZ00000000000002；记住；竖排"


def fill_the_form(window):
    holder = window.edit("持有人")
    holder.type_text("PIN-1234")
    assert holder.text == "PIN-1234", holder.text
    holder.set_text("张三")
    window.combo("印章类型").select("个人名章")
    window.list("USBKEY列表").select("VZ00000000000002")
    window.check_box("记住选择").click()
    window.radio("竖排").click()
    assert window.edit("持有人").text == "张三"
    assert window.combo("印章类型").name == "个人名章"
    assert window.check_box("记住选择").is_checked()
    assert window.radio("竖排").is_checked() and not window.radio("横排").is_checked()


def answer_summary_box(app, window, answer, status):
    window.button("显示").click()
    box = app.message_box()
    assert box.caption == "印章管理", box.caption
    assert box.text == SUMMARY, box.text
    assert sorted(box.buttons()) == ["取消", "确定"], box.buttons()
    answer(box)
    window.wait_label(status)


def press_escape(box):
    box.node.button("确定").focus()
    box.node.press_key("Escape")
    box.node.app.wait_gone(box.node)


def assert_untitled(session, window):
    """A window with an empty caption has an empty title on screen, not the
    program's name that Qt puts in its place."""
    shown = session.x_window_of(window)
    assert (shown["title"], shown["wm_name"]) == ("", ""), shown


def test(session):
    app = session.launch(vzatspi.target("atspi_demo"))
    window = app.window("印章演示")
    assert window.role == vzatspi.DIALOG
    certificates = window.view("证书列表")
    assert [n.name for n in certificates.items()] == ["张三", "签名", "李四", "加密"]
    certificates.select("李四", double=True)
    window.wait_label("已选择：李四")

    fill_the_form(window)
    answer_summary_box(app, window, lambda box: box.press("取消"), "已取消")
    answer_summary_box(app, window, lambda box: box.press("确定"), "已确定")
    answer_summary_box(app, window, press_escape, "已取消")

    window.button("询问").click()
    box = app.message_box("")
    assert box.text == "是否取消当前操作？", box.text
    assert_untitled(session, box.node)
    assert sorted(box.buttons()) == ["否(N)", "是(Y)"], box.buttons()
    box.press("否")
    window.wait_label("否")

    window.button("空白标题").click()
    untitled = app.window("", vzatspi.DIALOG)
    assert_untitled(session, untitled)
    untitled.button("关闭").click()
    app.wait_gone(untitled)

    window.button("退出").click()
    assert app.wait_exit() == 0


vzatspi.main(test)
