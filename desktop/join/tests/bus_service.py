"""What the tests' D-Bus services share: own a name on the session bus,
export one object, print "ready", then serve until killed. Run with Debian's
/usr/bin/python3 (python3-dbus, python3-gi)."""

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib


def serve(name, path, object_class):
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    owned = dbus.service.BusName(name, bus)
    object_class(bus, path)
    print("ready", flush=True)
    GLib.MainLoop().run()
    del owned
