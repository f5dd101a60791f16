// A sink for the HTTP downloader's callback mode: keeps every data piece and
// every progress call, and can refuse the data after a number of pieces.
// Hand collect_data and collect_progress to the downloader with &sink.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace test {

struct collected {
    std::string data;
    std::vector<std::pair<int32_t, int32_t>> progress;  // (received, expected)
    int refuse_after = -1;  // pieces accepted before the callback says 0; -1 all
    int pieces = 0;
};

inline int collect_data(void *user_data, const unsigned char *bytes, int count)
{
    collected *sink = static_cast<collected *>(user_data);
    if (sink->refuse_after >= 0 && sink->pieces >= sink->refuse_after)
        return 0;
    sink->pieces++;
    sink->data.append(reinterpret_cast<const char *>(bytes), static_cast<size_t>(count));
    return 1;
}

inline void collect_progress(void *user_data, int32_t received, int32_t expected)
{
    static_cast<collected *>(user_data)->progress.emplace_back(received, expected);
}

} // namespace test
