// The blocking HTTP downloader: connects, sends one GET built by the message
// processor, feeds the response back to it and puts the body into a file or
// a data callback, bounding every wait and every stall.
#include "support/http/http_downloader.h"

#include <chrono>
#include <cinttypes>
#include <sys/stat.h>
#include <unistd.h>

#include "support/env/debug_log.h"
#include "support/http/http_processor.h"

namespace {

// Area number of this module in debug_report calls.
constexpr int downloader_area = 1;

// Sends message to debug_report as an error of this module's area; every fatal download problem
// goes through here.
void report_error(const char *message)
{
    debug_report(message, debug_category_error, downloader_area);
}

// Overload for messages assembled in a text_buffer, such as the stall reports with their second
// counts.
void report_error(const text_buffer &message)
{
    report_error(message.c_str());
}

// Reported in the library category instead, for the "Warning ..." messages of the processor
// callbacks that abort a download.
void report_warning(const text_buffer &message)
{
    debug_report(message.c_str(), debug_category_library, downloader_area);
}

// Milliseconds on a clock that only moves forward.
int64_t monotonic_ms()
{
    // steady_clock, not wall time, so a clock adjustment during a transfer can neither fake nor
    // hide a stall; only differences of these values are used.
    auto since_start = std::chrono::steady_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::milliseconds>(since_start).count();
}

// Gives "1 second" but "30 seconds" in the stall messages.
const char *seconds_word(int seconds)
{
    return seconds == 1 ? "second" : "seconds";
}

// Any 1xx status, e.g. 100 or 103; such responses precede the final one and carry no body for us.
int is_interim_status(int status_code)
{
    return status_code >= 100 && status_code <= 199;
}

} // namespace

// expected_length -1 means no announced length and maximum_body_size -1 means no size limit; both
// stall limits start at default_stall_seconds.
vesk_http_downloader::vesk_http_downloader()
    : use_tls(0), port(0), server_address(), output_file(nullptr), expected_length(-1), received(0),
      data_callback(nullptr), progress_callback(nullptr), user_data(nullptr), maximum_body_size(-1),
      receive_stall_seconds(default_stall_seconds), send_stall_seconds(default_stall_seconds), file_created(0),
      final_response_seen(0), final_status_code(0), response_complete(0), body_bytes(0), body_too_long(0),
      close_failed(0)
{
}

// The file is closed, not removed, so whatever was written before destruction stays on disk.
vesk_http_downloader::~vesk_http_downloader()
{
    close_output_file();
    connection.close();
}

// use_tls and port are stored before resolving, so they change even when resolution fails; the
// return value is that of vesk_resolve_host.
int vesk_http_downloader::set_connection(const char *host, int port_number, int use_tls_flag)
{
    if (host == nullptr) {
        report_error("Error in vesk_http_downloader::set_connection(), NULL host name.");
        return 0;
    }
    use_tls = use_tls_flag;
    port = port_number;
    return vesk_resolve_host(host, server_address);
}

void vesk_http_downloader::set_data_callback(vesk_download_data_callback callback)
{
    data_callback = callback;
}

void vesk_http_downloader::set_progress_callback(vesk_download_progress_callback callback)
{
    progress_callback = callback;
}

void vesk_http_downloader::set_user_data(void *data)
{
    user_data = data;
}

// Every negative value becomes -1 (no limit); 0 allows only an empty body, since any body byte
// makes body_bytes + length exceed it.
void vesk_http_downloader::set_maximum_body_size(int64_t maximum)
{
    maximum_body_size = maximum < 0 ? -1 : maximum;
}

// Values below 1 are raised to 1, so a stall check can never be switched off: set_stall_limits(0,
// 20) gives 1 and 20 seconds.
void vesk_http_downloader::set_stall_limits(int receive_seconds, int send_seconds)
{
    receive_stall_seconds = receive_seconds < 1 ? 1 : receive_seconds;
    send_stall_seconds = send_seconds < 1 ? 1 : send_seconds;
}

