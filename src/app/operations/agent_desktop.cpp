/*
 * Brings a prompt into another desktop program on Linux: it locates the program's desktop entry,
 * opens it through gio, and pastes with simulated key presses. The desktop entry also tells which
 * window class belongs to the target; the frontmost window's class and process id then lead from
 * X11 to the matching application on the accessibility bus. Pasting passes a series of gates in
 * order (session, frontmost window, one text input, verified clipboard, focus) and sends Ctrl+V
 * after the last of them. The libatspi helpers rely on their caller holding atspiMu(). Without
 * QUARNEL_HAVE_DESKTOP_AUTOMATION, copying and opening still work, while pasting reports
 * kNotTrusted.
 */
#include "app/operations/agent_desktop.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <mutex>

#include "base/clipboard.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/system_open.h"

#if QUARNEL_HAVE_DESKTOP_AUTOMATION
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <atspi/atspi.h>
#undef Status
#undef None
#undef Bool
#undef True
#undef False
#undef Success
#endif

namespace quarnel::app {

namespace {

// An unset variable reads as an empty string, so callers treat unset and empty alike.
std::string envText(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// stat follows symbolic links, so a link to a regular file counts; any stat error gives false.
bool regularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// StartupWMClass of the [Desktop Entry] group.
std::string startupWMClassOf(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  bool inGroup = false;
  while (std::getline(in, line)) {
    const std::string l = TrimSpace(line);
    if (l.starts_with("[")) {
      // Every group header sets the flag anew, so a StartupWMClass under another group, such as
      // "[Desktop Action new]", is ignored.
      inGroup = l == "[Desktop Entry]";
      continue;
    }
    if (!inGroup) continue;
    const size_t eq = l.find('=');
    if (eq == std::string::npos) continue;
    // Both sides are trimmed: "StartupWMClass = Foo" gives "Foo". The first match wins, and a file
    // that cannot be opened ends the loop at once and gives "".
    if (TrimSpace(l.substr(0, eq)) == "StartupWMClass") return TrimSpace(l.substr(eq + 1));
  }
  return "";
}

}  // namespace

// The user's folder comes first and the system folders follow in their listed order, so
// findAgentDesktopEntry prefers a user's entry over a system one of the same name.
std::vector<std::string> agentDesktopEntryFolders() {
  std::vector<std::string> out;
  std::string dataHome = envText("XDG_DATA_HOME");
  // A relative value is ignored just like an empty one. With HOME=/home/me the folder searched
  // becomes /home/me/.local/share/applications.
  if (!dataHome.starts_with("/")) dataHome = envText("HOME") + "/.local/share";
  out.push_back(dataHome + "/applications");
  std::string dirs = envText("XDG_DATA_DIRS");
  if (TrimSpace(dirs).empty()) dirs = "/usr/local/share:/usr/share";
  for (const std::string& d : Split(dirs, ":")) {
    if (d.starts_with("/")) out.push_back(d + "/applications");
  }
  return out;
}

std::optional<agentDesktopEntry> findAgentDesktopEntry(const agentForwardTarget& target) {
  const auto folders = agentDesktopEntryFolders();
  // The name is the outer loop, so it outranks the folder: a bundleID entry in /usr/share is
  // chosen before a key entry in the user's own folder.
  for (const std::string& name : {target.bundleID + ".desktop", target.key + ".desktop"}) {
    for (const std::string& folder : folders) {
      const std::string path = folder + "/" + name;
      if (regularFile(path)) return agentDesktopEntry{path, name, startupWMClassOf(path)};
    }
  }
  return std::nullopt;
}

bool agentWindowClassMatches(const agentDesktopEntry& entry, const std::string& resName, const std::string& resClass) {
  std::string want = entry.startupWMClass;
  // Without a StartupWMClass the file name stands in: "foo.desktop" loses its 8-character suffix
  // and must equal either class string as "foo", ignoring case.
  if (want.empty()) {
    want = entry.id;
    if (want.ends_with(".desktop")) want.resize(want.size() - 8);
  }
  // An empty name must not match, because frontmostTargetProcess passes absent class strings as
  // empty ones.
  if (want.empty()) return false;
  return EqualFold(resName, want) || EqualFold(resClass, want);
}

namespace {

#if QUARNEL_HAVE_DESKTOP_AUTOMATION

// An X11 session: DISPLAY set and WAYLAND_DISPLAY not.
bool x11Session() { return !envText("DISPLAY").empty() && envText("WAYLAND_DISPLAY").empty(); }

// One connection to the X server for the length of an attempt.
class xConnection {
 public:
  // The display is null when the server cannot be reached, so users check get() before any X call.
  xConnection() : d_(XOpenDisplay(nullptr)) {}
  ~xConnection() {
    if (d_ != nullptr) XCloseDisplay(d_);
  }
  // A copy would close the same display twice.
  xConnection(const xConnection&) = delete;
  xConnection& operator=(const xConnection&) = delete;
  Display* get() const { return d_; }

