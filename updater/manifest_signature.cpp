// manifest_key_set, the freshness lines and the accepted-serial file.
#include "updater/manifest_signature.h"

#include "orlendar_build_settings.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include "support/env/atomic_file.h"
#include "support/env/debug_log.h"
#include "support/env/text_buffer.h"

namespace {

// Passed as the area of every debug_report call made through report.
constexpr int log_area = 2;
constexpr int64_t seconds_per_day = 86400;
// "YYYY-MM-DDTHH:MM:SSZ"
constexpr size_t time_stamp_length = 20;
// The serial file holds at most 19 digits and a line feed; anything longer
// is not ours.
constexpr size_t serial_file_limit = 32;

// Every message of this file goes to the debug log through here, under one fixed area.
void report(const char *text, int category)
{
    debug_report(text, category, log_area);
}

// Joins the three pieces into one text_buffer so that a subject such as a path sits inside a
// single log line.
void report_with(const char *prefix, const char *subject, const char *suffix, int category)
{
    text_buffer message;
    text_append(message, prefix);
    text_append(message, subject);
    text_append(message, suffix);
    report(message.text, category);
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Decimal digits only, no sign, at most manifest_serial_limit. Returns 1 with
// *value set, else 0.
int parse_serial_digits(const char *text, size_t length, int64_t *value)
{
    // An empty run is refused, so an empty value or an empty serial file never counts as serial 0.
    if (length == 0)
        return 0;
    int64_t number = 0;
    for (size_t index = 0; index < length; ++index) {
        if (!is_digit(text[index]))
            return 0;
        int digit = text[index] - '0';
        // The bound is tested before multiplying: number * 10 + digit stays at or below
        // manifest_serial_limit exactly when number <= (limit - digit) / 10, so the int64_t never
        // overflows. Leading zeros are accepted: "007" gives 7.
        if (number > (manifest_serial_limit - digit) / 10)
            return 0;
        number = number * 10 + digit;
    }
    *value = number;
    return 1;
}

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar.
int64_t days_from_civil(int64_t year, int64_t month, int64_t day)
{
    // Years are counted from March, so January and February belong to the year before and a leap
    // day falls at the very end of that year.
    year -= month <= 2;
    // Floor division by 400, also for negative years, picks the 400-year era.
    int64_t era = (year >= 0 ? year : year - 399) / 400;
    int64_t year_of_era = year - era * 400;
    // Day within the March-based year: March gives (0 + 2) / 5 = 0, January (month index 10) gives
    // (1530 + 2) / 5 = 306.
    int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    // 146097 is the number of days in 400 Gregorian years. Check for 1970-01-01: year becomes
    // 1969, era 4, year_of_era 369, day_of_year 306, day_of_era 134685 + 92 - 3 + 306 = 135080,
    // and 4 * 146097 + 135080 - 719468 = 0.
    return era * 146097 + day_of_era - 719468;
}

// The date of a day count from 1970-01-01 (the inverse of the above).
void civil_from_days(int64_t days, int64_t *year, int *month, int *day)
{
    // Moves the count to the same March-based era origin that days_from_civil subtracts, so the
    // two functions invert each other.
    days += 719468;
    int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    int64_t day_of_era = days - era * 146097;
    // The three corrections take out the leap days of the era before dividing by 365, giving the
    // year within the era.
    int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    // Month index 0 is March; indexes 10 and 11 are January and February, which is why the year is
    // raised by one for months 1 and 2.
    int64_t month_index = (5 * day_of_year + 2) / 153;
    *day = static_cast<int>(day_of_year - (153 * month_index + 2) / 5 + 1);
    *month = static_cast<int>(month_index < 10 ? month_index + 3 : month_index - 9);
    *year = year_of_era + era * 400 + (*month <= 2);
}

bool is_leap_year(int64_t year)
{
    // Gregorian rule: 1900 is not a leap year, 2000 is.
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int days_in_month(int64_t year, int month)
{
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // month must be 1 to 12; parse_utc_time_stamp checks that before calling.
    return month == 2 && is_leap_year(year) ? 29 : days[month - 1];
}

// count digits at text as a number, or -1 when any is not a digit.
int64_t fixed_digits(const char *text, int count)
{
    // Callers use at most four digits, so the number cannot overflow. The -1 result falls outside
    // every range parse_utc_time_stamp accepts, so a non-digit is refused there.
    int64_t number = 0;
    for (int index = 0; index < count; ++index) {
        if (!is_digit(text[index]))
            return -1;
        number = number * 10 + (text[index] - '0');
    }
    return number;
}

void set_problem(manifest_freshness &freshness, const char *what, const char *line)
{
    // Only the first problem is kept: a later malformed line does not overwrite the reason of the
    // first.
    if (freshness.malformed)
        return;
    freshness.malformed = 1;
    freshness.problem.reset();
    text_append(freshness.problem, what);
    text_append(freshness.problem, " '");
    // Enough of the line to recognise it; the log line stays short.
    char shown[81];
    // snprintf cuts the copy to 80 characters plus the terminator.
    std::snprintf(shown, sizeof shown, "%s", line);
    // Control characters and DEL become '?', so a line from the manifest cannot split or garble
    // the log line.
    for (char *c = shown; *c != '\0'; ++c)
        if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7f)
            *c = '?';
    text_append(freshness.problem, shown);
    // A line of 81 characters or more was cut above, which the closing "..." shows.
    text_append(freshness.problem, std::strlen(line) >= sizeof shown ? "...'" : "'");
}

// Reads at most limit bytes of the file at path into buffer. Returns the
// count, or -1 (errno set) when it cannot be opened or read.
ssize_t read_small_file(const char *path, char *buffer, size_t limit)
{
    int descriptor = open(path, O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return -1;
    size_t total = 0;
    // Stops at limit bytes or at end of file. Callers pass one byte more than they accept, so a
    // count above their own limit proves the file too long. The buffer is not null-terminated.
    while (total < limit) {
        ssize_t got = read(descriptor, buffer + total, limit - total);
        // A read interrupted by a signal is simply retried.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            // close may change errno; the caller tests errno (read_accepted_serial looks for
            // ENOENT).
            int saved_errno = errno;
            close(descriptor);
            errno = saved_errno;
            return -1;
        }
        if (got == 0)
            break;
        total += static_cast<size_t>(got);
    }
    close(descriptor);
    return static_cast<ssize_t>(total);
}

} // namespace

// ---------------------------------------------------------------------------
// manifest_key_set

manifest_key_set::manifest_key_set() = default;

manifest_key_set::~manifest_key_set()
{
    // Only the first key_count slots hold keys; each was taken over by add_public_key_pem.
    for (int index = 0; index < key_count; ++index)
        EVP_PKEY_free(keys[index]);
}

int manifest_key_set::add_public_key_pem(const char *pem, size_t length)
{
    // manifest_key_pem_limit caps the text that add_public_key_file can pass, whose buffer is one
    // byte larger.
    if (pem == nullptr || length == 0 || length > manifest_key_pem_limit) {
        report("Error in manifest_key_set::add_public_key_pem(), no key text or too long?", debug_category_error);
        return 0;
    }
    if (key_count >= manifest_key_limit) {
        report("Error in manifest_key_set::add_public_key_pem(), too many keys?", debug_category_error);
        return 0;
    }
    // A private key has no business here: refuse it outright rather than
    // pick a public key out of the same text.
    static const char private_marker[] = "PRIVATE KEY";
    // Searches only the given length; the marker length excludes the terminator. Both a plain and
    // an encrypted private key block contain this text.
    if (memmem(pem, length, private_marker, sizeof private_marker - 1) != nullptr) {
        report("Error in manifest_key_set::add_public_key_pem(), a private key is no public key?",
               debug_category_error);
        return 0;
    }

    // The memory BIO reads exactly length bytes, so pem need not end in a null byte, as the buffer
    // from read_small_file does not.
    BIO *memory = BIO_new_mem_buf(pem, static_cast<int>(length));
    // No password callback: only an unencrypted public key block is read.
    EVP_PKEY *key = memory != nullptr ? PEM_read_bio_PUBKEY(memory, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(memory);
    // Leave nothing on the thread's error queue for the TLS code to find.
    ERR_clear_error();
    if (key == nullptr) {
        report("Error in manifest_key_set::add_public_key_pem(), not a PEM public key?", debug_category_error);
        return 0;
    }
    // Keys of any other type are freed and refused; verify relies on every stored key being
    // Ed25519.
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_ED25519) {
        EVP_PKEY_free(key);
        report("Error in manifest_key_set::add_public_key_pem(), not an Ed25519 key?", debug_category_error);
        return 0;
    }
    // The set now owns the key; the destructor frees it.
    keys[key_count++] = key;
    return 1;
}

int manifest_key_set::add_public_key_file(const char *path)
{
    if (path == nullptr) {
        report("Error in manifest_key_set::add_public_key_file(), NULL path?", debug_category_error);
        return 0;
    }
    // One byte over the limit so that a file longer than manifest_key_pem_limit reads as too long
    // and add_public_key_pem refuses it.
    char text[manifest_key_pem_limit + 1];
    ssize_t length = read_small_file(path, text, sizeof text);
    if (length < 0) {
        report_with("Error in manifest_key_set::add_public_key_file(), cannot read '", path, "'?",
                    debug_category_error);
        return 0;
    }
    // A bad file is reported twice: once with the reason, once with its path.
    if (!add_public_key_pem(text, static_cast<size_t>(length))) {
        report_with("Error in manifest_key_set::add_public_key_file(), no Ed25519 public key in '", path, "'?",
                    debug_category_error);
        return 0;
    }
    return 1;
}

int manifest_key_set::add_built_in_keys()
{
    int added = 0;
    // The built-in list ends with a null pointer. A key that fails is reported and skipped; the
    // result is the count actually added, 0 when none could be.
    for (const char *const *pem = ORLENDAR_UPDATE_PUBKEYS; *pem != nullptr; ++pem)
        added += add_public_key_pem(*pem, std::strlen(*pem));
    return added;
}

int manifest_key_set::verify(const unsigned char digest[manifest_digest_length], const unsigned char *signature,
                             size_t signature_length) const
{
    // The signature must be exactly manifest_signature_length bytes; any other length is refused
    // before a key is tried.
    if (digest == nullptr || signature == nullptr || signature_length != manifest_signature_length)
        return 0;
    // Any one key of the set is enough; each attempt uses its own fresh context.
    for (int index = 0; index < key_count; ++index) {
        EVP_MD_CTX *context = EVP_MD_CTX_new();
        // Ed25519 signs the message itself: no digest method here; the
        // message is the 32-byte SHA-256 of the manifest.
        int verified = context != nullptr &&
                       EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, keys[index]) == 1 &&
                       EVP_DigestVerify(context, signature, signature_length, digest, manifest_digest_length) == 1;
        EVP_MD_CTX_free(context);
        if (verified)
            return 1;
    }
    // A failed verification leaves its reason queued; nobody reads it.
    ERR_clear_error();
    return 0;
}

