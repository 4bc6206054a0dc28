"""COBS framing with the optional checksum byte, written apart from cordel's own."""

from .messages import MAX_FRAME


class CobsError(ValueError):
    pass


def cobs_encode_raw(data):
    out = bytearray([0])
    code_pos, code = 0, 1
    for b in data:
        if b:
            out.append(b)
            code += 1
            if code == 0xFF:
                out[code_pos] = 0xFF
                code_pos, code = len(out), 1
                out.append(0)
        else:
            out[code_pos] = code
            code_pos, code = len(out), 1
            out.append(0)
    out[code_pos] = code
    return bytes(out)


def cobs_decode_raw(frame):
    out = bytearray()
    p, n = 0, len(frame)
    while p < n:
        c = frame[p]
        if c == 0:
            raise CobsError("cobs: unexpected zero byte in payload")
        if p + c > n:
            raise CobsError("cobs: code byte points past end of payload")
        block = frame[p + 1:p + c]
        if 0 in block:
            raise CobsError("cobs: unexpected zero byte in data")
        out += block
        if p + c < n and c != 0xFF:
            out.append(0)
        p += c
    return bytes(out)


def checksum(message):
    return ~sum(message) & 0xFF


def encode_frame(message, checksums=True):
    """The frame for one message, without the 0x00 delimiter."""
    message = bytes(message)
    if checksums:
        message += bytes([checksum(message)])
    return cobs_encode_raw(message)


def decode_frame(frame, checksums=True):
    data = cobs_decode_raw(frame)
    if not checksums:
        return data
    if len(data) < 2 or sum(data) & 0xFF != 0xFF:
        raise CobsError("cobs: checksum mismatch")
    return data[:-1]


class Deframer:
    """Splits a byte stream at 0x00 into frames, bounded by MAX_FRAME."""

    def __init__(self, limit=MAX_FRAME):
        self.limit = limit
        self.buf = bytearray()
        self.oversize = False
        self.dropped = 0

    def feed(self, data):
        """Yields ("frame", bytes), ("empty", b"") or ("oversize", bytes dropped)."""
        start = 0
        while start <= len(data):
            end = data.find(0, start)
            chunk = data[start:] if end < 0 else data[start:end]
            if self.oversize:
                self.dropped += len(chunk)
            else:
                self.buf += chunk
                if len(self.buf) > self.limit:
                    self.oversize = True
                    self.dropped = len(self.buf)
                    self.buf = bytearray()
            if end < 0:
                return
            if self.oversize:
                self.oversize = False
                yield ("oversize", self.dropped)
            elif self.buf:
                yield ("frame", bytes(self.buf))
            else:
                yield ("empty", b"")
            self.buf = bytearray()
            start = end + 1
