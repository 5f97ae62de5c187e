/*
 * Shows the interface in a GTK window whose WebKit view loads it from a loopback server owned by
 * the same object. Start builds server, window and signal handlers, Run turns the main loop until
 * a descriptor becomes readable, EndWindow fails whatever still waits and destroys the widgets,
 * and Close stops the server. Shell calls go through OnGtk, which hands a function to the main
 * context and waits for it; dialogs go through RunDialog, which waits for the user's answer as
 * well. mu_ guards the state shared between threads, and a non-empty ended_ marks the window as
 * gone.
 */
#include "app/shell/gtk_shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <future>

#include <fmt/format.h>

#include "app/shell/page_dialogs.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/system_open.h"

namespace quarnel::app {

namespace {

// The reason given to waiting and later calls when EndWindow gets no other.
constexpr const char* kWindowEnded = "窗口已关闭";
// After this many crashes of the page's web process the page is no longer reloaded.
constexpr int kMaxPageReloads = 3;

// True when uri lies under origin, not merely when it begins with the same text. With an origin
// ending in port 4000, an address on port 40001 shares the prefix, but its next character is "1"
// and it is refused.
bool hasPrefixURI(std::string_view uri, std::string_view origin) {
  if (!HasPrefix(uri, origin)) return false;
  if (uri.size() == origin.size()) return true;
  const char next = uri[origin.size()];
  return next == '/' || next == '?' || next == '#';
}

// Addresses frames of the interface may show: the loopback servers of apps and previews, and
// the documents a page makes itself.
bool frameAddress(std::string_view uri) {
  // The colon after the host demands a port there, so a longer host name that merely begins with
  // "localhost" does not match.
  return HasPrefix(uri, "http://127.0.0.1:") || HasPrefix(uri, "http://localhost:") || uri == "about:blank" ||
         uri == "about:srcdoc" || HasPrefix(uri, "data:") || HasPrefix(uri, "blob:");
}

// Addresses the system browser may be asked to open.
bool browserAddress(std::string_view uri) {
  std::string lower = ToLower(std::string(uri.substr(0, 8)));
  return HasPrefix(lower, "http://") || HasPrefix(lower, "https://") || HasPrefix(lower, "mailto:");
}

// Cuts at whichever of "?" and "#" comes first, so "a?b#c" and "a#b?c" both become "a".
std::string withoutQuery(std::string uri) {
  if (size_t q = uri.find_first_of("?#"); q != std::string::npos) uri.resize(q);
  return uri;
}

}  // namespace

// Must run before WebKit starts its processes, which inherit the environment, and before other
// threads read it, since setenv is not synchronised with getenv.
void prepareWindowingEnvironment() {
  std::error_code ec;
  bool renderNode = false;
  // Without a /dev/dri folder the call sets ec instead of throwing and the loop has no rounds,
  // which counts as having no render node.
  for (const auto& e : std::filesystem::directory_iterator("/dev/dri", ec)) {
    if (HasPrefix(e.path().filename().string(), "renderD")) renderNode = true;
  }
  // The last argument, 0, keeps a value the user has already set.
  if (!renderNode) ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
}

// Answers false without touching GTK when neither display variable holds a value; a variable set
// to the empty string counts as unset.
bool initWindowing(int* argc, char*** argv) {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const bool named = (x11 != nullptr && *x11 != '\0') || (wayland != nullptr && *wayland != '\0');
  if (!named) return false;
  // GTK takes the user's locale for its texts and file names; numbers stay in the C form that
  // the rest of the program reads and writes (JSON, settings, logs).
  const bool ok = gtk_init_check(argc, argv) != FALSE;
  // Has to follow gtk_init_check, which applies the user's locale to every category. Done earlier
  // it would be overwritten, and a locale with a decimal comma would change how numbers are
  // formatted and parsed.
  std::setlocale(LC_NUMERIC, "C");
  return ok;
}

// The GTK objects of the window.
struct GtkShell::Window {
  // Contains the view, so destroying it ends both. Null before Start has made it and again after
  // EndWindow, which is why functions carried to GTK check it before use.
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // Set only while Run is active.
  GMainLoop* loop = nullptr;
  std::string origin;  // "http://127.0.0.1:<port>"
  std::string url;     // the interface's address with the secret
};

// One dialog being shown: its answer, given once.
struct GtkShell::DialogWait {
  // A promise takes one value and throws on a second, hence the answered flag beside it: both the
  // user's response and EndWindow may want to fill it.
  std::promise<Result<json>> answer;
  bool answered = false;  // guarded by the shell's mu_
  // A wait uses either this or message, depending on the kind of dialog. The response handler sets
  // the pointer back to null, so EndWindow destroys just the dialogs still shown.
  GtkNativeDialog* chooser = nullptr;
  GtkWidget* message = nullptr;
};

// The constructing thread is remembered as the GTK thread, so the shell has to be made on the
// thread that initialised GTK and will call Run.
GtkShell::GtkShell(GtkShellOptions options)
    : options_(std::move(options)), gtkThread_(std::this_thread::get_id()), window_(std::make_unique<Window>()) {
  title_ = options_.title;
}

// Does nothing more to the window when EndWindow has already run, as the first call settles it. It
// also copes with a shell whose Start failed early: window and server are then still null and both
// steps pass over them.
GtkShell::~GtkShell() {
  EndWindow(kWindowEnded);
  Close();
}

Result<std::unique_ptr<GtkShell>> GtkShell::Start(GtkShellOptions options, OperationTable operations) {
  // The constructor gets a copy, because the server settings, title and size are still read from
  // options below.
  std::unique_ptr<GtkShell> shell(new GtkShell(options));
  auto server = HeadlessShell::Start(options.server, std::move(operations));
  if (!server) return Fail(server.error());
  shell->server_ = std::move(*server);
  Window& w = *shell->window_;
  w.origin = fmt::format("http://127.0.0.1:{}", shell->server_->port());
  w.url = shell->server_->URL();

  // A context of its own that keeps nothing on disk (the page stores nothing; its secret
  // lives in memory), with WebKit's sandbox of the web processes on.
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  // Set before the view is made, because WebKit takes this setting only while the context has no
  // web process yet.
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  w.view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
  // The view holds its own reference to the context, so the one from the constructor function is
  // given up here.
  g_object_unref(context);
  WebKitSettings* settings = webkit_web_view_get_settings(w.view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // Scripts can then open a window only in answer to a user's gesture; such a request arrives at
  // decide-policy as a new-window action.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w.window), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(w.window), options.width, options.height);
  gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));

