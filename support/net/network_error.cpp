// Network error codes: texts, the errno mapping and the transient test.
#include "support/net/network_error.h"

#include <cerrno>

// Switches over the enum values. network_error_unknown (-1) has no case of its own, so it falls to
// default and gets the same "unknown error" text as any out-of-range value.
const char *vesk_network_error_name(int code)
{
    switch (code) {
    case network_error_none: return "no error";
    case network_error_uninitialized: return "network socket subsystem uninitialized";
    case network_error_bad_argument: return "bad function argument";
    case network_error_fault: return "address/segmentation fault";
    case network_error_out_of_descriptors: return "out of file descriptors";
    case network_error_out_of_memory: return "oom or buffer space";
    case network_error_message_size: return "data too big for operation";
    case network_error_address_in_use: return "address in use";
    case network_error_broken_pipe: return "broken network pipe";
    case network_error_connection_reset: return "connection aborted/reset";
    case network_error_host_down: return "remote host down";
    case network_error_host_unreachable: return "remote host unreachable";
    case network_error_network_down: return "network down";
    case network_error_network_unreachable: return "network unreachable";
    case network_error_network_reset: return "network was reset";
    case network_error_would_block: return "would block";
    case network_error_in_progress: return "in progress";
    case network_error_interrupted: return "interrupted";
    case network_error_refused: return "connection refused";
    case network_error_timeout: return "timeout";
    case network_error_already: return "already done";
    case network_error_is_connected: return "already is connected";
    case network_error_not_connected: return "is not connected";
    // Returns a static string literal, so the caller never frees it.
    default: return "unknown error";
    }
}

int vesk_network_error_from_errno()
{
    // The mapping is many-to-one, so the errno cannot be recovered from the code. For example,
    // ENFILE and EMFILE both give -13, which names as "out of file descriptors".
    switch (errno) {
    case 0: return network_error_none;
    case EBADF:
    case EINVAL:
    // EBADFD, ESHUTDOWN, EHOSTDOWN and ERESTART are not plain POSIX values, so the platform's
    // errno header must define them for this switch to compile.
    case EBADFD:
    case ENOTSOCK: return network_error_bad_argument;
    case EFAULT: return network_error_fault;
    case ENFILE:
    case EMFILE: return network_error_out_of_descriptors;
    case ENOMEM:
    case ENOBUFS: return network_error_out_of_memory;
    case EMSGSIZE: return network_error_message_size;
    case EADDRINUSE: return network_error_address_in_use;
    case EPIPE:
    case ESHUTDOWN: return network_error_broken_pipe;
    case ECONNABORTED:
    case ECONNRESET: return network_error_connection_reset;
    case EHOSTDOWN: return network_error_host_down;
    case EHOSTUNREACH: return network_error_host_unreachable;
    case ENETDOWN: return network_error_network_down;
    case ENETUNREACH: return network_error_network_unreachable;
    case ENETRESET: return network_error_network_reset;
    case EAGAIN:  // EWOULDBLOCK is the same value here
    // ERESTART shares -30 with EAGAIN, so vesk_network_error_is_transient treats it as a retry
    // case too.
    case ERESTART: return network_error_would_block;
    case EINPROGRESS: return network_error_in_progress;
    case EINTR: return network_error_interrupted;
    case ECONNREFUSED: return network_error_refused;
    case ETIMEDOUT: return network_error_timeout;
    case EALREADY: return network_error_already;
    case EISCONN: return network_error_is_connected;
    case ENOTCONN: return network_error_not_connected;
    // An errno the table does not list gives -1.
    default: return network_error_unknown;
    }
}

// Only four codes count as transient. A read that returned -30 (would block) gives 1, so the
// caller may retry. -40 (refused) or -21 (reset) gives 0. -2 is included, so the code from a zero
// errno also counts as transient.
int vesk_network_error_is_transient(int code)
{
    return code == network_error_would_block || code == network_error_in_progress ||
           code == network_error_interrupted || code == network_error_none;
}