// File mode; refused while a data callback is set, because callback_content_data_received prefers
// the callback and the file would stay empty.
int vesk_http_downloader::download(const char *host, const char *path, const char *destination)
{
    if (host == nullptr) {
        report_error("Error in vesk_http_downloader::download(), NULL host.");
        return 0;
    }
    if (path == nullptr) {
        report_error("Error in vesk_http_downloader::download(), NULL path.");
        return 0;
    }
    if (destination == nullptr) {
        report_error("Error in vesk_http_downloader::download(), NULL destination file name.");
        return 0;
    }
    if (data_callback != nullptr) {
        report_error("Error in vesk_http_downloader::download(), attempt to do file based download after "
                     "setting data callback.");
        return 0;
    }
    destination_file_name.reset();
    text_append(destination_file_name, destination);
    // is_full is taken as truncation: a name that filled the buffer may have lost its end.
    if (destination_file_name.is_full()) {
        // A cut name would be another file.
        destination_file_name.reset();
        report_error("Error in vesk_http_downloader::download(), destination file name too long.");
        return 0;
    }
    return transfer(host, path);
}

// Callback mode; transfer still rejects it when no data callback is set.
int vesk_http_downloader::download(const char *host, const char *path)
{
    // A name kept from an earlier file-mode download must not turn this into
    // one (nor have a failure here remove that file).
    destination_file_name.reset();
    if (host == nullptr) {
        report_error("Error in vesk_http_downloader::download(), NULL host.");
        return 0;
    }
    if (path == nullptr) {
        report_error("Error in vesk_http_downloader::download(), NULL path.");
        return 0;
    }
    return transfer(host, path);
}

// Shared body of both download forms: resets the per-transfer state, connects, sends the GET,
// reads the response, then settles the file and always closes the socket. Returns 1 only for a
// complete transfer whose file, if any, closed without error.
int vesk_http_downloader::transfer(const char *host, const char *path)
{
    if (!file_mode() && data_callback == nullptr) {
        report_error("Error in vesk_http_downloader::download(), NULL destination file name and NULL download "
                     "data callback.");
        return 0;
    }
    // A file left open by an earlier transfer is closed before close_failed is cleared, so its
    // outcome cannot fail this transfer.
    close_output_file();
    expected_length = -1;
    received = 0;
    file_created = 0;
    final_response_seen = 0;
    final_status_code = 0;
    response_complete = 0;
    body_bytes = 0;
    body_too_long = 0;
    close_failed = 0;

    // A socket left mid-handshake by an earlier failure refuses to connect.
    connection.close();
    // TLS is chosen per transfer from set_connection's flag; host is passed as the TLS server
    // name.
    if (use_tls) {
        connection.enable_ssl();
        connection.set_ssl_host_name(host);
    } else {
        connection.disable_ssl();
    }
    // Zero or negative from blocking_connect means failure, including a timeout after
    // network_timeout_ms.
    if (connection.blocking_connect(server_address, port, network_timeout_ms) <= 0) {
        report_error("Error in vesk_http_downloader::download(), connect failed.");
        // A failed TLS handshake (or a TLS object that could not be made)
        // leaves the descriptor open.
        connection.close();
        return 0;
    }

    // The processor lives on this stack frame only; callbacks reach this downloader through
    // user_data.
    vesk_http_data_processor_oline processor;
    processor.user_data = this;
    processor.close_connection = callback_close_connection;
    processor.message_received = callback_message_received;
    processor.message_complete = callback_message_complete;
    processor.content_data_received = callback_content_data_received;
    processor.content_body_get_tx_data = callback_content_body_get_tx_data;
    // Together with callback_close_connection: when the processor has the socket closed,
    // receive_response sees TCP_UNCONNECTED and ends with success.
    processor.want_close = 1;
    if (!processor.start_http_GET(host, path)) {
        report_error("Error in vesk_http_downloader::download(), unable to start HTTP GET?");
        connection.close();
        return 0;
    }

    // One block_size buffer serves both the request writes and the response reads.
    char block[block_size];
    transfer_outcome outcome = outcome_failed;
    if (send_request(processor, block))
        outcome = receive_response(processor, block);

    // Only outcome_file_unknown removes the file; otherwise it is kept, and a close failure turns
    // a complete outcome into a failure (close_failed also covers a close done earlier in
    // callback_message_complete).
    if (outcome == outcome_file_unknown)
        remove_output_file();
    else if (!close_output_file() && outcome == outcome_complete)
        outcome = outcome_failed;
    connection.close();
    return outcome == outcome_complete ? 1 : 0;
}

