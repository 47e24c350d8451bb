#!/usr/bin/python3
# A stand-in for polkitd's authority on a test's private system bus
# (DBUS_SYSTEM_BUS_ADDRESS): CheckAuthorization allows the action named in
# the first argument to the users listed in the second (uids, comma
# separated), asking the bus who the subject is, and says no to everyone
# else. Each question is one line on standard output.
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

ACTION = sys.argv[1]
ALLOWED = {int(uid) for uid in sys.argv[2].split(",") if uid}

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SystemBus()


class Authority(dbus.service.Object):
    @dbus.service.method("org.freedesktop.PolicyKit1.Authority",
                         in_signature="(sa{sv})sa{ss}us", out_signature="(bba{ss})")
    def CheckAuthorization(self, subject, action_id, details, flags, cancellation_id):
        kind, facts = subject
        uid = -1
        if kind == "system-bus-name":
            uid = int(bus.get_unix_user(str(facts["name"])))
        allowed = action_id == ACTION and uid in ALLOWED
        print(f"CheckAuthorization {action_id} uid {uid} flags {int(flags)}: "
              f"{'yes' if allowed else 'no'}", flush=True)
        return (allowed, False, {})


name = dbus.service.BusName("org.freedesktop.PolicyKit1", bus)
Authority(bus, "/org/freedesktop/PolicyKit1/Authority")
print("ready", flush=True)
GLib.MainLoop().run()
