#!/usr/bin/python3
"""Types text into a window of the X display the way a person does it.

Waits for a top-level window whose title is <title>, moves the pointer over it (without a
window manager the keyboard follows the pointer) and types <text> followed by Return through
the XTest extension.

Usage: type_into_window.py <title> <text>     (or --cancel in place of the text: press Escape)
Exits 0 once typed, 1 when no such window appeared within 20 seconds.
"""
import ctypes
import re
import subprocess
import sys
import time

title, text = sys.argv[1], sys.argv[2]

from xtest import display, xlib, xtst

# Characters typed with Shift held, and the key names of the others that are not letters or digits.
SHIFTED = {"_": "underscore", "~": "asciitilde", "+": "plus", ":": "colon"}
NAMES = {"/": "slash", ".": "period", "-": "minus", " ": "space", "=": "equal", ",": "comma"}


def find_window():
    tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
    for line in tree.splitlines():
        if f'"{title}"' in line:
            m = re.search(r"(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)", line)
            if m:
                w, h, x, y = map(int, m.groups())
                if w > 10 and h > 10:
                    return x, y, w, h
    return None


def key(name, shift=False):
    code = xlib.XKeysymToKeycode(display, xlib.XStringToKeysym(name.encode()))
    shift_code = xlib.XKeysymToKeycode(display, xlib.XStringToKeysym(b"Shift_L"))
    if shift:
        xtst.XTestFakeKeyEvent(display, shift_code, True, 0)
    xtst.XTestFakeKeyEvent(display, code, True, 0)
    xtst.XTestFakeKeyEvent(display, code, False, 0)
    if shift:
        xtst.XTestFakeKeyEvent(display, shift_code, False, 0)
    xlib.XFlush(display)
    time.sleep(0.03)


deadline = time.time() + 20
geometry = None
while geometry is None and time.time() < deadline:
    geometry = find_window()
    if geometry is None:
        time.sleep(0.2)
if geometry is None:
    sys.exit(1)
x, y, w, h = geometry
xtst.XTestFakeMotionEvent(display, -1, x + w // 2, y + h // 2, 0)
xlib.XFlush(display)
time.sleep(1.0)  # let the dialog finish loading before typing

if text == "--cancel":
    key("Escape")
    sys.exit(0)
for ch in text:
    if ch in SHIFTED:
        key(SHIFTED[ch], shift=True)
    elif ch in NAMES:
        key(NAMES[ch])
    elif ch.isascii() and ch.isalpha():
        key(ch.lower(), shift=ch.isupper())
    elif ch.isdigit():
        key(ch)
    else:
        sys.exit(f"cannot type {ch!r}")
time.sleep(0.5)
key("Return")
sys.exit(0)
