#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "jov_config_entry.h"
#include "kiv_alloc.h"
#include "kiv_build_config.h"
#include "kiv_lock.h"
#include "kiv_path.h"
#include "kiv_system.h"
#include "kiv_test_support.h"

// Failure points of a store: this file is linked with --wrap for rename and
// unlink, so that a row of a table can fail the n-th call on a given name.
namespace {

struct Fault {
    const char *call;   // "rename" (matched on its target) or "unlink"
    const char *name;   // the last part of the path
    int nth;            // the n-th such call since the faults were set
    int seen;
};

std::vector<Fault> g_faults;

bool inject(const char *call, const char *path)
{
    const char *slash = strrchr(path, '/');
    const char *name = slash != nullptr ? slash + 1 : path;
    for (Fault &f : g_faults) {
        if (strcmp(f.call, call) == 0 && strcmp(f.name, name) == 0 && ++f.seen == f.nth) {
            errno = EIO;
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int __real_rename(const char *from, const char *to);
extern "C" int __real_unlink(const char *path);

extern "C" int __wrap_rename(const char *from, const char *to)
{
    return inject("rename", to) ? -1 : __real_rename(from, to);
}

extern "C" int __wrap_unlink(const char *path)
{
    return inject("unlink", path) ? -1 : __real_unlink(path);
}

namespace {

std::string sha1(const std::string &bytes)
{
    uint8_t d[20];
    kiv_system_sha1(bytes.data(), bytes.size(), d);
    return std::string((const char *)d, 20);
}

// Base directories b1 and b2 and a shared directory, all in the temporary one.
class JovConfigEntry : public KivTempDirTest {
protected:
    void SetUp() override { use_dirs({b1(), b2()}); }
    void TearDown() override { jov_config_set_dirs(nullptr, nullptr); }
    void use_dirs(std::vector<std::string> dirs)
    {
        std::vector<const char *> list;
        for (const std::string &d : dirs)
            list.push_back(d.c_str());
        list.push_back(nullptr);
        jov_config_set_dirs(list.data(), shared().c_str());
    }
    std::string b1() { return tmp / "b1"; }
    std::string b2() { return tmp / "b2"; }
    std::string shared() { return tmp / "shared"; }
    // Writes an entry by hand, with a digest of `digest` (the right one when empty).
    void plant(const std::string &dir, const std::string &name, const std::string &content,
               const std::string *digest = nullptr)
    {
        ASSERT_TRUE(kiv_test_write_file(dir + "/etc/" + name, content));
        ASSERT_TRUE(kiv_test_write_file(dir + "/etc/" + name + ".sha1", digest ? *digest : sha1(content)));
    }
};

TEST_F(JovConfigEntry, StringEntriesGetOneNewlineAndLoseItOnLoad)
{
    struct Case {
        std::string text, file, loaded;
    };
    const Case cases[] = {
        {"abc", "abc\n", "abc"},
        {"abc\n", "abc\n", "abc"},
        {"abc\n\n", "abc\n\n", "abc\n"},
        {"", "", ""},
        {"two\nlines", "two\nlines\n", "two\nlines"},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(jov_config_store_string_entry("s", c.text.c_str()));
        EXPECT_EQ(kiv_test_slurp(b1() + "/etc/s"), c.file);
        EXPECT_EQ(kiv_test_slurp(b1() + "/etc/s.sha1"), sha1(c.file));
        const char *got = jov_config_load_string_entry("s");
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(std::string(got), c.loaded) << "stored '" << c.text << "'";
    }
    EXPECT_EQ(tmp.list("b1/etc"), (std::vector<std::string>{"s", "s.sha1"})) << "no temporary files left";
}

TEST_F(JovConfigEntry, ContentEndingInNulLoadsUpToItsFirstNul)
{
    struct Case {
        std::string content, loaded;
    };
    const Case cases[] = {
        {std::string("abc\n\0", 5), "abc"},
        {std::string("abc\0def\0", 8), "abc"},
        {std::string("\0", 1), ""},
        {"no newline", "no newline"},
    };
    for (const Case &c : cases) {
        plant(b1(), "n", c.content);
        const char *got = jov_config_load_string_entry("n");
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(std::string(got), c.loaded);
    }
}

TEST_F(JovConfigEntry, BinaryEntriesKeepTheirBytes)
{
    const std::string bytes("\x01\x00\xff\x0a\x00zz", 7);
    ASSERT_TRUE(jov_config_store_binary_entry("bin", bytes.data(), (int32_t)bytes.size()));
    EXPECT_EQ(kiv_test_slurp(b1() + "/etc/bin"), bytes);
    const uint8_t *p = nullptr;
    ASSERT_EQ(jov_config_load_binary_entry("bin", &p), 7);
    EXPECT_EQ(std::string((const char *)p, 7), bytes);
    ASSERT_TRUE(jov_config_store_binary_entry("nobytes", "", 0));
    EXPECT_EQ(jov_config_load_binary_entry("nobytes", &p), 0);

    // A negative length changes nothing: the stored entry stays.
    EXPECT_FALSE(jov_config_store_binary_entry("bin", "x", -1));
    EXPECT_EQ(jov_config_load_binary_entry("bin", &p), 7);
}

TEST_F(JovConfigEntry, BrokenSidecarOrContentRemovesBothFiles)
{
    struct Case {
        const char *what;
        int sidecar;   // -1 none, else its size (20 = the right digest)
        bool change_content;
        const char *string_code, *binary_code;
        int level;
        const char *fragment;
    };
    const Case cases[] = {
        {"missing sidecar", -1, false, "JOV00126", "JOV00122", 5, "Failed to read data from config file"},
        {"short sidecar", 19, false, "JOV00125", "JOV00121", 2, "checksum file"},
        {"long sidecar", 21, false, "JOV00125", "JOV00121", 2, "is corrupt"},
        {"changed content", 20, true, "JOV00128", "JOV00124", 2, "- checksum mismatch"},
    };
    for (bool binary : {false, true}) {
        for (const Case &c : cases) {
            std::string name = std::string("e-") + (binary ? "b" : "s");
            std::string path = b1() + "/etc/" + name;
            ASSERT_TRUE(jov_config_store_string_entry(name.c_str(), "value"));
            if (c.sidecar < 0) {
                ASSERT_EQ(unlink((path + ".sha1").c_str()), 0);
            } else if (c.sidecar != 20) {
                ASSERT_TRUE(kiv_test_write_file(path + ".sha1", std::string((size_t)c.sidecar, 'd')));
            }
            if (c.change_content) {
                ASSERT_TRUE(kiv_test_write_file(path, "valuf\n"));
            }
            KivLogCapture cap;
            const uint8_t *p;
            if (binary) {
                EXPECT_EQ(jov_config_load_binary_entry_from(b1().c_str(), name.c_str(), &p), -1) << c.what;
            } else {
                EXPECT_EQ(jov_config_load_string_entry_from(b1().c_str(), name.c_str()), nullptr) << c.what;
            }
            EXPECT_TRUE(cap.has(binary ? c.binary_code : c.string_code, c.level, c.fragment))
                << c.what << "\n" << cap.raw();
            EXPECT_EQ(cap.records().size(), 1u) << cap.raw();
            EXPECT_FALSE(kiv_test_exists(path)) << c.what;
            EXPECT_FALSE(kiv_test_exists(path + ".sha1")) << c.what;
        }
    }
}

TEST_F(JovConfigEntry, LookupFindsTheSecondDirectoryAndDeletesACorruptFirstCopy)
{
    std::string wrong = sha1("something else");
    plant(b1(), "e", "first\n", &wrong);
    plant(b2(), "e", "second\n");
    const char *got = jov_config_load_string_entry("e");
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got, "second");
    EXPECT_FALSE(kiv_test_exists(b1() + "/etc/e"));
    EXPECT_FALSE(kiv_test_exists(b1() + "/etc/e.sha1"));

    // A valid first copy wins.
    plant(b1(), "e", "first\n");
    EXPECT_STREQ(jov_config_load_string_entry("e"), "first");
    const uint8_t *p;
    EXPECT_EQ(jov_config_load_binary_entry("absent", &p), -1);
    EXPECT_EQ(jov_config_load_string_entry("absent"), nullptr);
}

TEST_F(JovConfigEntry, RemoveEntryFromEveryBaseDirectory)
{
    plant(b1(), "r", "1");
    plant(b2(), "r", "2");
    EXPECT_TRUE(jov_config_remove_entry("r"));
    EXPECT_TRUE(tmp.list("b1/etc").empty());
    EXPECT_TRUE(tmp.list("b2/etc").empty());
    EXPECT_TRUE(jov_config_remove_entry("r")) << "a missing file counts as removed";
    // A name that is a directory cannot be removed as a file.
    ASSERT_EQ(mkdir((b1() + "/etc/dir").c_str(), 0755), 0);
    EXPECT_FALSE(jov_config_remove_entry_from(b1().c_str(), "dir"));
}

TEST_F(JovConfigEntry, AStoreThatCannotBeginIsLoggedAndLeavesNothing)
{
    ASSERT_TRUE(kiv_test_write_file(tmp / "blocked/etc", "a plain file where the directory should be"));
    KivLogCapture cap;
    EXPECT_FALSE(jov_config_store_entry((tmp / "blocked").c_str(), "x", "v", 1, false, 0644));
    EXPECT_TRUE(cap.has("JOV00129", 2, "Failed to write configuration data for entry " + (tmp / "blocked/etc/x")));
    EXPECT_EQ(kiv_test_slurp(tmp / "blocked/etc"), "a plain file where the directory should be");
}

// A directory on the digest's name (made by hand, or by something else) is
// not a digest: the store moves it aside, whole, and puts the new pair in.
// Before, the digest's rename failed on it and the store deleted the entry
// it had just put in place, so the next start found no configuration.
TEST_F(JovConfigEntry, ADirectoryOnTheDigestsNameIsMovedAsideAndTheNewPairLoads)
{
    plant(b1(), "y", "old\n");
    ASSERT_EQ(unlink((b1() + "/etc/y.sha1").c_str()), 0);
    ASSERT_EQ(mkdir((b1() + "/etc/y.sha1").c_str(), 0755), 0);
    ASSERT_TRUE(kiv_test_write_file(b1() + "/etc/y.sha1/keep", "kept"));
    KivLogCapture cap;
    ASSERT_TRUE(jov_config_store_string_entry("y", "new"));
    EXPECT_STREQ(jov_config_load_string_entry("y"), "new");
    std::vector<std::string> names = tmp.list("b1/etc");
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[0], "y");
    EXPECT_EQ(names[1], "y.sha1");
    EXPECT_EQ(names[2].compare(0, 7, "y.sha1."), 0) << names[2];
    EXPECT_EQ(kiv_test_slurp(b1() + "/etc/" + names[2] + "/keep"), "kept");
    // Later stores and loads pass the directory by.
    ASSERT_TRUE(jov_config_store_string_entry("y", "newer"));
    EXPECT_STREQ(jov_config_load_string_entry("y"), "newer");
    EXPECT_EQ(tmp.list("b1/etc").size(), 3u);
    EXPECT_FALSE(cap.has("JOV00129")) << cap.raw();
}

TEST_F(JovConfigEntry, AStoreThatCannotBeWrittenKeepsTheOldEntry)
{
    ASSERT_TRUE(jov_config_store_string_entry("e", "the old entry"));
    // A file size limit fails the new entry's write half way, as a full disk
    // would.
    int rc = kiv_test_run_child([&] {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim = {1000, 1000};
        setrlimit(RLIMIT_FSIZE, &lim);
        std::string big(5000, 'z');
        return jov_config_store_string_entry("e", big.c_str()) ? 0 : 1;
    });
    EXPECT_EQ(rc, 1);
    EXPECT_STREQ(jov_config_load_string_entry("e"), "the old entry");
    EXPECT_EQ(tmp.list("b1/etc"), (std::vector<std::string>{"e", "e.sha1"})) << "no temporary file is left";
}

// Every step of a store that can fail once it has begun moving files, and
// the putting back that follows, failing in turn: a store ends with the old
// pair or the new one, never with neither. Where even the putting back
// fails, the next load finishes one of the two stores from what is left
// (which one depends on the order in which it finds the temporary files).
TEST_F(JovConfigEntry, AStoreThatFailsAnywhereLeavesTheOldPairOrTheNewOne)
{
    struct Case {
        const char *what;
        std::vector<Fault> faults;
        const char *with_old;      // what loads after it when "old" was stored before: "old", "old|new"
        const char *without_old;   // and when nothing was: "-" (nothing), "-|new"
        bool put_back_fails;
    };
    const Case cases[] = {
        {"the old digest cannot be removed", {{"unlink", "e.sha1", 1, 0}}, "old", "-", false},
        {"the new entry cannot go in", {{"rename", "e", 1, 0}}, "old", "-", false},
        {"the new digest cannot go in", {{"rename", "e.sha1", 1, 0}}, "old", "-", false},
        // The new entry was in: the old one cannot come back over it.
        {"the new digest cannot go in, nor the old entry back",
         {{"rename", "e.sha1", 1, 0}, {"rename", "e", 2, 0}}, "old|new", "-", true},
        {"the new digest cannot go in, nor the old digest back",
         {{"rename", "e.sha1", 1, 0}, {"rename", "e.sha1", 2, 0}}, "old", "-", true},
        // Nothing stored before: the new entry that went in goes again.
        {"the new digest cannot go in, nor the new entry out",
         {{"rename", "e.sha1", 1, 0}, {"unlink", "e", 1, 0}}, "old", "-|new", true},
        {"the new entry cannot go in, nor the old entry back",
         {{"rename", "e", 1, 0}, {"rename", "e", 2, 0}}, "old|new", "-", true},
        {"the new entry cannot go in, nor the old digest back",
         {{"rename", "e", 1, 0}, {"rename", "e.sha1", 1, 0}}, "old|new", "-", true},
    };
    for (bool stored_before : {true, false}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.what) + (stored_before ? ", over an old pair" : ", the first store"));
            if (stored_before) {
                ASSERT_TRUE(jov_config_store_string_entry("e", "old"));
            }
            KivLogCapture cap;
            g_faults = c.faults;
            bool stored = jov_config_store_string_entry("e", "new");
            std::vector<Fault> used = g_faults;
            g_faults.clear();
            EXPECT_FALSE(stored);
            EXPECT_TRUE(cap.has("JOV00129", 2, "Failed to write configuration data for entry")) << cap.raw();
            // Every fault of the row was met (the second ones only where the
            // first made the store put back what it found).
            bool put_back_failed = cap.has("JOV00132", 2, "Unable to put back configuration entry");
            EXPECT_EQ(used[0].seen >= used[0].nth, true);
            EXPECT_EQ(put_back_failed, c.put_back_fails && (used.size() < 2 || used[1].seen >= used[1].nth))
                << cap.raw();

            const char *loaded = jov_config_load_string_entry("e");
            std::string got = loaded != nullptr ? loaded : "-";
            std::string allowed = stored_before ? c.with_old : c.without_old;
            EXPECT_NE(("|" + allowed + "|").find("|" + got + "|"), std::string::npos) << "loaded " << got;
            if (loaded == nullptr) {
                EXPECT_FALSE(tmp.exists("b1/etc/e")) << "an entry that does not load";
            }
            if (!put_back_failed) {
                std::vector<std::string> pair = {"e", "e.sha1"};
                EXPECT_EQ(tmp.list("b1/etc"), loaded != nullptr ? pair : std::vector<std::string>{})
                    << "a store that put back what it found leaves no temporary file";
            }
            // Whatever is left over goes with the next store.
            ASSERT_TRUE(jov_config_store_string_entry("e", "next"));
            EXPECT_EQ(tmp.list("b1/etc"), (std::vector<std::string>{"e", "e.sha1"}));
            ASSERT_TRUE(jov_config_remove_entry("e"));
        }
    }
}

