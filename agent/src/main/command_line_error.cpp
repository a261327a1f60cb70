/*
 * Turns each kind of rejected command line into the fixed text that `rejected` in command_line.cpp
 * prints after "error: ", so the texts carry neither that prefix nor a line end.
 */
#include "main/command_line_error.hpp"

namespace velmora::agent {

std::string_view message(CommandLineError error) {
  switch (error) {
    case CommandLineError::InvalidValue: return "one of the values isn't valid for an argument";
    case CommandLineError::UnknownArgument: return "unexpected argument found";
    case CommandLineError::InvalidSubcommand: return "unrecognized subcommand";
    case CommandLineError::ValueValidation: return "invalid value for one of the arguments";
    case CommandLineError::TooManyValues: return "unexpected value for an argument found";
    case CommandLineError::ArgumentConflict:
      return "an argument cannot be used with one or more of the other specified arguments";
    case CommandLineError::MissingRequiredArgument: return "one or more required arguments were not provided";
    case CommandLineError::InvalidUtf8: return "invalid UTF-8 was detected in one or more arguments";
    case CommandLineError::MissingSubcommand: return "a subcommand is required but one was not provided";
  }
  // Reached only by a value outside the listed kinds; with no default label above, compilers can
  // warn when a new kind has no case.
  return "invalid command line";
}

}  // namespace velmora::agent
