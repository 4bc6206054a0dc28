"""Serial devices as other programs see them."""
import fcntl
import os
import struct

TIOCGEXCL = 0x80045440


def exclusive(path):
    """Whether the device is held exclusively; root may open it all the same."""
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        return struct.unpack("i", fcntl.ioctl(fd, TIOCGEXCL, b"\0" * 4))[0] != 0
    finally:
        os.close(fd)
