// The record decoders and the map keys, byte for byte.
#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <cstring>
#include <string>
#include <vector>

#include "ebpf_loader/bpf/records.h"
#include "ebpf_loader/codec.hpp"

namespace {

using namespace hv::ebpf_loader;

std::vector<uint8_t> record(const hv_kernel_event& e, size_t size = sizeof(hv_kernel_event)) {
    std::vector<uint8_t> out(size, 0);
    std::memcpy(out.data(), &e, std::min(size, sizeof e));
    return out;
}

hv_kernel_event event(uint32_t type, const char* comm, const char* parent = "") {
    hv_kernel_event e{};
    e.type = type;
    e.pid = 4242;
    e.ppid = 77;  // not read
    e.uid = 1000;
    std::strncpy(e.comm, comm, sizeof e.comm);
    std::strncpy(e.parent_comm, parent, sizeof e.parent_comm);
    return e;
}

TEST(Codec, DisplayNames) {
    struct Row {
        const char* comm;
        const char* parent;
        const char* shown;
    };
    const Row rows[] = {
        {"MainThread", "cursor-agent", "Cursor"}, {"MainThread", "node", "Codex"},
        {"MainThread", "codex-cursor", "Codex"},  {"MainThread", "MainThread", "Codex"},
        {"MainThread", "agent", "Cursor"},        {"agent", "", "Cursor"},
        {"claude-code", "", "Claude Code"},       {"claude", "", "Claude Code"},
        {"Claude", "", "Claude"},                 {"copilot-lsp", "", "Copilot"},
        {"cursor", "", "Cursor"},                 {"codex", "", "Codex"},
        {"windsurf", "", "Windsurf"},             {"gemini", "", "Gemini CLI"},
        {"gemini-cli", "", "Gemini CLI"},         {"geminix", "", "Gemini CLI"},
        {"agy", "", "Gemini CLI"},                {"antigravity", "", "Gemini CLI"},
        {"devin", "", "Devin"},                   {"devinx", "", "devinx"},
        {"aider", "", "Aider"},                   {"opencode", "", "OpenCode"},
        {"openclaw", "", "openclaw (claw agent)"}, {"bash", "codex", "bash"},
    };
    for (const auto& r : rows) {
        auto m = kernel_event_to_driver_msg(record(event(1, r.comm, r.parent)));
        ASSERT_TRUE(m);
        EXPECT_EQ(m->process, r.shown) << r.comm << " / " << r.parent;
    }
}

TEST(Codec, KernelEventRecords) {
    EXPECT_FALSE(kernel_event_to_driver_msg(record(event(1, "cat"), 455)));

    auto connect = event(20, "curl");
    connect.dest_ip[0] = 0x0A, connect.dest_ip[1] = 1, connect.dest_ip[2] = 2, connect.dest_ip[3] = 3;
    connect.dest_port = 443;
    connect.blocked = 7;
    auto longer = record(connect, 500);
    longer[470] = 0xff;  // beyond the record: not read
    auto m = kernel_event_to_driver_msg(longer);
    ASSERT_TRUE(m);
    hv::ebpf_loader::DriverMessage want;
    want.process = "curl";
    want.path = "";
    want.dest_ip = "10.1.2.3";
    want.dest_port = 443;
    want.event_type = 20;
    want.pid = 4242;
    want.uid = 1000;
    want.blocked = 1;
    EXPECT_EQ(*m, want);

    auto exec = event(10, "sh");
    std::strcpy(exec.path, "/usr/bin/ls");
    std::strcpy(exec.args, "ls -la /tmp");
    m = kernel_event_to_driver_msg(record(exec));
    EXPECT_EQ(m->path, "/usr/bin/ls");
    EXPECT_EQ(m->exec_args, "ls -la /tmp");
    EXPECT_FALSE(m->dest_ip);

    exec.args[0] = 0;
    m = kernel_event_to_driver_msg(record(exec));
    EXPECT_FALSE(m->exec_args);
    EXPECT_EQ(m->path, "/usr/bin/ls");

    for (uint32_t type : {25u, 40u}) {
        auto e = event(type, "node");
        std::strcpy(e.path, "example.com");
        e.dest_port = 53;
        std::strcpy(e.args, "ignored");
        m = kernel_event_to_driver_msg(record(e));
        EXPECT_EQ(m->event_type, type);
        EXPECT_EQ(m->path, "example.com");
        EXPECT_FALSE(m->dest_ip || m->dest_port || m->exec_args);
        EXPECT_EQ(m->blocked, 0u);
    }

    // Fields without a NUL are read whole; invalid UTF-8 becomes U+FFFD.
    auto full = event(1, "");
    std::memset(full.comm, 'c', sizeof full.comm);
    std::memset(full.path, 'p', sizeof full.path);
    m = kernel_event_to_driver_msg(record(full));
    EXPECT_EQ(m->process, std::string(16, 'c'));
    EXPECT_EQ(*m->path, std::string(128, 'p'));
    auto bad = event(1, "a\xff" "b");
    m = kernel_event_to_driver_msg(record(bad));
    EXPECT_EQ(m->process, "a\xEF\xBF\xBD" "b");
    // A long path's "…" form may start inside a character: only the cut bytes are replaced.
    auto cut = event(1, "cat");
    std::strcpy(cut.path, "\xE2\x80\xA6\xA9t\xC3\xA9/.ssh/id_rsa");
    m = kernel_event_to_driver_msg(record(cut));
    EXPECT_EQ(m->path, "\xE2\x80\xA6\xEF\xBF\xBDt\xC3\xA9/.ssh/id_rsa");
    auto args = event(10, "x");
    std::memset(args.args, 'a', sizeof args.args);
    m = kernel_event_to_driver_msg(record(args));
    EXPECT_EQ(m->exec_args, std::string(256, 'a'));
}

TEST(Codec, SendEventRecords) {
    hv_send_event s{};
    s.type = 99;
    s.pid = 31;
    s.uid = 1001;
    s.dest_ip[0] = 192, s.dest_ip[1] = 168, s.dest_ip[2] = 0, s.dest_ip[3] = 9;
    s.dest_port = 8443;
    s.payload_len = 3;
    std::strcpy(s.comm, "claude");
    std::vector<uint8_t> bytes(sizeof s);
    std::memcpy(bytes.data(), &s, sizeof s);
    EXPECT_FALSE(send_event_to_driver_msg(std::span(bytes).first(4139)));
    auto m = send_event_to_driver_msg(bytes);
    ASSERT_TRUE(m);
    hv::ebpf_loader::DriverMessage want;
    want.process = "claude";  // no display-name mapping
    want.dest_ip = "192.168.0.9";
    want.dest_port = 8443;
    want.event_type = 30;
    want.pid = 31;
    want.uid = 1001;
    EXPECT_EQ(*m, want);
}

TEST(Codec, Keys) {
    auto text = [](const FileKey& k) { return std::string(reinterpret_cast<const char*>(k.data())); };
    EXPECT_EQ(text(make_file_key("/home/u/.ssh/")), ".ssh");
    EXPECT_EQ(blocked_file_key("/home/u/.ssh/"), ".ssh");
    FileKey id{};
    std::memcpy(id.data(), "id_rsa", 6);
    EXPECT_EQ(make_file_key("id_rsa"), id);
    EXPECT_EQ(make_file_key(""), FileKey{});
    EXPECT_EQ(make_file_key("///"), FileKey{});
    std::string longname(200, 'n');
    auto cut = make_file_key("/x/" + longname);
    EXPECT_EQ(text(cut), std::string(127, 'n'));
    EXPECT_EQ(cut[127], 0);
    EXPECT_EQ(blocked_file_key("/x/" + longname), longname);
    // Cut at 127 bytes even inside a multi-byte character.
    std::string multi = std::string(126, 'a') + "\xC3\xA9";
    EXPECT_EQ(make_file_key(multi)[126], 0xC3);
    EXPECT_EQ(make_file_key(multi)[127], 0);

    CommKey comm{};
    std::memcpy(comm.data(), "a-very-long-nam", 15);
    EXPECT_EQ(make_comm_key("a-very-long-name-indeed"), comm);

    EXPECT_EQ(address_key("10.0.0.1"), 0x0A000001u);
    EXPECT_EQ(address_key_bytes(*address_key("10.0.0.1")), (std::array<uint8_t, 4>{0x01, 0x00, 0x00, 0x0A}));
    EXPECT_FALSE(address_key("10.0.0"));
    EXPECT_FALSE(address_key("::1"));

    EXPECT_EQ(kernel_device(makedev(259, 3)), (259u << 20) | 3u);
    EXPECT_EQ(kernel_device(makedev(8, 300)), (8u << 20) | 300u);
    auto key = make_inode_key(0x1122334455667788ULL, (259u << 20) | 3u);
    const InodeKey want = {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 3, 0, 0x30, 0x10, 0, 0, 0, 0};
    EXPECT_EQ(key, want);
}

}  // namespace
