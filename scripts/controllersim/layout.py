"""The controller's folders, and the sample part programs it starts with."""
import os

from .names import disk_name

PROGRAM_FOLDER = "/mroot/work/programm"
HOME_FOLDER = "/home"
SAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "programs")


def real_path(root, virtual):
    return os.path.join(root, virtual.lstrip("/"))


def make_layout(root):
    """Creates the controller's folders under root. A program folder made now
    gets the sample programs, names and texts in code page 1251 as the
    controller keeps them; one that is there already is left as it is."""
    programs = real_path(root, PROGRAM_FOLDER)
    fresh = not os.path.isdir(programs)
    os.makedirs(programs, exist_ok=True)
    os.makedirs(real_path(root, HOME_FOLDER), exist_ok=True)
    if not fresh:
        return
    for name in sorted(os.listdir(SAMPLES)):
        with open(os.path.join(SAMPLES, name), encoding="utf-8") as sample:
            text = sample.read()
        with open(os.path.join(programs, disk_name(name)), "wb") as program:
            program.write(text.encode("cp1251"))
