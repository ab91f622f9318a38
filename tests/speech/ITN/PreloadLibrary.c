/* Defines the library's names from outside the program: the binding must not use them. */
#include <stdlib.h>
#include <string.h>

char* nemo_normalize(const char* text) {
    (void)text;
    char* out = malloc(9);
    strcpy(out, "hijacked");
    return out;
}
void nemo_free_string(char* s) { free(s); }
const char* nemo_version(void) { return "1.0"; }
