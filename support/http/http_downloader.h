// A blocking HTTP GET of one resource, written to a file or handed piece by
// piece to a data callback. One thread uses a downloader at a time (the
// update worker); its callbacks run on that thread, inside download(). It
// owns its socket, and the output file while a download runs.
#pragma once

#include "support/env/text_buffer.h"
#include "support/net/tcp_socket.h"

#include <cstdint>
#include <cstdio>

class vesk_http_data_processor_oline;

// Body bytes in callback mode: non-zero to go on, 0 to abort the transfer.
typedef int (*vesk_download_data_callback)(void *user_data, const unsigned char *bytes, int count);
// Progress: (0, expected) before the first piece, then (received, expected)
// after every piece; expected is -1 when the response announced no length.
typedef void (*vesk_download_progress_callback)(void *user_data, int32_t received, int32_t expected);

class vesk_http_downloader {
public:
    vesk_http_downloader();
    // Closes the connection if open and the output file if still open.
    ~vesk_http_downloader();
    vesk_http_downloader(const vesk_http_downloader &) = delete;
    vesk_http_downloader &operator=(const vesk_http_downloader &) = delete;

    // Resolves host into the server address and keeps port (host byte order)
    // and the TLS flag for the next download. 1 when resolved; 0 otherwise (a
    // null host is reported).
    int set_connection(const char *host, int port, int use_tls);

    void set_data_callback(vesk_download_data_callback callback);
    void set_progress_callback(vesk_download_progress_callback callback);
    void set_user_data(void *user_data);

    // A body longer than maximum bytes ends the transfer with 0 (a partial
    // file is removed); an announced length above it ends it at the response
    // head, before any file is opened. Negative: no limit (the default).
    void set_maximum_body_size(int64_t maximum);

    // The stall bounds: a transfer that receives fewer than 1024 bytes in
    // receive_seconds, or whose request makes no progress for send_seconds,
    // ends with 0. Defaults 30 and 30; values below 1 are taken as 1.
    void set_stall_limits(int receive_seconds, int send_seconds);

    // File mode: a 200 response's body goes to destination (created or
    // truncated when the response head arrives). host is the text of the Host
    // header ("name" or "name:port"); path the request target. 1 when the
    // whole body arrived; 0 on any failure (reported), in which case a
    // partial file of unknown state is removed.
    int download(const char *host, const char *path, const char *destination);
    // Callback mode: the body goes to the data callback. 1 / 0 as above.
    // A destination name left from an earlier file-mode download is dropped.
    int download(const char *host, const char *path);

    // Status code of the last download's final response; 0 when none
    // arrived (no connection, or the exchange failed before a response
    // head), so that a caller can tell "the server said no" from "no server".
    int last_status_code() const { return final_status_code; }

private:
    static constexpr int block_size = 8192;             // bytes per read and per write
    static constexpr int network_timeout_ms = 5000;     // each connect, read and write wait
    static constexpr int stall_minimum_bytes = 1024;    // received per stall period, at least
    static constexpr int default_stall_seconds = 30;
    static constexpr int maximum_head_bytes = 65536;    // received before the final response head

    // How the receive loop ended; decides the result and the file's fate.
    enum transfer_outcome {
        outcome_complete,        // the response was read to its end
        outcome_failed,          // failed and reported; the file stays as it is
        outcome_file_unknown,    // failed and reported; a file this transfer made is removed
    };

    // The processor's callbacks; user_data is the downloader.
    static void callback_close_connection(vesk_http_data_processor_oline *processor, void *user_data);
    // A response head: interim (1xx) ones pass unchanged; the final one opens
    // the file (file mode, status 200). Non-zero to go on, 0 to abort.
    static int callback_message_received(vesk_http_data_processor_oline *processor, void *user_data);
    // The response is complete: closes the output file. 1, or 0 when the
    // file's close failed (reported).
    static int callback_message_complete(vesk_http_data_processor_oline *processor, void *user_data);
    // Body bytes to the data callback or the file. Non-zero to go on.
    static int callback_content_data_received(vesk_http_data_processor_oline *processor, void *user_data,
                                              const char *data, int length);
    // Requests carry no body: reported, -1.
    static int callback_content_body_get_tx_data(vesk_http_data_processor_oline *processor, void *user_data,
                                                 char *buffer, int maximum);

    // The common transfer of both modes. 1 success, 0 failure.
    int transfer(const char *host, const char *path);
    // Sends what the processor has queued. 1 sent; 0 failed (reported).
    int send_request(vesk_http_data_processor_oline &processor, char *block);
    // Reads and feeds the response until it ends.
    transfer_outcome receive_response(vesk_http_data_processor_oline &processor, char *block);
    // The connection ended with a failed or finished read.
    transfer_outcome read_ended(vesk_http_data_processor_oline &processor);
    // Closes the output file if open. 1, or 0 when fclose failed.
    int close_output_file();
    // Closes the output file and removes the destination when this transfer
    // opened it and it is a regular file (never a device or a directory).
    void remove_output_file();
    // 1 in file mode (a destination name is set).
    int file_mode() const { return destination_file_name.length > 0; }

    // Fields, in this order.
    int use_tls;
    int port;                                 // host byte order
    vesk_ipv4_address server_address;         // filled by set_connection
    text_buffer destination_file_name;        // length 0: callback mode
    FILE *output_file;                        // open from a 200 head to the body's end, or null
    int32_t expected_length;                  // -1 until a response head; then its content length
    int32_t received;                         // body bytes taken (stops at 2147483647)
    vesk_tcp_socket connection;               // owned; closed between downloads
    vesk_download_data_callback data_callback;
    vesk_download_progress_callback progress_callback;
    void *user_data;

    int64_t maximum_body_size;                // -1: no limit
    int receive_stall_seconds;
    int send_stall_seconds;

    // State of the transfer under way.
    int file_created;          // this transfer opened (created or truncated) the destination
    int final_response_seen;   // a final (non-1xx) response head was accepted
    int final_status_code;     // its status code; 0 until one arrives
    int response_complete;     // and its message is complete
    int64_t body_bytes;        // body bytes taken, without the stop of received
    int body_too_long;         // the body passed maximum_body_size
    int close_failed;          // closing the output file failed (reported)
};
