// expand_tilde and block_inode_path on a temporary root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "ebpf_loader/codec.hpp"
#include "ebpf_loader/seeding.hpp"
#include "ebpf_loader/support.hpp"
#include "support/ebpf/fake_kernel.hpp"

namespace {

using namespace hv::ebpf_loader;
using hv::test::LoaderRoot;

TEST(ExpandTilde, HomesThenRootThenTheFirstHome) {
    {
        LoaderRoot r;
        r.dir("home/alice");
        r.file("home/bob/x");
        r.file("root/y");
        const std::string root = r.path().string();
        EXPECT_EQ(expand_tilde(""), "");
        EXPECT_EQ(expand_tilde("/abs/~x"), "/abs/~x");
        EXPECT_EQ(expand_tilde("a~b"), "a~b");
        EXPECT_EQ(expand_tilde("~/x"), root + "/home/bob/x");
        EXPECT_EQ(expand_tilde("~/y"), root + "/root/y");
        // Never $HOME.
        hv::test::EnvGuard home("HOME", (r / "home/alice").string());
        r.file("home/alice/only-home");
        EXPECT_EQ(expand_tilde("~/only-home"), root + "/home/alice/only-home");
    }
    {
        LoaderRoot r;
        r.dir("home/alice");
        r.file("home/stray-file");  // not a directory: not a home
        const std::string root = r.path().string();
        EXPECT_EQ(expand_tilde("~/z"), root + "/home/alice/z");
        EXPECT_EQ(expand_tilde("~alice/x"), root + "/home/alicealice/x");
        EXPECT_EQ(expand_tilde("~"), root + "/home/alice");
    }
    {
        LoaderRoot r;  // no /home at all
        EXPECT_EQ(expand_tilde("~/z"), r.path().string() + "/root/z");
    }
}

TEST(BlockInodePath, RegularFilesOnlyFollowingLinks) {
    LoaderRoot r;
    auto kernel = hv::test::FakeKernel::standard();
    auto backend = hv::test::fake_backend(kernel);
    auto object = backend->open("x");
    ASSERT_TRUE(object);
    ASSERT_TRUE((*object)->load({}, {}));
    auto file = r.file("keys/id_rsa");
    std::filesystem::create_symlink(file, r / "link");
    r.dir("dir");

    hv::log::Capture cap(true);
    EXPECT_FALSE(block_inode_path(**object, (r / "missing").string()));
    EXPECT_FALSE(block_inode_path(**object, (r / "dir").string()));
    EXPECT_TRUE(cap.records().empty());
    ASSERT_TRUE(block_inode_path(**object, (r / "link").string()));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    uint32_t dev = (major(st.st_dev) << 20) | minor(st.st_dev);
    ASSERT_EQ(cap.records().size(), 1u);
    EXPECT_EQ(cap.records()[0].message, "eBPF: blocked inode dev=" + std::to_string(dev) + " ino=" +
                                            std::to_string(st.st_ino) + " (" + (r / "link").string() +
                                            ") — rename/hardlink-proof");
    EXPECT_EQ(kernel->value("blocked_inodes", [&] {
        auto k = make_inode_key(st.st_ino, dev);
        return std::vector<uint8_t>(k.begin(), k.end());
    }()), std::vector<uint8_t>{1});

    // A misfit map or a refused write: false, nothing logged.
    cap.clear();
    kernel->maps["blocked_inodes"].update_errno = ENOMEM;
    EXPECT_FALSE(block_inode_path(**object, file.string()));
    kernel->maps["blocked_inodes"].update_errno = 0;
    kernel->maps["blocked_inodes"].info.kind = hv::ebpf_loader::MapKind::Array;
    EXPECT_FALSE(block_inode_path(**object, file.string()));
    EXPECT_TRUE(cap.records().empty());
}

}  // namespace
