#!/usr/bin/python3
"""Right-clicks at a point of the X display the way a person does it (XTest), or presses Escape.

Usage: right_click.py <x> <y>     (screen coordinates)
       right_click.py --escape
"""
import ctypes
import sys
import time

from xtest import display, xlib, xtst

if sys.argv[1] == "--escape":
    code = xlib.XKeysymToKeycode(display, xlib.XStringToKeysym(b"Escape"))
    xtst.XTestFakeKeyEvent(display, code, 1, 0)
    xtst.XTestFakeKeyEvent(display, code, 0, 0)
else:
    x, y = int(float(sys.argv[1])), int(float(sys.argv[2]))
    xtst.XTestFakeMotionEvent(display, -1, x, y, 0)
    xlib.XFlush(display)
    time.sleep(0.1)
    xtst.XTestFakeButtonEvent(display, 3, 1, 0)
    xlib.XFlush(display)
    time.sleep(0.05)
    xtst.XTestFakeButtonEvent(display, 3, 0, 0)
xlib.XFlush(display)
time.sleep(0.2)
