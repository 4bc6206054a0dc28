"""The typing module: what the host types, with the board's times."""
import boardsim as bs
from test_boardsim import Client


def test_putchar_and_type_are_kept_with_their_times_and_the_demo_still_echoes(insim, tmp_path):
    log = tmp_path / "sim.log"
    sim = insim("tcp", demo=True, log_path=str(log))
    c = Client.connect(sim.wire)
    try:
        c.hello()
        c.recv()  # the banner
        c.send(bytes([bs.C_PUTCHAR]) + b"a")
        assert c.recv(lambda m: m[0] == bs.C_PUTCHAR) == b"\xc1a"
        assert c.call(method="type", serial=1, data=b"RUN\r").status == 0
    finally:
        c.close()
    typed = sim.board.ext["typing"]
    assert [(kind, data) for _, kind, data in typed] == [("putchar", b"a"), ("type", b"RUN\r")]
    assert typed[0][0] <= typed[1][0]
    assert sim.board.typed == bytearray(b"RUN\r")
    [line] = [ln for ln in log.read_text().splitlines() if ln.startswith("putchar ")]
    assert line == f"putchar {typed[0][0]:.6f} 61"
