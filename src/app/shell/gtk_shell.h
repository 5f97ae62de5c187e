// The shell with a window: one GTK 3 window holding a WebKitGTK web view over the interface
// that a HeadlessShell serves on loopback, with that server's per-launch secret, so the page,
// its operations and its events are exactly those of the headless shell. Dialogs are GTK's
// own (the file chooser goes through the desktop portal where GTK uses one), the clipboard is
// GTK's, and the web view loads only the interface's origin: other addresses open in the
// system browser. Built into the desktop program alone; no library links GTK.
//
// GTK runs on the thread that called Start (the program's main thread) inside Run. Every
// Shell operation may be called from any thread: it is carried over to the GTK thread and
// waits there; once the window has ended, calls fail instead of waiting.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "app/shell/headless_shell.h"
#include "app/shell/shell.h"

namespace quarnel::app {

struct GtkShellOptions {
  HeadlessShellOptions server;
  std::string title = "Quarnel";
  int width = 1280;
  int height = 820;
};

// Settles WebKit's environment before any thread starts: without a GPU render node there is
// no DMA-BUF to share frames through (virtual and remote X displays), and WebKit's DMA-BUF
// renderer would show an empty window, so its plain renderer is chosen. A value the user set
// is kept.
void prepareWindowingEnvironment();

// True when a display is named (DISPLAY or WAYLAND_DISPLAY) and GTK can open it. Call once,
// on the main thread, before GtkShell::Start.
bool initWindowing(int* argc, char*** argv);

class GtkShell : public Shell {
 public:
  static Result<std::unique_ptr<GtkShell>> Start(GtkShellOptions options, OperationTable operations);
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // The interface's address with the secret, as the headless shell prints it.
  std::string URL() const { return server_->URL(); }

  // Shows the window and runs GTK until quit_fd turns readable (a signal, Quit or the close
  // button all write to it). Returns on the GTK thread with the loop stopped.
  void Run(int quit_fd);
  // Ends the window after Run: dialogs still open fail with reason, later calls fail at once,
  // and the window is destroyed. Before the program shuts the application object down.
  void EndWindow(const std::string& reason);
  // Stops the interface's server. After the application object has shut down.
  void Close();

  // Shell
  void EmitEvent(const std::string& name, const json& payload) override;
  Result<bool> IsFullscreen() override;
  Status SetFullscreen(bool on) override;
  Status Print() override;
  Status SetTitle(const std::string& title) override;
  void ShowWindow() override;
  void LogError(std::string_view message) override;
  void LogWarning(std::string_view message) override;
  void Quit() override;
  bool InterfaceAttached() override { return true; }
  Result<std::string> OpenFileDialog(const DialogOptions& options) override;
  Result<std::vector<std::string>> OpenMultipleFilesDialog(const DialogOptions& options) override;
  Result<std::string> OpenDirectoryDialog(const DialogOptions& options) override;
  Result<std::string> SaveFileDialog(const DialogOptions& options) override;
  Result<std::string> MessageDialog(const MessageDialogOptions& options) override;
  Result<MessageDialogAnswer> MessageDialogWithText(const MessageDialogOptions& options) override;
  Status ClipboardSetText(const std::string& text) override;
  // {windowed: true, title, visible, fullscreen, pageLoaded, pageURI (without its query),
  //  webProcessCrashes, eventStreams, eventsDelivered}
  json WindowStatus() const override;
  std::optional<InterfaceHandover> Handover() const override {
    return InterfaceHandover{server_->port(), server_->token(), false};
  }

  // GTK-side state, public for the C callbacks of gtk_shell.cpp; touched on the GTK thread only.
  struct Window;

 private:
  explicit GtkShell(GtkShellOptions options);

  // Runs fn on the GTK thread and waits for it; fails without running it once the window ended.
  Status OnGtk(const std::function<void()>& fn) const;
  // Shows a dialog made on the GTK thread and waits for its answer (json string, list or label).
  struct DialogWait;
  Result<json> RunDialog(const std::function<void(const std::shared_ptr<DialogWait>&)>& show);
  Result<json> FileChooser(int action, bool multiple, const DialogOptions& options);

  GtkShellOptions options_;
  std::unique_ptr<HeadlessShell> server_;
  std::thread::id gtkThread_;
  std::unique_ptr<Window> window_;  // GTK objects; GTK thread only

  mutable std::mutex mu_;
  std::string ended_;                              // guarded by mu_; the reason once the window ended
  std::set<std::shared_ptr<DialogWait>> dialogs_;  // guarded by mu_; dialogs being shown
  std::string title_;                              // guarded by mu_
  bool fullscreen_ = false;                        // guarded by mu_
  bool visible_ = false;                           // guarded by mu_
  bool pageLoaded_ = false;                        // guarded by mu_
  std::string pageURI_;                            // guarded by mu_
  int crashes_ = 0;                                // guarded by mu_
};

}  // namespace quarnel::app