// Needs exactly 2 * manifest_digest_length hex characters followed by the terminator.
int digest_hex_to_bytes(const char *hex, unsigned char out[manifest_digest_length])
{
    if (hex == nullptr || out == nullptr)
        return 0;
    unsigned char bytes[manifest_digest_length];
    for (int index = 0; index < manifest_digest_length; ++index) {
        int high = hex_digit_value(hex[2 * index]);
        // The low digit is read only after a valid high digit, so the scan stops at the first
        // rejected character.
        int low = high < 0 ? -1 : hex_digit_value(hex[2 * index + 1]);
        if (high < 0 || low < 0)
            return 0;
        bytes[index] = static_cast<unsigned char>(high << 4 | low);
    }
    if (hex[2 * manifest_digest_length] != '\0')
        return 0;
    // out is written only on success; a failed conversion leaves it as it was.
    std::memcpy(out, bytes, sizeof bytes);
    return 1;
}

// ---------------------------------------------------------------------------
// Freshness

void manifest_freshness::reset()
{
    // A missing serial thus counts as serial 0 and a missing expiry as no time limit.
    has_serial = 0;
    serial = 0;
    has_expiry = 0;
    expires_at = 0;
    malformed = 0;
    problem.reset();
}

int parse_utc_time_stamp(const char *text, size_t length, int64_t *seconds)
{
    // Exactly "YYYY-MM-DDTHH:MM:SSZ", 20 characters, UTC only; no fractions or offsets.
    if (text == nullptr || length != time_stamp_length)
        return 0;
    if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':' ||
        text[19] != 'Z')
        return 0;
    int64_t year = fixed_digits(text, 4);
    int64_t month = fixed_digits(text + 5, 2);
    int64_t day = fixed_digits(text + 8, 2);
    int64_t hour = fixed_digits(text + 11, 2);
    int64_t minute = fixed_digits(text + 14, 2);
    int64_t second = fixed_digits(text + 17, 2);
    // year < 1970 also catches the -1 of fixed_digits; second 60 is refused. Example:
    // "1970-01-02T00:00:01Z" gives 1 * 86400 + 1 = 86401.
    if (year < 1970 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
        second < 0 || second > 59)
        return 0;
    // "2023-02-29" is refused, "2024-02-29" accepted.
    if (day > days_in_month(year, static_cast<int>(month)))
        return 0;
    *seconds = days_from_civil(year, month, day) * seconds_per_day + hour * 3600 + minute * 60 + second;
    return 1;
}