  // The handlers below get this raw pointer, so the shell must outlive the window; the destructor
  // sees to that by calling EndWindow first.
  GtkShell* self = shell.get();
  // The close button ends the program in order, as a termination signal does; the window
  // stays until the program has shut down.
  g_signal_connect(w.window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     static_cast<GtkShell*>(data)->Quit();
                     // TRUE stops GTK's default handling, which would destroy the window at once
                     // and leave window_ with dangling pointers.
                     return TRUE;
                   }),
                   self);
  g_signal_connect(w.window, "window-state-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* e, gpointer data) -> gboolean {
                     auto* s = static_cast<GtkShell*>(data);
                     std::lock_guard lock(s->mu_);
                     // The event carries the complete new state, so the one bit decides.
                     // IsFullscreen thus reports what the window manager did, including changes
                     // made without SetFullscreen.
                     s->fullscreen_ = (e->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
                     return FALSE;
                   }),
                   self);
  // WebKit asks here twice: before a navigation and again when a response has arrived. Returning
  // FALSE leaves the decision to WebKit's default; after an explicit ignore the handler returns
  // TRUE.
  g_signal_connect(w.view, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                                  gpointer data) -> gboolean {
                     auto* s = static_cast<GtkShell*>(data);
                     const std::string& origin = s->window_->origin;
                     if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
                       auto* r = WEBKIT_RESPONSE_POLICY_DECISION(d);
                       // Frames and subresources pass here; only the document of the main frame
                       // has to come from the origin.
                       if (!webkit_response_policy_decision_is_main_frame_main_resource(r)) return FALSE;
                       const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(r));
                       if (uri != nullptr && hasPrefixURI(uri, origin)) return FALSE;
                       // The window shows the interface and nothing else.
                       webkit_policy_decision_ignore(d);
                       return TRUE;
                     }
                     auto* nd = WEBKIT_NAVIGATION_POLICY_DECISION(d);
                     WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nd);
                     const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                     const std::string uri = raw != nullptr ? raw : "";
                     // This check does not ask which frame navigates, so a main frame may pass
                     // with a loopback address of another port. The response check above then
                     // stops it, as that address is outside the origin.
                     if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
                         (hasPrefixURI(uri, origin) || frameAddress(uri))) {
                       return FALSE;
                     }
                     // Another site, or a new window: the system browser opens it when the
                     // user asked for it.
                     webkit_policy_decision_ignore(d);
                     // A request for a new window counts as asked for by itself, while a plain
                     // navigation needs a user gesture. A script that redirects the page elsewhere
                     // is therefore dropped without opening the browser.
                     const bool asked = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
                                        webkit_navigation_action_is_user_gesture(action);
                     if (asked && browserAddress(uri)) {
                       if (auto st = openURLWithDesktop(uri); !st) {
                         s->LogWarning("open in browser: " + st.error().text());
                         // The page shows the address to copy instead.
                         s->EmitEvent("shell:open-url-failed", json{{"url", uri}, {"error", st.error().text()}});
                       }
                     }
                     return TRUE;
                   }),
                   self);
  g_signal_connect(w.view, "load-changed", G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent e, gpointer data) {
                     auto* s = static_cast<GtkShell*>(data);
                     const char* uri = webkit_web_view_get_uri(view);
                     std::lock_guard lock(s->mu_);
                     // The query and fragment are cut off before the address is stored, so
                     // WindowStatus does not hand them out.
                     s->pageURI_ = withoutQuery(uri != nullptr ? uri : "");
                     if (e == WEBKIT_LOAD_STARTED) s->pageLoaded_ = false;
                     if (e == WEBKIT_LOAD_FINISHED) s->pageLoaded_ = true;
                   }),
                   self);
  g_signal_connect(w.view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
                     auto* s = static_cast<GtkShell*>(data);
                     int crashes = 0;
                     {
                       std::lock_guard lock(s->mu_);
                       // Counted over the life of the shell and not reset by a successful load.
                       // Crashes 1, 2 and 3 reload the page; from the fourth on it stays down. The
                       // local copy lets the lock end before the reload, as the load-changed
                       // handler takes the same mutex.
                       crashes = ++s->crashes_;
                       s->pageLoaded_ = false;
                     }
                     s->LogError(fmt::format("the interface's web process ended ({})",
                                             reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "out of memory"));
                     // The page holds its secret in memory only: load the address with it again.
                     if (crashes <= kMaxPageReloads) webkit_web_view_load_uri(view, s->window_->url.c_str());
                   }),
                   self);
  webkit_web_view_load_uri(w.view, w.url.c_str());
  return shell;
}

