// "orlendar-release keygen": makes the Ed25519 key pair that signs the update
// manifest. Tool's main thread only; the caller owns the arguments.
#pragma once

#include <cstdio>

void print_keygen_usage(FILE *to);

// The subcommand's run function (see release_command).
int run_keygen(int argument_count, char **arguments);
