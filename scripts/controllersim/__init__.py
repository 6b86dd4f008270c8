"""A simulated CNC controller: its FTP server, its command service and its
serial line, for trying the loader without a machine tool."""
