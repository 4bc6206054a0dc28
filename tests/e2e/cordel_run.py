"""Running the real cordel binary in the background and watching what it prints."""
import os
import subprocess
import threading
import time


class CordelProcess:
    def __init__(self, argv, env=None, stdin=subprocess.DEVNULL):
        full_env = dict(os.environ)
        full_env.update(env or {})
        self.proc = subprocess.Popen(argv, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=full_env, start_new_session=True)
        self._out = bytearray()
        self._err = bytearray()
        self._lock = threading.Lock()
        self._threads = [threading.Thread(target=self._drain, args=(self.proc.stdout, self._out), daemon=True),
                         threading.Thread(target=self._drain, args=(self.proc.stderr, self._err), daemon=True)]
        for t in self._threads:
            t.start()

    def _drain(self, f, buf):
        while True:
            chunk = os.read(f.fileno(), 4096)
            if not chunk:
                return
            with self._lock:
                buf.extend(chunk)

    @property
    def stdout(self):
        with self._lock:
            return bytes(self._out)

    @property
    def stderr(self):
        with self._lock:
            return bytes(self._err)

    def write(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def close_stdin(self):
        self.proc.stdin.close()

    def wait_output(self, needle, stream="stdout", timeout=5.0):
        deadline = time.monotonic() + timeout
        while True:
            text = self.stdout if stream == "stdout" else self.stderr
            if needle in text:
                return text
            if time.monotonic() >= deadline or (self.proc.poll() is not None and needle not in text):
                time.sleep(0.05)
                text = self.stdout if stream == "stdout" else self.stderr
                if needle in text:
                    return text
                raise AssertionError(f"{stream} never showed {needle!r}: out={self.stdout!r} err={self.stderr!r}")
            time.sleep(0.02)

    def wait(self, timeout=10.0):
        try:
            rc = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError(f"cordel still running after {timeout}s: out={self.stdout!r} err={self.stderr!r}")
        for t in self._threads:
            t.join(2)
        return rc

    def running(self):
        return self.proc.poll() is None

    def kill(self):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, 9)
            except ProcessLookupError:
                pass
            self.proc.wait(5)


def start_cordel(cordel_bin, *args, env=None, stdin=subprocess.DEVNULL):
    return CordelProcess([cordel_bin, *args], env=env, stdin=stdin)
