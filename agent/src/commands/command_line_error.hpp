// The ways a command line is rejected. Each gives the one line people see after "error: ": it
// names the option (or the word) and what is wrong with its value, and where that is not obvious,
// what to write instead.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmora::agent {

struct CommandLineError {
  std::string message;
};

// Where a value came from: the option itself, or the environment variable behind it.
struct ValueSource {
  std::string_view option;    // without "--"
  std::string_view variable;  // set when the value came from this variable instead
};

namespace command_line_errors {

// A value option at the end of the line or followed by another option.
CommandLineError missing_value(std::string_view option, std::string_view value_name);
// A value that must not be empty (a path, the token), given as the empty text.
CommandLineError empty_value(const ValueSource& source, std::string_view what);
// A value of the wrong shape: `value` is shown unless `secret`, `problem` says what is wrong.
CommandLineError invalid_value(const ValueSource& source, std::string_view value, std::string_view problem,
                               bool secret = false);
// A text value that is not UTF-8.
CommandLineError not_utf8(const ValueSource& source);
// A switch (or --help, --version) written with "=" and a value.
CommandLineError switch_with_value(std::string_view option);
// The same option given twice.
CommandLineError repeated(std::string_view option);
// Required options left out, each as "--name <VALUE>".
CommandLineError missing_required(std::string_view command, std::span<const std::string> options);
// An option the command does not define, or a stray word; `command` is empty at the top level.
CommandLineError unknown_argument(std::string_view argument, std::string_view command);
// A word where a command (or, after `command`, one of its actions) should be.
CommandLineError unknown_subcommand(std::string_view word, std::string_view command, std::span<const std::string_view> known);
// A command that needs one of its actions.
CommandLineError missing_action(std::string_view command, std::span<const std::string_view> actions);

}  // namespace command_line_errors
}  // namespace velmora::agent
