/*
 * Shows the share panel in a GTK window while a worker thread stages the items and, later, a
 * second thread opens the delivery's URL. Widgets, panel_ and deliveryID_ belong to the main
 * thread and have no lock: the threads reach them only through closures that post() queues on the
 * main loop. A step first changes panel_, whose state decides whether the step is allowed, and
 * draw() then copies the resulting view into the widgets. run() stays in gtk_main until a
 * successful open or an accepted cancel ends it.
 */
#include "share/panel_window.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <thread>

#include "base/system_open.h"
#include "share/share_panel.h"
#include "share/share_staging.h"

namespace quarnel::share {

namespace {

struct Colour {
  double r, g, b;
};
constexpr Colour kOpenFill{0.04, 0.72, 0.45};
constexpr Colour kOpenLabel{1, 1, 1};
constexpr Colour kCancelFill{0.91, 0.91, 0.91};
constexpr Colour kCancelLabel{0.24, 0.24, 0.24};

struct ButtonLook {
  Colour fill, label;
};

// Paints a button: its fill as a rounded rectangle (radius 7) at full or 45 % opacity, its
// title centred at full or 65 % opacity. The button stays a GtkButton: its label is its
// accessible name and "clicked" its action.
gboolean paintButton(GtkWidget* w, cairo_t* cr, gpointer data) {
  const auto* look = static_cast<const ButtonLook*>(data);
  const bool enabled = gtk_widget_is_sensitive(w);
  const double width = gtk_widget_get_allocated_width(w), height = gtk_widget_get_allocated_height(w);
  const double r = 7;
  // The fresh sub-path keeps cairo from drawing a line to the first arc from an older point. The
  // arcs then run clockwise from the top right, and cairo joins each to the one before with a
  // straight edge. For a 118 by 32 button the first centre is (111, 7).
  cairo_new_sub_path(cr);
  cairo_arc(cr, width - r, r, r, -G_PI / 2, 0);
  cairo_arc(cr, width - r, height - r, r, 0, G_PI / 2);
  cairo_arc(cr, r, height - r, r, G_PI / 2, G_PI);
  cairo_arc(cr, r, r, r, G_PI, 3 * G_PI / 2);
  cairo_close_path(cr);
  cairo_set_source_rgba(cr, look->fill.r, look->fill.g, look->fill.b, enabled ? 1.0 : 0.45);
  cairo_fill(cr);

  PangoLayout* layout = gtk_widget_create_pango_layout(w, gtk_button_get_label(GTK_BUTTON(w)));
  PangoFontDescription* font = pango_font_description_from_string("Sans Semi-Bold");
  // An absolute size is in device units times PANGO_SCALE, so the title stays 12 units high
  // whatever the font resolution.
  pango_font_description_set_absolute_size(font, 12 * PANGO_SCALE);
  pango_layout_set_font_description(layout, font);
  int tw = 0, th = 0;
  pango_layout_get_pixel_size(layout, &tw, &th);
  cairo_set_source_rgba(cr, look->label.r, look->label.g, look->label.b, enabled ? 1.0 : 0.65);
  // Half of the leftover space goes on each side: a title 24 wide in a 118 wide button starts at x
  // = 47.
  cairo_move_to(cr, (width - tw) * 0.5, (height - th) * 0.5);
  pango_cairo_show_layout(cr, layout);
  pango_font_description_free(font);
  g_object_unref(layout);
  // TRUE ends the "draw" emission, so GTK's own button drawing does not paint over this one.
  return TRUE;
}

// The threads and the queued closures hold a raw this, so the object must stay in place until both
// threads are joined.
class PanelWindow {
 public:
  explicit PanelWindow(PanelWindowOptions options) : options_(std::move(options)) {}

  ~PanelWindow() {
    // Cancelling first lets the join wait for a run that has been told to stop. Both joins are
    // needed because destroying a joinable std::thread terminates the program.
    if (run_) run_->cancel();
    if (worker_.joinable()) worker_.join();
    if (opener_.joinable()) opener_.join();
  }

  int run() {
    build();
    gtk_widget_show_all(window_);
    // Comes after show_all, which would bring back a spinner that draw() had hidden.
    draw();
    startStaging();
    // GLib calls onSignal from the main loop, not inside the signal handler, so it may use GTK and
    // join threads.
    const guint sigint = g_unix_signal_add(SIGINT, &PanelWindow::onSignal, this);
    const guint sigterm = g_unix_signal_add(SIGTERM, &PanelWindow::onSignal, this);
    gtk_main();
    g_source_remove(sigint);
    g_source_remove(sigterm);
    return exitCode_;
  }

