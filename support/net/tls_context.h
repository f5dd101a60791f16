// The process-wide TLS context: settings, start-up (init_ssl) and the server
// side's Diffie-Hellman parameters. Set up on the main thread before others
// start, then only read; the module owns the context and copies until exit.
#pragma once

#include <openssl/types.h>

// The one TLS context; null until init_ssl has created it. Read-only outside
// this module.
extern SSL_CTX *ssl_context;

// The cipher string of the context and of every connection. Default
// "HIGH:@STRENGTH:!aNULL". Read-only outside this module.
extern const char *ssl_cipher_list;

// Configured file names (512 bytes each, empty when unset) and in-memory PEM
// texts (null when unset). Read-only outside this module; use the setters.
constexpr int ssl_file_name_size = 512;
extern char ssl_certificate_chain_file[ssl_file_name_size];
extern char ssl_certificate_file[ssl_file_name_size];
extern char ssl_private_key_file[ssl_file_name_size];
extern const char *ssl_static_certificate;
extern const char *ssl_static_private_key;

// Called by init_ssl once the context exists, before certificate and key
// files are read: the place to install a pass-phrase callback.
typedef void (*vesk_ssl_context_hook)();
extern vesk_ssl_context_hook ssl_context_hook;

// Setters; call them before init_ssl (they only store).
// Selects the cipher string "HIGH:@STRENGTH" (anonymous suites not excluded;
// client handshakes still insist on a verified server certificate).
void vesk_ssl_allow_anonymous_ciphers();
// Each copies at most 511 characters and terminates; null sets the empty text.
void vesk_ssl_set_certificate_chain_file(const char *file);
void vesk_ssl_set_certificate_file(const char *file);
void vesk_ssl_set_private_key_file(const char *file);
// Adds a copy of a further trusted-certificate file, tried newest first and
// only when a chain file is set. Null is ignored.
void vesk_ssl_add_extra_chain_file(const char *file);
// Keeps the pointer (not a copy) to a PEM text; null unsets it.
void vesk_ssl_set_static_certificate(const char *pem_text);
void vesk_ssl_set_static_private_key(const char *pem_text);
void vesk_ssl_set_context_hook(vesk_ssl_context_hook hook);
// Installs the PEM pass-phrase callback on the existing context; without a
// context it does nothing (call it from the context hook).
void vesk_ssl_set_passphrase_callback(pem_password_cb *callback);

// Creates and sets up the context: SIGPIPE ignored for the whole process,
// TLS (SSLv3 off) with the cipher string, peer verification against the
// system's trust store plus the chain files, own certificate and key when
// set. 1 on success; 0 at the first failure, reported with the library's
// reason (the context may then exist with only some settings applied).
// Calling it again replaces the context.
int init_ssl();

// The library's start-up under its other name; the same as init_ssl.
int vesk_ssl_startup();

// The context's temporary Diffie-Hellman callback (server handshakes only).
// Key lengths 512, 768, 1024, 1536, 2048, 3072 and 4096 give cached
// parameters (a safe prime of that many bits, generator 2), the same object
// on every call; any other length gives null (reported). The parameters
// belong to the cache.
DH *get_tmp_dh_callback(SSL *connection, int export_flag, int key_length);

// Reports the first queued library error as "<text> - err code <code>."
// (shown when debug_level > 2).
void report_ssl_error(int code);

// Reports message, then the text of the first queued library error (both
// shown when debug_level > 0).
void report_init_ssl_error(const char *message);