 private:
  Display* d_;
};

bool hasXTest(Display* d) {
  int ev = 0, er = 0, major = 0, minor = 0;
  return XTestQueryExtension(d, &ev, &er, &major, &minor) != 0;
}

// A window property of 32-bit items, its first item; nullopt when absent.
std::optional<unsigned long> cardinalProperty(Display* d, Window w, const char* name, Atom type) {
  // The 1 asks for an existing atom only. A result of 0 means the name was never interned on this
  // server, so no window can carry the property.
  const Atom prop = XInternAtom(d, name, 1);
  if (prop == 0) return std::nullopt;
  Atom actual = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  // Zero is Xlib's success value here; the Success macro was undefined above. A property of
  // another type comes back with no items and so ends as nullopt.
  if (XGetWindowProperty(d, w, prop, 0, 1, 0, type, &actual, &format, &n, &after, &data) != 0) return std::nullopt;
  std::optional<unsigned long> out;
  // Xlib hands out 32-bit items as an array of C longs, 8 bytes each on 64-bit Linux, so reading
  // them as uint32_t would be wrong.
  if (data != nullptr && n == 1 && format == 32) out = reinterpret_cast<unsigned long*>(data)[0];
  if (data != nullptr) XFree(data);
  return out;
}

// The frontmost program's window: _NET_ACTIVE_WINDOW, else the input focus (without a window
// manager); 0 when there is none.
Window frontmostWindow(Display* d) {
  const Window root = DefaultRootWindow(d);
  if (auto w = cardinalProperty(d, root, "_NET_ACTIVE_WINDOW", XA_WINDOW); w && *w != 0) return static_cast<Window>(*w);
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  // PointerRoot and the root window name no particular program, so they count as no window.
  if (focus == PointerRoot || focus == root) return 0;
  return focus;
}

// The window itself or its nearest ancestor that carries WM_CLASS; 0 when none does.
Window clientWindow(Display* d, Window w) {
  // The focus may sit on an inner window while WM_CLASS is on the top-level one, hence the walk
  // upwards. The limit of 32 steps bounds the number of server round trips.
  for (int depth = 0; w != 0 && depth < 32; ++depth) {
    XClassHint hint{};
    if (XGetClassHint(d, w, &hint) != 0) {
      if (hint.res_name != nullptr) XFree(hint.res_name);
      if (hint.res_class != nullptr) XFree(hint.res_class);
      return w;
    }
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int n = 0;
    if (XQueryTree(d, w, &root, &parent, &children, &n) == 0) return 0;
    if (children != nullptr) XFree(children);
    if (parent == root) return 0;
    w = parent;
  }
  return 0;
}

// The process of the frontmost window when that window is the target's; nullopt otherwise.
std::optional<pid_t> frontmostTargetProcess(Display* d, const agentDesktopEntry& entry) {
  const Window w = clientWindow(d, frontmostWindow(d));
  if (w == 0) return std::nullopt;
  XClassHint hint{};
  if (XGetClassHint(d, w, &hint) == 0) return std::nullopt;
  const std::string resName = hint.res_name != nullptr ? hint.res_name : "";
  const std::string resClass = hint.res_class != nullptr ? hint.res_class : "";
  if (hint.res_name != nullptr) XFree(hint.res_name);
  if (hint.res_class != nullptr) XFree(hint.res_class);
  if (!agentWindowClassMatches(entry, resName, resClass)) return std::nullopt;
  // This process id is the link to the accessibility bus. A window that publishes none cannot be
  // followed there and is treated as not being the target's.
  auto pid = cardinalProperty(d, w, "_NET_WM_PID", XA_CARDINAL);
  if (!pid || *pid == 0) return std::nullopt;
  return static_cast<pid_t>(*pid);
}

// ---- the accessibility bus ----

// A counted reference to a GObject of libatspi, released when it goes.
template <class T>
class gRef {
 public:
  gRef() = default;
  // Takes over the caller's reference without adding one. A borrowed pointer needs g_object_ref
  // first, as in focusedObject.
  explicit gRef(T* p) : p_(p) {}
  ~gRef() { reset(); }
  gRef(gRef&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  gRef& operator=(gRef&& o) noexcept {
    // Without this test a self-move would release the object and then keep nothing.
    if (this != &o) {
      reset();
      p_ = o.p_;
      o.p_ = nullptr;
    }
    return *this;
  }
  gRef(const gRef&) = delete;
  gRef& operator=(const gRef&) = delete;
  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  void reset() {
    if (p_ != nullptr) g_object_unref(p_);
    p_ = nullptr;
  }

 private:
  T* p_ = nullptr;
};

// libatspi keeps process-wide state and is not made for several threads: every use is under
// this lock.
std::mutex& atspiMu() {
  static std::mutex mu;
  return mu;
}

// Initialises libatspi once; false when its bus cannot be reached. Requires atspiMu().
bool atspiInitialisedLocked() {
  // -1 is untried, 0 failed and 1 ready. A failure is remembered as well, so atspi_init runs at
  // most once per process.
  static int outcome = -1;
  if (outcome < 0) {
    const int r = atspi_init();
    // atspi_init returns 1 when the library was already initialised, which is as good as 0.
    outcome = r == 0 || r == 1 ? 1 : 0;
    // Milliseconds: 2 seconds for an ordinary call, 15 seconds for an application that is still
    // starting. This bounds how long a hung program can hold up a call made under the lock.
    if (outcome == 1) atspi_set_timeout(2000, 15000);
  }
  return outcome == 1;
}

// Whether the desktop's applications can be listed. Requires atspiMu().
bool atspiReachableLocked() {
  if (!atspiInitialisedLocked()) return false;
  gRef<AtspiAccessible> desktop(atspi_get_desktop(0));
  if (!desktop) return false;
  GError* err = nullptr;
  const gint n = atspi_accessible_get_child_count(desktop.get(), &err);
  if (err != nullptr) {
    g_error_free(err);
    return false;
  }
  // A desktop with no applications still counts as reachable; only an error or a negative count
  // does not.
  return n >= 0;
}

// The state read fresh: states change with every focus move. (The cache is cleared rather
// than turned off: with no cache, libatspi's handler of an event that arrives during a call
// asks the bus again from inside the dispatch and never returns.)
bool hasState(AtspiAccessible* obj, AtspiStateType state) {
  atspi_accessible_clear_cache(obj);
  AtspiStateSet* set = atspi_accessible_get_state_set(obj);
  if (set == nullptr) return false;
  const bool has = atspi_state_set_contains(set, state) != 0;
  g_object_unref(set);
  return has;
}

// A failed query counts as a different role, so an object that vanished meanwhile is passed over.
bool hasRole(AtspiAccessible* obj, AtspiRole role) {
  GError* err = nullptr;
  const AtspiRole r = atspi_accessible_get_role(obj, &err);
  if (err != nullptr) {
    g_error_free(err);
    return false;
  }
  return r == role;
}

std::vector<gRef<AtspiAccessible>> childrenOf(AtspiAccessible* obj) {
  std::vector<gRef<AtspiAccessible>> out;
  GError* err = nullptr;
  const gint n = atspi_accessible_get_child_count(obj, &err);
  if (err != nullptr) {
    g_error_free(err);
    return out;
  }
  for (gint i = 0; i < n; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(obj, i, &err);
    if (err != nullptr) {
      g_error_free(err);
      // GLib needs a null error on entry, so it is cleared before the next child; one unreadable
      // child does not cost the others.
      err = nullptr;
      continue;
    }
    if (child != nullptr) out.emplace_back(child);
  }
  return out;
}

// The accessible application of the process; none when it is not on the bus.
gRef<AtspiAccessible> applicationOf(pid_t pid) {
  gRef<AtspiAccessible> desktop(atspi_get_desktop(0));
  if (!desktop) return {};
  for (auto& app : childrenOf(desktop.get())) {
    GError* err = nullptr;
    const guint p = atspi_accessible_get_process_id(app.get(), &err);
    if (err != nullptr) {
      g_error_free(err);
      continue;
    }
    // The move carries the reference out of the vector, which releases the other applications when
    // it goes.
    if (static_cast<pid_t>(p) == pid) return std::move(app);
  }
  return {};
}

// Each object costs several bus calls, so a search is bounded both in depth (levels 0 to 16) and
// in objects visited.
constexpr int kInputSearchDepth = 16;
constexpr int kInputSearchVisits = 600;

// The object in the tree that holds the focus, none when none does within the limits.
gRef<AtspiAccessible> focusedObject(AtspiAccessible* obj, int depth, int& visited) {
  // visited is shared by the whole recursion, so 600 is the budget of the entire search and not of
  // one branch.
  if (obj == nullptr || depth > kInputSearchDepth || visited >= kInputSearchVisits) return {};
  ++visited;
  // The caller's vector owns obj and releases it on return, so the result takes a reference of its
  // own.
  if (hasState(obj, ATSPI_STATE_FOCUSED)) return gRef<AtspiAccessible>(static_cast<AtspiAccessible*>(g_object_ref(obj)));
  auto children = childrenOf(obj);
  // Going last to first means later children are reached before the budget runs out.
  for (auto it = children.rbegin(); it != children.rend() && visited < kInputSearchVisits; ++it) {
    if (auto found = focusedObject(it->get(), depth + 1, visited)) return found;
  }
  return {};
}

// The editable text objects below the window, children last to first, stopping at the
// second.
void collectPromptTextAreas(AtspiAccessible* obj, int depth, int& visited, int& candidates,
                            gRef<AtspiAccessible>& first) {
  if (obj == nullptr || depth > kInputSearchDepth || visited >= kInputSearchVisits || candidates >= 2) return;
  ++visited;
  if (hasRole(obj, ATSPI_ROLE_TEXT) && hasState(obj, ATSPI_STATE_EDITABLE)) {
    ++candidates;
    // Only the first match is kept; a second one merely raises the count, which is enough to show
    // the choice is ambiguous.
    if (candidates == 1) first = gRef<AtspiAccessible>(static_cast<AtspiAccessible*>(g_object_ref(obj)));
  }
  if (candidates >= 2) return;
  auto children = childrenOf(obj);
  for (auto it = children.rbegin(); it != children.rend() && visited < kInputSearchVisits && candidates < 2; ++it) {
    collectPromptTextAreas(it->get(), depth + 1, visited, candidates, first);
  }
}

// The single text input of the application: its focused object when that is text, else the
// one editable text object of its active window, focused; none when there is none or more.
gRef<AtspiAccessible> findPromptInput(AtspiAccessible* app) {
  int visited = 0;
  if (auto focused = focusedObject(app, 0, visited); focused && hasRole(focused.get(), ATSPI_ROLE_TEXT)) {
    return focused;
  }
  gRef<AtspiAccessible> window;
  for (auto& w : childrenOf(app)) {
    if (hasState(w.get(), ATSPI_STATE_ACTIVE)) {
      window = std::move(w);
      break;
    }
  }
  if (!window) return {};
  // The second walk gets a full budget; otherwise a focus search that used all 600 visits would
  // leave it none.
  visited = 0;
  int candidates = 0;
  gRef<AtspiAccessible> first;
  collectPromptTextAreas(window.get(), 0, visited, candidates, first);
  // With two candidates the choice would be a guess. Inputs beyond the search limits are not
  // counted.
  if (candidates != 1) return {};
  // The outcome of the grab is not used, because pastePrompt checks the focus itself before
  // sending keys.
  if (AtspiComponent* c = atspi_accessible_get_component_iface(first.get())) {
    GError* err = nullptr;
    (void)atspi_component_grab_focus(c, &err);
    if (err != nullptr) g_error_free(err);
    g_object_unref(c);
  }
  return first;
}

// The input's text; none when it has no readable text.
std::optional<std::string> inputValue(AtspiAccessible* input) {
  AtspiText* text = atspi_accessible_get_text_iface(input);
  if (text == nullptr) return std::nullopt;
  GError* err = nullptr;
  const gint n = atspi_text_get_character_count(text, &err);
  // nullopt means unreadable, which pastePrompt must tell apart from an empty input: it cannot
  // confirm a paste without a reading on both sides.
  std::optional<std::string> out;
  if (err == nullptr) {
    gchar* value = atspi_text_get_text(text, 0, n, &err);
    if (err == nullptr && value != nullptr) out = std::string(value);
    if (value != nullptr) g_free(value);
  }
  if (err != nullptr) g_error_free(err);
  g_object_unref(text);
  return out;
}

// A left click at the centre of an input wider than 20 and taller than 10; whether it was
// sent.
bool clickCentre(Display* d, AtspiAccessible* input) {
  AtspiComponent* c = atspi_accessible_get_component_iface(input);
  if (c == nullptr) return false;
  GError* err = nullptr;
  // Screen coordinates are requested because the fake pointer motion below uses them too.
  AtspiRect* r = atspi_component_get_extents(c, ATSPI_COORD_TYPE_SCREEN, &err);
  g_object_unref(c);
  if (err != nullptr) {
    g_error_free(err);
    return false;
  }
  if (r == nullptr) return false;
  const bool fits = r->width > 20 && r->height > 10;
  // For x 100, y 200, width 40 and height 30 the click lands at 120, 215.
  const int x = r->x + r->width / 2;
  const int y = r->y + r->height / 2;
  g_boxed_free(ATSPI_TYPE_RECT, r);
  if (!fits) return false;
  XTestFakeMotionEvent(d, -1, x, y, 0);
  XTestFakeButtonEvent(d, 1, 1, 0);
  XTestFakeButtonEvent(d, 1, 0, 0);
  // Waits until the server has processed the events, so the caller's pause starts after the click
  // and not while it is still buffered.
  XSync(d, 0);
  return true;
}

#endif  // QUARNEL_HAVE_DESKTOP_AUTOMATION

// The clipboard written and read back (the write returns once the selection serves it).
bool copyAndVerify(std::string_view prompt) {
  if (prompt.empty()) return false;
  if (auto st = clipboard::SetText(prompt); !st) return false;
  // Reading back catches a clipboard that another program replaced or that returns altered text;
  // the match must be exact.
  auto back = clipboard::Read("");
  return back && *back == prompt;
}

class linuxAgentDesktop : public agentDesktop {
 public:
  bool copyPrompt(std::string_view prompt) override { return copyAndVerify(prompt); }

