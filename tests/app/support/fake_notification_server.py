"""A notification server for tests: owns org.freedesktop.Notifications on the bus named by
--address, answers Notify with a new id and appends each call to --record as one JSON line
(appName, replacesId, icon, summary, body, actions, hints with their plain values, timeout).
A call whose summary is "slow" is answered only after --delay seconds (default 1). Prints
"READY" once it owns the name."""
import json
import sys
import time

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

args = dict(zip(sys.argv[1::2], sys.argv[2::2]))
record = args["--record"]

DBusGMainLoop(set_as_default=True)
bus = dbus.bus.BusConnection(args["--address"])
NAME = "org.freedesktop.Notifications"


class Server(dbus.service.Object):
    next_id = 1

    @dbus.service.method(NAME, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app_name, replaces_id, icon, summary, body, actions, hints, timeout):
        call = {"appName": str(app_name), "replacesId": int(replaces_id), "icon": str(icon),
                "summary": str(summary), "body": str(body), "actions": [str(a) for a in actions],
                "hints": {str(k): (int(v) if isinstance(v, (dbus.Byte, int)) else str(v)) for k, v in hints.items()},
                "hintTypes": {str(k): type(v).__name__ for k, v in hints.items()},
                "timeout": int(timeout)}
        with open(record, "a") as f:
            f.write(json.dumps(call, ensure_ascii=False) + "\n")
        if summary == "slow":
            time.sleep(float(args.get("--delay", "1")))
        Server.next_id += 1
        return dbus.UInt32(Server.next_id - 1)

    @dbus.service.method(NAME, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return ["body", "body-markup"]

    @dbus.service.method(NAME, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("fake", "tests", "1", "1.2")


name = dbus.service.BusName(NAME, bus, do_not_queue=True)
server = Server(bus, "/org/freedesktop/Notifications")
print("READY", flush=True)
GLib.MainLoop().run()
