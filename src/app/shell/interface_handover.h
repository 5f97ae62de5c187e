// The interface's address across a self-update. The program that applies an update hands its
// loopback port and per-launch secret to the program the update starts: a file of the runtime
// folder, 0600, that the new program reads once and removes before it listens. The page that
// started the update thus finds the new program at the address it already has, with the
// secret it already holds, and reloads itself from there; no secret passes through a command
// line or an environment, and none is made known to anyone who did not have it.
//
// A program started without a display after an update also writes its interface address to
// the runtime folder's "interface-address" (0600) for whoever cannot see its standard output,
// and removes it when it ends.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace quarnel::app {

inline constexpr const char* kInterfaceHandoverFile = "update-handover.json";
inline constexpr const char* kInterfaceAddressFile = "interface-address";

struct InterfaceHandover {
  int port = 0;
  std::string token;      // the per-launch secret (64 hexadecimal digits)
  bool headless = false;  // the program that handed over served no window
};

// Writes {"port","token","headless"} as the runtime folder's handover file (0600, replaced
// whole). The folder must be the user's alone (openRuntimeFolder).
Status writeInterfaceHandover(const std::string& dir, const InterfaceHandover& handover);

// Reads the handover file once and removes it: nullopt when there is none; a failure when it
// is not this user's private regular file or does not hold a port and a secret (removed too).
Result<std::optional<InterfaceHandover>> takeInterfaceHandover(const std::string& dir);

// Writes the address (one line) as the runtime folder's address file (0600, replaced whole).
Status writeInterfaceAddress(const std::string& dir, const std::string& url);
// Removes the address file when it still holds this address (a later copy may have written
// its own).
void removeInterfaceAddress(const std::string& dir, const std::string& url);

}  // namespace quarnel::app
