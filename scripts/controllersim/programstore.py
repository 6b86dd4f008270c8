"""Where a program received over the serial line goes: into the program
folder, named by its program number as a CNC files it."""
import os
import re
import time

PROGRAM_NUMBER = re.compile(rb"^[\s%]*[O:](\d{1,5})", re.MULTILINE)


def program_file_name(program):
    match = PROGRAM_NUMBER.search(program[:512])
    if match:
        return f"O{match[1].decode()}.nc"
    return time.strftime("received-%Y%m%d-%H%M%S.nc")


def store_program(folder, program):
    """Writes the program under its name, whole or not at all; returns the name."""
    name = program_file_name(program)
    target = os.path.join(folder, name)
    temporary = os.path.join(folder, f".{name}.receiving")
    try:
        with open(temporary, "wb") as file:
            file.write(program)
            file.flush()
            os.fsync(file.fileno())
        os.replace(temporary, target)
    except OSError:
        if os.path.lexists(temporary) and not os.path.isdir(temporary):
            os.unlink(temporary)
        raise
    return name
