# Reads GTK's file chooser through the accessibility bus, so that a test typing into the
# chooser knows where its keys land before it presses Return:
#
#   python3 chooser_entry.py focused <dialog title> <seconds>
#       exit 0 once a text entry of the dialog holds the keyboard focus
#   python3 chooser_entry.py holds <dialog title> <text> <seconds>
#       exit 0 once the dialog's focused text entry holds exactly <text>
#
# On time out it prints what it saw (the dialog found or not, the focused entry's text) and
# exits 1.
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

# AT-SPI gives up on a call the application has not answered within 800 ms, and a GTK busy
# completing a typed path on a loaded machine often answers later: such a call would read as
# "no dialog". Each call may take as long as the whole wait.
Atspi.set_timeout(20000, 20000)

WINDOW_ROLES = {Atspi.Role.DIALOG, Atspi.Role.FILE_CHOOSER, Atspi.Role.FRAME, Atspi.Role.WINDOW}


def walk(node, depth=0):
    if node is None or depth > 40:
        return
    yield node
    try:
        count = node.get_child_count()
    except gi.repository.GLib.Error:
        return
    for i in range(count):
        try:
            child = node.get_child_at_index(i)
        except gi.repository.GLib.Error:
            continue
        yield from walk(child, depth + 1)


def dialogs(title):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None:
            continue
        for j in range(app.get_child_count()):
            window = app.get_child_at_index(j)
            try:
                if window is not None and window.get_role() in WINDOW_ROLES and window.get_name() == title:
                    yield window
            except gi.repository.GLib.Error:
                continue


def focused_entry(title):
    """The text held by the focused entry of the dialog, or None; and whether the dialog was seen."""
    seen = False
    for window in dialogs(title):
        seen = True
        for node in walk(window):
            try:
                if node.get_role() != Atspi.Role.TEXT:
                    continue
                states = node.get_state_set()
                if not (states.contains(Atspi.StateType.FOCUSED) and states.contains(Atspi.StateType.SHOWING)):
                    continue
                text = node.get_text_iface()
                return (text.get_text(0, text.get_character_count()) if text is not None else ""), seen
            except gi.repository.GLib.Error:
                continue
    return None, seen


def main():
    mode, title = sys.argv[1], sys.argv[2]
    want = sys.argv[3] if mode == "holds" else None
    deadline = time.time() + float(sys.argv[-1])
    held, seen = None, False
    while True:
        held, seen = focused_entry(title)
        if held is not None and (want is None or held == want):
            return 0
        if time.time() >= deadline:
            break
        time.sleep(0.1)
    print("dialog %s; focused entry: %s" % ("seen" if seen else "not seen", "none" if held is None else repr(held)))
    return 1


sys.exit(main())
