"""Line settings of a serial line: the controller's own, and the ones the
loader has set on its end of the pty (read through the pty's other end)."""
import fcntl
import re
import struct
import termios
import tty
from dataclasses import dataclass

# struct termios2 and its ioctls on Linux.
_TERMIOS2 = struct.Struct("IIIIB19sII")
_TCGETS2 = 0x802C542A
_TCSETS2 = 0x402C542B
_CBAUD = 0o010017
_BOTHER = 0o010000
_CRTSCTS = 0o020000000000

FLOW_MODES = ("none", "xonxoff", "rtscts", "dtrdsr")
PARITY_LETTERS = {"N": "none", "E": "even", "O": "odd"}


@dataclass(frozen=True)
class LineSetup:
    baud: int = 57600
    data_bits: int = 8
    parity: str = "none"
    stop_bits: int = 1

    @staticmethod
    def parse_format(text, baud):
        """A format such as 8N1 or 7E2."""
        match = re.fullmatch(r"([5-8])([NEO])([12])", text.upper())
        if not match:
            raise ValueError(f"line format {text!r} is not like 8N1 or 7E2")
        return LineSetup(baud, int(match[1]), PARITY_LETTERS[match[2]], int(match[3]))

    def bits_per_byte(self):
        return 1 + self.data_bits + (0 if self.parity == "none" else 1) + self.stop_bits

    def bytes_per_second(self):
        return self.baud / self.bits_per_byte()

    def __str__(self):
        letter = {v: k for k, v in PARITY_LETTERS.items()}[self.parity]
        return f"{self.baud} {self.data_bits}{letter}{self.stop_bits}"


@dataclass(frozen=True)
class FarEnd:
    """What the loader has set on its end: the line and its flow control."""
    line: LineSetup
    obeys_xon_xoff: bool
    obeys_rts_cts: bool


def _read(fd):
    return list(_TERMIOS2.unpack(fcntl.ioctl(fd, _TCGETS2, bytes(_TERMIOS2.size))))


def read_far_end(master_fd):
    iflag, _, cflag, _, _, _, _, ospeed = _read(master_fd)
    sizes = {termios.CS5: 5, termios.CS6: 6, termios.CS7: 7, termios.CS8: 8}
    parity = "none" if not cflag & termios.PARENB else ("odd" if cflag & termios.PARODD else "even")
    line = LineSetup(ospeed, sizes[cflag & termios.CSIZE], parity, 2 if cflag & termios.CSTOPB else 1)
    return FarEnd(line, bool(iflag & termios.IXON), bool(cflag & _CRTSCTS))


def set_line(fd, setup):
    """Raw bytes at the given line settings."""
    tty.setraw(fd)
    fields = _read(fd)
    cflag = fields[2] & ~(_CBAUD | termios.CSIZE | termios.PARENB | termios.PARODD | termios.CSTOPB | _CRTSCTS)
    cflag |= _BOTHER | {5: termios.CS5, 6: termios.CS6, 7: termios.CS7, 8: termios.CS8}[setup.data_bits]
    if setup.parity != "none":
        cflag |= termios.PARENB | (termios.PARODD if setup.parity == "odd" else 0)
    if setup.stop_bits == 2:
        cflag |= termios.CSTOPB
    fields[2] = cflag
    fields[6] = fields[7] = setup.baud
    fcntl.ioctl(fd, _TCSETS2, _TERMIOS2.pack(*fields))
