"""The controller's FTP server: users tech and root, each starting in its
folder, names in code page 1251 as they are on disk, and no write into a file
system mounted read-only."""
import hashlib
import os

from pyftpdlib.handlers import asynchat

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer

from .layout import HOME_FOLDER, PROGRAM_FOLDER
from .names import shown_name

START_FOLDERS = {"tech": PROGRAM_FOLDER, "root": HOME_FOLDER}
# Commands that change the disk, and the argument that names what they change.
WRITES = {"STOR", "APPE", "STOU", "DELE", "MKD", "XMKD", "RMD", "XRMD", "RNTO", "SITE CHMOD", "MFMT"}
# Read, list, store, rename, delete and make folders: no change of
# permissions (SITE CHMOD), so nothing stored can be made executable.
PERMISSIONS = "elradfmwT"
READ_ONLY_REPLY = "550 Read-only file system"


HASH_ALGORITHMS = {"SHA-256": hashlib.sha256, "SHA-1": hashlib.sha1, "MD5": hashlib.md5}


class Corruption:
    """--corrupt NAME: one byte of the next file stored as NAME, or of the
    next temporary copy a loader stores (".kvload-…"), is flipped once."""

    def __init__(self, name):
        self.pending = name

    def after_store(self, path, events):
        base = os.path.basename(path)
        if not self.pending or not (base == self.pending or base.startswith(".kvload-")):
            return
        with open(path, "r+b") as stored:
            first = stored.read(1)
            if not first:
                return
            stored.seek(0)
            stored.write(bytes([first[0] ^ 0x01]))
        events.say(f"ftp corrupted one byte of {shown_name(base)} (for {self.pending})")
        self.pending = None


def make_ftp_server(root, port, mounts, events, password="", hashes=True, corrupt=None):
    corruption = Corruption(corrupt)
    authorizer = DummyAuthorizer()
    for user in START_FOLDERS:
        authorizer.add_user(user, password, root, perm=PERMISSIONS)

    class ControllerFtp(FTPHandler):
        # An older controller's server: no MLST, no UTF8, no extended passive
        # mode; names travel as the bytes they are on disk.
        proto_cmds = {k: v for k, v in FTPHandler.proto_cmds.items() if k not in ("MLSD", "MLST", "EPSV")}
        if hashes:
            # The FTP HASH draft, and the older XSHA256.
            proto_cmds = dict(proto_cmds)
            for command in ("HASH", "XSHA256"):
                proto_cmds[command] = dict(perm="r", auth=True, arg=True, help=f"Syntax: {command} <SP> file-name")
        hash_algorithm = "SHA-256"
        unicode_errors = "surrogateescape"
        passive_ports = None
        permit_foreign_addresses = False
        auth_failed_timeout = 0.5
        banner = "CNC controller FTP service ready."

        def push(self, data):
            # A reply naming a folder in code page 1251 (CWD's, PWD's) goes
            # out as its bytes on disk.
            asynchat.async_chat.push(self, data.encode("utf8", self.unicode_errors))

        def ftp_FEAT(self, line):
            offered = ";".join(name + ("*" if name == self.hash_algorithm else "") for name in HASH_ALGORITHMS)
            extra = f" HASH {offered}\r\n XSHA256\r\n" if hashes else ""
            self.push("211-Features supported:\r\n SIZE\r\n MDTM\r\n" + extra)
            self.respond("211 End FEAT.")

        def ftp_OPTS(self, line):
            words = line.split()
            if hashes and len(words) == 2 and words[0].upper() == "HASH":
                if words[1].upper() not in HASH_ALGORITHMS:
                    self.respond("504 Unknown algorithm.")
                    return
                self.hash_algorithm = words[1].upper()
                self.respond(f"200 {self.hash_algorithm}")
                return
            super().ftp_OPTS(line)

        def _digest(self, path, algorithm):
            digest = HASH_ALGORITHMS[algorithm]()
            with open(path, "rb") as stored:
                for block in iter(lambda: stored.read(1 << 20), b""):
                    digest.update(block)
            return digest.hexdigest()

        def ftp_HASH(self, path):
            if not os.path.isfile(path):
                self.respond("550 Not a file.")
                return
            size = os.path.getsize(path)
            # The name as the events show it: a 1251 name has no UTF-8 spelling.
            self.respond(f"213 {self.hash_algorithm} 0-{size} {self._digest(path, self.hash_algorithm)} "
                         f"{self._shown(path)}")

        def ftp_XSHA256(self, path):
            if not os.path.isfile(path):
                self.respond("550 Not a file.")
                return
            self.respond(f"250 {self._digest(path, 'SHA-256')}")

        def on_login(self, username):
            self.fs.cwd = START_FOLDERS[username]
            events.say(f"ftp log-on {username} from {self.remote_ip}:{self.remote_port}")

        def on_login_failed(self, username, password):
            events.say(f"ftp log-on refused for {shown_name(username)!r} from {self.remote_ip}")

        def on_file_sent(self, file):
            events.say(f"ftp sent {self._shown(file)} ({os.path.getsize(file)} bytes)")

        def on_file_received(self, file):
            events.say(f"ftp received {self._shown(file)} ({os.path.getsize(file)} bytes)")
            corruption.after_store(file, events)

        def on_incomplete_file_sent(self, file):
            events.say(f"ftp sending {self._shown(file)} broken off")

        def on_incomplete_file_received(self, file):
            events.say(f"ftp receiving {self._shown(file)} broken off")

        def process_command(self, cmd, *args, **kwargs):
            if cmd in WRITES:
                changed = [self.fs.cwd if cmd == "STOU" else self.fs.fs2ftp(args[0])]
                if cmd == "RNTO" and self._rnfr:
                    changed.append(self.fs.fs2ftp(self._rnfr))
                if not all(mounts.writable(path) for path in changed):
                    self.respond(READ_ONLY_REPLY)
                    events.say(f"ftp refused {cmd} {shown_name(changed[0])}: read-only file system")
                    if cmd == "RNTO":
                        self._rnfr = None
                    return
            renamed_from = self._rnfr
            super().process_command(cmd, *args, **kwargs)
            succeeded = self._last_response[:1] == "2"
            if cmd == "RNTO" and succeeded and renamed_from:
                events.say(f"ftp renamed {self._shown(renamed_from)} to {self._shown(args[0])}")
            elif cmd in ("DELE", "MKD", "XMKD", "RMD", "XRMD") and succeeded:
                events.say(f"ftp {cmd} {self._shown(args[0])}")

        def _shown(self, real):
            return shown_name(self.fs.fs2ftp(real))

    ControllerFtp.authorizer = authorizer
    return FTPServer(("127.0.0.1", port), ControllerFtp)
