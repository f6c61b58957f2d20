#!/usr/bin/python3
"""Drags files onto a point of the X display the way a person does it.

A small GTK window offers the files as a text/uri-list drag source; through the XTest
extension the pointer is pressed on that window, moved in small steps to the target point and
released there, so the target program sees an ordinary X drag and drop.

Usage: drag_source.py <target-x> <target-y> <file>...   (root-window coordinates)
Prints one JSON line {"ended": bool, "failed": null | reason} and exits 0 when the drop was
accepted.
"""
import ctypes
import json
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

target_x, target_y = int(sys.argv[1]), int(sys.argv[2])
uris = [GLib.filename_to_uri(f, None) for f in sys.argv[3:]]

xlib = ctypes.CDLL("libX11.so.6")
xtst = ctypes.CDLL("libXtst.so.6")
xlib.XOpenDisplay.restype = ctypes.c_void_p
xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
xlib.XFlush.argtypes = [ctypes.c_void_p]
xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
display = xlib.XOpenDisplay(None)
if not display:
    sys.exit("no X display")

SIZE = 80
screen = Gdk.Screen.get_default()
source_x = screen.get_width() - SIZE - 20
source_y = screen.get_height() - SIZE - 20

window = Gtk.Window(type=Gtk.WindowType.TOPLEVEL)
window.set_decorated(False)
window.set_default_size(SIZE, SIZE)
window.move(source_x, source_y)
box = Gtk.EventBox()
box.add(Gtk.Label(label="files"))
window.add(box)
box.drag_source_set(
    Gdk.ModifierType.BUTTON1_MASK, [Gtk.TargetEntry.new("text/uri-list", 0, 0)], Gdk.DragAction.COPY
)

outcome = {"ended": False, "failed": None}


def on_data_get(_widget, _context, data, _info, _time):
    data.set_uris(uris)


def on_failed(_widget, _context, reason):
    outcome["failed"] = int(reason)
    return False


def on_end(_widget, _context):
    outcome["ended"] = True
    GLib.timeout_add(300, Gtk.main_quit)


box.connect("drag-data-get", on_data_get)
box.connect("drag-failed", on_failed)
box.connect("drag-end", on_end)


def pointer_path():
    """Press on the source, cross the drag threshold, glide to the target, linger, release."""
    sx, sy = source_x + SIZE // 2, source_y + SIZE // 2
    yield ("move", sx, sy)
    yield ("press",)
    for i in range(1, 6):
        yield ("move", sx - 4 * i, sy - 4 * i)
    steps = 30
    fx, fy = sx - 20, sy - 20
    for i in range(1, steps + 1):
        yield ("move", fx + (target_x - fx) * i // steps, fy + (target_y - fy) * i // steps)
    for dx in (1, 2, 1, 0):
        yield ("move", target_x + dx, target_y)
    yield ("wait",)
    yield ("release",)


steps_left = pointer_path()


def step():
    try:
        action = next(steps_left)
    except StopIteration:
        return False
    if action[0] == "move":
        xtst.XTestFakeMotionEvent(display, -1, action[1], action[2], 0)
    elif action[0] == "press":
        xtst.XTestFakeButtonEvent(display, 1, True, 0)
    elif action[0] == "release":
        xtst.XTestFakeButtonEvent(display, 1, False, 0)
    xlib.XFlush(display)
    if action[0] == "wait":
        GLib.timeout_add(400, step)
        return False
    return True


def start(*_args):
    GLib.timeout_add(500, lambda: GLib.timeout_add(40, step) and False)
    return False


def give_up():
    Gtk.main_quit()
    return False


window.connect("map-event", start)
window.show_all()
GLib.timeout_add(20000, give_up)
Gtk.main()
print(json.dumps(outcome), flush=True)
sys.exit(0 if outcome["ended"] and outcome["failed"] is None else 1)
