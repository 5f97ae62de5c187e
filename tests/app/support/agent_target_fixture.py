# A desktop AI program stand-in for the prompt-forward tests: a single-instance GTK 3
# application (WM_CLASS "claude", "Claude") with one or two text views and no initial focus.
# A second start hands its activation to the first, which comes forward. Every change of a
# text view is written to the output file (the views' texts joined by a NUL).
#
#   python3 agent_target_fixture.py <one|two> <output file>
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402

GLib.set_prgname("claude")


class Target(Gtk.Application):
    def __init__(self, mode, output):
        super().__init__(application_id="com.anthropic.claudefordesktop")
        self.mode = mode
        self.output = output
        self.window = None
        self.views = []

    def save(self, *_):
        texts = []
        for view in self.views:
            buf = view.get_buffer()
            texts.append(buf.get_text(buf.get_start_iter(), buf.get_end_iter(), True))
        with open(self.output, "w", encoding="utf-8") as f:
            f.write("\0".join(texts))

    def do_activate(self):
        if self.window is None:
            self.window = Gtk.ApplicationWindow(application=self, title="Target")
            self.window.set_default_size(480, 360)
            box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=8)
            for _ in range(1 if self.mode == "one" else 2):
                view = Gtk.TextView()
                view.set_size_request(400, 120)
                view.get_buffer().connect("changed", self.save)
                box.pack_start(view, True, True, 0)
                self.views.append(view)
            self.window.add(box)
            self.window.show_all()
            self.window.set_focus(None)
            self.save()
        self.window.present()


if __name__ == "__main__":
    mode = sys.argv[1] if len(sys.argv) > 1 and sys.argv[1] in ("one", "two") else "one"
    output = sys.argv[2] if len(sys.argv) > 2 else "/dev/null"
    sys.exit(Target(mode, output).run([sys.argv[0]]))
