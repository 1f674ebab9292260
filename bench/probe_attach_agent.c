/* The executable the probe-attachment benchmark grows into a 100 MiB agent without TLS: a plain
 * dynamically linked program that neither links nor names a TLS library. */
#include <stdio.h>

int main(void) {
    puts("agent");
    return 0;
}
