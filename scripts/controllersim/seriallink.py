"""The controller's serial line: a pty whose far end the loader opens.

The controller takes a program into a small receive buffer at the line's rate
and drains it at its own rate. Under XON/XOFF it sends XOFF when the buffer
is three quarters full and XON when it is a quarter full; under RTS/CTS and
DTR/DSR it stops taking bytes off the line when the buffer is full (a pty has
no modem lines: the bytes the controller does not take hold the sender, as a
dropped CTS does). A sender that ignores the flow control the controller asks
for, or a line without one, overruns the buffer and bytes are lost. A
program ends when the line has been quiet for the idle time; it is then
stored in the program folder.

The operator at the controller can also ask a DNC server for a program: a
request is a small program punched up the line whose first comment names
what is wanted ((PRG=1234), (PRG=NAME), (LIST)); what comes back is stored
as any program and said with its size and digest.
"""
import hashlib
import errno
import os
import queue
import select
import threading
import time

from .layout import PROGRAM_FOLDER, real_path
from .linesetup import read_far_end, set_line
from .names import disk_name, shown_name
from .programstore import store_program

XON = 0x11
XOFF = 0x13
TICK_S = 0.005
NOISE_BYTES = 32
REAPPEAR_S = 2.0


def hold_seconds(text):
    """The seconds of a hold request: a plain number up to an hour, else None."""
    if not text or not all(c in "0123456789." for c in text):
        return None
    try:
        seconds = float(text)
    except ValueError:
        return None
    return seconds if 0 <= seconds <= 3600 else None


def garbled(data):
    """Bytes as they arrive at the wrong line speed: other bytes."""
    return bytes((b * 151 + 89) & 0xFF for b in data)


