/* A flood of TLS connections on the shared libssl, as a local user can make one: each connection
 * sends one HTTP/1.1 POST whose head and body go out in SSL_write calls of at most 16 KiB (one
 * capture record each) and then stays open, never reading. Several processes share the
 * connections so that no process holds more than <per-process> of them.
 *
 *   tls-flood <port> <ca-file> <connections> <per-process> <host> <path> <body-bytes> <pause-us> <ready-file>
 *
 * <pause-us> is slept after every write. Once every connection has been written, <ready-file> is
 * made; the connections stay open until the process is killed (its helpers die with it). */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#define WRITE_MAX 16384

static char *make_request(const char *host, const char *path, size_t body, size_t *len) {
    static const char start[] = "{\"model\":\"llama3\",\"messages\":[{\"role\":\"user\",\"content\":\"";
    static const char end[] = "\"}]}";
    char head[1024];
    int h = snprintf(head, sizeof head,
                     "POST %s HTTP/1.1\r\nHost: %s\r\nContent-Type: application/json\r\nContent-Length: %zu\r\n\r\n",
                     path, host, body);
    if (h <= 0 || (size_t)h >= sizeof head) return NULL;
    char *out = malloc((size_t)h + body + 1);
    if (!out) return NULL;
    memcpy(out, head, (size_t)h);
    char *b = out + h;
    if (body >= sizeof start + sizeof end) {
        memcpy(b, start, sizeof start - 1);
        memset(b + sizeof start - 1, 'x', body - (sizeof start - 1) - (sizeof end - 1));
        memcpy(b + body - (sizeof end - 1), end, sizeof end - 1);
    } else {
        memset(b, 'x', body);
    }
    *len = (size_t)h + body;
    return out;
}

/* Opens `count` connections and writes the request on each; 0 when all went out. */
static int flood(SSL_CTX *ctx, int port, long count, const char *request, size_t len, long pause_us) {
    for (long i = 0; i < count; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons((unsigned short)port)};
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        if (fd < 0 || connect(fd, (struct sockaddr *)&a, sizeof a) != 0) return 4;
        SSL *ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        SSL_set_tlsext_host_name(ssl, "localhost");
        SSL_set1_host(ssl, "localhost");
        if (SSL_connect(ssl) != 1) {
            ERR_print_errors_fp(stderr);
            return 5;
        }
        for (size_t at = 0; at < len;) {
            int n = (int)(len - at > WRITE_MAX ? WRITE_MAX : len - at);
            if (SSL_write(ssl, request + at, n) != n) return 7;
            at += (size_t)n;
            if (pause_us > 0) usleep((useconds_t)pause_us);
        }
        /* Kept open: the SSL object and the socket live until the process ends. */
    }
    return 0;
}

int main(int argc, char **argv) {
    if (argc != 10) {
        fprintf(stderr, "usage: %s <port> <ca-file> <connections> <per-process> <host> <path> <body-bytes> <pause-us> <ready-file>\n",
                argv[0]);
        return 2;
    }
    int port = atoi(argv[1]);
    const char *ca = argv[2];
    long connections = atol(argv[3]), per = atol(argv[4]);
    const char *host = argv[5], *path = argv[6];
    size_t body = (size_t)atol(argv[7]);
    long pause_us = atol(argv[8]);
    const char *ready = argv[9];
    if (per <= 0) per = connections;

    struct rlimit r;
    if (getrlimit(RLIMIT_NOFILE, &r) == 0) {
        r.rlim_cur = r.rlim_max;
        setrlimit(RLIMIT_NOFILE, &r);
    }
    size_t len = 0;
    char *request = make_request(host, path, body, &len);
    if (!request) return 6;
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx || SSL_CTX_load_verify_locations(ctx, ca, NULL) != 1) return 3;
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, NULL);

    int rc = 0;
    if (connections <= per) {
        rc = flood(ctx, port, connections, request, len, pause_us);
    } else {
        /* One byte per helper on this pipe once its connections are written (a status on failure). */
        int done[2];
        if (pipe(done) != 0) return 8;
        const pid_t parent = getpid();
        long helpers = 0;
        for (long left = connections; left > 0; left -= per, ++helpers) {
            pid_t pid = fork();
            if (pid < 0) return 9;
            if (pid == 0) {
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                if (getppid() != parent) _exit(0);
                close(done[0]);
                unsigned char status = (unsigned char)flood(ctx, port, left < per ? left : per, request, len, pause_us);
                if (write(done[1], &status, 1) != 1) _exit(10);
                for (;;) pause();
            }
        }
        close(done[1]);
        for (long i = 0; i < helpers; ++i) {
            unsigned char status = 0;
            ssize_t n;
            while ((n = read(done[0], &status, 1)) < 0 && errno == EINTR) {
            }
            if (n != 1) return 11;
            if (status != 0 && rc == 0) rc = status;
        }
    }
    if (rc != 0) return rc;
    int fd = open(ready, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || write(fd, "ready\n", 6) != 6) return 12;
    close(fd);
    for (;;) pause();
}
