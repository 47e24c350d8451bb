#!/usr/bin/python3
# A front end of the ostrel service's D-Bus interface, for its tests, on the
# system bus of DBUS_SYSTEM_BUS_ADDRESS:
#
#   service-client.py ay|fd SERVER TOKEN NAME    connect (the token in the
#       call, or through a pipe), print every signal of the connection as
#       one line ("StateChanged {state} {error}", "Progress {line}"), end it
#       with Disconnect once connected, and exit 0 after "disconnected"
#   service-client.py call KEY=TYPE:VALUE...     one Connect with exactly
#       these settings (TYPE s, b, q); prints the id or the error's name and
#       message
import os
import sys

import dbus
import dbus.mainloop.glib
from gi.repository import GLib

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SystemBus()
service = dbus.Interface(bus.get_object("org.ostrel.Daemon1", "/org/ostrel/Daemon1"),
                         "org.ostrel.Daemon1")


def say(text):
    print(text, flush=True)


if sys.argv[1] == "call":
    settings = {}
    for arg in sys.argv[2:]:
        key, typed = arg.split("=", 1)
        kind, value = typed.split(":", 1)
        settings[key] = {"s": dbus.String, "b": lambda v: dbus.Boolean(v == "1"),
                         "q": dbus.UInt16}[kind](value)
    try:
        say("id %d" % service.Connect(dbus.Dictionary(settings, signature="sv")))
    except dbus.DBusException as error:
        say("%s: %s" % (error.get_dbus_name(), error.get_dbus_message()))
    sys.exit(0)

mode, server, token, name = sys.argv[1:5]
loop = GLib.MainLoop()
state = {"id": None, "asked": False, "early": []}


def on_signal(*args, member=None):
    if state["id"] is None:
        state["early"].append((member, args))
        return
    handle(member, args)


def handle(member, args):
    if int(args[0]) != state["id"]:
        return
    if member == "Progress":
        say("Progress " + str(args[1]))
        return
    say("StateChanged %s %s" % (args[1], args[2]))
    if args[1] == "connected" and not state["asked"]:
        state["asked"] = True
        service.Disconnect(dbus.UInt64(state["id"]))
    if args[1] == "disconnected":
        loop.quit()


bus.add_signal_receiver(on_signal, dbus_interface="org.ostrel.Daemon1",
                        path="/org/ostrel/Daemon1", member_keyword="member")
settings = {"server": dbus.String(server), "name": dbus.String(name)}
if mode == "ay":
    settings["token"] = dbus.ByteArray(token.encode())
else:
    reading, writing = os.pipe()
    os.write(writing, token.encode() + b"\n")
    os.close(writing)
    settings["token_fd"] = dbus.types.UnixFd(reading)
    os.close(reading)
state["id"] = int(service.Connect(dbus.Dictionary(settings, signature="sv")))
for member, args in state["early"]:
    handle(member, args)
GLib.timeout_add_seconds(60, loop.quit)
loop.run()