int format_utc_time_stamp(int64_t seconds, char out[21])
{
    // On failure out is an empty string.
    out[0] = '\0';
    if (seconds < 0)
        return 0;
    // seconds is not negative here, so / and % split it into whole days and the time of day.
    int64_t days = seconds / seconds_per_day;
    int64_t rest = seconds % seconds_per_day;
    int64_t year = 0;
    int month = 0, day = 0;
    civil_from_days(days, &year, &month, &day);
    // Only four-digit years fit the 20 characters of out.
    if (year > 9999)
        return 0;
    std::snprintf(out, 21, "%04d-%02d-%02dT%02d:%02d:%02dZ", static_cast<int>(year), month, day,
                  static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60));
    return 1;
}

int parse_freshness_line(const char *line, manifest_freshness &freshness)
{
    // Returns 0 for a line that is not a freshness line, 1 when it was taken into freshness, -1
    // when it is one but malformed or repeated.
    if (line == nullptr)
        return 0;
    const char *position = line;
    while (is_blank(*position))
        ++position;
    if (*position != '#')
        return 0;
    ++position;
    while (is_blank(*position))
        ++position;
    const char *keyword = position;
    while (*position != '\0' && !is_blank(*position))
        ++position;
    size_t keyword_length = static_cast<size_t>(position - keyword);
    // The keyword must match whole: "# serials 5" returns 0 as if it were any other comment.
    bool serial_line = keyword_length == 6 && std::strncmp(keyword, "serial", 6) == 0;
    bool expiry_line = keyword_length == 7 && std::strncmp(keyword, "expires", 7) == 0;
    if (!serial_line && !expiry_line)
        return 0;

    // The value: one word, then nothing but blanks.
    while (is_blank(*position))
        ++position;
    const char *value = position;
    while (*position != '\0' && !is_blank(*position))
        ++position;
    size_t value_length = static_cast<size_t>(position - value);
    while (is_blank(*position))
        ++position;
    // Anything after the value other than blanks makes the line malformed.
    bool only_blanks_follow = *position == '\0';

    if (serial_line) {
        int64_t serial = 0;
        // A second serial is refused even when equal to the first; the problem text names the
        // first offending line only.
        if (freshness.has_serial) {
            set_problem(freshness, "second serial line", line);
            return -1;
        }
        // An empty value has length 0, which parse_serial_digits refuses.
        if (!only_blanks_follow || !parse_serial_digits(value, value_length, &serial)) {
            set_problem(freshness, "malformed serial line", line);
            return -1;
        }
        freshness.has_serial = 1;
        freshness.serial = serial;
        return 1;
    }
    int64_t expires_at = 0;
    if (freshness.has_expiry) {
        set_problem(freshness, "second expires line", line);
        return -1;
    }
    if (!only_blanks_follow || !parse_utc_time_stamp(value, value_length, &expires_at)) {
        set_problem(freshness, "malformed expires line", line);
        return -1;
    }
    freshness.has_expiry = 1;
    freshness.expires_at = expires_at;
    return 1;
}

