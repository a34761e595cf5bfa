"""yastel-stamp as a person runs it, on a software key with two seals: the
plug-in's chooser (CDialog_Sel) and the key's PIN window are answered through
the accessibility tree under Xvfb; the seal chosen is the one on the page, and
the stamped file's signature holds."""
import os
import struct
import subprocess
import tempfile
import zlib

import vzatspi

PIN = "12345678"
SEALS = [(1, "示范单位公章", (255, 0, 0)), (3, "合同专用章", (0, 0, 255))]  # slot, name, colour
DPI = 72  # one pixel per point


def run(argv, env):
    done = subprocess.run(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
    assert done.returncode == 0, "%s: %s" % (argv, done.stdout.decode("utf-8", "replace"))
    return done.stdout.decode("utf-8", "replace")


def write_square(path, rgb, side=64):
    """A PNG picture of one colour."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\0" + bytes(rgb) * side for _ in range(side))
    header = struct.pack(">IIBBBBB", side, side, 8, 2, 0, 0, 0)
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows))
                  + chunk(b"IEND", b""))


def write_pdf(path):
    """One white A4 page, nothing on it, with a correct cross-reference table."""
    objects = [b"<< /Type /Catalog /Pages 2 0 R >>",
               b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
               b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << >> >>"]
    out = bytearray(b"%PDF-1.4\n")
    offsets = []
    for number, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n%s\nendobj\n" % (number, body)
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    out += b"".join(b"%010d 00000 n \n" % offset for offset in offsets)
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    with open(path, "wb") as pdf:
        pdf.write(out)


def pixel(ppm_path, x, y):
    """The colour of one pixel of a binary PPM (P6, 8 bits) as pdftoppm writes it."""
    with open(ppm_path, "rb") as ppm:
        data = ppm.read()
    fields, at = [], 0
    while len(fields) < 4:
        while data[at:at + 1].isspace():
            at += 1
        start = at
        while not data[at:at + 1].isspace():
            at += 1
        fields.append(data[start:at])
    width = int(fields[1])
    offset = at + 1 + 3 * (y * width + x)
    return tuple(data[offset:offset + 3])


def answer_chooser_and_pin(app, seal):
    chooser = app.window("请选择要使用的印章", vzatspi.DIALOG)
    chooser.list("印章列表").select(seal)
    chooser.button("确定").click()
    app.wait_gone(chooser)
    answer_pin(app)


def answer_pin(app):
    pin = app.window("验证 USBKEY 的 PIN 码", vzatspi.DIALOG)
    # A password field does not show what was typed to the accessibility
    # tree, so the text is put in without reading it back.
    assert pin.edit().accessible.get_editable_text_iface().set_text_contents(PIN)
    vzatspi.wait_for("the PIN window's OK button to be enabled", pin.button("确定").is_enabled, pump=app.refresh)
    pin.button("确定").click()
    status = app.wait_exit(30)
    assert status == 0, "yastel-stamp %s:\n%s" % (status, app.output())


def test(session):
    keys = tempfile.mkdtemp(dir=session.tmp)  # removed with the session
    env = dict(os.environ, SOFTKEY_DIR=keys)
    softkey = vzatspi.target("softkey")
    run([softkey, "create", "VZ00000000000001", "--pin", "12345678", "--so-pin", "87654321"], env)
    run([softkey, "enrol", "VZ00000000000001", "--pin", "12345678"], env)
    for slot, name, colour in SEALS:
        picture = os.path.join(keys, "seal%d.png" % slot)
        write_square(picture, colour)
        run([vzatspi.target("seal_slot_writer"), str(slot), name, picture], env)
    document, stamped = os.path.join(keys, "in.pdf"), os.path.join(keys, "out.pdf")
    write_pdf(document)

    app = session.launch(vzatspi.target("yastel-stamp"), [document, stamped, "--at", "100,100"],
                         env={"SOFTKEY_DIR": keys})
    chooser = app.window("请选择要使用的印章", vzatspi.DIALOG)
    seals = chooser.list("印章列表")
    assert [item.name for item in seals.items()] == ["合同专用章", "示范单位公章"], seals.items()
    session.screenshot("chooser")
    seals.select("合同专用章")
    chooser.button("确定").click()
    app.wait_gone(chooser)
    answer_pin(app)

    verified = run([vzatspi.target("yastel-stamp"), "--verify", stamped], env)
    assert "the signature holds" in verified, verified
    prefix = os.path.join(keys, "page")
    run(["pdftoppm", "-r", str(DPI), "-singlefile", stamped, prefix], env)
    centre = round(100 * DPI / 25.4)
    colour = pixel(prefix + ".ppm", centre, centre)
    assert colour == (0, 0, 255), "the page shows %s at the seal's place, not slot 3's blue seal" % (colour,)

    # The same with a PDF signature: its PIN window is the key's, and poppler accepts the signature.
    signed = os.path.join(keys, "signed.pdf")
    app = session.launch(vzatspi.target("yastel-stamp"), [document, signed, "--sign"], env={"SOFTKEY_DIR": keys})
    answer_chooser_and_pin(app, "示范单位公章")
    checked = subprocess.run(["pdfsig", signed], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
    report = checked.stdout.decode("utf-8", "replace")
    assert "Signature Validation: Signature is Valid." in report, report
    assert "Signer Certificate Common Name: 示范单位" in report, report


vzatspi.main(test)