TEST_F(JovConfigEntry, AStoreSweepsWhatKilledStoresOfTheEntryLeft)
{
    ASSERT_TRUE(kiv_test_write_file(tmp / "b1/etc/e.Qw3rt9", "half of an entry"));
    ASSERT_TRUE(kiv_test_write_file(tmp / "b1/etc/e.sha1.Zx81ab", "half of a digest"));
    ASSERT_TRUE(kiv_test_write_file(tmp / "b1/etc/other.Qw3rt9", "another entry's"));
    ASSERT_TRUE(jov_config_store_string_entry("e", "v"));
    EXPECT_EQ(tmp.list("b1/etc"), (std::vector<std::string>{"e", "e.sha1", "other.Qw3rt9"}));
    EXPECT_STREQ(jov_config_load_string_entry("e"), "v");
}

// Without the shared lock a temporary file of the entry may be another
// process's store in flight (it holds the lock; this process cannot have it):
// the store leaves it, and writes its own entry all the same.
TEST_F(JovConfigEntry, AStoreWithoutTheLockLeavesTheTemporaryFilesOfOthers)
{
    ASSERT_TRUE(tmp.write("plain", "not a directory"));
    std::string base = b1();
    const char *list[] = {base.c_str(), nullptr};
    jov_config_set_dirs(list, (tmp / "plain/shared").c_str());
    ASSERT_NE(jov_system_lock_shared(), 0) << "the shared lock must be out of reach";
    ASSERT_TRUE(kiv_test_write_file(tmp / "b1/etc/e.Qw3rt9", "another store's entry"));
    ASSERT_TRUE(kiv_test_write_file(tmp / "b1/etc/e.sha1.Zx81ab", "another store's digest"));
    ASSERT_TRUE(jov_config_store_string_entry("e", "v"));
    EXPECT_EQ(tmp.list("b1/etc"), (std::vector<std::string>{"e", "e.Qw3rt9", "e.sha1", "e.sha1.Zx81ab"}));
    EXPECT_EQ(kiv_test_slurp(tmp / "b1/etc/e.Qw3rt9"), "another store's entry");
    EXPECT_STREQ(jov_config_load_string_entry("e"), "v");
}