 private:
  // Runs fn on the main loop, after everything posted before it.
  void post(std::function<void()> fn) {
    // The closure lives on the heap because g_idle_add carries only a pointer; the callback takes
    // ownership and frees it after the call. g_idle_add may be called from any thread.
    auto* boxed = new std::function<void()>(std::move(fn));
    g_idle_add(
        [](gpointer p) -> gboolean {
          std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(p));
          (*f)();
          // Removing the source makes the closure run once; a second run would use freed memory.
          return G_SOURCE_REMOVE;
        },
        boxed);
  }

  void build() {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), "Quarnel");
    gtk_window_set_default_size(GTK_WINDOW(window_), 350, 160);
    gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
    g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       static_cast<PanelWindow*>(self)->cancel();
                       // TRUE stops GTK from destroying the window, so it stays up when cancel()
                       // refuses, as it does while opening.
                       return TRUE;
                     }),
                     this);

    spinner_ = gtk_spinner_new();
    label_ = gtk_label_new(kPanelWaiting);
    gtk_label_set_justify(GTK_LABEL(label_), GTK_JUSTIFY_CENTER);
    gtk_label_set_line_wrap(GTK_LABEL(label_), TRUE);
    gtk_label_set_line_wrap_mode(GTK_LABEL(label_), PANGO_WRAP_WORD_CHAR);
    gtk_label_set_lines(GTK_LABEL(label_), 3);
    gtk_label_set_ellipsize(GTK_LABEL(label_), PANGO_ELLIPSIZE_END);
    // The tiny natural width leaves the size request of 310 in charge, so a long status wraps, and
    // is cut with an ellipsis after three lines, instead of widening the window.
    gtk_label_set_max_width_chars(GTK_LABEL(label_), 1);
    gtk_widget_set_size_request(label_, 310, -1);
    PangoAttrList* attrs = pango_attr_list_new();
    pango_attr_list_insert(attrs, pango_attr_weight_new(PANGO_WEIGHT_MEDIUM));
    pango_attr_list_insert(attrs, pango_attr_size_new_absolute(12 * PANGO_SCALE));
    gtk_label_set_attributes(GTK_LABEL(label_), attrs);
    pango_attr_list_unref(attrs);

    cancel_ = gtk_button_new_with_label(kPanelCancelButton);
    open_ = gtk_button_new_with_label(kPanelOpenButton);
    // The looks are handed to the draw handler by address, hence members and not locals of
    // build().
    for (auto [button, look] : {std::pair{cancel_, &cancelLook_}, std::pair{open_, &openLook_}}) {
      gtk_widget_set_size_request(button, 118, 32);
      gtk_button_set_relief(GTK_BUTTON(button), GTK_RELIEF_NONE);
      g_signal_connect(button, "draw", G_CALLBACK(paintButton), look);
    }
    g_signal_connect(cancel_, "clicked", G_CALLBACK(+[](GtkButton*, gpointer self) { static_cast<PanelWindow*>(self)->cancel(); }), this);
    g_signal_connect(open_, "clicked", G_CALLBACK(+[](GtkButton*, gpointer self) { static_cast<PanelWindow*>(self)->open(); }), this);
    // Return presses the open button while it is enabled.
    gtk_widget_set_can_default(open_, TRUE);
    gtk_window_set_default(GTK_WINDOW(window_), open_);

    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 10);
    gtk_box_pack_start(GTK_BOX(row), cancel_, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(row), open_, FALSE, FALSE, 0);
    gtk_widget_set_halign(row, GTK_ALIGN_CENTER);
    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 14);
    gtk_box_pack_start(GTK_BOX(column), spinner_, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(column), label_, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(column), row, FALSE, FALSE, 0);
    gtk_widget_set_halign(column, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(column, GTK_ALIGN_CENTER);
    gtk_widget_set_margin_start(column, 20);
    gtk_widget_set_margin_end(column, 20);
    gtk_container_add(GTK_CONTAINER(window_), column);
  }

  void draw() {
    const PanelView& v = panel_.view();
    gtk_label_set_text(GTK_LABEL(label_), v.status.c_str());
    if (v.spinning) {
      gtk_widget_show(spinner_);
      gtk_spinner_start(GTK_SPINNER(spinner_));
    } else {
      gtk_spinner_stop(GTK_SPINNER(spinner_));
      gtk_widget_hide(spinner_);
    }
    gtk_widget_set_sensitive(open_, v.openEnabled);
    gtk_widget_set_sensitive(cancel_, v.cancelEnabled);
    gtk_button_set_label(GTK_BUTTON(cancel_), v.cancelTitle.c_str());
    gtk_widget_queue_draw(open_);
    gtk_widget_queue_draw(cancel_);
  }

  void fail(const std::string& message) {
    panel_.failed(message);
    draw();
  }

  void startStaging() {
    auto root = shareInboxRoot();
    // A failure here or in prepare() starts no worker; the window stays open with the message
    // until the user closes it.
    if (!root) return fail(root.error().text());
    run_ = std::make_unique<StagingRun>(*root, shareItemsOfArguments(options_.items, options_.standardInputName), 0);
    if (auto st = run_->prepare(); !st) return fail(st.error().text());
    worker_ = std::thread([this] {
      run_->stageAll([this](const std::string& status) {
        // The status is copied, since the reference may be dead by the time the main loop runs the
        // closure.
        post([this, status] {
          panel_.staging(status);
          draw();
        });
      });
      // Posted last, so every status line has been handled before the run is finished.
      post([this] { finishStaging(); });
    });
  }

  void finishStaging() {
    // The worker has nothing left to do after posting this call, so the wait is short. After a
    // cancel it is already joined.
    if (worker_.joinable()) worker_.join();
    // This call may still be queued when cancel() has discarded the run; finishing it then must
    // not happen.
    if (panel_.state() == PanelState::kClosed) return;
    auto id = run_->finish();
    if (!id) return fail(id.error().text());
    deliveryID_ = *id;
    panel_.ready();
    draw();
    gtk_widget_grab_focus(open_);
  }

  void open() {
    // The id is empty until the commit succeeds, and beginOpen() refuses a second press while an
    // open is in progress.
    if (deliveryID_.empty() || !panel_.beginOpen()) return;
    draw();
    // After a failed open the old thread is still joinable, and assigning over it would terminate
    // the program.
    if (opener_.joinable()) opener_.join();
    // The URL is built here on the main thread, so the opener never reads deliveryID_.
    opener_ = std::thread([this, url = "quarnel://wechat-share?delivery=" + deliveryID_] {
      Status st = openURLWithDesktop(url);
      post([this, st] {
        if (st) {
          panel_.opened();
          exitCode_ = 0;
          gtk_main_quit();
        } else {
          panel_.openFailed(st.error().text());
          draw();
        }
      });
    });
  }

  // The cancel button, closing the window, or a signal: the delivery goes, committed or not.
  void cancel(int exitCode = -1) {
    // Read before panel_.cancel(), which overwrites the state with kClosed.
    const bool failed = panel_.state() == PanelState::kFailed;
    if (!panel_.cancel()) return;
    if (run_) {
      // The order matters: stop the run, wait for the worker, then remove the delivery, so that
      // nothing is staged during the removal. The join cannot deadlock, because post() does not
      // wait for the main loop.
      run_->cancel();
      if (worker_.joinable()) worker_.join();
      run_->discard();
    }
    // A signal passes 130 and wins even after a failure; otherwise closing a failed panel gives 1
    // and cancelling a ready one gives 0.
    exitCode_ = exitCode >= 0 ? exitCode : failed ? 1 : 0;
    gtk_main_quit();
  }

  static gboolean onSignal(gpointer self) {
    static_cast<PanelWindow*>(self)->cancel(130);
    // The source stays installed for run() to remove by its id; a repeated signal does nothing
    // once the panel is closed.
    return G_SOURCE_CONTINUE;
  }

  PanelWindowOptions options_;
  SharePanel panel_;
  // Null until the inbox root is known, and for good if that lookup fails, so cancel() and the
  // destructor test it.
  std::unique_ptr<StagingRun> run_;
  std::thread worker_;
  std::thread opener_;
  std::string deliveryID_;
  int exitCode_ = 0;
  GtkWidget* window_ = nullptr;
  GtkWidget* spinner_ = nullptr;
  GtkWidget* label_ = nullptr;
  GtkWidget* open_ = nullptr;
  GtkWidget* cancel_ = nullptr;
  ButtonLook openLook_{kOpenFill, kOpenLabel};
  ButtonLook cancelLook_{kCancelFill, kCancelLabel};
};

}  // namespace

// Without a display gtk_init_check returns FALSE where gtk_init would end the program, which lets
// the caller fall back to the terminal.
bool panelWindowAvailable(int* argc, char*** argv) { return gtk_init_check(argc, argv) == TRUE; }

int runPanelWindow(const PanelWindowOptions& options) {
  PanelWindow window(options);
  return window.run();
}

}  // namespace quarnel::share
