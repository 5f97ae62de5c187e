# Presses a button of the share panel through the accessibility bus, as a user's assistive
# tool would: waits (up to 90 s) until the quarnel-share application shows a label with the
# given text and an enabled push button of the given name, then performs its action.
#
#   python3 press_panel.py <button name> <label text>
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402


def walk(node):
    if node is None:
        return
    yield node
    for i in range(node.get_child_count()):
        yield from walk(node.get_child_at_index(i))


def main():
    button_name, label_text = sys.argv[1], sys.argv[2]
    deadline = time.time() + 90
    seen = set()
    while time.time() < deadline:
        desktop = Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(i)
            if app is None or app.get_name() != "quarnel-share":
                continue
            nodes = list(walk(app))
            labels = [n.get_name() for n in nodes if n.get_role() == Atspi.Role.LABEL]
            seen.update(labels)
            if label_text not in labels:
                continue
            for n in nodes:
                if n.get_role() != Atspi.Role.PUSH_BUTTON or n.get_name() != button_name:
                    continue
                if not n.get_state_set().contains(Atspi.StateType.SENSITIVE):
                    continue
                n.get_action_iface().do_action(0)
                print("pressed " + button_name)
                return 0
        time.sleep(0.1)
    print("no enabled button %r beside the label %r; labels seen: %r" % (button_name, label_text, sorted(seen)))
    return 1


sys.exit(main())