// What a store killed in the middle of putting its files into place leaves,
// and what the next load makes of it.
TEST_F(JovConfigEntry, ALoadFinishesAStoreKilledWhileItsFilesWereMovedIntoPlace)
{
    struct Case {
        const char *what;
        const char *entry;            // content of b1/etc/e (NULL: none)
        const char *entry_temp;       // content of b1/etc/e.Ab12Cd (NULL: none)
        const char *digest_temp_of;   // what b1/etc/e.sha1.Xy34Zw describes (NULL: none)
        const char *expect;           // what the load gives (NULL: nothing)
    };
    const Case cases[] = {
        {"killed before the entry's rename", "old\n", "new\n", "new\n", "new"},
        {"killed before the digest's rename", "new\n", nullptr, "new\n", "new"},
        {"a temporary entry cut short", "old\n", "ne", "new\n", nullptr},
        {"a digest of something else", "old\n", nullptr, "other\n", nullptr},
        {"no temporary file at all", "old\n", nullptr, nullptr, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(kiv_test_write_file(tmp / "b1/etc/e", c.entry));
        if (c.entry_temp != nullptr) {
            ASSERT_TRUE(kiv_test_write_file(tmp / "b1/etc/e.Ab12Cd", c.entry_temp));
        }
        if (c.digest_temp_of != nullptr) {
            ASSERT_TRUE(kiv_test_write_file(tmp / "b1/etc/e.sha1.Xy34Zw", sha1(c.digest_temp_of)));
        }
        KivLogCapture cap;
        const char *loaded = jov_config_load_string_entry("e");
        if (c.expect == nullptr) {
            EXPECT_EQ(loaded, nullptr);
            EXPECT_FALSE(tmp.exists("b1/etc/e")) << "deleted as an entry without its digest";
        } else {
            ASSERT_NE(loaded, nullptr);
            EXPECT_STREQ(loaded, c.expect);
            EXPECT_TRUE(cap.has("JOV00130", 3, "Finished an interrupted store of configuration entry"));
            EXPECT_EQ(tmp.list("b1/etc"), (std::vector<std::string>{"e", "e.sha1"}));
        }
        // What is left over goes with the next store.
        ASSERT_TRUE(jov_config_store_string_entry("e", "next"));
        EXPECT_EQ(tmp.list("b1/etc"), (std::vector<std::string>{"e", "e.sha1"}));
        ASSERT_TRUE(jov_config_remove_entry("e"));
    }
}

TEST_F(JovConfigEntry, NoBaseDirectoryNeverWritesIntoTheSystemEtc)
{
    use_dirs({});
    EXPECT_STREQ(jov_config_get_base_dir(), "");
    std::string name = "kiv-test-entry-" + std::to_string(getpid());
    KivLogCapture cap;
    EXPECT_FALSE(jov_config_store_string_entry(name.c_str(), "v"));
    EXPECT_FALSE(jov_config_store_binary_entry(name.c_str(), "v", 1));
    EXPECT_FALSE(kiv_test_exists("/etc/" + name));
    EXPECT_FALSE(kiv_test_exists("/etc/" + name + ".sha1"));
    EXPECT_EQ(cap.find("JOV00129", 2, name).size(), 2u) << cap.raw();
    EXPECT_EQ(jov_config_load_string_entry(name.c_str()), nullptr);
    EXPECT_TRUE(jov_config_remove_entry(name.c_str()));
}

TEST_F(JovConfigEntry, SecretsAreOwnerOnlyFromTheStart)
{
    mode_t old = umask(0);
    ASSERT_TRUE(jov_config_store_entry(shared().c_str(), "agent_api_key", "k3y", 3, false, 0600));
    ASSERT_TRUE(jov_config_store_shared_string_entry("plain", "p"));
    umask(old);
    EXPECT_EQ(kiv_test_file_mode(shared() + "/etc/agent_api_key"), 0600);
    EXPECT_EQ(kiv_test_file_mode(shared() + "/etc/agent_api_key.sha1"), 0600);
    EXPECT_EQ(kiv_test_file_mode(shared() + "/etc/plain"), 0666);
    EXPECT_STREQ(jov_config_load_shared_string_entry("agent_api_key"), "k3y");
}

// What lies at a secret entry's path when it is narrowed: its own files are
// made owner-only; a link leads nowhere, so a file elsewhere keeps its mode.
TEST_F(JovConfigEntry, NarrowingAnEntryChangesOnlyItsOwnFiles)
{
    enum Planted { OWN_FILES, NOTHING, SYMLINK, HARD_LINK };
    struct Case {
        const char *what;
        Planted planted;
        bool narrowed;
        int entry_mode;    // of the entry afterwards (-1: none)
        int target_mode;   // of the file elsewhere afterwards
    };
    const Case cases[] = {
        {"the entry's own files, readable by others", OWN_FILES, true, 0600, 0644},
        {"no entry", NOTHING, true, -1, 0644},
        {"a symbolic link to a file elsewhere", SYMLINK, false, 0644, 0644},
        {"a second name of a file elsewhere", HARD_LINK, false, 0644, 0644},
    };
    const std::string entry = b1() + "/etc/key", target = tmp / "elsewhere";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(jov_config_remove_entry("key"));
        ASSERT_TRUE(kiv_test_write_file(target, "not an entry"));
        ASSERT_EQ(chmod(target.c_str(), 0644), 0);
        switch (c.planted) {
        case OWN_FILES:
            ASSERT_TRUE(jov_config_store_binary_entry("key", "k", 1));
            ASSERT_EQ(chmod(entry.c_str(), 0644), 0);
            ASSERT_EQ(chmod((entry + ".sha1").c_str(), 0644), 0);
            break;
        case NOTHING:
            break;
        case SYMLINK:
            ASSERT_EQ(symlink(target.c_str(), entry.c_str()), 0);
            break;
        case HARD_LINK:
            ASSERT_EQ(link(target.c_str(), entry.c_str()), 0);
            break;
        }
        KivLogCapture cap;
        EXPECT_EQ(jov_config_restrict_entry(b1().c_str(), "key"), c.narrowed);
        EXPECT_EQ(cap.has("JOV00210", 3, "Unable to restrict access to " + entry), !c.narrowed) << cap.raw();
        EXPECT_EQ(kiv_test_file_mode(entry), c.entry_mode);
        EXPECT_EQ(kiv_test_file_mode(target), c.target_mode);
        if (c.planted == OWN_FILES) {
            EXPECT_EQ(kiv_test_file_mode(entry + ".sha1"), 0600);
            EXPECT_STREQ(jov_config_load_string_entry("key"), "k");
        }
    }
}

