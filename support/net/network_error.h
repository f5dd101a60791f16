// The network error codes of every transport operation: small negative
// integers with fixed static texts, the errno mapping and the transient test.
// Pure functions without state: any thread may call them; nothing is owned.
#pragma once

// The codes. Any other value (including the unlisted values between -44 and
// -3) is "unknown error".
enum vesk_network_error_code {
    network_error_unknown = -1,              // every unmapped errno value
    network_error_none = -2,                 // errno 0
    network_error_uninitialized = -10,       // never produced on this platform
    network_error_bad_argument = -11,        // EBADF, EINVAL, EBADFD, ENOTSOCK
    network_error_fault = -12,               // EFAULT
    network_error_out_of_descriptors = -13,  // ENFILE, EMFILE; failed socket creation
    network_error_out_of_memory = -14,       // ENOMEM, ENOBUFS
    network_error_message_size = -15,        // EMSGSIZE
    network_error_address_in_use = -16,      // EADDRINUSE
    network_error_broken_pipe = -20,         // EPIPE, ESHUTDOWN
    network_error_connection_reset = -21,    // ECONNABORTED, ECONNRESET; TLS failures;
                                             // an exceptional condition on a wait
    network_error_host_down = -22,           // EHOSTDOWN
    network_error_host_unreachable = -23,    // EHOSTUNREACH
    network_error_network_down = -24,        // ENETDOWN
    network_error_network_unreachable = -25, // ENETUNREACH
    network_error_network_reset = -26,       // ENETRESET
    network_error_would_block = -30,         // EAGAIN (EWOULDBLOCK), ERESTART
    network_error_in_progress = -31,         // EINPROGRESS
    network_error_interrupted = -32,         // EINTR
    network_error_refused = -40,             // ECONNREFUSED
    network_error_timeout = -41,             // ETIMEDOUT; an expired connect wait
    network_error_already = -42,             // EALREADY
    network_error_is_connected = -43,        // EISCONN
    network_error_not_connected = -44,       // ENOTCONN; read or write while not connected
};

// The fixed text of a code; "unknown error" for anything outside the table.
// Never null; the text is static.
const char *vesk_network_error_name(int code);

// Maps the current errno by the table above (errno 0 gives -2, every value
// the table does not list gives -1). Reads errno and changes nothing.
int vesk_network_error_from_errno();

// 1 for the codes after which nothing has happened yet and the caller may try
// again (-30, -31, -32 and -2), else 0.
int vesk_network_error_is_transient(int code);
