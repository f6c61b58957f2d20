#!/usr/bin/python3
"""Right-clicks at a point of the X display the way a person does it (XTest), or presses Escape.

Usage: right_click.py <x> <y>     (screen coordinates)
       right_click.py --escape
"""
import ctypes
import sys
import time

xlib = ctypes.CDLL("libX11.so.6")
xtst = ctypes.CDLL("libXtst.so.6")
xlib.XOpenDisplay.restype = ctypes.c_void_p
xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
xlib.XFlush.argtypes = [ctypes.c_void_p]
xlib.XStringToKeysym.restype = ctypes.c_ulong
xlib.XStringToKeysym.argtypes = [ctypes.c_char_p]
xlib.XKeysymToKeycode.restype = ctypes.c_ubyte
xlib.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
display = xlib.XOpenDisplay(None)
if not display:
    sys.exit("no X display")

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
