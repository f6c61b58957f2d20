#!/usr/bin/python3
"""Closes the display's shown top-level windows the way a window manager's close button does: a
WM_DELETE_WINDOW message to each that takes one. Waits up to ten seconds for such a window to be
shown; exits 1 when none was.

Usage: close_window.py
"""
import ctypes
import sys
import time

from xtest import display, xlib


class XClientMessageEvent(ctypes.Structure):
    _fields_ = [
        ("type", ctypes.c_int),
        ("serial", ctypes.c_ulong),
        ("send_event", ctypes.c_int),
        ("display", ctypes.c_void_p),
        ("window", ctypes.c_ulong),
        ("message_type", ctypes.c_ulong),
        ("format", ctypes.c_int),
        ("l", ctypes.c_long * 5),
    ]


class XEvent(ctypes.Union):
    _fields_ = [("xclient", XClientMessageEvent), ("pad", ctypes.c_long * 24)]


class XWindowAttributes(ctypes.Structure):
    _fields_ = [
        ("x", ctypes.c_int),
        ("y", ctypes.c_int),
        ("width", ctypes.c_int),
        ("height", ctypes.c_int),
        ("border_width", ctypes.c_int),
        ("depth", ctypes.c_int),
        ("visual", ctypes.c_void_p),
        ("root", ctypes.c_ulong),
        ("class_", ctypes.c_int),
        ("bit_gravity", ctypes.c_int),
        ("win_gravity", ctypes.c_int),
        ("backing_store", ctypes.c_int),
        ("backing_planes", ctypes.c_ulong),
        ("backing_pixel", ctypes.c_ulong),
        ("save_under", ctypes.c_int),
        ("colormap", ctypes.c_ulong),
        ("map_installed", ctypes.c_int),
        ("map_state", ctypes.c_int),
        ("all_event_masks", ctypes.c_long),
        ("your_event_mask", ctypes.c_long),
        ("do_not_propagate_mask", ctypes.c_long),
        ("override_redirect", ctypes.c_int),
        ("screen", ctypes.c_void_p),
    ]


CLIENT_MESSAGE = 33
IS_VIEWABLE = 2
Atoms = ctypes.POINTER(ctypes.c_ulong)
xlib.XDefaultRootWindow.restype = ctypes.c_ulong
xlib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
xlib.XInternAtom.restype = ctypes.c_ulong
xlib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
xlib.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, Atoms, Atoms, ctypes.POINTER(Atoms), ctypes.POINTER(ctypes.c_uint)]
xlib.XGetWMProtocols.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(Atoms), ctypes.POINTER(ctypes.c_int)]
xlib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
xlib.XFree.argtypes = [ctypes.c_void_p]
xlib.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(XWindowAttributes)]

protocols = xlib.XInternAtom(display, b"WM_PROTOCOLS", 0)
delete = xlib.XInternAtom(display, b"WM_DELETE_WINDOW", 0)


def closable():
    root, parent, kids, n = ctypes.c_ulong(), ctypes.c_ulong(), Atoms(), ctypes.c_uint()
    xlib.XQueryTree(display, xlib.XDefaultRootWindow(display), ctypes.byref(root), ctypes.byref(parent), ctypes.byref(kids), ctypes.byref(n))
    found = []
    for i in range(n.value):
        shown = XWindowAttributes()
        if not xlib.XGetWindowAttributes(display, kids[i], ctypes.byref(shown)) or shown.map_state != IS_VIEWABLE:
            continue
        atoms, count = Atoms(), ctypes.c_int()
        if xlib.XGetWMProtocols(display, kids[i], ctypes.byref(atoms), ctypes.byref(count)):
            if delete in [atoms[k] for k in range(count.value)]:
                found.append(kids[i])
            xlib.XFree(atoms)
    if kids:
        xlib.XFree(kids)
    return found


deadline = time.monotonic() + 10
windows = closable()
while not windows and time.monotonic() < deadline:
    time.sleep(0.2)
    windows = closable()
for w in windows:
    ev = XEvent()
    ev.xclient.type = CLIENT_MESSAGE
    ev.xclient.window = w
    ev.xclient.message_type = protocols
    ev.xclient.format = 32
    ev.xclient.l[0] = delete
    xlib.XSendEvent(display, w, 0, 0, ctypes.byref(ev))
xlib.XFlush(display)
sys.exit(0 if windows else 1)
