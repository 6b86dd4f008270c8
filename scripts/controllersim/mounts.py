"""The mount state of the controller's two file systems, /home and the root
file system, as the command service changes it and the FTP server obeys it."""
import shlex
import threading

HOME = "/home"
ROOT = "/"


class Mounts:
    def __init__(self, home_writable=True, root_writable=True):
        self._lock = threading.Lock()
        self._writable = {HOME: home_writable, ROOT: root_writable}

    @staticmethod
    def file_system_of(virtual_path):
        inside_home = virtual_path == HOME or virtual_path.startswith(HOME + "/")
        return HOME if inside_home else ROOT

    def writable(self, virtual_path):
        with self._lock:
            return self._writable[self.file_system_of(virtual_path)]

    def describe(self):
        with self._lock:
            return ", ".join(f"{fs} {'rw' if rw else 'ro'}" for fs, rw in self._writable.items())

    def remount(self, command_line):
        """Applies a "mount TARGET -o remount,rw|ro[,...]" line. Returns the
        file system and its new state, or None when the line is no remount
        of /home or of the root file system."""
        try:
            words = shlex.split(command_line)
        except ValueError:
            return None
        if len(words) != 4 or words[0] != "mount":
            return None
        if words[2] == "-o":
            target, options = words[1], words[3]
        elif words[1] == "-o":
            options, target = words[2], words[3]
        else:
            return None
        target = target.rstrip("/") or ROOT
        flags = options.split(",")
        if target not in (HOME, ROOT) or "remount" not in flags or ("rw" in flags) == ("ro" in flags):
            return None
        with self._lock:
            self._writable[target] = "rw" in flags
        return target, "rw" in flags