// Pulls the request from the processor in blocks and writes each fully, failing when no byte is
// written for send_stall_seconds. Returns 1 when the request is out or the socket left
// TCP_CONNECTED.
int vesk_http_downloader::send_request(vesk_http_data_processor_oline &processor, char *block)
{
    const int64_t stall_ms = static_cast<int64_t>(send_stall_seconds) * 1000;
    // A connection that is no longer TCP_CONNECTED ends the loop with 1; receive_response then
    // decides from the socket state.
    while (connection.get_state() == TCP_CONNECTED) {
        // 0 means the whole request has been handed out; negative is a processor error.
        int count = processor.get_tx_data(block, block_size);
        if (count == 0)
            return 1;
        if (count < 0) {
            report_error("Error in vesk_http_downloader::download(), unable to start HTTP GET?");
            return 0;
        }
        int written = 0;
        // The stall clock restarts for each block and after every write that moved bytes, so only
        // a period with no byte written fails.
        int64_t last_progress = monotonic_ms();
        while (written < count) {
            int64_t left = stall_ms - (monotonic_ms() - last_progress);
            if (left <= 0) {
                text_buffer message;
                text_append(message, "Error in vesk_http_downloader::download(), write stalled, nothing written "
                                     "in ");
                char number[16];
                snprintf(number, sizeof number, "%d ", send_stall_seconds);
                text_append(message, number);
                text_append(message, seconds_word(send_stall_seconds));
                text_append(message, ".");
                report_error(message);
                return 0;
            }
            // Each wait is at most network_timeout_ms, so the stall check runs again at least that
            // often; e.g. 2500 ms left with a larger timeout waits 2500 ms.
            int wait_ms = left < network_timeout_ms ? static_cast<int>(left) : network_timeout_ms;
            // Over TLS a write that gave 0 is repeated with the same bytes.
            int result = connection.blocking_write(block + written, count - written, wait_ms);
            if (result < 0) {
                report_error("Error in vesk_http_downloader::download(), blocking write failed.");
                return 0;
            }
            if (result > 0) {
                written += result;
                last_progress = monotonic_ms();
            }
        }
    }
    return 1;
}

