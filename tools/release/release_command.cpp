// Shared reporting and option reading of the release tool's subcommands.
#include "tools/release/release_command.h"

#include <cstring>
#include <unistd.h>

void print_release_error(const std::string &message)
{
    // Quoted names pass through printable_text, so a file name holding a line break cannot split
    // the message into two lines.
    std::string line = std::string(release_program_name) + ": " + printable_text(message) + "\n";
    const char *bytes = line.data();
    size_t left = line.size();
    // write may take only part of the line, and the loop sends the rest. A failed or zero write
    // simply stops, since there is nowhere left to report it.
    while (left > 0) {
        ssize_t written = write(STDERR_FILENO, bytes, left);
        if (written <= 0)
            return;
        bytes += written;
        left -= static_cast<size_t>(written);
    }
}

std::string printable_text(const std::string &text)
{
    static const char digits[] = "0123456789abcdef";
    std::string shown;
    for (unsigned char c : text) {
        if (c == '\n')
            shown += "\\n";
        else if (c == '\r')
            shown += "\\r";
        else if (c == '\t')
            shown += "\\t";
        else if (c == '\\')
            shown += "\\\\";
        else if (c < 0x20 || c == 0x7f) {
            shown += "\\x";
            // The high four bits give the first hex digit and the low four the second, so byte
            // 0x1b becomes "\x1b".
            shown += digits[c >> 4];
            shown += digits[c & 0x0f];
        } else
            shown += static_cast<char>(c);
    }
    return shown;
}

int parse_decimal_option(const char *text, int64_t lowest, int64_t highest, int64_t *value)
{
    if (text == nullptr || *text == '\0')
        return 0;
    int64_t number = 0;
    for (const char *digit = text; *digit != '\0'; ++digit) {
        if (*digit < '0' || *digit > '9')
            return 0;
        int step = *digit - '0';
        // The check comes before multiplying. With number 922337203685477580, a digit 7 still
        // reaches INT64_MAX exactly, while 8 is refused.
        if (number > (INT64_MAX - step) / 10)
            return 0;
        number = number * 10 + step;
    }
    // Leading zeros are allowed: "007" reads as 7.
    if (number < lowest || number > highest)
        return 0;
    *value = number;
    return 1;
}

int match_valued_option(const char *name, int argument_count, char **arguments, int *index, const char **value)
{
    const char *argument = arguments[*index];
    size_t name_length = std::strlen(name);
    if (std::strncmp(argument, name, name_length) != 0)
        return 0;
    // "--key=" yields an empty value; the caller decides whether that is allowed.
    if (argument[name_length] == '=') {
        *value = argument + name_length + 1;
        *index += 1;
        return 1;
    }
    // A longer word with the same start, such as "--serials", is not this option.
    if (argument[name_length] != '\0')
        return 0;
    if (*index + 1 >= argument_count)
        return -1;
    *value = arguments[*index + 1];
    *index += 2;
    return 1;
}

std::string errno_text(int error_number)
{
    return std::strerror(error_number);
}

std::string without_trailing_slashes(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}
