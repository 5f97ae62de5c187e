// The program's log: warnings and errors go to standard error before the shell runs and to
// the shell's log afterwards (a JSON Lines file under the base folder when one is set).
#pragma once

#include <string>
#include <string_view>

namespace quarnel::log {

void Info(std::string_view msg);
void Warn(std::string_view msg);
void Error(std::string_view msg);
// Adds a JSON Lines file as a log destination (the shell's log); "" removes it.
void SetLogFile(const std::string& path);

}  // namespace quarnel::log
