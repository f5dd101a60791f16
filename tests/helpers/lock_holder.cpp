// Test helper: a second process contending for the updater lock.
// Usage: lock_holder PATH. Tries vesk_try_lock_file(PATH) once and prints
// "locked" or "failed". Failed: exits with status 1. Locked: reads commands
// from standard input: "unlock" releases the lock and prints "unlocked R"
// (R the result of vesk_unlock_file); "exit" or end of input ends the process
// (status 0), dropping the lock if still held.
#include <cstdio>
#include <cstring>

#include "support/env/files.h"

int main(int argc, char **argv) {
    if (argc != 2)
        return 2;
    int descriptor = vesk_try_lock_file(argv[1]);
    printf("%s\n", descriptor >= 0 ? "locked" : "failed");
    fflush(stdout);
    if (descriptor < 0)
        return 1;
    char command[64];
    while (fgets(command, sizeof command, stdin)) {
        if (strcmp(command, "unlock\n") == 0) {
            printf("unlocked %d\n", vesk_unlock_file(descriptor));
            fflush(stdout);
        } else if (strcmp(command, "exit\n") == 0) {
            break;
        }
    }
    return 0;
}
