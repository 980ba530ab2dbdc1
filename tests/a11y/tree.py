#!/usr/bin/python3
"""Prints the accessible tree of the programs on the session's AT-SPI bus, one
line per object: its role, name and description. With --wait-for TEXT it reads
the tree again until a line holds TEXT (or --timeout seconds passed) and exits 1
when it never did. Only GLib's D-Bus client is used (no AT-SPI bindings)."""
import argparse
import sys
import time

from gi.repository import Gio, GLib

ACC = "org.a11y.atspi.Accessible"


def a11y_bus():
    session = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    addr = session.call_sync("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", None,
                             GLib.VariantType.new("(s)"), Gio.DBusCallFlags.NONE, 5000, None).unpack()[0]
    flags = Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION
    return Gio.DBusConnection.new_for_address_sync(addr, flags, None, None)


def call(bus, name, path, iface, method, args=None, reply=None):
    return bus.call_sync(name, path, iface, method, args, GLib.VariantType.new(reply) if reply else None,
                         Gio.DBusCallFlags.NONE, 3000, None).unpack()


def prop(bus, name, path, key):
    try:
        return call(bus, name, path, "org.freedesktop.DBus.Properties", "Get", GLib.Variant("(ss)", (ACC, key)),
                    "(v)")[0]
    except GLib.Error:
        return ""


def walk(bus, name, path, depth, out, seen):
    if (name, path) in seen or depth > 40 or len(out) > 5000:
        return
    seen.add((name, path))
    try:
        role = call(bus, name, path, ACC, "GetRoleName", None, "(s)")[0]
    except GLib.Error:
        return
    out.append("%s name='%s' desc='%s'" % (role, prop(bus, name, path, "Name"), prop(bus, name, path, "Description")))
    try:
        children = call(bus, name, path, ACC, "GetChildren", None, "(a(so))")[0]
    except GLib.Error:
        return
    for child_name, child_path in children:
        walk(bus, child_name, child_path, depth + 1, out, seen)


def tree(bus):
    out = []
    walk(bus, "org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root", 0, out, set())
    return out


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--wait-for", action="append", default=[])
    p.add_argument("--timeout", type=float, default=20)
    a = p.parse_args()
    deadline = time.monotonic() + a.timeout
    bus = None
    lines = []
    while True:
        try:
            bus = bus or a11y_bus()
            lines = tree(bus)
        except GLib.Error:
            bus = None
        if all(any(w in l for l in lines) for w in a.wait_for) or time.monotonic() > deadline:
            break
        time.sleep(0.2)
    for l in lines:
        print(l)
    return 0 if all(any(w in l for l in lines) for w in a.wait_for) else 1


if __name__ == "__main__":
    sys.exit(main())
