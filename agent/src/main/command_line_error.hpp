// The ways a command line is rejected, each with the one message people see ("error: " + message).
#pragma once

#include <string_view>

namespace velmora::agent {

enum class CommandLineError {
  InvalidValue,             // an option without its value, an empty path, a protocol name we do not know
  UnknownArgument,          // an option the command does not define, or a stray word
  InvalidSubcommand,        // a first word that names no command
  ValueValidation,          // a value of the wrong shape: not an IP literal, not a port number
  TooManyValues,            // a switch written with "=" and a value
  ArgumentConflict,         // the same option given twice
  MissingRequiredArgument,  // a required option left out
  InvalidUtf8,              // a text value that is not UTF-8
  MissingSubcommand,        // `service` without install, uninstall or status
};

// The message of each kind.
std::string_view message(CommandLineError error);

}  // namespace velmora::agent
