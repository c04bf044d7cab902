#!/usr/bin/python3
"""A media player on the session bus, as far as MPRIS readers look at it.

Usage: fake_mpris_player.py NAME STATUS METADATA [HANG_SECONDS]

Owns org.mpris.MediaPlayer2.NAME and serves the Player interface's properties at
/org/mpris/MediaPlayer2 through org.freedesktop.DBus.Properties: PlaybackStatus is STATUS,
Metadata is built from METADATA, a JSON object of key -> [D-Bus signature, value] (for
example {"xesam:title": ["s", "Song"], "xesam:artist": ["as", ["A", "B"]]}), so that a test
can also send the wrong types players send in the wild. METADATA "not-a-dict" makes the
Metadata property a plain string. With HANG_SECONDS, every Get waits that long before it
answers. Prints "ready" once the name is owned; the bus given by DBUS_SESSION_BUS_ADDRESS.
"""

import json
import sys
import time

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

PLAYER = "org.mpris.MediaPlayer2.Player"
TYPES = {"s": dbus.String, "i": dbus.Int32, "x": dbus.Int64, "b": dbus.Boolean, "d": dbus.Double,
         "o": dbus.ObjectPath}


def typed(signature, value):
    if signature.startswith("a"):
        return dbus.Array([typed(signature[1:], v) for v in value], signature=signature[1:])
    return TYPES[signature](value)


class Player(dbus.service.Object):
    def __init__(self, bus, status, metadata, hang):
        super().__init__(bus, "/org/mpris/MediaPlayer2")
        self.status = status
        self.metadata = metadata
        self.hang = hang

    def properties(self):
        if self.metadata == "not-a-dict":
            metadata = dbus.String("not a dictionary", variant_level=1)
        else:
            metadata = dbus.Dictionary({k: typed(*v) for k, v in json.loads(self.metadata).items()},
                                       signature="sv")
        return {"PlaybackStatus": dbus.String(self.status), "Metadata": metadata}

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        time.sleep(self.hang)
        if interface != PLAYER or name not in self.properties():
            raise dbus.exceptions.DBusException("no such property",
                                                name="org.freedesktop.DBus.Error.UnknownProperty")
        return self.properties()[name]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        time.sleep(self.hang)
        return self.properties() if interface == PLAYER else {}


dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
player = Player(bus, sys.argv[2], sys.argv[3], float(sys.argv[4]) if len(sys.argv) > 4 else 0.0)
name = dbus.service.BusName("org.mpris.MediaPlayer2." + sys.argv[1], bus)
print("ready", flush=True)
GLib.MainLoop().run()
