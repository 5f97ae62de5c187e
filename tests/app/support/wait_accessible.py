# Waits (up to 120 s) until the process is listed on the accessibility bus with an editable
# text object, so that a slow start on a loaded machine is over before a test measures.
#
#   python3 wait_accessible.py <pid>
#   python3 wait_accessible.py ready
#       waits until the session's accessibility registry answers, so that an application
#       started after it registers with a running registry instead of racing its start
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

# AT-SPI gives up on a call not answered within 800 ms; a registry still starting on a loaded
# machine answers later.
Atspi.set_timeout(20000, 60000)


def texts(node, depth=0):
    if node is None or depth > 16:
        return 0
    n = 1 if node.get_role() == Atspi.Role.TEXT else 0
    for i in range(node.get_child_count()):
        n += texts(node.get_child_at_index(i), depth + 1)
    return n


def registry_ready(deadline):
    while time.time() < deadline:
        try:
            Atspi.get_desktop(0).get_child_count()
            print("ready", flush=True)
            return 0
        except Exception:  # noqa: BLE001 - the bus or the registry is still starting
            time.sleep(0.1)
    print("the accessibility registry did not answer")
    return 1


def main():
    deadline = time.time() + 120
    if sys.argv[1] == "ready":
        return registry_ready(deadline)
    pid = int(sys.argv[1])
    while time.time() < deadline:
        desktop = Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(i)
            try:
                if app is not None and app.get_process_id() == pid and texts(app) > 0:
                    print("listed", flush=True)
                    return 0
            except Exception:  # noqa: BLE001 - an application that went away meanwhile
                continue
        time.sleep(0.1)
    print("process %d is not listed on the accessibility bus" % pid)
    return 1


sys.exit(main())
