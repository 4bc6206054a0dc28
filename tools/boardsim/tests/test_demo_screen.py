"""The demo guest's VDG text screen and its write notices."""
import boardsim as bs
from boardsim import demo_screen as ds


def screen_text(ram):
    """The screen as 16 lines, decoded the way the VDG shows it (inverse as lower case)."""
    def ch(b):
        c = b & 0x3F
        c = c + 0x40 if c < 0x20 else c
        return chr(c) if b & 0x40 else chr(c).lower()
    rows = ram[ds.SCREEN_BASE:ds.SCREEN_BASE + 512]
    return ["".join(ch(b) for b in rows[r * 32:(r + 1) * 32]).rstrip() for r in range(16)]


def test_text_lands_on_the_screen_with_one_change_per_new_byte():
    ram = bytearray(0x10000)
    s = ds.DemoScreen()
    assert len(s.clear(ram)) == 512
    changes = s.write(ram, b"HELLO, World 1\r\n> ab\x08")
    assert screen_text(ram)[:2] == ["HELLO, World 1", "> a"]
    assert changes[:5] == [(0x400 + i, b) for i, b in enumerate(b"HELLO")]
    assert changes[-1] == (0x400 + 32 + 3, ds.BLANK)  # the backspace blanks the b
    assert s.write(ram, b"\r") == []  # nothing on the screen changed


def test_a_full_screen_scrolls_up_and_long_lines_wrap():
    ram = bytearray(0x10000)
    s = ds.DemoScreen()
    s.clear(ram)
    s.write(ram, b"".join(b"LINE %d\r\n" % i for i in range(16)))
    text = screen_text(ram)
    assert text[0] == "LINE 1" and text[14] == "LINE 15" and text[15] == ""
    s.write(ram, b"X" * 40)
    assert screen_text(ram)[14:] == ["X" * 32, "X" * 8]


def test_the_demo_guest_announces_its_screen_writes(insim):
    sim = insim("tcp", demo=True)
    import socket
    host, port = sim.wire[len("tcp://"):].rsplit(":", 1)
    with socket.create_connection((host, int(port)), timeout=5) as c:
        c.sendall(bs.encode_frame(bytes([bs.T_HELLO]) + bs.HELLO_PAYLOAD) + b"\x00")
        sim.wait_hello()
        want = ds.write_notice(0x400 + 32, ord("B"))  # the banner's first letter, on row 1
        assert want == bytes([0xC6, 0x00, 0x04, 0x20, 0x04, 0x20, 0x42])
        d, got = bs.Deframer(), []
        c.settimeout(5)
        while want not in got:
            got += [bs.decode_frame(f) for kind, f in d.feed(c.recv(65536)) if kind == "frame"]
    assert "BOARDSIM DEMO GUEST" in screen_text(sim.board.ram)[1]