// Reads until the response is complete, the connection ends, or a limit is hit;
// outcome_file_unknown tells transfer to delete a partly written file.
vesk_http_downloader::transfer_outcome vesk_http_downloader::receive_response(
    vesk_http_data_processor_oline &processor, char *block)
{
    const int64_t stall_ms = static_cast<int64_t>(receive_stall_seconds) * 1000;
    // The stall period restarts whenever stall_minimum_bytes have arrived in
    // it, so a transfer ends stall_ms after its last sufficient progress.
    int64_t period_start = monotonic_ms();
    // Bytes in the current stall period; when they reach stall_minimum_bytes the period restarts
    // at zero, so a trickle below that rate still ends in a stall.
    int64_t period_bytes = 0;
    // Counts every byte before the final response, interim responses included, so an endless
    // header or run of 1xx responses is bounded by maximum_head_bytes.
    int64_t head_bytes = 0;
    for (;;) {
        // The processor had the socket closed: the response is complete.
        if (connection.state == TCP_UNCONNECTED)
            return outcome_complete;

        int64_t left = stall_ms - (monotonic_ms() - period_start);
        if (left <= 0) {
            text_buffer message;
            text_append(message, "Error in vesk_http_downloader::download(), transfer stalled, fewer than ");
            char number[48];
            snprintf(number, sizeof number, "%d bytes in %d ", stall_minimum_bytes, receive_stall_seconds);
            text_append(message, number);
            text_append(message, seconds_word(receive_stall_seconds));
            text_append(message, file_mode() && file_created ? ".  Deleting file." : ".");
            report_error(message);
            return outcome_file_unknown;
        }
        int wait_ms = left < network_timeout_ms ? static_cast<int>(left) : network_timeout_ms;
        int count = connection.blocking_read(block, block_size, wait_ms);
        // A wait that read nothing: loop to recheck the socket state and the stall clock.
        if (count == 0)
            continue;
        if (count < 0)
            return read_ended(processor);

        period_bytes += count;
        if (period_bytes >= stall_minimum_bytes) {
            period_start = monotonic_ms();
            period_bytes = 0;
        }
        if (!final_response_seen) {
            head_bytes += count;
            if (head_bytes > maximum_head_bytes) {
                report_error("Error in vesk_http_downloader::download(), response header too long.");
                return outcome_failed;
            }
        }

        // 1 means more data wanted, 0 that the processor is finished, negative a failure, possibly
        // one a callback asked for by returning 0.
        int fed = processor.process_received_data(block, count);
        // Bytes not used up by the finished response: a new message begun, a processor failure, or
        // a partial line held outside the chunk-trailer state.
        int trailing_data = processor.message_started || processor.failed ||
                            (processor.line_buffer.length > 0 && processor.chunk_state != http_chunk_trailers);
        if (response_complete && (fed < 0 || trailing_data)) {
            // Bytes past the response we asked for: its framing cannot be
            // trusted, so neither can what it framed.
            if (file_mode()) {
                report_error("Error in vesk_http_downloader::download(), data after the end of the response, "
                             "unknown file state.  Deleting file.");
                return outcome_file_unknown;
            }
            report_error("Error in vesk_http_downloader::download(), data after the end of the response.");
            return outcome_failed;
        }
        if (fed == 1)
            continue;
        if (fed == 0)
            return outcome_complete;  // the processor is finished
        report_error("Error in vesk_http_downloader::download(), http data fetch failed.");
        // An over-long body leaves a partial file, so it is deleted; other failures keep whatever
        // the file holds.
        return body_too_long ? outcome_file_unknown : outcome_failed;
    }
}

// Decides the outcome when blocking_read returned a negative count; read_error 0 marks a clean
// close by the peer.
vesk_http_downloader::transfer_outcome vesk_http_downloader::read_ended(vesk_http_data_processor_oline &processor)
{
    if (connection.read_error == 0) {
        // A clean close ends the transfer well only where it is the body's
        // announced end: a body without length and without chunking.
        if (response_complete)
            return outcome_complete;
        if (final_response_seen && processor.in_body && !processor.chunked_body && processor.content_length < 0)
            return outcome_complete;
        if (!final_response_seen) {
            report_error("Error in vesk_http_downloader::download(), connection closed before a response was "
                         "received.");
            return outcome_failed;
        }
        if (file_mode() && file_created) {
            report_error("Error in vesk_http_downloader::download(), connection closed before the end of the "
                         "body, unknown file state.  Deleting file.");
            return outcome_file_unknown;
        }
        report_error("Error in vesk_http_downloader::download(), connection closed before the end of the body, "
                     "not all bytes read.");
        return outcome_failed;
    }

    // True only with an announced length fully counted; with no length expected_length is -1 and
    // received is never negative.
    int all_received = received == expected_length;
    // Only a file this transfer opened is kept or deleted.
    if (file_mode() && file_created) {
        if (all_received) {
            report_error("Error in vesk_http_downloader::download(), blocking read failed but file seems ok.  "
                         "Keeping file.");
            return outcome_failed;
        }
        report_error("Error in vesk_http_downloader::download(), blocking read failed, unknown file state.  "
                     "Deleting file.");
        return outcome_file_unknown;
    }
    // Callback mode, or file mode before any file was opened (nothing to
    // keep or delete).
    if (all_received)
        report_error("Error in vesk_http_downloader::download(), blocking read failed but all data received.");
    else
        report_error("Error in vesk_http_downloader::download(), blocking read failed, not all bytes read.");
    return outcome_failed;
}