// Blocks the GTK thread until quit_fd becomes readable. The window still exists afterwards;
// EndWindow takes it down.
void GtkShell::Run(int quit_fd) {
  Window& w = *window_;
  gtk_widget_show_all(w.window);
  {
    std::lock_guard lock(mu_);
    visible_ = true;
  }
  w.loop = g_main_loop_new(nullptr, FALSE);
  g_unix_fd_add(
      quit_fd, G_IO_IN,
      +[](gint, GIOCondition, gpointer loop) -> gboolean {
        // The descriptor is not read, so its data stays there for others. If it is readable before
        // Run is called, the loop ends soon after it starts.
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      w.loop);
  g_main_loop_run(w.loop);
  g_main_loop_unref(w.loop);
  w.loop = nullptr;
}

// Ends the window in a fixed order: mark it ended and fail the open dialogs, let carried calls run
// out, destroy the dialogs, destroy the window, then let GTK finish. It must run on the GTK
// thread. The first reason stays; later calls return at once.
void GtkShell::EndWindow(const std::string& reason) {
  std::set<std::shared_ptr<DialogWait>> open;
  {
    std::lock_guard lock(mu_);
    if (!ended_.empty()) return;
    // ended_ doubles as the flag and must not stay empty, so an empty reason is replaced.
    ended_ = reason.empty() ? std::string(kWindowEnded) : reason;
    // Emptying dialogs_ makes answerDialog ignore a response that still comes in, while the local
    // set keeps the waits alive for the loop below. Marking and swapping under one lock leaves no
    // gap in which RunDialog could add a wait that nobody answers.
    open.swap(dialogs_);
    for (const auto& d : open) {
      if (d->answered) continue;
      d->answered = true;
      d->answer.set_value(Fail(ended_));
    }
  }
  // Calls carried over before the end run now (and fail, seeing it ended).
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  // A response handled in the loop above has already cleared its pointer, so no dialog is
  // destroyed twice.
  for (const auto& d : open) {
    if (d->chooser != nullptr) {
      gtk_native_dialog_destroy(d->chooser);
      // Destroying a native dialog does not drop the reference its creation returned, unlike a
      // message dialog, which gtk_widget_destroy alone disposes of.
      g_object_unref(d->chooser);
    }
    if (d->message != nullptr) gtk_widget_destroy(d->message);
  }
  if (window_->window != nullptr) {
    gtk_widget_destroy(window_->window);
    window_->window = nullptr;
    window_->view = nullptr;
  }
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  std::lock_guard lock(mu_);
  visible_ = false;
}

void GtkShell::Close() {
  // Null when Start failed before the server was there.
  if (server_) server_->Close();
}

// ---- carrying calls to the GTK thread ----

Status GtkShell::OnGtk(const std::function<void()>& fn) const {
  {
    // The lock ends before fn runs, because functions and signal handlers on the GTK thread take
    // mu_ themselves.
    std::lock_guard lock(mu_);
    if (!ended_.empty()) return Fail(ended_);
  }
  if (std::this_thread::get_id() == gtkThread_) {
    // Queuing and then waiting on this thread would block the loop that has to run the call, so it
    // runs directly.
    fn();
    return Ok();
  }
  // Lives on the caller's stack and refers to fn without copying it. That works because the caller
  // stays in done.get() until the callback has answered.
  struct Call {
    const GtkShell* shell;
    const std::function<void()>* fn;
    std::promise<Status> done;
  } call{this, &fn, {}};
  auto done = call.done.get_future();
  g_main_context_invoke(
      nullptr,
      +[](gpointer data) -> gboolean {
        auto* c = static_cast<Call*>(data);
        {
          std::unique_lock lock(c->shell->mu_);
          // Checked again, as the window may have ended between the first check and the moment the
          // main context reaches this call.
          if (!c->shell->ended_.empty()) {
            std::string reason = c->shell->ended_;
            lock.unlock();
            c->done.set_value(Fail(reason));
            return G_SOURCE_REMOVE;
          }
        }
        (*c->fn)();
        // Setting the result must be the last use of c: the waiting caller may then return and
        // take the Call with it.
        c->done.set_value(Ok());
        return G_SOURCE_REMOVE;
      },
      &call);
  return done.get();
}

// ---- Shell ----

void GtkShell::EmitEvent(const std::string& name, const json& payload) { server_->EmitEvent(name, payload); }

Result<bool> GtkShell::IsFullscreen() {
  std::lock_guard lock(mu_);
  if (!ended_.empty()) return Fail(ended_);
  return fullscreen_;
}

// Only asks the window manager. fullscreen_ changes when the window-state-event arrives, so
// IsFullscreen right after a success may still give the old value.
Status GtkShell::SetFullscreen(bool on) {
  return OnGtk([&] {
    if (window_->window == nullptr) return;
    if (on) gtk_window_fullscreen(GTK_WINDOW(window_->window));
    else gtk_window_unfullscreen(GTK_WINDOW(window_->window));
  });
}

Status GtkShell::Print() {
  // The print dialog is modal and runs while the caller goes on.
  return OnGtk([this] {
    if (window_->view == nullptr) return;
    g_idle_add(
        +[](gpointer data) -> gboolean {
          auto* s = static_cast<GtkShell*>(data);
          // Checked a second time because the window may end between queuing this callback and
          // running it.
          if (s->window_->view == nullptr) return G_SOURCE_REMOVE;
          WebKitPrintOperation* op = webkit_print_operation_new(s->window_->view);
          webkit_print_operation_run_dialog(op, GTK_WINDOW(s->window_->window));
          g_object_unref(op);
          return G_SOURCE_REMOVE;
        },
        this);
  });
}

Status GtkShell::SetTitle(const std::string& title) {
  auto st = OnGtk([&] {
    if (window_->window != nullptr) gtk_window_set_title(GTK_WINDOW(window_->window), title.c_str());
  });
  // title_ changes only once the window has the new title, so WindowStatus does not report one
  // that was refused. The lock is taken after OnGtk, which locks mu_ itself.
  if (!st) return st;
  std::lock_guard lock(mu_);
  title_ = title;
  return Ok();
}

void GtkShell::ShowWindow() {
  (void)OnGtk([this] {
    if (window_->window == nullptr) return;
    gtk_window_deiconify(GTK_WINDOW(window_->window));
    gtk_window_present(GTK_WINDOW(window_->window));
  });
}

void GtkShell::LogError(std::string_view message) { log::Error(message); }

void GtkShell::LogWarning(std::string_view message) { log::Warn(message); }

// Only passes the wish on to the on_quit callback, if there is one; neither the loop nor the
// window is ended here.
void GtkShell::Quit() {
  if (options_.server.on_quit) options_.server.on_quit();
}

Status GtkShell::ClipboardSetText(const std::string& text) {
  return OnGtk([&] {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(clipboard, text.data(), int(text.size()));
    // Hands the text to a clipboard manager, where there is one, so it outlives the program.
    gtk_clipboard_store(clipboard);
  });
}

json GtkShell::WindowStatus() const {
  // The server's own status is the base, fetched before the lock; the keys below are added to it
  // or replace those of the same name.
  json status = server_->WindowStatus();
  std::lock_guard lock(mu_);
  status["windowed"] = true;
  status["title"] = title_;
  // ended_ is set at the start of EndWindow and visible_ is cleared at its end, so testing both
  // reports the window as gone from the first step on.
  status["visible"] = visible_ && ended_.empty();
  status["fullscreen"] = fullscreen_;
  status["pageLoaded"] = pageLoaded_;
  status["pageURI"] = pageURI_;
  status["webProcessCrashes"] = crashes_;
  return status;
}

// ---- dialogs ----

Result<json> GtkShell::RunDialog(const std::function<void(const std::shared_ptr<DialogWait>&)>& show) {
  // Shared by this call and the dialogs_ set, so the wait survives whichever lets go first.
  // RunDialog must not be called on the GTK thread: it blocks until the answer, and the response
  // is delivered there.
  auto wait = std::make_shared<DialogWait>();
  auto answer = wait->answer.get_future();
  {
    std::lock_guard lock(mu_);
    // Check and insert share one lock: either EndWindow finds this wait and answers it, or the end
    // is seen here.
    if (!ended_.empty()) return Fail(ended_);
    dialogs_.insert(wait);
  }
  if (auto st = OnGtk([&] { show(wait); }); !st) {
    std::lock_guard lock(mu_);
    dialogs_.erase(wait);
    // When the window ended after the insert, EndWindow has already answered this wait; the code
    // then goes on and returns that answer.
    if (!wait->answered) return Fail(st.error());
  }
  return answer.get();
}

namespace {

// Gives a dialog its answer once and forgets it; on the GTK thread.
template <class Shell, class Wait>
void answerDialog(Shell* s, std::mutex& mu, std::set<std::shared_ptr<Wait>>& open, Wait* w, Result<json> answer) {
  // Declared before the lock, so it is released after it, and the wait stays alive through the
  // erase below.
  std::shared_ptr<Wait> keep;
  std::lock_guard lock(mu);
  for (const auto& d : open) {
    if (d.get() == w) keep = d;
  }
  // Not found means EndWindow has taken the set over and answered already; this late answer is
  // dropped.
  if (!keep || keep->answered) return;
  keep->answered = true;
  keep->answer.set_value(std::move(answer));
  open.erase(keep);
  (void)s;
}

}  // namespace

// Answers an array of paths when multiple is set and one string otherwise. Cancelling is no
// failure: it gives an empty array or "".
Result<json> GtkShell::FileChooser(int action, bool multiple, const DialogOptions& options) {
  return RunDialog([&](const std::shared_ptr<DialogWait>& wait) {
    const auto chooserAction = static_cast<GtkFileChooserAction>(action);
    const char* accept = chooserAction == GTK_FILE_CHOOSER_ACTION_SAVE ? "_Save"
                         : chooserAction == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER ? "_Select"
                                                                                  : "_Open";
    GtkFileChooserNative* native = gtk_file_chooser_native_new(
        options.title.c_str(), window_->window != nullptr ? GTK_WINDOW(window_->window) : nullptr, chooserAction,
        accept, "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
    gtk_file_chooser_set_select_multiple(chooser, multiple ? TRUE : FALSE);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    if (chooserAction == GTK_FILE_CHOOSER_ACTION_SAVE) {
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      // GTK accepts a proposed name only in save mode, so defaultFilename has no effect on the
      // other dialogs.
      if (!options.defaultFilename.empty()) gtk_file_chooser_set_current_name(chooser, options.defaultFilename.c_str());
    }
    if (!options.defaultDirectory.empty()) {
      gtk_file_chooser_set_current_folder(chooser, options.defaultDirectory.c_str());
    }
    for (const FileFilter& f : options.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      // A filter without a display name shows its raw pattern text as the label.
      gtk_file_filter_set_name(filter, (f.displayName.empty() ? f.pattern : f.displayName).c_str());
      for (const std::string& p : fileFilterPatterns(f.pattern)) gtk_file_filter_add_pattern(filter, p.c_str());
      gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    }
    wait->chooser = GTK_NATIVE_DIALOG(native);
    struct Ctx {
      GtkShell* shell;
      DialogWait* wait;
      bool multiple;
    };
    // Owned by the signal connection, whose destroy function deletes it together with the handler.
    // Its raw wait pointer stays valid until the answer, since dialogs_ or EndWindow's local set
    // holds the wait.
    auto* ctx = new Ctx{this, wait.get(), multiple};
    g_signal_connect_data(
        native, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
          auto* c = static_cast<Ctx*>(data);
          // The type is fixed before the response is looked at, so the callers' get<> conversions
          // also fit a cancelled dialog.
          json answer = c->multiple ? json::array() : json("");
          if (response == GTK_RESPONSE_ACCEPT) {
            GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
            for (GSList* it = files; it != nullptr; it = it->next) {
              std::string p = static_cast<char*>(it->data);
              if (c->multiple) answer.push_back(p);
              else if (answer.get_ref<const std::string&>().empty()) answer = p;
            }
            g_slist_free_full(files, g_free);
          }
          // Must come before answerDialog: once answered, the caller in RunDialog may return and
          // drop the last reference to the wait.
          c->wait->chooser = nullptr;
          answerDialog(c->shell, c->shell->mu_, c->shell->dialogs_, c->wait, answer);
          // Gives up the reference from gtk_file_chooser_native_new. EndWindow does the same only
          // for a chooser still set in its wait.
          g_object_unref(dialog);
        }),
        ctx, +[](gpointer data, GClosure*) { delete static_cast<Ctx*>(data); }, GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
  });
}

Result<std::string> GtkShell::OpenFileDialog(const DialogOptions& options) {
  auto a = FileChooser(GTK_FILE_CHOOSER_ACTION_OPEN, false, options);
  if (!a) return Fail(a.error());
  return a->get<std::string>();
}

Result<std::vector<std::string>> GtkShell::OpenMultipleFilesDialog(const DialogOptions& options) {
  auto a = FileChooser(GTK_FILE_CHOOSER_ACTION_OPEN, true, options);
  if (!a) return Fail(a.error());
  return a->get<std::vector<std::string>>();
}

Result<std::string> GtkShell::OpenDirectoryDialog(const DialogOptions& options) {
  auto a = FileChooser(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, false, options);
  if (!a) return Fail(a.error());
  return a->get<std::string>();
}

Result<std::string> GtkShell::SaveFileDialog(const DialogOptions& options) {
  auto a = FileChooser(GTK_FILE_CHOOSER_ACTION_SAVE, false, options);
  if (!a) return Fail(a.error());
  return a->get<std::string>();
}

Result<std::string> GtkShell::MessageDialog(const MessageDialogOptions& options) {
  auto a = MessageDialogWithText(options);
  if (!a) return Fail(a.error());
  return a->button;
}

Result<MessageDialogAnswer> GtkShell::MessageDialogWithText(const MessageDialogOptions& options) {
  auto a = RunDialog([&](const std::shared_ptr<DialogWait>& wait) {
    // An empty or unknown kind is shown as information.
    const GtkMessageType type = options.kind == "warning"    ? GTK_MESSAGE_WARNING
                                : options.kind == "error"    ? GTK_MESSAGE_ERROR
                                : options.kind == "question" ? GTK_MESSAGE_QUESTION
                                                             : GTK_MESSAGE_INFO;
    // Title and message are passed through "%s", so a percent sign in them is shown as it is.
    GtkWidget* dialog = gtk_message_dialog_new(
        window_->window != nullptr ? GTK_WINDOW(window_->window) : nullptr,
        GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type, GTK_BUTTONS_NONE, "%s",
        options.title.c_str());
    if (!options.message.empty()) {
      gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", options.message.c_str());
    }
    std::vector<std::string> buttons = options.buttons;
    // A dialog needs at least one button: without a list it gets the cancel label, or "OK" when
    // that is empty too.
    if (buttons.empty()) buttons.push_back(options.cancelButton.empty() ? "OK" : options.cancelButton);
    for (size_t i = 0; i < buttons.size(); ++i) {
      // The index serves as the response id. GTK's own ids are negative, so the two cannot be
      // confused: with the buttons "Yes" and "No", pressing "No" gives 1, while closing the window
      // gives a negative id and thus the cancel label.
      gtk_dialog_add_button(GTK_DIALOG(dialog), buttons[i].c_str(), int(i));
      if (buttons[i] == options.defaultButton) gtk_dialog_set_default_response(GTK_DIALOG(dialog), int(i));
    }
    GtkWidget* entry = nullptr;
    if (options.textField) {
      // One line of text under the message (a web page's prompt); Enter presses the default.
      entry = gtk_entry_new();
      gtk_entry_set_text(GTK_ENTRY(entry), options.defaultText.c_str());
      gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
      gtk_widget_set_size_request(entry, 300, -1);
      gtk_container_add(GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))), entry);
    }
    wait->message = dialog;
    struct Ctx {
      GtkShell* shell;
      DialogWait* wait;
      std::vector<std::string> buttons;
      std::string cancel;
      GtkWidget* entry;
    };
    // Holds copies of the labels, because EndWindow may answer the waiting caller, and so end the
    // life of its options, while the dialog still exists.
    auto* ctx = new Ctx{this, wait.get(), buttons, options.cancelButton, entry};
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
          auto* c = static_cast<Ctx*>(data);
          // Closing the dialog without a button answers the cancel button.
          std::string label = response >= 0 && size_t(response) < c->buttons.size() ? c->buttons[size_t(response)]
                                                                                      : c->cancel;
          // Read before the dialog is destroyed, as the entry goes with it.
          std::string text = c->entry != nullptr ? gtk_entry_get_text(GTK_ENTRY(c->entry)) : "";
          // Cleared before the answer, since the wait may be gone as soon as the caller has it.
          c->wait->message = nullptr;
          answerDialog(c->shell, c->shell->mu_, c->shell->dialogs_, c->wait,
                       json{{"button", label}, {"text", text}});
          gtk_widget_destroy(GTK_WIDGET(d));
        }),
        ctx, +[](gpointer data, GClosure*) { delete static_cast<Ctx*>(data); }, GConnectFlags(0));
    gtk_widget_show_all(dialog);
  });
  if (!a) return Fail(a.error());
  if (a->is_object()) return MessageDialogAnswer{a->value("button", ""), a->value("text", "")};
  return MessageDialogAnswer{a->get<std::string>(), ""};
}

}  // namespace quarnel::app