int check_manifest_freshness(const manifest_freshness &freshness, int64_t accepted_serial, int64_t now,
                             text_buffer &reason)
{
    // reason is emptied first, so it holds text only when 0 is returned.
    reason.reset();
    if (freshness.malformed) {
        text_append(reason, freshness.problem.text);
        return 0;
    }
    char text[160];
    // An equal serial is accepted, so the same manifest may be fetched again. Without a serial
    // line the serial is 0, which passes only when the accepted serial is 0 or less.
    if (freshness.serial < accepted_serial) {
        std::snprintf(text, sizeof text, "serial %lld is lower than serial %lld accepted before",
                      static_cast<long long>(freshness.serial), static_cast<long long>(accepted_serial));
        text_append(reason, text);
        return 0;
    }
    // Expiry is exclusive: at the very second of expires_at the manifest is already stale.
    if (freshness.has_expiry && now >= freshness.expires_at) {
        char stamp[21];
        // expires_at came from parse_utc_time_stamp, so it is from 1970 on with a four-digit year,
        // and formatting it succeeds.
        format_utc_time_stamp(freshness.expires_at, stamp);
        std::snprintf(text, sizeof text, "it expired at %s", stamp);
        text_append(reason, text);
        return 0;
    }
    return 1;
}

// ---------------------------------------------------------------------------
// The accepted-serial file