// Closes an open output file and returns 0 if this or an earlier close in the transfer failed,
// otherwise 1; safe to call repeatedly.
int vesk_http_downloader::close_output_file()
{
    if (output_file == nullptr)
        return !close_failed;
    // The stream is unusable after fclose even when it fails, so the pointer is cleared either
    // way.
    int closed = fclose(output_file) == 0;
    output_file = nullptr;
    if (!closed) {
        close_failed = 1;
        report_error("Error in vesk_http_downloader::callback_message_complete(), unable to write all data to "
                     "disk.");
    }
    return !close_failed;
}

void vesk_http_downloader::remove_output_file()
{
    close_output_file();
    // Without file_created an existing file of that name, not opened by this transfer, would be
    // deleted.
    if (!file_created)
        return;
    struct stat status;
    // Only a regular file is unlinked, never a directory or device that took the name meanwhile.
    if (stat(destination_file_name.c_str(), &status) == 0 && S_ISREG(status.st_mode))
        unlink(destination_file_name.c_str());
}

// ---- the processor's callbacks ----

void vesk_http_downloader::callback_close_connection(vesk_http_data_processor_oline *, void *user_data)
{
    // The processor asks for the socket to be closed; receive_response treats the closed state as
    // a complete response.
    static_cast<vesk_http_downloader *>(user_data)->connection.close();
}

// Returns 1 to go on with the response, 0 to abort it. Interim responses are passed over; the
// final one resets the body counters and, in file mode, opens the file only now, after a 200, so
// any other status never creates or truncates it.
int vesk_http_downloader::callback_message_received(vesk_http_data_processor_oline *processor, void *user_data)
{
    vesk_http_downloader *downloader = static_cast<vesk_http_downloader *>(user_data);
    // "100 Continue", "103 Early Hints": the final response is still to come.
    if (is_interim_status(processor->status_code))
        return 1;
    // A second response after ours; download() reports it.
    if (downloader->response_complete)
        return 0;
    downloader->final_response_seen = 1;
    downloader->final_status_code = processor->status_code;
    downloader->received = 0;
    downloader->body_bytes = 0;
    downloader->expected_length = processor->content_length;

    int status_ok = processor->status_code == 200;
    // Checked only for status 200 and an announced length; with maximum 1000 and Content-Length
    // 5000 the download aborts before any body byte, while -1 (no length) never triggers it.
    if (status_ok && downloader->maximum_body_size >= 0 && processor->content_length > downloader->maximum_body_size) {
        text_buffer message;
        char number[96];
        snprintf(number, sizeof number, "announced length %d exceeds the maximum of %" PRId64 " bytes.",
                 processor->content_length, downloader->maximum_body_size);
        text_append(message, "Warning in vesk_http_downloader::callback_message_received(), ");
        text_append(message, number);
        text_append(message, "  Aborting download.");
        report_warning(message);
        return 0;
    }

    if (downloader->file_mode() && downloader->data_callback == nullptr) {
        if (!status_ok) {
            text_buffer message;
            text_append(message, "Warning in vesk_http_downloader::callback_message_received(), download failed "
                                 "for file '");
            text_append(message, downloader->destination_file_name.c_str());
            text_append(message, "'.  Aborting download.");
            report_warning(message);
            return 0;
        }
        // "wb" truncates an existing file of that name; from here on file_created makes failures
        // delete it.
        downloader->output_file = fopen(downloader->destination_file_name.c_str(), "wb");
        if (downloader->output_file == nullptr) {
            text_buffer message;
            text_append(message, "Warning in vesk_http_downloader::callback_message_received(), unable to open "
                                 "output file '");
            text_append(message, downloader->destination_file_name.c_str());
            text_append(message, "'.  Aborting download.");
            report_warning(message);
            return 0;
        }
        downloader->file_created = 1;
        // Body blocks go straight to the file: no second copy in a stdio
        // buffer, and a full disk shows at the write that met it.
        setvbuf(downloader->output_file, nullptr, _IONBF, 0);
        return 1;
    }

    if (downloader->data_callback == nullptr) {
        report_error("Error in vesk_http_downloader::callback_message_received(), NULL destination file name and "
                     "NULL download data callback.");
        return 0;
    }
    // In callback mode only a 200 body is delivered; any other final status aborts.
    if (status_ok)
        return 1;
    text_buffer message;
    text_append(message, "Warning in vesk_http_downloader::callback_message_received(), download failed in "
                         "callback mode.");
    report_warning(message);
    return 0;
}

