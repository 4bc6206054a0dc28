"""The RPC record codec: tagged fields, LEB128 numbers, a closing 0x00 tag."""

from dataclasses import dataclass


KIND_INT = 1
KIND_STR = 2
KIND_MSG = 3

U64 = (1 << 64) - 1


def to_i32(v):
    v &= 0xFFFFFFFF
    return v - (1 << 32) if v & 0x80000000 else v


def put_varint(buf, value):
    value &= U64
    while value > 127:
        buf.append((value & 0x7F) | 0x80)
        value >>= 7
    buf.append(value)


def get_varint(data, pos):
    """Returns (value, new position); a number cut short keeps what was read."""
    value, shift = 0, 0
    while pos < len(data):
        b = data[pos]
        pos += 1
        if shift < 64:
            value |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            break
    return value & U64, pos


def put_int(buf, num, value):
    buf.append(num << 3 | KIND_INT)
    put_varint(buf, to_i32(value))


def put_bytes(buf, num, data):
    buf.append(num << 3 | KIND_STR)
    put_varint(buf, len(data))
    buf += data


def _text(b):
    return b.decode("utf-8", "surrogateescape")


def _bytes(s):
    return s.encode("utf-8", "surrogateescape") if isinstance(s, str) else bytes(s)


@dataclass
class RpcRequest:
    method: str = ""
    serial: int = 0
    path: str = ""
    path2: str = ""
    handle: int = 0
    flags: int = 0
    length: int = 0
    offset: int = 0
    whence: int = 0
    data: bytes = b""


@dataclass
class RpcResponse:
    status: int = 0
    message: str = ""
    serial: int = 0
    handle: int = 0
    data: bytes = b""
    size: int = 0
    is_dir: int = 0


# (field number, kind, attribute) in writing order
_REQUEST_FIELDS = [(1, KIND_STR, "method"), (2, KIND_INT, "serial"), (3, KIND_STR, "path"),
                   (4, KIND_STR, "path2"), (5, KIND_INT, "handle"), (6, KIND_INT, "flags"),
                   (7, KIND_INT, "length"), (8, KIND_STR, "data"), (9, KIND_INT, "offset"),
                   (10, KIND_INT, "whence")]
_RESPONSE_FIELDS = [(1, KIND_INT, "status"), (1, KIND_STR, "message"), (2, KIND_INT, "serial"),
                    (3, KIND_INT, "handle"), (4, KIND_STR, "data"), (5, KIND_INT, "size"),
                    (6, KIND_INT, "is_dir")]


def _encode(record, fields):
    buf = bytearray()
    for num, kind, name in fields:
        value = getattr(record, name)
        if not value:
            continue
        if kind == KIND_INT:
            put_int(buf, num, value)
        else:
            put_bytes(buf, num, _bytes(value))
    buf.append(0)
    return bytes(buf)


def _decode(data, record, fields):
    table = {(num, kind): name for num, kind, name in fields}
    data = bytes(data)
    pos = 0
    while pos < len(data):
        tag = data[pos]
        pos += 1
        if tag == 0:
            break
        num, kind = tag >> 3, tag & 7
        if kind == KIND_INT:
            value, pos = get_varint(data, pos)
            name = table.get((num, kind))
            if name:
                setattr(record, name, to_i32(value))
        elif kind == KIND_STR:
            length, pos = get_varint(data, pos)
            if length > len(data) - pos:
                break  # runs past the record: keep what was read
            raw = data[pos:pos + length]
            pos += length
            name = table.get((num, kind))
            if name == "data":
                record.data = raw
            elif name:
                setattr(record, name, _text(raw))
    return record


def encode_rpc_request(req):
    return _encode(req, _REQUEST_FIELDS)


def decode_rpc_request(data):
    return _decode(data, RpcRequest(), _REQUEST_FIELDS)


def encode_rpc_response(resp):
    return _encode(resp, _RESPONSE_FIELDS)


def decode_rpc_response(data):
    return _decode(data, RpcResponse(), _RESPONSE_FIELDS)