  // Returns nullopt on success and otherwise the text of the failure, with the opener's own output
  // appended when there is some.
  std::optional<std::string> openTarget(const agentForwardTarget& target) override {
    auto entry = findAgentDesktopEntry(target);
    if (!entry) {
      return "找不到桌面入口 " + target.bundleID + ".desktop 或 " + target.key + ".desktop";
    }
    auto gio = LookPath("gio");
    if (!gio) return std::string("gio: executable file not found in $PATH");
    if (auto failure = runOpener({*gio, "launch", entry->path})) {
      return failure->output.empty() ? failure->error.text() : failure->error.text() + ": " + failure->output;
    }
    return std::nullopt;
  }

  bool accessibilityTrusted() override {
#if QUARNEL_HAVE_DESKTOP_AUTOMATION
    // A Wayland session is refused even if DISPLAY is set for XWayland, since XTest input and X11
    // window queries do not cover native Wayland windows.
    if (!x11Session()) return false;
    {
      xConnection x;
      if (x.get() == nullptr || !hasXTest(x.get())) return false;
    }
    std::lock_guard lock(atspiMu());
    return atspiReachableLocked();
#else
    return false;
#endif
  }

  int pastePrompt(const agentForwardTarget& target, std::string_view prompt, Clock& clock,
                  std::stop_token stop) override {
#if QUARNEL_HAVE_DESKTOP_AUTOMATION
    if (target.bundleID.empty() || prompt.empty()) return int(pasteStatus::kNothingPasted);
    // This takes and releases atspiMu() itself, so it must stay before the lock below: std::mutex
    // is not recursive and a second lock on the same thread would deadlock.
    if (!accessibilityTrusted()) return int(pasteStatus::kNotTrusted);
    auto entry = findAgentDesktopEntry(target);
    xConnection x;
    // Without an entry the target's window cannot be recognised, so this shares the status for a
    // window that is not in front.
    if (!entry || x.get() == nullptr) return int(pasteStatus::kNotFrontmost);
    Display* d = x.get();
    auto pid = frontmostTargetProcess(d, *entry);
    if (!pid) return int(pasteStatus::kNotFrontmost);
    std::lock_guard lock(atspiMu());
    auto app = applicationOf(*pid);
    if (!app) return int(pasteStatus::kNoSingleInput);
    auto input = findPromptInput(app.get());
    if (!input) return int(pasteStatus::kNoSingleInput);

    const auto before = inputValue(input.get());
    // The prompt is already there, so a repeated attempt neither inserts it twice nor touches the
    // clipboard.
    if (before && before->find(prompt) != std::string::npos) return int(pasteStatus::kPasted);
    if (!copyAndVerify(prompt)) return int(pasteStatus::kClipboardUnverified);
    // The search and the clipboard work take time in which the user may switch windows. Comparing
    // process ids also rejects another process with the same window class.
    if (frontmostTargetProcess(d, *entry) != pid) return int(pasteStatus::kNotFrontmost);
    // Focus is given three chances: as it stands, after a pause for a late focus grab, and after a
    // click at the input's centre.
    if (!hasState(input.get(), ATSPI_STATE_FOCUSED)) {
      if (!clock.SleepFor(kAgentFocusRecheckWait, stop)) return int(pasteStatus::kNothingPasted);
      if (!hasState(input.get(), ATSPI_STATE_FOCUSED)) {
        if (clickCentre(d, input.get())) {
          if (!clock.SleepFor(kAgentClickWait, stop)) return int(pasteStatus::kNothingPasted);
        }
        if (!hasState(input.get(), ATSPI_STATE_FOCUSED)) return int(pasteStatus::kNoSingleInput);
      }
    }
    // XTest keys carry no destination and go to whatever has the focus, so the front window is
    // checked once more after the waits and the click.
    if (frontmostTargetProcess(d, *entry) != pid) return int(pasteStatus::kNotFrontmost);
    // Key codes depend on the keyboard layout; 0 means that no key produces the symbol.
    const KeyCode control = XKeysymToKeycode(d, XK_Control_L);
    const KeyCode v = XKeysymToKeycode(d, XK_v);
    if (control == 0 || v == 0) return int(pasteStatus::kNothingPasted);
    // Control goes down first and up last so that V arrives as Ctrl+V, and each press has its
    // release so that no key stays held.
    XTestFakeKeyEvent(d, control, 1, 0);
    XTestFakeKeyEvent(d, v, 1, 0);
    XTestFakeKeyEvent(d, v, 0, 0);
    XTestFakeKeyEvent(d, control, 0, 0);
    XSync(d, 0);
    // The keys are already out, so an interrupted wait reports kUnconfirmed here and not
    // kNothingPasted as the earlier waits do.
    if (!clock.SleepFor(kAgentPasteSettle, stop)) return int(pasteStatus::kUnconfirmed);
    const auto after = inputValue(input.get());
    // Success needs two readings that differ, the later one containing the prompt. With "Hi"
    // before and the prompt "Sum up", "HiSum up" confirms it, while an unchanged "Hi" stays
    // unconfirmed.
    if (before && after && *before != *after && after->find(prompt) != std::string::npos) {
      return int(pasteStatus::kPasted);
    }
    return int(pasteStatus::kUnconfirmed);
#else
    (void)target;
    (void)prompt;
    (void)clock;
    (void)stop;
    return int(pasteStatus::kNotTrusted);
#endif
  }
};

}  // namespace

// The object holds no state of its own: every call looks up the entry, window and input afresh.
std::shared_ptr<agentDesktop> newLinuxAgentDesktop() { return std::make_shared<linuxAgentDesktop>(); }

}  // namespace quarnel::app
