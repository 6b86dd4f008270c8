"""The controller's FTP server: users tech and root, each starting in its
folder, names in code page 1251 as they are on disk, and no write into a file
system mounted read-only."""
import os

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


def make_ftp_server(root, port, mounts, events, password=""):
    authorizer = DummyAuthorizer()
    for user in START_FOLDERS:
        authorizer.add_user(user, password, root, perm=PERMISSIONS)

    class ControllerFtp(FTPHandler):
        # An older controller's server: no MLST, no UTF8, no extended passive
        # mode; names travel as the bytes they are on disk.
        proto_cmds = {k: v for k, v in FTPHandler.proto_cmds.items() if k not in ("MLSD", "MLST", "EPSV")}
        unicode_errors = "surrogateescape"
        passive_ports = None
        permit_foreign_addresses = False
        auth_failed_timeout = 0.5
        banner = "CNC controller FTP service ready."

        def ftp_FEAT(self, line):
            self.push("211-Features supported:\r\n SIZE\r\n MDTM\r\n")
            self.respond("211 End FEAT.")

        def on_login(self, username):
            self.fs.cwd = START_FOLDERS[username]
            events.say(f"ftp log-on {username} from {self.remote_ip}:{self.remote_port}")

        def on_login_failed(self, username, password):
            events.say(f"ftp log-on refused for {shown_name(username)!r} from {self.remote_ip}")

        def on_file_sent(self, file):
            events.say(f"ftp sent {self._shown(file)} ({os.path.getsize(file)} bytes)")

        def on_file_received(self, file):
            events.say(f"ftp received {self._shown(file)} ({os.path.getsize(file)} bytes)")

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
