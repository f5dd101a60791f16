// What every subcommand of orlendar-release shares: its exit statuses, how it
// reports, and how it reads numeric option values. Single-threaded (the
// tool's main thread); nothing here keeps state.
#pragma once

#include <cstdint>
#include <string>

// Exit statuses of the tool and of each subcommand's run function.
constexpr int release_exit_success = 0;  // done (or help shown on request)
constexpr int release_exit_failure = 1;  // the work could not be done; said why on stderr
constexpr int release_exit_usage = 2;    // bad command line; usage on stderr

constexpr const char *release_program_name = "orlendar-release";

// A subcommand: its name on the command line, the synopsis of its arguments,
// a one-line summary, and its run function. run gets the arguments after the
// subcommand's name and returns one of the exit statuses above.
struct release_command {
    const char *name;
    const char *synopsis;
    const char *summary;
    int (*run)(int argument_count, char **arguments);
};

// Writes "orlendar-release: " + message + "\n" to stderr, the message made
// printable_text so that it stays one line whatever names it quotes.
void print_release_error(const std::string &message);

// text fit for one line of a message: control characters and DEL are shown
// as \n, \r, \t or \xNN, a backslash as \\; other bytes are kept.
std::string printable_text(const std::string &text);

// strerror's text for error_number.
std::string errno_text(int error_number);

// path without the slashes at its end ("/" stays "/").
std::string without_trailing_slashes(std::string path);

// Reads text as a decimal number of digits only (no sign, no blanks) between
// lowest and highest. Returns 1 with *value set; 0 when text is empty, holds
// anything else, or is out of range (nothing stored).
int parse_decimal_option(const char *text, int64_t lowest, int64_t highest, int64_t *value);

// Matches one option that takes a value, as "--name VALUE" or "--name=VALUE",
// at arguments[*index]. Returns 1 with *value pointing at the value and *index
// moved past what was used; 0 when the argument is not this option; -1 when
// it is but the value is missing (*index unchanged).
int match_valued_option(const char *name, int argument_count, char **arguments, int *index, const char **value);
