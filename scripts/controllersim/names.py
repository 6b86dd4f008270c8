"""Names on the controller's disk are stored in code page 1251.

Python sees a name from the disk as the bytes decoded with the file system's
encoding (UTF-8, with undecodable bytes kept as surrogates); these turn such a
name into the text it means and back."""
import os


def disk_name(text):
    """The on-disk name (as Python's str for os calls) of a name written as text."""
    return os.fsdecode(text.encode("cp1251", errors="strict"))


def shown_name(disk):
    """The text a name from the disk means, for the event lines."""
    raw = os.fsencode(disk)
    return raw.decode("cp1251", errors="replace")
