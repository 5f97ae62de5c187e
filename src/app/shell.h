// The desktop shell as the application object sees it: one window over the built-in
// interface, an event channel to that window, and a log. The headless shell serves the
// interface over loopback HTTP; a windowed shell shows the same interface in a web view.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace quarnel::app {

// One operation the interface may call: the JSON array of its positional arguments in, its
// result (null for none) or its error out.
using BoundOperation = std::function<Result<json>(const json& args)>;
// The operations bound to the window, by name.
using OperationTable = std::map<std::string, BoundOperation>;

class Shell {
 public:
  virtual ~Shell() = default;

  // Hands one event to the window: the event name with the payload as its single argument.
  virtual void EmitEvent(const std::string& name, const json& payload) = 0;

  // The window's full-screen state.
  virtual Result<bool> IsFullscreen() = 0;
  // Enters (true) or leaves (false) full screen.
  virtual Status SetFullscreen(bool on) = 0;
  // Opens the print dialog of the window.
  virtual Status Print() = 0;
  // Sets the window title.
  virtual Status SetTitle(const std::string& title) = 0;
  // Shows the application and its window and brings the window out of the minimised state.
  virtual void ShowWindow() = 0;

  // The shell's log.
  virtual void LogError(std::string_view message) = 0;
  virtual void LogWarning(std::string_view message) = 0;

  // Asks the shell to end its run; the program then shuts the application object down.
  virtual void Quit() = 0;
};

}  // namespace quarnel::app