// Closing the file here makes a full disk or failed flush abort the response; response_complete is
// set only after a good close, which receive_response and read_ended use to accept the end.
int vesk_http_downloader::callback_message_complete(vesk_http_data_processor_oline *processor, void *user_data)
{
    vesk_http_downloader *downloader = static_cast<vesk_http_downloader *>(user_data);
    if (is_interim_status(processor->status_code))
        return 1;
    if (!downloader->close_output_file())
        return 0;
    downloader->response_complete = 1;
    return 1;
}

int vesk_http_downloader::callback_content_data_received(vesk_http_data_processor_oline *, void *user_data,
                                                         const char *data, int length)
{
    vesk_http_downloader *downloader = static_cast<vesk_http_downloader *>(user_data);
    // An empty block counts as failure, returned as 0 to the processor.
    if (length < 1)
        return 0;
    // Limit on received body bytes, for bodies without announced length too: with maximum 1000,
    // body_bytes 900 and length 200 the total 1100 exceeds it, and body_too_long has the partial
    // file deleted.
    if (downloader->maximum_body_size >= 0 && downloader->body_bytes + length > downloader->maximum_body_size) {
        downloader->body_too_long = 1;
        text_buffer message;
        char number[96];
        snprintf(number, sizeof number, "body longer than the maximum of %" PRId64 " bytes.",
                 downloader->maximum_body_size);
        text_append(message, "Warning in vesk_http_downloader::callback_content_data_received(), ");
        text_append(message, number);
        text_append(message, downloader->file_mode() && downloader->file_created ? "  Deleting file."
                                                                                : "  Aborting download.");
        report_warning(message);
        return 0;
    }
    // The first block of the final body reports (0, expected_length) before any bytes are counted.
    if (downloader->received == 0 && downloader->progress_callback != nullptr)
        downloader->progress_callback(downloader->user_data, 0, downloader->expected_length);

    // The data callback's result goes back to the processor, but the block is counted and reported
    // before that.
    int result = 1;
    if (downloader->data_callback != nullptr) {
        result = downloader->data_callback(downloader->user_data, reinterpret_cast<const unsigned char *>(data),
                                           length);
    } else {
        if (downloader->output_file == nullptr) {
            text_buffer message;
            text_append(message, "Warning in vesk_http_downloader::callback_content_data_received(), attempt to "
                                 "download data via callback, only no callback set.");
            report_warning(message);
            return 0;
        }
        // Unbuffered stream: a short write here is the disk refusing this block.
        size_t written = fwrite(data, 1, static_cast<size_t>(length), downloader->output_file);
        if (written < static_cast<size_t>(length)) {
            text_buffer message;
            text_append(message, "Warning in vesk_http_downloader::callback_content_data_received(), unable to "
                                 "write all data to disk.  Bailing.");
            report_warning(message);
            return 0;
        }
    }
    downloader->body_bytes += length;
    // A body without length may pass 2 GiB: the count stops at its largest.
    downloader->received = downloader->received > INT32_MAX - length ? INT32_MAX : downloader->received + length;
    if (downloader->progress_callback != nullptr)
        downloader->progress_callback(downloader->user_data, downloader->received, downloader->expected_length);
    return result;
}

// A GET has no body to supply, so a request for body data is reported and answered with -1.
int vesk_http_downloader::callback_content_body_get_tx_data(vesk_http_data_processor_oline *, void *, char *, int)
{
    report_error("Error in vesk_http_downloader::callback_content_body_get_tx_data(), this callback should never "
                 "be invoked.");
    return -1;
}