class SerialLink:
    def __init__(self, root, mounts, events, setup, flow, buffer_size, drain_rate, idle_s, punch_leader, link=None,
                 request_numbers=(9999, 9998), operator=()):
        self.root = root
        self.mounts = mounts
        self.events = events
        self.setup = setup
        self.flow = flow
        self.buffer_size = buffer_size
        self.drain_rate = drain_rate
        self.idle_s = idle_s
        self.punch_leader = punch_leader
        self.link = link
        self.requests = queue.Queue()
        self.request_numbers = request_numbers
        # Operator actions given on the command line, each begun once the
        # one before has been punched and the loader has the port open.
        self.operator = list(operator)
        self._wake_read, self._wake_write = os.pipe()
        self._stopping = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self.master = -1
        self.device = ""
        self._open_line()

    # What to connect to: the link when there is one, else the device.
    @property
    def path(self):
        return self.link or self.device

    def start(self):
        self._thread.start()

    def stop(self):
        self._stopping.set()
        os.write(self._wake_write, b"x")
        self._thread.join(timeout=2)
        self._close_line()
        if self.link and os.path.islink(self.link):
            os.unlink(self.link)

    def request(self, line):
        """A request typed on the simulator's standard input."""
        self.requests.put(line)
        os.write(self._wake_write, b"x")

    # -- the line itself

    def _open_line(self):
        self.master, slave = os.openpty()
        os.set_blocking(self.master, False)
        set_line(slave, self.setup)
        self.device = os.ttyname(slave)
        # Held by nobody until the loader opens it: what the loader leaves
        # unread when it closes the port is gone, as with a real port.
        os.close(slave)
        self._far_end = select.poll()
        self._far_end.register(self.master, select.POLLIN)
        if self.link:
            temporary = f"{self.link}.{os.getpid()}"
            os.symlink(self.device, temporary)
            os.replace(temporary, self.link)
        self._reset_line_state()

    def _close_line(self):
        if self.master >= 0:
            os.close(self.master)
        self.master = -1

    def _far_end_open(self):
        return not any(events & select.POLLHUP for _, events in self._far_end.poll(0))

    def _reset_line_state(self):
        self.buffer = bytearray()
        self.program = bytearray()
        self.receiving = False
        self.last_byte_at = 0.0
        self.overrun = 0
        self.garbled_warned = False
        self.xoff_sent = False
        self.hold_until = 0.0
        self.line_credit = 0.0
        self.drain_credit = 0.0
        self.punch = bytearray()
        self.punch_name = ""
        self.punch_credit = 0.0
        self.paused_by_loader = False
        self.gone_until = 0.0
        self.awaiting_answer = ""

    def _write(self, data):
        """Bytes to the loader; none while it has the port closed."""
        if not self._far_end_open():
            return 0
        try:
            return os.write(self.master, data)
        except BlockingIOError:
            return 0
        except OSError as error:
            if error.errno == errno.EIO:  # nobody has the far end open
                return 0
            raise

    # -- the loop

    def _run(self):
        last = time.monotonic()
        while not self._stopping.is_set():
            # The line is served every tick, at its rate, whether bytes wait or not.
            readable, _, _ = select.select([self._wake_read], [], [], TICK_S)
            if self._wake_read in readable:
                os.read(self._wake_read, 4096)
            now = time.monotonic()
            elapsed, last = now - last, now
            while not self.requests.empty():
                line = self.requests.get()
                self._guarded(f"request {line!r}", self._carry_out, line, now)
            if self.operator and self.master >= 0 and not self.punch and self._far_end_open():
                self._guarded("operator action", self._carry_out, self.operator.pop(0), now)
            if self.master < 0:
                if now >= self.gone_until:
                    self._open_line()
                    self.events.say(f"serial line back: serial={self.path} (device {self.device})")
                continue
            self._guarded("line", self._tick, now, elapsed)

    def _guarded(self, what, step, *arguments):
        """One event that fails is said on its line; the line goes on."""
        try:
            step(*arguments)
        except Exception as error:  # noqa: BLE001: any fault of one event
            self.events.say(f"serial {what} failed: {error}; the line goes on")

    def _tick(self, now, elapsed):
        far_end = read_far_end(self.master)
        matched = far_end.line.baud == self.setup.baud and far_end.line.stop_bits == self.setup.stop_bits
        rate = far_end.line.bytes_per_second()
        holding = now < self.hold_until
        if self.hold_until and not holding:
            self.hold_until = 0.0
            self.last_byte_at = now
            self.events.say("serial hold over: the controller takes bytes again")

        self._take_from_line(far_end, matched, rate, elapsed, holding, now)
        if not holding:
            self._drain(elapsed)
        self._signal_flow(holding)
        self._send_punch(matched, rate, elapsed)
        quiet = now - self.last_byte_at >= self.idle_s
        if self.receiving and not self.buffer and quiet and not holding:
            self._end_program()

    def _obeyed(self, far_end):
        """Whether the sender stops when the controller asks it to."""
        if self.flow == "xonxoff":
            return far_end.obeys_xon_xoff
        if self.flow == "rtscts":
            return far_end.obeys_rts_cts
        return self.flow == "dtrdsr"

    def _take_from_line(self, far_end, matched, rate, elapsed, holding, now):
        # The line brings at most its rate; a short burst is allowed for the
        # time lost between ticks.
        self.line_credit = min(self.line_credit + elapsed * rate, rate * 0.05 + 16)
        room = self.buffer_size - len(self.buffer)
        obeyed = self._obeyed(far_end)
        take = int(self.line_credit)
        if obeyed:
            take = min(take, room)
            if holding and self.flow in ("rtscts", "dtrdsr"):
                take = 0
        if take <= 0:
            return
        try:
            data = os.read(self.master, take)
        except BlockingIOError:
            return
        except OSError as error:
            if error.errno == errno.EIO:  # the loader has closed its port and nothing is left
                return
            raise
        self.line_credit -= len(data)
        if self.punch and self.flow == "xonxoff":
            # While it sends, the controller takes XON and XOFF from the loader
            # as flow control, not as program text.
            for byte in data:
                if byte in (XON, XOFF):
                    self.paused_by_loader = byte == XOFF
            data = bytes(b for b in data if b not in (XON, XOFF))
        if not data:
            return
        if not matched:
            self._warn_garbled(far_end)
            data = garbled(data)
        kept = data[:room]
        self.overrun += len(data) - len(kept)
        self.buffer += kept
        if not self.receiving:
            self.events.say(f"serial receiving a program (line {far_end.line}, flow {self.flow})")
        self.receiving = True
        self.last_byte_at = now

    def _warn_garbled(self, far_end):
        if self.garbled_warned:
            return
        self.garbled_warned = True
        self.events.say(f"serial line settings differ (loader {far_end.line}, controller {self.setup}): the bytes are garbled")

    def _drain(self, elapsed):
        self.drain_credit += elapsed * self.drain_rate
        taken = min(int(self.drain_credit), len(self.buffer))
        self.program += self.buffer[:taken]
        del self.buffer[:taken]
        self.drain_credit = min(self.drain_credit - taken, self.drain_rate * 0.05 + 1)

    def _signal_flow(self, holding):
        if self.flow != "xonxoff":
            return
        if not self.xoff_sent and (holding or len(self.buffer) >= self.buffer_size * 3 // 4):
            self.xoff_sent = self._write(bytes([XOFF])) == 1
        elif self.xoff_sent and not holding and len(self.buffer) <= self.buffer_size // 4:
            self.xoff_sent = self._write(bytes([XON])) != 1

    def _end_program(self):
        program = bytes(self.program).strip(b"\0")
        lost = f", {self.overrun} bytes lost to overrun" if self.overrun else ""
        garble = ", garbled" if self.garbled_warned else ""
        self.program = bytearray()
        self.receiving = False
        self.overrun = 0
        self.garbled_warned = False
        if not program:
            self.events.say(f"serial received nothing but leader{lost}")
            return
        if not self.mounts.writable(PROGRAM_FOLDER):
            self.events.say(f"serial program of {len(program)} bytes not stored: read-only file system{lost}")
            return
        try:
            name = store_program(real_path(self.root, PROGRAM_FOLDER), program)
        except OSError as error:
            self.events.say(f"serial program of {len(program)} bytes not stored: {error}{lost}")
            return
        self.events.say(f"serial received {name} ({len(program)} bytes) into {PROGRAM_FOLDER}{lost}{garble}")
        if self.awaiting_answer:
            comments = " ".join(line.strip() for line in program[:1024].decode("latin-1").splitlines()
                                if line.strip().startswith("(")) if len(program) <= 1024 else ""
            self.events.say(f"serial answer to {self.awaiting_answer}: {name} ({len(program)} bytes, "
                            f"sha256 {hashlib.sha256(program).hexdigest()}){' ' + comments if comments else ''}")
            self.awaiting_answer = ""

    def _send_punch(self, matched, rate, elapsed):
        if not self.punch:
            return
        # As a controller waits for the far end's DSR, a punch waits for the
        # loader to open its port.
        if self.paused_by_loader or not self._far_end_open():
            self.punch_credit = 0.0
            return
        self.punch_credit = min(self.punch_credit + elapsed * rate, rate * 0.05 + 16)
        count = min(int(self.punch_credit), len(self.punch))
        if count <= 0:
            return
        chunk = bytes(self.punch[:count])
        sent = self._write(chunk if matched else garbled(chunk))
        del self.punch[:sent]
        self.punch_credit -= sent
        if not self.punch:
            self.events.say(f"serial punched {self.punch_name}")

    # -- requests from the operator

    def _carry_out(self, line, now):
        words = line.split(maxsplit=1)
        if not words:
            return
        verb, argument = words[0], words[1] if len(words) > 1 else ""
        if self.master < 0 and verb != "help":
            self.events.say(f"serial {verb}: the line is gone for now")
            return
        if verb == "punch" and argument:
            self._start_punch(argument)
        elif verb in ("request", "request-drip", "list"):
            self._start_request(verb, argument)
        elif verb == "hold" and hold_seconds(argument) is not None:
            self.hold_until = now + hold_seconds(argument)
            self.events.say(f"serial hold: the controller takes no bytes for {argument} s")
        elif verb == "vanish" and not argument:
            if self.receiving:
                self.events.say(f"serial program being received lost ({len(self.program) + len(self.buffer)} bytes)")
            self._close_line()
            self.gone_until = now + REAPPEAR_S
            self.events.say(f"serial line gone, as a pulled cable; back in {REAPPEAR_S:g} s")
        elif verb in ("noise", "ready") and not argument:
            if not self._far_end_open():
                self.events.say(f"serial {verb}: the loader has the port closed, nothing sent")
            elif verb == "noise":
                sent = self._write(os.urandom(NOISE_BYTES))
                self.events.say(f"serial noise: {sent} random bytes sent to the loader")
            else:
                self._write(bytes([XON]))
                self.events.say("serial ready: XON sent, the controller asks for a program")
        else:
            self.events.say(f"unknown request {line!r}: punch NAME, request WHAT, request-drip WHAT, list [PATTERN], "
                            "hold SECONDS, vanish, noise, ready")

    def _start_request(self, verb, argument):
        """The operator types a request program and punches it."""
        if self.punch:
            self.events.say(f"serial {verb}: still punching {self.punch_name}")
            return
        if verb == "list":
            comment = f"(LIST={argument})" if argument else "(LIST)"
        elif not argument:
            self.events.say(f"serial {verb}: which program? request 1234, request NAME or request (O1234)")
            return
        else:
            comment = argument if argument.startswith("(") else f"(PRG={argument})"
        number = self.request_numbers[1] if verb == "request-drip" else self.request_numbers[0]
        text = f"%\nO{number}\n{comment}\nM30\n%\n".encode("latin-1", "replace")
        self._punch_bytes(text, f"request {comment}")
        self.awaiting_answer = f"request {comment}"

    def _punch_bytes(self, text, name):
        self.punch = bytearray(b"\0" * self.punch_leader + text)
        self.punch_name = name
        self.punch_credit = 0.0
        self.paused_by_loader = False
        waiting = "" if self._far_end_open() else "; waiting for the loader to open its port"
        self.events.say(f"serial punching {name} ({len(text)} bytes, {self.punch_leader} leader){waiting}")

    def _start_punch(self, name):
        if self.punch:
            self.events.say(f"serial punch {name}: still punching {self.punch_name}")
            return
        folder = real_path(self.root, PROGRAM_FOLDER)
        try:
            candidates = [disk_name(name), name]
        except UnicodeEncodeError:
            candidates = [name]
        # A program in the controller's folder, or a file of this computer by its path.
        paths = [os.path.join(folder, candidate) for candidate in candidates]
        if os.path.isabs(name):
            paths.append(name)
        for path in paths:
            if os.path.isfile(path):
                with open(path, "rb") as program:
                    text = program.read()
                self._punch_bytes(text, shown_name(os.path.basename(path)))
                return
        self.events.say(f"serial punch: no program {name!r} in {PROGRAM_FOLDER}")
