/*
 * Exercises the path helpers on real files in a temporary directory: splitting, making
 * directories, opening without following links, writing, copying and checking digests. Most of the
 * helpers return 0 or an errno value, while kiv_path_open_own returns a descriptor and leaves the
 * reason in errno. The write tests look at links, modes and directory listings, because content
 * alone cannot tell a replaced file from a rewritten one. Steps that change limits or user ids run
 * in a child process, as they could not be undone for the tests that follow.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kiv_alloc.h"
#include "kiv_path.h"
#include "kiv_system.h"
#include "kiv_test_support.h"

namespace {

class KivPath : public KivTempDirTest {};

TEST_F(KivPath, SplitKeepsTheSlashWithTheDirectory)
{
    struct Case {
        const char *path, *dir, *base;
    };
    // Directory and base joined give back the path in each row. A missing part comes out as an
    // empty string and not as null: "c" has an empty directory, "a/b/" an empty base.
    const Case cases[] = {
        {"a/b/c", "a/b/", "c"}, {"c", "", "c"}, {"/c", "/", "c"}, {"a/b/", "a/b/", ""}, {"", "", ""},
    };
    for (const Case &c : cases) {
        char *dir = nullptr, *base = nullptr;
        kiv_path_split(c.path, &dir, &base);
        EXPECT_STREQ(dir, c.dir) << c.path;
        EXPECT_STREQ(base, c.base) << c.path;
        // Both outputs are allocated for the caller, who releases them with kiv_free; the same
        // goes for the wide pair.
        kiv_free(dir);
        kiv_free(base);

        wchar_t wpath[64], *wdir = nullptr, *wbase = nullptr;
        mbstowcs(wpath, c.path, 64);
        kiv_path_split_w(wpath, &wdir, &wbase);
        char ndir[64], nbase[64];
        wcstombs(ndir, wdir, sizeof ndir);
        wcstombs(nbase, wbase, sizeof nbase);
        EXPECT_STREQ(ndir, c.dir) << c.path;
        EXPECT_STREQ(nbase, c.base) << c.path;
        kiv_free(wdir);
        kiv_free(wbase);
    }
    char *only = nullptr;
    kiv_path_split("x/y", nullptr, &only);   // either output may be left out
    EXPECT_STREQ(only, "y");
    kiv_free(only);
}

TEST_F(KivPath, MkdirCreatesChainsAndReportsWhatBlocksThem)
{
    ASSERT_TRUE(tmp.write("file", "x"));
    // With its terminator this path needs 4097 characters, one more than the longest path that
    // fits.
    std::string too_long(4096, 'a');
    too_long[0] = '/';
    struct Case {
        std::string path;
        int result;
        bool dir_after;
    };
    // The rows run in order on one tree: the second repeats the first to show that an existing
    // chain is no error, and the "file" rows use the plain file written above.
    const Case cases[] = {
        {tmp / "a/b/c", 0, true},
        {tmp / "a/b/c", 0, true},          // existing: fine
        {tmp / "x//y/", 0, true},          // doubled and trailing slashes
        {"/", 0, true},
        {tmp / "file/sub", ENOTDIR, false},
        {tmp / "file", ENOTDIR, false},    // exists, but not as a directory
        {too_long, EINVAL, false},         // does not fit the path buffer: nothing is touched
    };
    for (const Case &c : cases) {
        EXPECT_EQ(kiv_path_mkdir_p(c.path.c_str()), c.result) << c.path;
        EXPECT_EQ(kiv_path_dir_exists(c.path.c_str()), c.dir_after) << c.path;
    }
    // This one reaches the kernel, which refuses it because a single name of 4094 letters is over
    // the file name limit. The different code shows that the length check did not stop it.
    EXPECT_EQ(kiv_path_mkdir_p(too_long.substr(0, 4095).c_str()), ENAMETOOLONG) << "4095 characters fit";

    std::string w = tmp / "wide/d";
    wchar_t wpath[512];
    mbstowcs(wpath, w.c_str(), 512);
    EXPECT_EQ(kiv_path_mkdir_p_w(wpath), 0);
    EXPECT_TRUE(kiv_path_dir_exists_w(wpath));
    EXPECT_TRUE(kiv_path_dir_exists(w.c_str()));
}

TEST_F(KivPath, DirExists)
{
    ASSERT_TRUE(tmp.write("f", ""));
    // An empty path counts as an existing directory. It is what kiv_path_split gives as the
    // directory of a bare name, where no directory has to be made.
    EXPECT_TRUE(kiv_path_dir_exists(""));
    EXPECT_TRUE(kiv_path_dir_exists(tmp.path().c_str()));
    EXPECT_FALSE(kiv_path_dir_exists((tmp / "f").c_str()));
    EXPECT_FALSE(kiv_path_dir_exists((tmp / "missing").c_str()));
    EXPECT_TRUE(kiv_path_dir_exists_w(L""));
}

TEST_F(KivPath, MakeParent)
{
    // Everything before the last slash is created, the last name is not. A bare name has no parent
    // to make, so it succeeds below.
    EXPECT_EQ(kiv_path_make_parent((tmp / "p/q/file").c_str()), 0);
    EXPECT_TRUE(kiv_path_dir_exists((tmp / "p/q").c_str()));
    EXPECT_FALSE(tmp.exists("p/q/file"));
    EXPECT_EQ(kiv_path_make_parent("bare-name"), 0);
    ASSERT_TRUE(tmp.write("f", ""));
    EXPECT_EQ(kiv_path_make_parent((tmp / "f/x/file").c_str()), ENOTDIR);
}

TEST_F(KivPath, OpenParentNeverFollowsALinkBelowTheRoot)
{
    // The root itself may be a link; below it, no directory is entered through one.
    ASSERT_EQ(mkdir((tmp / "real").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((tmp / "outside").c_str(), 0755), 0);
    // The root is itself a link to real, so what is made under root/a/b is looked for as real/a/b.
    ASSERT_EQ(symlink((tmp / "real").c_str(), (tmp / "root").c_str()), 0);
    ASSERT_EQ(symlink((tmp / "outside").c_str(), (tmp / "real/linked").c_str()), 0);
    ASSERT_TRUE(tmp.write("real/plain", ""));
    std::string root = tmp / "root";
    struct Case {
        std::string path;
        bool create;
        int err;
        const char *made;   // a directory that exists afterwards, or nullptr
    };
    // The order matters: the first row makes a/b, and the second finds it with create off, through
    // a doubled slash and a "." component. No row makes c, hence ENOENT. A ".." is refused with
    // EINVAL even where the directories exist, because it could lead out of the root.
    const Case cases[] = {
        {root + "/a/b/file", true, 0, "real/a/b"},
        {root + "//a/./b/file", false, 0, nullptr},
        {root + "/file", false, 0, nullptr},
        {root + "/c/file", false, ENOENT, nullptr},
        {root + "/linked/file", true, ELOOP, nullptr},
        {root + "/linked/d/file", true, ELOOP, nullptr},
        {root + "/plain/file", true, ENOTDIR, nullptr},
        {root + "/a/../../outside/file", true, EINVAL, nullptr},
        // Outside the root the directory is taken as it is.
        {tmp / "outside/file", false, 0, nullptr},
    };
    for (const Case &c : cases) {
        int fd = -1;
        EXPECT_EQ(kiv_path_open_parent(c.path.c_str(), (root + "/").c_str(), c.create, &fd), c.err) << c.path;
        // A descriptor is handed out exactly when the result is 0, and the caller closes it; on
        // failure fd keeps its -1.
        EXPECT_EQ(fd >= 0, c.err == 0) << c.path;
        if (fd >= 0)
            close(fd);
        if (c.made != nullptr) {
            EXPECT_TRUE(kiv_path_dir_exists((tmp / c.made).c_str())) << c.path;
        }
    }
    // The linked/d row had create on, so following the link would have made this directory outside
    // the root.
    EXPECT_FALSE(tmp.exists("outside/d"));
}

TEST_F(KivPath, OpenOwnRefusesLinksAndWhatIsNotAPlainFile)
{
    ASSERT_TRUE(tmp.write("victim", "precious"));
    ASSERT_TRUE(tmp.write("mine", "old"));
    ASSERT_EQ(symlink((tmp / "victim").c_str(), (tmp / "soft").c_str()), 0);
    // A second hard link raises the victim's link count to 2. Nothing else sets such a file apart
    // from an ordinary one, and it is refused with EMLINK.
    ASSERT_EQ(link((tmp / "victim").c_str(), (tmp / "hard").c_str()), 0);
    // Opening a FIFO for writing normally blocks until a reader comes, so a plain open would hang
    // the test here.
    ASSERT_EQ(mkfifo((tmp / "fifo").c_str(), 0600), 0);
    struct Case {
        const char *name;
        int err;
    };
    const Case cases[] = {
        {"new", 0}, {"mine", 0}, {"soft", ELOOP}, {"hard", EMLINK}, {".", EISDIR},
        {"fifo", ENXIO},   // at once, not after a reader came
    };
    for (const Case &c : cases) {
        errno = 0;
        // O_TRUNC makes the order of the checks visible: if the file were truncated before a link
        // is refused, the victim would be empty at the end of the test.
        int fd = kiv_path_open_own(AT_FDCWD, (tmp / c.name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        EXPECT_EQ(fd >= 0 ? 0 : errno, c.err) << c.name;
        if (fd >= 0) {
            EXPECT_EQ(write(fd, "x", 1), 1) << c.name;
            close(fd);
            // "mine" held "old", so reading back "x" alone and not "xld" shows that an accepted
            // file is still truncated.
            EXPECT_EQ(tmp.read(c.name), "x") << c.name;
        }
    }
    EXPECT_EQ(tmp.read("victim"), "precious");
}

TEST_F(KivPath, WriteFileCreatesParentsWithTheGivenModeAndLeavesNoTemporary)
{
    // The mask is fixed so that the expected modes do not depend on the environment: 0666 without
    // 022 is 0644, while 0600 and 0755 lose nothing.
    mode_t old = umask(022);
    struct Case {
        const char *name;
        mode_t mode;
        int expect_mode;
    };
    const Case cases[] = {{"d1/secret", 0600, 0600}, {"d2/plain", 0666, 0644}, {"d3/exe", 0755, 0755}};
    for (const Case &c : cases) {
        std::string path = tmp / c.name;
        EXPECT_EQ(kiv_path_write_file("hello", 5, path.c_str(), false, c.mode), 0);
        EXPECT_EQ(tmp.read(c.name), "hello");
        EXPECT_EQ(kiv_test_file_mode(path), c.expect_mode) << c.name;
    }
    umask(old);
    EXPECT_EQ(tmp.list("d1"), std::vector<std::string>{"secret"});
    EXPECT_EQ(kiv_path_write_file("x", 1, "", false, 0644), EINVAL);
    EXPECT_EQ(kiv_path_write_file("x", 1, nullptr, false, 0644), EINVAL);
    // Null data is accepted when the length is 0 and gives an empty file; a missing or empty path
    // above is an error.
    EXPECT_EQ(kiv_path_write_file(nullptr, 0, (tmp / "empty").c_str(), true, 0644), 0);
    EXPECT_EQ(tmp.read("empty"), "");
}

TEST_F(KivPath, WriteFileReplacesTheFileInsteadOfRewritingIt)
{
    // A secret must not inherit the wide mode of an older file of that name,
    // and a reader holding the old file sees the old content, never a mix.
    ASSERT_TRUE(tmp.write("key", "old content", 0644));
    // The second link keeps the old inode within reach. Rewriting in place would change the
    // content under both names; putting a new file in its place leaves this one as it was.
    ASSERT_EQ(link((tmp / "key").c_str(), (tmp / "old-link").c_str()), 0);
    EXPECT_EQ(kiv_path_write_file("new", 3, (tmp / "key").c_str(), false, 0600), 0);
    EXPECT_EQ(tmp.read("key"), "new");
    EXPECT_EQ(kiv_test_file_mode(tmp / "key"), 0600);
    EXPECT_EQ(tmp.read("old-link"), "old content");
}

TEST_F(KivPath, FailedWriteKeepsTheOldFileAndLeavesNoTemporary)
{
    ASSERT_TRUE(tmp.write("d/big", "previous"));
    std::string path = tmp / "d/big";
    // A file size limit makes the write itself fail half way.
    int rc = kiv_test_run_child([&] {
        // By default SIGXFSZ kills the process at the limit; ignored, it lets write fail with
        // EFBIG. Of the 5000 bytes 1000 fit, so a first short write succeeds and only the next one
        // fails. The limit stays in the child, where it cannot hit other tests.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim = {1000, 1000};
        setrlimit(RLIMIT_FSIZE, &lim);
        std::string data(5000, 'z');
        return kiv_path_write_file(data.data(), (uint32_t)data.size(), path.c_str(), false, 0644);
    });
    EXPECT_EQ(rc, EFBIG);
    EXPECT_EQ(tmp.read("d/big"), "previous");
    EXPECT_EQ(tmp.list("d"), std::vector<std::string>{"big"});
}

TEST_F(KivPath, RemoveTempsTakesOnlyWhatAKilledWriteOfThatFileLeft)
{
    struct Case {
        const char *name;
        bool removed;
    };
    // A temporary name is the full name of the target, a dot and six letters or digits. For
    // x.sha1.Ab3xZ9 the part after "x." has 11 characters, so it is not taken for one of x,
    // although it begins and ends like one.
    const Case cases[] = {
        {"x.Ab3xZ9", true},      // a temporary file of x
        {"x", false},            // the file itself
        {"x.sha1", false},       // another file that begins with x.
        {"x.Ab3xZ", false},      // five letters
        {"x.Ab3xZ91", false},    // seven
        {"x.Ab-xZ9", false},     // a character no temporary name holds
        {"xy.Ab3xZ9", false},    // a temporary file of xy
        {"x.sha1.Ab3xZ9", false},  // one of x.sha1
    };
    for (const Case &c : cases)
        ASSERT_TRUE(tmp.write(std::string("d/") + c.name, "t"));
    EXPECT_EQ(kiv_path_remove_temps((tmp / "d/x").c_str()), 1);
    for (const Case &c : cases)
        EXPECT_EQ(tmp.exists(std::string("d/") + c.name), !c.removed) << c.name;
    // A directory that does not exist holds no leftovers, so the count is 0 and not an error.
    EXPECT_EQ(kiv_path_remove_temps((tmp / "missing/x").c_str()), 0);
}

TEST_F(KivPath, WriteTempLeavesTheTargetAloneUntilTheCallerRenames)
{
    ASSERT_TRUE(tmp.write("d/f", "old"));
    mode_t old_mask = umask(022);
    char *temp = nullptr;
    ASSERT_EQ(kiv_path_write_temp("new", 3, (tmp / "d/f").c_str(), 0640, &temp), 0);
    ASSERT_NE(temp, nullptr);
    EXPECT_EQ(tmp.read("d/f"), "old");
    umask(old_mask);
    EXPECT_EQ(kiv_test_file_mode(temp), 0640);
    // The target and the temporary file lie side by side, as a rename needs both on one file
    // system.
    EXPECT_EQ(tmp.list("d").size(), 2u);
    EXPECT_EQ(kiv_path_remove_temps((tmp / "d/f").c_str()), 1) << "its name is one of the temporary ones";
    kiv_free(temp);
    // temp still holds the pointer just freed, so the null check after this call proves that a
    // failure resets the output and the caller cannot free it twice.
    EXPECT_EQ(kiv_path_write_temp("x", 1, "", 0644, &temp), EINVAL);
    EXPECT_EQ(temp, nullptr);
}

TEST_F(KivPath, WriteIntoAReadOnlyDirectoryFailsWithoutAFile)
{
    // The user chosen below must be able to pass through the temporary directory; otherwise EACCES
    // would come from there and say nothing about "ro".
    ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
    ASSERT_EQ(mkdir((tmp / "ro").c_str(), 0555), 0);
    std::string path = tmp / "ro/f";
    // As an ordinary user: root writes anywhere.
    int rc = kiv_test_run_child([&] {
        // The group goes first, because a process that has given up uid 0 may no longer change it.
        // 100 keeps a failed switch apart from the errno value expected.
        if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            return 100;
        return kiv_path_write_file("x", 1, path.c_str(), false, 0644);
    });
    EXPECT_EQ(rc, EACCES);
    EXPECT_TRUE(tmp.list("ro").empty());
}

TEST_F(KivPath, CopyFile)
{
    // Sizes on and off multiples of 4096: nothing, less than one block, exactly one, exactly two,
    // and two with 1809 bytes left over (10001 - 8192).
    for (size_t size : {(size_t)0, (size_t)100, (size_t)4096, (size_t)8192, (size_t)10001}) {
        std::string data;
        // The pattern runs through all 256 byte values, zero among them: i = 219 gives 1536, whose
        // low byte is 0. A copy that stopped at a zero byte would come out short.
        for (size_t i = 0; i < size; i++)
            data += (char)(i * 7 + 3);
        ASSERT_TRUE(tmp.write("src", data));
        std::string target = tmp / ("out/" + std::to_string(size));
        EXPECT_EQ(kiv_path_copy_file((tmp / "src").c_str(), target.c_str()), 0) << size;
        EXPECT_EQ(kiv_test_slurp(target), data) << size;
    }
    // A missing source must be noticed before the target is created, as the next check shows.
    EXPECT_EQ(kiv_path_copy_file((tmp / "missing").c_str(), (tmp / "t").c_str()), ENOENT);
    EXPECT_FALSE(tmp.exists("t"));
    EXPECT_EQ(kiv_path_copy_file(nullptr, (tmp / "t").c_str()), EINVAL);
    EXPECT_EQ(kiv_path_copy_file((tmp / "src").c_str(), nullptr), EINVAL);
    ASSERT_TRUE(tmp.write("plain", "x"));
    EXPECT_EQ(kiv_path_copy_file((tmp / "src").c_str(), (tmp / "plain/t").c_str()), ENOTDIR);
}

TEST_F(KivPath, CheckFileAgainstItsDigest)
{
    ASSERT_TRUE(tmp.write("f", std::string(10000, 'q')));
    uint8_t good[20], bad[20];
    std::string content(10000, 'q');
    kiv_system_sha1(content.data(), content.size(), good);
    memcpy(bad, good, 20);
    // One bit in the last of the 20 bytes differs, so a comparison that ends early would accept
    // this digest.
    bad[19] ^= 1;
    KivLogCapture cap;
    EXPECT_EQ(kiv_path_check_file_a((tmp / "f").c_str(), good), 0);
    EXPECT_EQ(kiv_path_check_file_a((tmp / "f").c_str(), bad), EINVAL);
    EXPECT_EQ(kiv_path_check_file_a((tmp / "none").c_str(), good), ENOENT);
    EXPECT_TRUE(cap.has("KIV02002", 5, "already exists"));
    EXPECT_TRUE(cap.has("KIV02001", 5, "is corrupted or out of date"));
    EXPECT_TRUE(cap.has("KIV02000", 5, "Could not open file '" + (tmp / "none") + "': (2) "));
}

TEST_F(KivPath, RestrictAccessAndRenameLogTheirFailures)
{
    // Starts with a wide mode, so that the 0600 below can only come from the call.
    ASSERT_TRUE(tmp.write("k", "key", 0666));
    KivLogCapture cap;
    EXPECT_TRUE(kiv_system_restrict_access((tmp / "k").c_str()));
    EXPECT_EQ(kiv_test_file_mode(tmp / "k"), 0600);
    EXPECT_FALSE(kiv_system_restrict_access((tmp / "none").c_str()));
    EXPECT_TRUE(kiv_system_rename((tmp / "k").c_str(), (tmp / "k2").c_str()));
    EXPECT_EQ(tmp.read("k2"), "key");
    // The rename above took k away, so the same source now fails with ENOENT (2).
    EXPECT_FALSE(kiv_system_rename((tmp / "k").c_str(), (tmp / "k3").c_str()));
    EXPECT_TRUE(cap.has("JOV00210", 3, "Unable to restrict access to " + (tmp / "none") + ": (2) "));
    EXPECT_TRUE(cap.has("JOV00209", 2, "Unable to rename " + (tmp / "k") + " to " + (tmp / "k3") + ": (2) "));
    // Two failures, two records: the calls that succeeded logged nothing.
    EXPECT_EQ(cap.records().size(), 2u);
}

}  // namespace
