// Log lines written behind: each case runs in a child process whose standard output is a pipe
// that this test reads only when the case says so.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "common/log_output.hpp"

using namespace hv;

namespace {

struct Child {
    pid_t pid = -1;
    int out = -1;     // the child's standard output
    int status = -1;  // one byte per step the child reports
    int hold = -1;    // the child's standard input: closed by finish()
};

// Runs `body(status_fd)` in a child with standard output on a fresh pipe; the child ends when it returns.
Child start_child(const std::function<void(int)>& body) {
    int out[2], status[2], hold[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(status, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(hold[0], STDIN_FILENO);
        ::close(out[0]);
        ::close(status[0]);
        ::close(hold[1]);
        body(status[1]);
        ::_exit(0);
    }
    ::close(out[1]);
    ::close(status[1]);
    ::close(hold[0]);
    return {pid, out[0], status[0], hold[1]};
}

void report(int fd, char step) { (void)!::write(fd, &step, 1); }

// The next step the child reports, or 0 once it has gone (or after 60 s: it hangs).
char next_step(const Child& c) {
    pollfd p{c.status, POLLIN, 0};
    if (::poll(&p, 1, 60'000) != 1) return 0;
    char step = 0;
    return ::read(c.status, &step, 1) == 1 ? step : 0;
}

// Whatever the pipe holds now, without waiting.
std::string read_now(int fd) {
    std::string text;
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    ::fcntl(fd, F_SETFL, flags);
    return text;
}

// Everything until every writer is gone.
std::string read_all(int fd) {
    std::string text;
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    return text;
}

// Blocks until the test lets go (finish() closes the other end).
void wait_for_release() {
    char ignored;
    while (::read(STDIN_FILENO, &ignored, 1) > 0) {
    }
}

// Reads until the output holds `last` (or 60 s pass: the line never comes).
std::string read_until(int fd, std::string_view last) {
    std::string text;
    char buf[65536];
    while (text.find(last) == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 60'000) != 1) break;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    return text;
}

int finish(Child& c) {
    ::close(c.hold);
    ::close(c.out);
    ::close(c.status);
    int st = 0;
    ::waitpid(c.pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The values of "i=" in the lines, in order.
std::vector<int> numbers(const std::string& text) {
    std::vector<int> out;
    for (size_t at = 0; (at = text.find(" i=", at)) != std::string::npos; at += 3) out.push_back(std::stoi(text.substr(at + 3)));
    return out;
}

std::vector<int> zero_to(int n) {
    std::vector<int> v;
    for (int i = 0; i < n; ++i) v.push_back(i);
    return v;
}

constexpr int kLines = 3000;  // about 250 KiB: several times what a pipe holds

// kLines INFO lines numbered 0 to kLines - 1 in their "i" field.
void log_padding_lines() {
    for (int i = 0; i < kLines; ++i) log::info("Padding line for a full pipe", {{"i", i}, {"pad", std::string(40, 'x')}});
}

}  // namespace

// Nobody reads the output while the child logs far more than the pipe holds: every call returns,
// and once the output is read every line is there, in order.
TEST(LogOutput, LoggersDoNotWaitForTheReader) {
    Child c = start_child([](int status) {
        log::set_filter("info");
        log::write_behind(std::size_t{1} << 20);
        log_padding_lines();
        report(status, 'd');
        log::flush();
        report(status, 'f');
    });
    ASSERT_GT(c.pid, 0);
    EXPECT_EQ(next_step(c), 'd');
    const std::string text = read_all(c.out);
    EXPECT_EQ(next_step(c), 'f');
    EXPECT_EQ(numbers(text), zero_to(kLines));
    EXPECT_EQ(finish(c), 0);
}

// A queue much smaller than what is logged: loggers wait for room, and nothing is dropped.
TEST(LogOutput, AFullQueueLosesNoLine) {
    Child c = start_child([](int status) {
        log::set_filter("info");
        log::write_behind(4096);
        log_padding_lines();
        log::flush();
        report(status, 'f');
    });
    ASSERT_GT(c.pid, 0);
    const std::string text = read_all(c.out);
    EXPECT_EQ(next_step(c), 'f');
    EXPECT_EQ(numbers(text), zero_to(kLines));
    EXPECT_EQ(finish(c), 0);
}

// An ERROR line is out, after every line before it, by the time its call returns.
TEST(LogOutput, AnErrorLineIsWrittenBeforeItsCallReturns) {
    Child c = start_child([](int status) {
        log::set_filter("info");
        log::write_behind();
        for (int i = 0; i < 10; ++i) log::info("Before the failure", {{"i", i}});
        log::error("Store failed", {{"i", 10}});
        // Ends without a flush: what the call did not write is lost.
        report(status, 'e');
    });
    ASSERT_GT(c.pid, 0);
    ASSERT_EQ(next_step(c), 'e');
    const std::string text = read_now(c.out);
    EXPECT_EQ(numbers(text), zero_to(11));
    EXPECT_NE(text.find("ERROR halvorin_daemon: Store failed i=10\n"), std::string::npos) << text;
    EXPECT_EQ(finish(c), 0);
}

// ERROR lines write the queue themselves, often right after a line woke the writer thread: the
// lines after them still go out without any flush while the process runs on.
TEST(LogOutput, LinesAfterAnErrorLineGoOutWithoutAFlush) {
    constexpr int kRounds = 300;
    Child c = start_child([](int) {
        log::set_filter("info");
        log::write_behind();
        for (int r = 0; r < kRounds; ++r) {
            log::info("Before", {{"i", 3 * r}});
            log::error("Failed", {{"i", 3 * r + 1}});
            log::info("After", {{"i", 3 * r + 2}});
        }
        wait_for_release();
    });
    ASSERT_GT(c.pid, 0);
    const std::string text = read_until(c.out, " INFO halvorin_daemon: After i=" + std::to_string(3 * kRounds - 1) + "\n");
    EXPECT_EQ(numbers(text), zero_to(3 * kRounds));
    EXPECT_EQ(finish(c), 0);
}

// The write calls the calling thread has made, or -1 where the kernel does not count them.
long long thread_writes() {
    std::ifstream in("/proc/thread-self/io");
    std::string key;
    long long value = 0;
    while (in >> key >> value)
        if (key == "syscw:") return value;
    return -1;
}

// A burst of ERROR lines (a finding an agent repeats, one line each): the thread that logs them
// writes the first itself, and then at most one every 10 ms; the others go with the writer
// thread's batches, all of them, in order, without a flush.
TEST(LogOutput, ABurstOfErrorLinesCostsTheLoggerOneWriteAnInterval) {
    if (thread_writes() < 0) GTEST_SKIP() << "no per-thread write count here";
    constexpr int kBurst = 3000;
    Child c = start_child([](int status) {
        log::set_filter("info");
        log::write_behind();
        const long long before = thread_writes();
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < kBurst; ++i) log::error("Shell config written", {{"i", i}});
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
        const long long writes = thread_writes() - before;
        // Within its bound: one write for the first line, and one for each 10 ms the burst took.
        report(status, writes <= 2 + ms.count() / 10 ? 'b' : 'x');
        wait_for_release();
    });
    ASSERT_GT(c.pid, 0);
    // Read as it comes: a full pipe would hold the writer.
    std::string text;
    std::thread reader([&] {
        text = read_until(c.out, " ERROR halvorin_daemon: Shell config written i=" + std::to_string(kBurst - 1) + "\n");
    });
    EXPECT_EQ(next_step(c), 'b');
    reader.join();
    EXPECT_EQ(numbers(text), zero_to(kBurst));
    EXPECT_EQ(finish(c), 0);
}

// Without write_behind() a line is written by the call that logs it, as before.
TEST(LogOutput, WithoutWriteBehindEachLineIsWrittenAtOnce) {
    Child c = start_child([](int status) {
        log::set_filter("info");
        log::info("At once", {{"i", 0}});
        report(status, 'l');
    });
    ASSERT_GT(c.pid, 0);
    ASSERT_EQ(next_step(c), 'l');
    EXPECT_EQ(numbers(read_now(c.out)), zero_to(1));
    EXPECT_EQ(finish(c), 0);
}
