"""The simulator's own output: one line per event on standard output."""
import sys
import threading


class EventLog:
    def __init__(self, stream=None):
        self._stream = stream or sys.stdout
        self._lock = threading.Lock()

    def say(self, text):
        # Whoever reads the events may have gone away; the controller goes on.
        with self._lock:
            try:
                self._stream.write(text + "\n")
                self._stream.flush()
            except (BrokenPipeError, OSError, ValueError):
                pass
