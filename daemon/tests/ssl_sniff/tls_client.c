/* A TLS client on the static libssl, standing in for an agent that carries its TLS library in
 * its own executable. Sends one HTTP/1.1 POST over TLS to 127.0.0.1 and prints the status line.
 *
 *   claude-static <port> <ca-file> <path> <body> [<repeat>]
 *
 * With <repeat> > 1 the request is sent that many times on one connection (keep-alive), for
 * the benchmark. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static int read_reply(SSL *ssl, char *status, size_t status_len) {
    /* Reads one reply with a Content-Length body. */
    char buf[65536];
    size_t have = 0;
    for (;;) {
        int n = SSL_read(ssl, buf + have, (int)(sizeof buf - 1 - have));
        if (n <= 0) return -1;
        have += (size_t)n;
        buf[have] = 0;
        char *end = strstr(buf, "\r\n\r\n");
        if (!end) {
            if (have >= sizeof buf - 1) return -1;
            continue;
        }
        char *cl = strcasestr(buf, "content-length:");
        size_t body = cl ? (size_t)strtoul(cl + 15, NULL, 10) : 0;
        size_t head = (size_t)(end + 4 - buf);
        while (have < head + body) {
            if (have >= sizeof buf - 1) return -1;
            n = SSL_read(ssl, buf + have, (int)(sizeof buf - 1 - have));
            if (n <= 0) return -1;
            have += (size_t)n;
        }
        char *eol = strstr(buf, "\r\n");
        size_t l = (size_t)(eol - buf);
        if (l >= status_len) l = status_len - 1;
        memcpy(status, buf, l);
        status[l] = 0;
        return 0;
    }
}

int main(int argc, char **argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: %s <port> <ca-file> <path> <body> [<repeat>]\n", argv[0]);
        return 2;
    }
    int port = atoi(argv[1]);
    const char *ca = argv[2], *path = argv[3], *body = argv[4];
    long repeat = argc > 5 ? atol(argv[5]) : 1;

    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx || SSL_CTX_load_verify_locations(ctx, ca, NULL) != 1) return 3;
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, NULL);

    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons((unsigned short)port)};
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (connect(fd, (struct sockaddr *)&a, sizeof a) != 0) return 4;
    SSL *ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, "localhost");
    SSL_set1_host(ssl, "localhost");
    if (SSL_connect(ssl) != 1) {
        ERR_print_errors_fp(stderr);
        return 5;
    }
    char request[70000];
    for (long i = 0; i < repeat; ++i) {
        int len = snprintf(request, sizeof request,
                           "POST %s HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                           "Content-Length: %zu\r\n%s\r\n%s",
                           path, strlen(body), i + 1 == repeat ? "Connection: close\r\n" : "", body);
        if (len <= 0 || (size_t)len >= sizeof request) return 6;
        if (SSL_write(ssl, request, len) != len) return 7;
        char status[256];
        if (read_reply(ssl, status, sizeof status) != 0) return 8;
        if (i + 1 == repeat) printf("%s\n", status);
    }
    SSL_shutdown(ssl);
    SSL_free(ssl);
    close(fd);
    SSL_CTX_free(ctx);
    return 0;
}
