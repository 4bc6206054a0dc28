"""A mount namespace of a test's own with a tmpfs on /media, so that BOOTSEL
volumes appear where cordel looks for them without touching the host's /media.
Processes started with `prefix` run inside it; `outside(path)` is where the
test itself reaches a path of the namespace. `setup`, when given, is the shell
text that prepares the namespace instead."""
import os
import shutil
import subprocess


MEDIA_TMPFS = "mount -t tmpfs tmpfs /media"


class MountNamespace:
    def __init__(self, setup=MEDIA_TMPFS):
        self.proc = subprocess.Popen(
            ["unshare", "--mount", "--propagation", "private", "sh", "-c",
             f"{setup} && echo ready && exec sleep 3600"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
        line = self.proc.stdout.readline()
        if line != b"ready\n":
            self.close()
            raise OSError(f"no mount namespace: {self.proc.stderr.read().decode(errors='replace').strip()}")
        self.prefix = ["nsenter", f"--mount=/proc/{self.proc.pid}/ns/mnt", "--"]

    def prefix_in(self, cwd):
        """The prefix for a process whose working directory is cwd (entering resets it to /)."""
        return [*self.prefix[:-1], f"--wd={cwd}", "--"]

    def outside(self, path):
        return f"/proc/{self.proc.pid}/root{path}"

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(5)


def mount_namespace_available():
    return os.geteuid() == 0 and shutil.which("unshare") and shutil.which("nsenter")
