// The HTTP message processor's callbacks written down as lines of text, so
// that tests can compare them with a table: printable escapes of raw bytes,
// and a base for recorders that merges body pieces following each other.
#pragma once

#include "support/http/http_processor.h"

#include <cstdio>
#include <string>
#include <vector>

namespace test {

// The bytes with CR, LF, quotes, backslashes and unprintables escaped.
inline std::string escaped(const char *data, int length)
{
    std::string text;
    for (int i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(data[i]);
        if (c == '\r') {
            text += "\\r";
        } else if (c == '\n') {
            text += "\\n";
        } else if (c >= 32 && c < 127 && c != '\\' && c != '\'') {
            text += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            text += hex;
        }
    }
    return text;
}

inline std::string escaped(const std::string &text)
{
    return escaped(text.data(), static_cast<int>(text.size()));
}

// The lines, each ended by "\n".
inline std::string joined(const std::vector<std::string> &lines)
{
    std::string text;
    for (const std::string &line : lines)
        text += line + "\n";
    return text;
}

// One line per callback. Body pieces that follow each other are merged into
// one "data '...'" line, so that a body split anywhere reads the same.
struct callback_lines {
    std::vector<std::string> log;
    bool last_was_data = false;

    void add(const std::string &line)
    {
        log.push_back(line);
        last_was_data = false;
    }
    void add_data(const char *data, int length)
    {
        std::string piece = escaped(data, length);
        if (last_was_data) {
            log.back().insert(log.back().size() - 1, piece);
        } else {
            log.push_back("data '" + piece + "'");
            last_was_data = true;
        }
    }
};

// Points the processor's callbacks at the recorder type's static ones, with
// r as their user data.
template <typename recorder>
void attach(vesk_http_data_processor_oline &p, recorder &r)
{
    p.user_data = &r;
    p.message_received = recorder::on_received;
    p.content_data_received = recorder::on_data;
    p.message_complete = recorder::on_complete;
    p.close_connection = recorder::on_close;
}

} // namespace test
