// The installation's device identifier: 64 lower-case hexadecimal digits from the kernel's
// random source, made once per user and kept in $XDG_DATA_HOME/quarnel/device-id. It is sent
// to the maker's services, so it identifies nothing but this installation, and no key is
// ever derived from it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quarnel {

// $XDG_DATA_HOME/quarnel, with ~/.local/share for an unset or relative XDG_DATA_HOME: the
// program's per-user data outside every synced folder.
std::string quarnelUserDataDir();

// The stored identifier, made and stored (folder 0700, file 0600, written atomically) when
// there is none; "" when it can be neither read nor made.
std::string installationDeviceID();

// The first candidate that is, trimmed, exactly 64 hexadecimal digits (either case), in lower
// case; "" when none is.
std::string resolveDeviceIDHint(const std::vector<std::string>& candidates);

}  // namespace quarnel