// A link swapped in at the entry's path while it is narrowed (a regular file
// one moment, a link to a file elsewhere the next) never passes the change on.
TEST_F(JovConfigEntry, ALinkSwappedInWhileAnEntryIsNarrowedLeavesItsTargetAlone)
{
    const std::string etc = b1() + "/etc", target = tmp / "elsewhere";
    const std::string key = etc + "/key", plain = etc + "/plain", link_path = etc + "/link";
    ASSERT_TRUE(kiv_test_write_file(target, "not an entry"));
    ASSERT_EQ(chmod(target.c_str(), 0644), 0);
    ASSERT_TRUE(kiv_test_write_file(key, "k"));
    constexpr int kSwaps = 20000;
    std::atomic<bool> stop(false), broken(false);
    std::atomic<int> swaps(0);
    std::thread swapper([&] {
        while (!stop && !broken) {
            // A fresh plain file readable by others, then a link, each put in
            // place by a rename so that the path never goes missing.
            int fd = open(plain.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            bool ok = fd >= 0 && fchmod(fd, 0644) == 0;
            if (fd >= 0)
                close(fd);
            ok = ok && rename(plain.c_str(), key.c_str()) == 0 && symlink(target.c_str(), link_path.c_str()) == 0 &&
                 rename(link_path.c_str(), key.c_str()) == 0;
            broken = !ok;
            swaps++;
        }
    });
    KivLogCapture cap;
    while (!broken && swaps < kSwaps && kiv_test_file_mode(target) == 0644)
        jov_config_restrict_entry(b1().c_str(), "key");
    stop = true;
    swapper.join();
    cap.stop();
    ASSERT_FALSE(broken) << "a swap failed";
    EXPECT_EQ(kiv_test_file_mode(target), 0644) << "after " << swaps << " swaps";
}

TEST_F(JovConfigEntry, SharedEntriesAndPaths)
{
    char *p = jov_config_shared_entry_path("n");
    EXPECT_EQ(std::string(p), shared() + "/etc/n");
    kiv_free(p);
    p = jov_config_entry_path("n");
    EXPECT_EQ(std::string(p), b1() + "/etc/n");
    kiv_free(p);
    p = jov_config_digest_file("/d", "n");
    EXPECT_STREQ(p, "/d/etc/n.sha1");
    kiv_free(p);

    ASSERT_TRUE(jov_config_store_shared_binary_entry("sb", "\x00\x01", 2));
    const uint8_t *bytes;
    EXPECT_EQ(jov_config_load_shared_binary_entry("sb", &bytes), 2);
    EXPECT_EQ(jov_config_load_binary_entry("sb", &bytes), -1) << "not in the base directories";
    EXPECT_TRUE(jov_config_remove_shared_entry("sb"));
    EXPECT_EQ(jov_config_load_shared_binary_entry("sb", &bytes), -1);
}

// Another program holds the shared lock half way through a store; a load of
// this one must neither remove the entry nor report it missing, but wait for
// that store and give its value.
TEST_F(JovConfigEntry, ALoadWaitsForTheOtherProgramsStoreInsteadOfRemovingTheEntry)
{
    enum Step { DIGEST_REMOVED, ENTRY_REPLACED };
    struct Case {
        const char *what;
        bool shared;   // a shared load (which locks first) or a base-directory one (which does not)
        Step step;
    };
    const Case cases[] = {
        {"shared load, digest removed", true, DIGEST_REMOVED},
        {"base-directory load, digest removed", false, DIGEST_REMOVED},
        {"base-directory load, new entry beside the digest it read", false, ENTRY_REPLACED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = c.shared ? shared() : b1();
        const std::string entry = dir + "/etc/role_instance_uuid";
        ASSERT_TRUE(jov_config_store_entry(dir.c_str(), "role_instance_uuid", "old", 3, false, 0644));
        KivNotifyPipe locked, release;
        KivChild other([&] {
            kiv_system_lock_shared();
            bool ok = c.step == DIGEST_REMOVED ? unlink((entry + ".sha1").c_str()) == 0
                                               : kiv_test_write_file(entry, "new\n");
            locked.send();
            char ch;
            release.receive(&ch, 20000);
            ok = jov_config_store_entry(dir.c_str(), "role_instance_uuid", "new", 3, false, 0644) && ok;
            kiv_system_unlock_shared();
            return ok ? 0 : 1;
        });
        ASSERT_TRUE(locked.receive());
        auto load = std::async(std::launch::async, [&] {
            const char *v = c.shared ? jov_config_load_shared_string_entry("role_instance_uuid")
                                     : jov_config_load_string_entry_from(dir.c_str(), "role_instance_uuid");
            return std::string(v != nullptr ? v : "(none)");
        });
        EXPECT_EQ(load.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
            << "the load must wait for the lock";
        release.send();
        ASSERT_EQ(load.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_EQ(load.get(), "new");
        ASSERT_TRUE(other.wait());
        EXPECT_EQ(other.exit_code(), 0);
    }
}

// A load that finds an entry broken and cannot take the shared lock leaves
// both files for a load that can.
TEST_F(JovConfigEntry, WithoutTheLockABrokenEntryIsLeftAsItIs)
{
    std::string wrong = sha1("something else");
    plant(b1(), "e", "first\n", &wrong);
    ASSERT_TRUE(tmp.write("plain", "not a directory"));
    std::string base = b1();
    const char *list[] = {base.c_str(), nullptr};
    jov_config_set_dirs(list, (tmp / "plain/shared").c_str());
    KivLogCapture cap;
    EXPECT_EQ(jov_config_load_string_entry("e"), nullptr);
    EXPECT_TRUE(cap.has("JOV00131", 3, "shared lock is not available")) << cap.raw();
    EXPECT_TRUE(cap.has("JOV00128", 2, "checksum mismatch")) << cap.raw();
    EXPECT_TRUE(tmp.exists("b1/etc/e"));
    EXPECT_TRUE(tmp.exists("b1/etc/e.sha1"));

    use_dirs({b1()});
    EXPECT_EQ(jov_config_load_string_entry("e"), nullptr);
    EXPECT_FALSE(tmp.exists("b1/etc/e")) << "removed under the lock";
    EXPECT_FALSE(tmp.exists("b1/etc/e.sha1"));
}

// One process stores an entry over and over while another loads it without
// the lock, as the master does with other products' registrations: not one
// round may lose the entry or a load of it.
TEST_F(JovConfigEntry, StoresRacingLoadsWithoutTheLockLoseNothing)
{
    constexpr int kRounds = 1000;
    const char *name = "role_instance_uuid";
    auto value = [](int round) { return "uuid-" + std::to_string(round); };
    ASSERT_TRUE(jov_config_store_string_entry(name, value(-1).c_str()));
    KivNotifyPipe loading, done;
    KivChild storer([&] {
        char ch;
        if (!loading.receive(&ch, 20000))
            return 100;
        int lost = 0;
        for (int round = 0; round < kRounds; round++) {
            bool stored = jov_config_store_string_entry(name, value(round).c_str());
            kiv_shared_lock_guard lock;
            const char *now = jov_config_load_string_entry(name);
            if (!stored || now == nullptr || value(round) != now)
                lost++;
        }
        done.send();
        return lost < 99 ? lost : 99;
    });
    int loads = 0, lost_loads = 0;
    loading.send();
    do {
        const char *v = jov_config_load_string_entry_from(b1().c_str(), name);
        loads++;
        if (v == nullptr || strncmp(v, "uuid-", 5) != 0)
            lost_loads++;
    } while (!done.receive(nullptr, 0));
    ASSERT_TRUE(storer.wait(300000));
    EXPECT_EQ(storer.exit_code(), 0) << "rounds whose entry was gone or wrong right after its store";
    EXPECT_EQ(lost_loads, 0) << "of " << loads << " loads";
    EXPECT_STREQ(jov_config_load_string_entry(name), value(kRounds - 1).c_str());
}

struct FindCase {
    const char *installer, *mode;
    std::vector<std::string> existing;   // under <shared>/lib
    std::vector<std::string> expect;
};

TEST(JovConfigFindBaseDirs, OrderOfTheSearch)
{
    if (!kiv_test_in_sandbox())
        GTEST_SKIP() << "changes " KIV_BUILD_SHARED_DIR "/lib: run inside tests/sandbox/kiv-sandbox";
    const std::string lib = std::string(KIV_BUILD_SHARED_DIR) + "/lib/";
    const FindCase cases[] = {
        {"pdl", "agent",
         {"ob-agent", "gxl-agent", "agent", "pdl-agent", "sqn-agent", "fyr-agent", "gxl-local"},
         {"agent", "pdl-agent", "gxl-agent", "fyr-agent", "sqn-agent", "ob-agent"}},
        {"pdl", "agent", {"sqn-agent", "gxl-local"}, {"sqn-agent"}},
        {"ob", "local", {"ob-local", "gxl-local", "local", "agent"}, {"local", "ob-local", "gxl-local"}},
        {"zz", "remote", {"zz-remote", "remote", "pdl-remote"}, {"remote", "zz-remote", "pdl-remote"}},
        {"gxl", "agent", {}, {}},
    };
    for (const FindCase &c : cases) {
        std::string cmd = "rm -rf '" + lib + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
        for (const std::string &d : c.existing)
            ASSERT_EQ(kiv_path_mkdir_p((lib + d).c_str()), 0);
        char *list[JOV_CONFIG_MAX_BASE_DIRS + 1] = {};
        const char *shared = "";
        jov_config_find_base_dirs(list, &shared, c.installer, c.mode);
        EXPECT_STREQ(shared, KIV_BUILD_SHARED_DIR);
        std::vector<std::string> got;
        for (int i = 0; list[i] != nullptr; i++) {
            got.push_back(std::string(list[i]).substr(lib.size()));
            kiv_free(list[i]);
        }
        EXPECT_EQ(got, c.expect) << c.installer << " " << c.mode;
        EXPECT_EQ(std::string(jov_config_get_base_dir()), c.expect.empty() ? "" : lib + c.expect[0]);
    }
    std::string cmd = "rm -rf '" + lib + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    jov_config_set_dirs(nullptr, nullptr);
}

TEST(JovConfigFindBaseDirs, RootDirectoryFromTheCommandLineIsTheWholeList)
{
    char root[] = "/opt/root";
    char *list[JOV_CONFIG_MAX_BASE_DIRS + 1] = {root, nullptr};
    const char *shared = "/elsewhere";
    jov_config_find_base_dirs(list, &shared, "gxl", "agent");
    EXPECT_EQ(list[0], root);
    EXPECT_EQ(list[1], nullptr);
    EXPECT_STREQ(shared, "/elsewhere");
    EXPECT_STREQ(jov_config_get_base_dir(), "/opt/root");
    EXPECT_STREQ(jov_config_get_shared_dir(), "/elsewhere");
    EXPECT_EQ(jov_config_get_base_dirs()[1], nullptr);
    jov_config_set_dirs(nullptr, nullptr);
    EXPECT_STREQ(jov_config_get_shared_dir(), KIV_BUILD_SHARED_DIR);
}

}  // namespace
