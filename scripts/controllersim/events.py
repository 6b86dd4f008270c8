"""The simulator's own output: one line per event on standard output."""
import sys
import threading


def visible(text):
    """Text from outside (a name, a request) as data: control characters shown
    as symbols, bytes that are no text as escapes, so an event line can never
    move the cursor, retitle a terminal or hide what follows."""
    shown = []
    for character in text:
        code = ord(character)
        if code < 0x20:
            shown.append(chr(0x2400 + code))
        elif code == 0x7F:
            shown.append("\u2421")
        elif 0x80 <= code <= 0x9F:
            shown.append(f"<U+{code:04X}>")
        elif 0xD800 <= code <= 0xDFFF:  # a byte kept by surrogateescape
            shown.append(f"<{code & 0xFF:02X}>")
        else:
            shown.append(character)
    return "".join(shown)


class EventLog:
    def __init__(self, stream=None):
        self._stream = stream or sys.stdout
        self._lock = threading.Lock()

    def say(self, text):
        # Whoever reads the events may have gone away; the controller goes on.
        with self._lock:
            try:
                self._stream.write(visible(text) + "\n")
                self._stream.flush()
            except (BrokenPipeError, OSError, ValueError):
                pass
