#!/usr/bin/python3
"""The desktop portal's Settings interface on a private session bus, for the appearance checks.

Starts its own bus (no activatable services, so nothing else answers on it), owns
org.freedesktop.portal.Desktop there and serves org.freedesktop.portal.Settings at
/org/freedesktop/portal/desktop: ReadOne, the older Read (a variant inside a variant), ReadAll,
the `version` property and the SettingChanged signal, with org.freedesktop.appearance
color-scheme as its one setting (0 no preference, 1 dark, 2 light).

Usage: appearance_portal.py <color-scheme>
Prints "address <bus address>" once the name is owned. Each line "set <n>" on standard input
changes the setting and emits SettingChanged; end of input stops the portal and its bus.
"""
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

XML = """
<node>
  <interface name="org.freedesktop.portal.Settings">
    <method name="ReadAll">
      <arg type="as" name="namespaces" direction="in"/>
      <arg type="a{sa{sv}}" name="value" direction="out"/>
    </method>
    <method name="Read">
      <arg type="s" name="namespace" direction="in"/>
      <arg type="s" name="key" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="ReadOne">
      <arg type="s" name="namespace" direction="in"/>
      <arg type="s" name="key" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <signal name="SettingChanged">
      <arg type="s" name="namespace"/>
      <arg type="s" name="key"/>
      <arg type="v" name="value"/>
    </signal>
    <property name="version" type="u" access="read"/>
  </interface>
</node>
"""
PATH = "/org/freedesktop/portal/desktop"
IFACE = "org.freedesktop.portal.Settings"
NS, KEY = "org.freedesktop.appearance", "color-scheme"

scheme = int(sys.argv[1])
loop = GLib.MainLoop()
test_bus = Gio.TestDBus.new(Gio.TestDBusFlags.NONE)
test_bus.up()
address = test_bus.get_bus_address()
conn = Gio.DBusConnection.new_for_address_sync(
    address,
    Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
    None,
    None,
)


def value():
    return GLib.Variant("u", scheme)


def on_call(connection, sender, path, iface, method, params, invocation):
    if method == "ReadAll":
        (namespaces,) = params.unpack()
        wanted = not namespaces or any(n == NS or (n.endswith("*") and NS.startswith(n[:-1])) for n in namespaces)
        out = {NS: {KEY: value()}} if wanted else {}
        invocation.return_value(GLib.Variant("(a{sa{sv}})", (out,)))
        return
    ns, key = params.unpack()
    if (ns, key) != (NS, KEY):
        invocation.return_dbus_error("org.freedesktop.portal.Error.NotFound", "Requested setting not found")
    elif method == "Read":
        invocation.return_value(GLib.Variant("(v)", (GLib.Variant("v", value()),)))
    else:
        invocation.return_value(GLib.Variant("(v)", (value(),)))


def on_get_property(connection, sender, path, iface, name):
    return GLib.Variant("u", 2) if name == "version" else None


node = Gio.DBusNodeInfo.new_for_xml(XML)
conn.register_object(PATH, node.interfaces[0], on_call, on_get_property, None)


def on_name_acquired(*_):
    print("address", address, flush=True)


Gio.bus_own_name_on_connection(conn, "org.freedesktop.portal.Desktop", Gio.BusNameOwnerFlags.NONE, on_name_acquired, None)


def on_input(channel, condition):
    global scheme
    line = channel.readline()
    if not line:
        loop.quit()
        return False
    parts = line.split()
    if len(parts) == 2 and parts[0] == "set":
        scheme = int(parts[1])
        conn.emit_signal(None, PATH, IFACE, "SettingChanged", GLib.Variant("(ssv)", (NS, KEY, value())))
        conn.flush_sync(None)
        print("changed", scheme, flush=True)
    return True


stdin = GLib.IOChannel.unix_new(sys.stdin.fileno())
GLib.io_add_watch(stdin, GLib.PRIORITY_DEFAULT, GLib.IOCondition.IN | GLib.IOCondition.HUP, on_input)
try:
    loop.run()
finally:
    conn.close_sync(None)
    test_bus.down()
