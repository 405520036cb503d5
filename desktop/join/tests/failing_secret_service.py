"""A Secret Service that is there but does not work: owns
org.freedesktop.secrets on the session bus and answers the calls a client
starts with by an error (as a keyring that is broken or stuck would),
prints "ready", then one line per call with the method's name."""

import dbus
import sys

import dbus.service

sys.dont_write_bytecode = True  # the shared module is imported from the source tree
from bus_service import serve  # noqa: E402

SERVICE = "org.freedesktop.Secret.Service"


class Broken(dbus.exceptions.DBusException):
    _dbus_error_name = "org.freedesktop.DBus.Error.Failed"


def refuse(method):
    print(method, flush=True)
    raise Broken("the keyring does not answer")


class SecretService(dbus.service.Object):
    @dbus.service.method(SERVICE, in_signature="sv", out_signature="vo")
    def OpenSession(self, algorithm, value):
        refuse("OpenSession")

    @dbus.service.method(SERVICE, in_signature="a{ss}", out_signature="aoao")
    def SearchItems(self, attributes):
        refuse("SearchItems")

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        refuse("GetAll")


if __name__ == "__main__":
    serve("org.freedesktop.secrets", "/org/freedesktop/secrets", SecretService)
