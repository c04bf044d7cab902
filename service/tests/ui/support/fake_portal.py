#!/usr/bin/python3
"""The desktop's settings portal as the window's tests need it: org.freedesktop.portal.Settings
at /org/freedesktop/portal/desktop on the session bus named by DBUS_SESSION_BUS_ADDRESS, with
the appearance values given on the command line, and a test-only Change(key, value) method
that stores a value and sends SettingChanged, as a desktop does when the user changes it.
--version 1 answers as portals before ReadOne did (Read wraps the value in one more variant).
Prints "ready" once the name is owned."""
import argparse
import sys

import dbus
import dbus.service
import dbus.mainloop.glib
from gi.repository import GLib

NS = "org.freedesktop.appearance"
IFACE = "org.freedesktop.portal.Settings"


class NotFound(dbus.exceptions.DBusException):
    _dbus_error_name = "org.freedesktop.portal.Error.NotFound"


class UnknownMethod(dbus.exceptions.DBusException):
    _dbus_error_name = "org.freedesktop.DBus.Error.UnknownMethod"


class Portal(dbus.service.Object):
    def __init__(self, bus, values, version):
        super().__init__(bus, "/org/freedesktop/portal/desktop")
        self.values = values
        self.version = version

    def value(self, namespace, key):
        if namespace != NS or key not in self.values:
            raise NotFound("no such setting")
        return self.values[key]

    @dbus.service.method(IFACE, in_signature="ss", out_signature="v")
    def ReadOne(self, namespace, key):
        if self.version < 2:
            raise UnknownMethod("no ReadOne before version 2")
        return self.value(namespace, key)

    @dbus.service.method(IFACE, in_signature="ss", out_signature="v")
    def Read(self, namespace, key):
        inner = self.value(namespace, key)
        # variant_level 2: a variant holding a variant holding the value.
        if isinstance(inner, dbus.Struct):
            return dbus.Struct(inner, signature="ddd", variant_level=2)
        return type(inner)(inner, variant_level=2)

    @dbus.service.method(IFACE, in_signature="as", out_signature="a{sa{sv}}")
    def ReadAll(self, namespaces):
        return {NS: dbus.Dictionary(self.values, signature="sv")}

    @dbus.service.signal(IFACE, signature="ssv")
    def SettingChanged(self, namespace, key, value):
        pass

    @dbus.service.method("org.corvane.FakePortal", in_signature="sv", out_signature="")
    def Change(self, key, value):
        self.values[key] = value
        self.SettingChanged(NS, key, value)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--version", type=int, default=2)
    parser.add_argument("--color-scheme", type=int)
    parser.add_argument("--contrast", type=int)
    parser.add_argument("--accent")
    args = parser.parse_args()
    values = {}
    if args.color_scheme is not None:
        values["color-scheme"] = dbus.UInt32(args.color_scheme)
    if args.contrast is not None:
        values["contrast"] = dbus.UInt32(args.contrast)
    if args.accent is not None:
        red, green, blue = (float(v) for v in args.accent.split(","))
        values["accent-color"] = dbus.Struct((dbus.Double(red), dbus.Double(green), dbus.Double(blue)),
                                             signature="ddd")
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName("org.freedesktop.portal.Desktop", bus)
    portal = Portal(bus, values, args.version)
    print("ready", flush=True)
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 15, loop.quit)
    loop.run()
    del name, portal


if __name__ == "__main__":
    sys.exit(main())
