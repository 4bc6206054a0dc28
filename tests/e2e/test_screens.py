"""The text-screen daemon prints the guest's VDG text screen as it changes."""
import time

from framework import session, wait_until

TOP = b"\n" + b"_" * 32 + b"\n"
BOTTOM = b"-" * 32 + b"\n"


def write(sim, addr, data):
    for i, b in enumerate(data):
        sim.send(0xC3, bytes([(addr + i) >> 8, (addr + i) & 0xFF, b]))  # C_WRITE_CYCLE


def blocks(c):
    """The screens printed so far, each as its 16 rows."""
    out = c.stdout
    found = []
    at = out.find(TOP)
    while at >= 0:
        end = out.find(BOTTOM, at)
        if end < 0:
            break
        found.append(out[at + len(TOP):end].split(b"\n")[:-1])
        at = out.find(TOP, end)
    return found


def wait_blocks(c, n, timeout=5.0):
    wait_until(lambda: len(blocks(c)) >= n, timeout, f"{n} screens printed", seen=lambda: c.stdout)
    return blocks(c)


def quiet(c, n, seconds=0.5):
    """No more than n screens after a few daemon periods."""
    time.sleep(seconds)
    assert len(blocks(c)) == n, c.stdout


def test_vdg_text_prints_the_screen_at_each_change(cordel_bin, insim):
    sim = insim("tcp")
    c = session(cordel_bin, sim, "-vdg_text")
    first = wait_blocks(c, 1)[0]
    assert first == [b"@" * 32] * 16  # the zeroed mirror
    quiet(c, 1)

    write(sim, 0x0400, b"HELLO")
    wait_until(lambda: blocks(c)[-1][0].startswith(b"HELLO"), 5, "the screen with HELLO", seen=lambda: c.stdout)
    n = len(blocks(c))
    quiet(c, n)

    write(sim, 0x05FF, b"\x21")  # one byte: the last cell
    screen = wait_blocks(c, n + 1)[-1]
    assert screen[15] == b"@" * 31 + b"!"
    assert screen[0] == b"HELLO" + b"@" * 27
    quiet(c, n + 1)

    write(sim, 0xFFC1, b"\x00")  # SAM V0 set: a graphics mode
    write(sim, 0x0400, b"\x60")
    quiet(c, n + 1)
    write(sim, 0x0400, b"\x08")
    write(sim, 0xFFC0, b"\x00")  # back to text: the same screen again
    again = wait_blocks(c, n + 2)[-1]
    assert again == screen
    quiet(c, n + 2)
    c.stop(stderr=None)


def test_without_vdg_text_nothing_is_printed(cordel_bin, insim):
    sim = insim("tcp")
    c = session(cordel_bin, sim)
    write(sim, 0x0400, b"HI")
    time.sleep(0.5)
    assert TOP not in c.stdout
    c.stop(stderr=None)