int read_accepted_serial(const char *path, int64_t *serial)
{
    // serial may be null; *serial is still 0 on every failure path.
    int64_t ignored = 0;
    if (serial == nullptr)
        serial = &ignored;
    *serial = 0;
    if (path == nullptr)
        return 0;
    char text[serial_file_limit + 1];
    ssize_t length = read_small_file(path, text, sizeof text);
    // A missing file is the normal first run: 0 without a warning. Any other read error falls
    // through to the warning and -1.
    if (length < 0 && errno == ENOENT)
        return 0;
    size_t digits = 0;
    if (length > 0) {
        size_t used = static_cast<size_t>(length);
        // One trailing line feed is dropped; a file holding only "\n" leaves no digits and is
        // refused.
        if (text[used - 1] == '\n')
            --used;
        digits = used;
    }
    int64_t value = 0;
    // A count above serial_file_limit is possible only because one extra byte was read.
    if (length < 0 || static_cast<size_t>(length) > serial_file_limit || !parse_serial_digits(text, digits, &value)) {
        report_with("Warning in read_accepted_serial(), unreadable manifest serial file '", path,
                    "', counting it as serial 0?", debug_category_error);
        return -1;
    }
    *serial = value;
    return 1;
}

int write_accepted_serial(const char *path, int64_t serial)
{
    vesk_atomic_file replacement;
    FILE *file = replacement.begin(path);
    // Writes the same "digits and line feed" form read_accepted_serial accepts; a failure at
    // begin, at writing or at commit reports and returns 0.
    if (file == nullptr || std::fprintf(file, "%lld\n", static_cast<long long>(serial)) < 0 ||
        !replacement.commit()) {
        report_with("Error in write_accepted_serial(), cannot write manifest serial file '", path, "'?",
                    debug_category_error);
        return 0;
    }
    return 1;
}
