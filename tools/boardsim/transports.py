"""Transports: stdio, pty, tcp:// (loopback only) and unix:// links."""

import errno
import ipaddress
import os
import socket
import stat
import threading


class Link:
    """One open connection: a read fd and a write fd.

    close() only marks the link closed (and wakes a socket reader); the
    reader thread releases the fds itself, so no fd is closed under a
    thread that is still waiting on it.
    """

    def __init__(self, kind, rfd, wfd, release, wake=None):
        self.kind = kind
        self.rfd = rfd
        self.wfd = wfd
        self._release = release
        self._wake = wake
        self._wlock = threading.Lock()
        self._closed = threading.Event()
        self.released = threading.Event()

    def write(self, data):
        with self._wlock:
            if self._closed.is_set():
                raise OSError(errno.EPIPE, "link closed")
            view = memoryview(data)
            while view:
                n = os.write(self.wfd, view)
                view = view[n:]

    def close(self):
        with self._wlock:
            if self._closed.is_set():
                return
            self._closed.set()
            if self._wake:
                self._wake()

    def release(self):
        self.close()
        with self._wlock:
            if not self.released.is_set():
                self._release()
                self.released.set()

    @property
    def closed(self):
        return self._closed.is_set()


def _is_loopback(host):
    try:
        infos = socket.getaddrinfo(host, None, type=socket.SOCK_STREAM)
    except socket.gaierror:
        return False
    return bool(infos) and all(ipaddress.ip_address(i[4][0]).is_loopback for i in infos)


def parse_transport(spec):
    """("stdio",), ("tcp", host, port), ("unix", path) or ("pty",)."""
    if spec in ("stdio", "pty"):
        return (spec,)
    if spec.startswith("tcp://"):
        rest = spec[len("tcp://"):]
        host, sep, port = rest.rpartition(":")
        if not sep or not port.isdigit():
            raise ValueError(f"bad tcp address {spec!r}: want tcp://HOST:PORT")
        host = host.strip("[]")
        if not _is_loopback(host):
            raise ValueError(f"tcp address {host!r} is not a loopback address")
        return ("tcp", host, int(port))
    if spec.startswith("unix://"):
        path = spec[len("unix://"):]
        if not path:
            raise ValueError("empty unix socket path")
        return ("unix", path)
    raise ValueError(f"unknown transport {spec!r}: want stdio, pty, tcp://HOST:PORT or unix://PATH")


def _close_quietly(fd):
    try:
        os.close(fd)
    except OSError:
        pass


def _remove_stale_socket(path):
    """Removes a leftover socket at path; anything else there is left alone."""
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return
    if not stat.S_ISSOCK(st.st_mode):
        raise FileExistsError(f"{path} exists and is not a socket")
    os.unlink(path)
