// Turning the setting options into the invoking command's own settings layer.
#pragma once

#include "base/error.hpp"
#include "cli/command_value.hpp"
#include "config/settings.hpp"
#include "platform/locked_memory.hpp"

namespace quil::cli {

// The invoking command's settings layer: the options given, with an operator key given as exactly
// "-" read from `stdin_fd` instead (see read_key_line), so that the key never appears in the
// process list.
[[nodiscard]] Result<Settings> apply_setting_args(SettingArgs args, int stdin_fd);

// One line from `fd`, up to and including its line end or the end of input, with white space
// trimmed at both ends; empty input gives an empty key. A failed read is the operating-system
// error; bytes that are not UTF-8 fail with "stream did not contain valid UTF-8"; a line longer
// than 1 MiB (as much as a key file may hold) fails with "the key line is longer than 1048576
// bytes". Reads in blocks; from a file, what followed the line is left unread.
[[nodiscard]] Result<platform::LockedBuffer> read_key_line(int fd);

}  // namespace quil::cli
