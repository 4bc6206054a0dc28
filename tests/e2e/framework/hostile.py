"""Board text that would drive a terminal, as a board sends it and as cordel shows it."""
import re

# ESC [2J clears the screen, ESC ]0;...BEL retitles the window, BS and a lone CR move the cursor back, DEL; 0x9B is
# a one-byte CSI raw, then CSI and OSC as UTF-8; the em dash is printable UTF-8 and stays.
HOSTILE = "\x1b[2J\x1b]0;owned\x07\b\r\x7f\udc9b\u009b\u009d \u2014"
SHOWN = "\\x1b[2J\\x1b]0;owned\\x07\\x08\\x0d\\x7f\\x9b\\xc2\\x9b\\xc2\\x9d \u2014"
RAW = [b"\x1b", b"\x07", b"\x08", b"\x7f", b"\x9b", b"\xc2\x9b", b"\xc2\x9d"]


def as_bytes(text):
    """text as a board sends it: a lone surrogate such as \\udc9b is the raw byte 0x9B."""
    return text.encode("utf-8", "surrogateescape")


def assert_nothing_raw(data):
    """None of the bytes above reaches data as it is; a CR only as the first half of a CR LF."""
    for b in RAW:
        assert b not in data
    assert re.search(rb"\r(?!\n)", data) is None
