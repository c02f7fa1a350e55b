/*
 * Checks the kiv_system queries against surroundings the tests control: shell scripts that pose as
 * dmidecode, dpkg-query and rpm, private namespaces for host name, interfaces and /var, and the
 * kernel's own figures for memory and processors. Work that would disturb the test process, or
 * that depends on a value cached per process, runs in a child. The child reports the failing step
 * as its exit code and hands text back through files in a temporary directory, which the parent
 * reads once the child has ended. Tables of cases drive the UUID, package and DHCP tests, with the
 * row's description printed on a mismatch. The namespace tests need the privilege to unshare;
 * without it they fail with code 10 instead of skipping.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <vector>

#include "jov_process.h"
#include "jov_sysinfo.h"
#include "kiv_alloc.h"
#include "kiv_log.h"
#include "kiv_sysinfo.h"
#include "kiv_test_support.h"

namespace {

// Registered while static objects are initialised, because the environment must be known before
// the tests are started. The framework takes ownership of the object and deletes it, so nothing
// here may do so; the pointer only gives the call a place to run.
const ::testing::Environment *const kSystemLayer = ::testing::AddGlobalTestEnvironment(new KivSystemLayer);

// Puts a directory first on PATH while it lives: the stand-in host programs
// are found there, as the real ones would be.
class PathFirst {
public:
    explicit PathFirst(const std::string &dir)
    {
        const char *old = getenv("PATH");
        // Copied before setenv runs, since the pointer from getenv may no longer be valid once the
        // variable changes. An unset PATH is saved as an empty string and comes back as one.
        saved_ = old != NULL ? old : "";
        setenv("PATH", (dir + ":" + saved_).c_str(), 1);
    }
    // Objects of this class must be destroyed in the reverse order of their creation, or an older
    // PATH would be put back too early. Block scope gives that order.
    ~PathFirst() { setenv("PATH", saved_.c_str(), 1); }

private:
    std::string saved_;
};

std::string replace_all(std::string text, const std::string &from, const std::string &to)
{
    // The search goes on behind the inserted text, so a replacement may contain the text it
    // replaces. quoted() relies on this: it replaces a quote with four characters that include
    // quotes, and a search from the same position would never end. An empty `from` is not allowed,
    // because it matches everywhere.
    for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
        text.replace(pos, from.size(), to);
    return text;
}

// Single-quoted for the shell.
std::string quoted(const std::string &text)
{
    // A single quote cannot be escaped inside single quotes, so the string is closed, an escaped
    // quote added and the string opened again: it's becomes 'it'\''s'.
    return "'" + replace_all(text, "'", "'\\''") + "'";
}

// ---------------------------------------------------------------------------
// Machine UUID

struct UuidCase {
    const char *what;
    const char *output;   // NULL: no dmidecode on PATH at all
    int exit_code;
    const char *uuid;     // NULL: no UUID
    const char *code;     // the record expected, or NULL
};

const char kDell[] = "\tUUID: 4C4C4544-0042-3510-8052-B4C04F564833\n";
// The expected UUID is as printed only when the tool is at least 2.10 and the table at least
// SMBIOS 2.6; otherwise the bytes of the first three groups are reversed, so 4C4C4544-0042-3510
// becomes 44454C4C-4200-1035, and the last two groups stay. The 2.10 row also guards against
// comparing versions as decimal fractions, where 2.10 would come before 2.9. When either version
// line is absent the byte order cannot be decided, and the query must give NULL instead of a UUID
// that may be wrong.
const UuidCase kUuids[] = {
    {"new tool, new table: as printed", "# dmidecode 2.12\nSMBIOS 2.7 present.\n\nHandle 0x0001, DMI type 1, 27 bytes\n"
                                        "System Information\n\tManufacturer: Dell Inc.\n\tUUID: "
                                        "4C4C4544-0042-3510-8052-B4C04F564833\n",
     0, "4C4C4544-0042-3510-8052-B4C04F564833", "JOV00236"},
    {"table before SMBIOS 2.6: first three groups swapped", "# dmidecode 2.12\nSMBIOS 2.4 present.\n\tUUID: "
                                                            "4C4C4544-0042-3510-8052-B4C04F564833\n",
     0, "44454C4C-4200-1035-8052-B4C04F564833", NULL},
    {"tool 2.9: swapped", "# dmidecode 2.9\nSMBIOS 2.7 present.\n\tUUID: 4C4C4544-0042-3510-8052-B4C04F564833\n", 0,
     "44454C4C-4200-1035-8052-B4C04F564833", NULL},
    {"tool 2.10 with SMBIOS 2.6: as printed", "# dmidecode 2.10\nSMBIOS 2.6 present.\n\tUUID: "
                                              "4C4C4544-0042-3510-8052-B4C04F564833\n",
     0, "4C4C4544-0042-3510-8052-B4C04F564833", NULL},
    {"SMBIOS 3 with its docrev", "# dmidecode 3.4\nGetting SMBIOS data from sysfs.\nSMBIOS 3.2.0 present.\n"
                                 "Table at 0x000E9B70.\n\nHandle 0x0001, DMI type 1, 27 bytes\nSystem Information\n"
                                 "\tUUID: 4C4C4544-0042-3510-8052-B4C04F564833\n",
     0, "4C4C4544-0042-3510-8052-B4C04F564833", NULL},
    {"SMBIOS 3 without docrev", "# dmidecode 3.1\nSMBIOS 3.0 present.\n\tUUID: 4C4C4544-0042-3510-8052-B4C04F564833\n",
     0, "4C4C4544-0042-3510-8052-B4C04F564833", NULL},
    {"lower case becomes upper case", "# dmidecode 3.4\nSMBIOS 3.3.0 present.\n\tUUID: "
                                      "ec2a1b4c-9d3e-4f5a-b6c7-d8e9f0a1b2c3\n",
     0, "EC2A1B4C-9D3E-4F5A-B6C7-D8E9F0A1B2C3", NULL},
    {"CR LF line ends", "# dmidecode 3.4\r\nSMBIOS 3.2.0 present.\r\n\tUUID: 4C4C4544-0042-3510-8052-B4C04F564833\r\n",
     0, "4C4C4544-0042-3510-8052-B4C04F564833", NULL},
    {"no version line", "SMBIOS 2.7 present.\n\tUUID: 4C4C4544-0042-3510-8052-B4C04F564833\n", 0, NULL, "JOV00235"},
    {"no SMBIOS line", "# dmidecode 3.4\n\tUUID: 4C4C4544-0042-3510-8052-B4C04F564833\n", 0, NULL, "JOV00235"},
    {"UUID not settable", "# dmidecode 3.4\nSMBIOS 3.2.0 present.\n\tUUID: Not Settable\n", 0, NULL, "JOV00235"},
    {"last groups of the wrong length", "# dmidecode 3.4\nSMBIOS 3.2.0 present.\n\tUUID: "
                                        "4C4C4544-0042-3510-8052-B4C04F5648331\n",
     0, NULL, "JOV00235"},
    // A UUID line must hold a UUID: any other text would become the machine's identity.
    {"last groups of other characters", "# dmidecode 2.9\nSMBIOS 2.4 present.\n\tUUID: "
                                        "4C4C4544-0042-3510-805\xff-\xfe" "4C04F564833\n",
     0, NULL, "JOV00235"},
    {"first groups short or signed", "# dmidecode 3.4\nSMBIOS 3.2.0 present.\n\tUUID: -1-42-3510-8052-B4C04F564833\n",
     0, NULL, "JOV00235"},
    {"dmidecode fails", "# dmidecode 3.4\n/dev/mem: Permission denied\n", 1, NULL, "JOV00234"},
    {"dmidecode missing", NULL, 0, NULL, "JOV00234"},
};

// Runs the query in a fresh process (the UUID is cached for the process)
// and gives "<uuid or NULL> <codes seen>".
std::string machine_uuid_in_child(const KivTempDir &tmp, const std::string &code)
{
    // The child can return no more than a small exit code, so the text travels through this file.
    std::string result = tmp / "result";
    int rc = kiv_test_run_child([&]() {
        PathFirst path(tmp / "bin");
        KivLogCapture log;
        const char *uuid = kiv_system_get_machine_uuid();
        log.stop();
        std::string text = uuid != NULL ? uuid : "NULL";
        // The code is added only when the record was really logged. A record that stays out
        // therefore makes the returned text differ from the expected one, and one comparison in
        // the caller covers both UUID and log. An empty code means the log is not examined.
        if (!code.empty() && log.has(code))
            text += " " + code;
        return kiv_test_write_file(result, text) ? 0 : 1;
    });
    return rc == 0 ? tmp.read("result") : "child failed";
}

void write_dmidecode(const KivTempDir &tmp, const std::string &output, int exit_code)
{
    // The output is kept in a file of its own and copied by cat, so bytes such as \xff and CR
    // reach the query unchanged, with no shell quoting or printf in between.
    ASSERT_TRUE(tmp.write("dmi.out", output));
    // The script refuses arguments with status 99, so the query has to call dmidecode without
    // options. Each accepted run adds a line to "runs", which lets a test count how often the tool
    // was started. Writing the script again replaces output and status but keeps that count.
    ASSERT_TRUE(tmp.write("bin/dmidecode",
                          "#!/bin/sh\n[ $# -eq 0 ] || exit 99\necho run >> " + quoted(tmp / "runs") + "\ncat " +
                              quoted(tmp / "dmi.out") + "\nexit " + std::to_string(exit_code) + "\n",
                          0755));
}

TEST(KivSysinfo, MachineUuidFollowsTheToolAndTableVersions)
{
    for (const UuidCase &c : kUuids) {
        // A new directory for each row, so no script or output is left over from the row before.
        KivTempDir tmp;
        // Makes sure the directory that goes on PATH exists, also in the row that writes no
        // dmidecode.
        ASSERT_TRUE(tmp.write("bin/.keep", ""));
        if (c.output != NULL)
            write_dmidecode(tmp, c.output, c.exit_code);
        // Has the form that machine_uuid_in_child gives, for example "NULL JOV00234" for a failing
        // tool, or the bare UUID when the row names no code.
        std::string want = std::string(c.uuid != NULL ? c.uuid : "NULL") + (c.code != NULL ? " " + std::string(c.code) : "");
        EXPECT_EQ(machine_uuid_in_child(tmp, c.code != NULL ? c.code : ""), want) << c.what;
    }
}

TEST(KivSysinfo, MachineUuidIsCachedAfterSuccessOnly)
{
    KivTempDir tmp;
    write_dmidecode(tmp, "# dmidecode 3.4\n", 1);
    std::string result = tmp / "result";
    // All three queries must share one process, because the cache does not outlive it. The return
    // values 10, 11 and 12 tell which step failed.
    int rc = kiv_test_run_child([&]() {
        PathFirst path(tmp / "bin");
        if (kiv_system_get_machine_uuid() != NULL)
            return 10;
        // The tool now succeeds. Had the failure been cached, the next call would still give NULL
        // and the child would end with 11.
        write_dmidecode(tmp, std::string("# dmidecode 3.4\nSMBIOS 3.2.0 present.\n") + kDell, 0);
        const char *first = kiv_system_get_machine_uuid();
        const char *second = kiv_system_get_machine_uuid();
        if (first == NULL || second == NULL || strcmp(first, second) != 0)
            return 11;
        return kiv_test_write_file(result, first) ? 0 : 12;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(tmp.read("result"), "4C4C4544-0042-3510-8052-B4C04F564833");
    // The failed run and one successful run; the third call used the cache.
    EXPECT_EQ(tmp.read("runs"), "run\nrun\n");
}

// ---------------------------------------------------------------------------
// Package versions

// Stand-in dpkg-query and rpm answering from tables. "@" in every text is
// the temporary directory. A path or package missing from a table gives the
// tools' "not found" answer (exit 1).
struct PackageTools {
    std::map<std::string, std::string> search;   // path -> dpkg-query --search output
    std::map<std::string, std::string> show;     // package -> version
    std::map<std::string, std::string> rpm;      // path -> rpm output
};

// Turns a table into arms of a shell case statement. With root /tmp/t, the entry "@/a" -> "pkga:
// @/a\n" becomes '/tmp/t/a') printf '%s' 'pkga: /tmp/t/a' with the newline inside the quotes.
// Quoting the pattern makes the shell compare it literally, and '%s' prints the answer as it is,
// without interpreting percent signs or backslashes and without adding a line end. An empty table
// gives no arms, so the caller's default arm answers.
std::string case_arms(const std::map<std::string, std::string> &table, const std::string &root)
{
    std::string arms;
    for (const auto &e : table)
        arms += "  " + quoted(replace_all(e.first, "@", root)) + ") printf '%s' " +
                quoted(replace_all(e.second, "@", root)) + " ;;\n";
    return arms;
}

void write_package_tools(const KivTempDir &tmp, const PackageTools &tools)
{
    // Both scripts append to one file, which therefore shows the order of calls across the two
    // tools.
    std::string calls = quoted(tmp / "calls");
    // The call is recorded before its arguments are checked, so a refused call leaves a trace too.
    // Only a search for one path and a version request for one package are answered; other forms
    // end with status 2. ${Version} stands in single quotes because it is a dpkg-query format and
    // must not be expanded by the shell. The "not found" message goes to standard error.
    std::string dpkg = "#!/bin/sh\necho \"dpkg-query $*\" >> " + calls +
                       "\nif [ \"$1\" = --search ]; then\n case \"$2\" in\n" + case_arms(tools.search, tmp.path()) +
                       "  *) echo \"dpkg-query: no path found matching pattern $2\" >&2; exit 1 ;;\n esac\n"
                       "elif [ \"$1\" = '--showformat=${Version}' ] && [ \"$2\" = --show ]; then\n case \"$3\" in\n" +
                       case_arms(tools.show, tmp.path()) +
                       "  *) echo \"dpkg-query: no packages found matching $3\" >&2; exit 1 ;;\n esac\n"
                       "else\n exit 2\nfi\n";
    std::string rpm = "#!/bin/sh\necho \"rpm $*\" >> " + calls +
                      "\n[ \"$1 $2 $4\" = '--query --file --queryformat' ] && [ \"$5\" = '%{VERSION}\n' ] || exit 2\n"
                      "case \"$3\" in\n" +
                      case_arms(tools.rpm, tmp.path()) + "  *) echo \"file $3 is not owned by any package\"; exit 1 ;;\nesac\n";
    ASSERT_TRUE(tmp.write("bin/dpkg-query", dpkg, 0755));
    ASSERT_TRUE(tmp.write("bin/rpm", rpm, 0755));
}

struct PackageCase {
    const char *what;
    const char *query;   // "@" is the temporary directory
    PackageTools tools;
    // True with an empty version means the file is not installed; false means it exists but no
    // version could be settled. Both leave the buffer empty, so the two must be read together.
    bool result;
    const char *version;
    const char *code;    // a record that must be there, or NULL
};

// The owners come before ": " and the path, so in "pkga, pkgb:i386: <path>" the colon without a
// blank belongs to the second name and the owners are pkga and pkgb:i386. Several owners or rpm
// lines are accepted when their versions agree. Disagreeing deb owners leave the question to rpm,
// while rpm versions that disagree end in false. A path for which both tools have no answer is a
// failure only if the file exists.
const PackageCase kPackages[] = {
    {"deb package of the file", "@/real/bin/tool", {{{"@/real/bin/tool", "pkga: @/real/bin/tool\n"}}, {{"pkga", "1.2-3"}}, {}},
     true, "1.2-3", "JOV00224"},
    {"multi-arch owner keeps its architecture", "@/real/bin/tool",
     {{{"@/real/bin/tool", "libfoo:amd64: @/real/bin/tool\n"}}, {{"libfoo:amd64", "2.0+b1"}}, {}}, true, "2.0+b1", NULL},
    {"several owners with one version", "@/real/bin/tool",
     {{{"@/real/bin/tool", "pkga, pkgb:i386: @/real/bin/tool\n"}}, {{"pkga", "1.0"}, {"pkgb:i386", "1.0"}}, {}}, true,
     "1.0", NULL},
    {"owners that disagree fall through to rpm", "@/real/bin/tool",
     {{{"@/real/bin/tool", "pkga, pkgb: @/real/bin/tool\n"}}, {{"pkga", "1.0"}, {"pkgb", "2.0"}},
      {{"@/real/bin/tool", "7.1\n"}}},
     true, "7.1", "JOV00226"},
    {"a line for another file is skipped", "@/real/bin/tool",
     {{{"@/real/bin/tool", "pkgx: @/real/bin/tool2\npkga: @/real/bin/tool\n"}}, {{"pkga", "5"}, {"pkgx", "6"}}, {}},
     true, "5", "JOV00223"},
    {"diversions name no owner", "@/real/bin/tool",
     {{{"@/real/bin/tool", "diversion by pkgd from: @/real/bin/tool\ndiversion by pkgd to: @/real/bin/tool.distrib\n"
                           "pkga: @/real/bin/tool\n"}},
      {{"pkga", "3"}},
      {}},
     true, "3", NULL},
    {"known only as given, through a linked directory", "@/alias/bin/tool",
     {{{"@/alias/bin/tool", "pkga: @/alias/bin/tool\n"}}, {{"pkga", "8"}}, {}}, true, "8", "JOV00222"},
    {"known only in resolved form", "@/alias/bin/tool",
     {{{"@/real/bin/tool", "pkga: @/real/bin/tool\n"}}, {{"pkga", "9"}}, {}}, true, "9", NULL},
    {"a linked file belongs to its target's package", "@/real/bin/link",
     {{{"@/real/bin/tool", "pkga: @/real/bin/tool\n"}}, {{"pkga", "10"}}, {}}, true, "10", NULL},
    {"owner without a readable version", "@/real/bin/tool", {{{"@/real/bin/tool", "pkga: @/real/bin/tool\n"}}, {}, {}},
     false, "", "JOV00225"},
    {"rpm package", "@/real/bin/tool", {{}, {}, {{"@/real/bin/tool", "4.5\n"}}}, true, "4.5", "JOV00222"},
    {"rpm lists one version twice", "@/real/bin/tool", {{}, {}, {{"@/real/bin/tool", "4.5\n\n4.5\n"}}}, true, "4.5", NULL},
    {"rpm versions that disagree", "@/real/bin/tool", {{}, {}, {{"@/real/bin/tool", "4.5\n4.6\n"}}}, false, "",
     "JOV00229"},
    {"no package type knows the file", "@/real/bin/tool", {{}, {}, {}}, false, "", "JOV00233"},
    {"a file that does not exist is not installed", "@/real/bin/missing", {{}, {}, {}}, true, "", "JOV00231"},
    {"a directory on the way that does not exist", "@/nowhere/bin/tool", {{}, {}, {}}, true, "", "JOV00231"},
};

// Gives the tests one file that can be reached by three names: real/bin/tool itself, real/bin/link
// through a link to the file, and alias/bin/tool through a link to the directory. This is what
// separates the path as given from its resolved form.
class KivSysinfoPackages : public KivTempDirTest {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp.write("real/bin/tool", "binary"));
        // The link target is relative to the directory that holds the link, so it names
        // real/bin/tool.
        ASSERT_EQ(symlink("tool", (tmp / "real/bin/link").c_str()), 0);
        ASSERT_EQ(symlink("real", (tmp / "alias").c_str()), 0);
    }
};

TEST_F(KivSysinfoPackages, VersionOfTheOwningPackage)
{
    // Lives for the whole loop; the rows only replace the scripts in that directory.
    PathFirst path(tmp / "bin");
    for (const PackageCase &c : kPackages) {
        write_package_tools(tmp, c.tools);
        unlink((tmp / "calls").c_str());
        // Filled beforehand so that a query which fails without touching the buffer is noticed:
        // the rows with result false expect an empty string, not "stale".
        char version[64] = "stale";
        KivLogCapture log;
        bool ok = kiv_system_get_prod_version(replace_all(c.query, "@", tmp.path()).c_str(), version, sizeof version);
        log.stop();
        EXPECT_EQ(ok, c.result) << c.what;
        EXPECT_STREQ(version, c.version) << c.what;
        if (c.code != NULL) {
            EXPECT_TRUE(log.has(c.code)) << c.what << "\n" << log.raw();
        }
    }
}

TEST_F(KivSysinfoPackages, NothingIsAskedForAFileThatDoesNotExist)
{
    PathFirst path(tmp / "bin");
    // The tables are empty, but the scripts would still record a call. That makes the absence of
    // "calls" proof that neither was started.
    write_package_tools(tmp, {});
    char version[16];
    EXPECT_TRUE(kiv_system_get_prod_version((tmp / "real/bin/missing").c_str(), version, sizeof version));
    EXPECT_FALSE(tmp.exists("calls"));
}

TEST_F(KivSysinfoPackages, ResolvedPathIsAskedFirstAndAnswerCutToTheBuffer)
{
    PathFirst path(tmp / "bin");
    write_package_tools(tmp, {{{"@/alias/bin/tool", "pkga: @/alias/bin/tool\n"}}, {{"pkga", "1:2.34.5-6"}}, {}});
    // Room for four characters and the terminator, so "1:2.34.5-6" is cut to "1:2.". The query
    // still reports success, in contrast to the host name query, which refuses a buffer that is
    // too small.
    char version[5];
    EXPECT_TRUE(kiv_system_get_prod_version((tmp / "alias/bin/tool").c_str(), version, sizeof version));
    EXPECT_STREQ(version, "1:2.");
    std::string root = tmp.path();
    // The search table knows only the alias path. The resolved path is asked first and not found,
    // then the path as given finds pkga, and last the version of pkga is requested. rpm does not
    // appear because the deb answer was enough.
    EXPECT_EQ(tmp.read("calls"), "dpkg-query --search " + root + "/real/bin/tool\n" + "dpkg-query --search " + root +
                                     "/alias/bin/tool\n" + "dpkg-query --showformat=${Version} --show pkga\n");
}

TEST_F(KivSysinfoPackages, WithoutPackageToolsNoTypeKnowsTheFile)
{
    // An empty directory first on PATH, and a PATH without any tool at all.
    KivLogCapture log;
    std::string saved = getenv("PATH") != NULL ? getenv("PATH") : "";
    // PathFirst would not do here: it keeps the former PATH behind the new directory, and the
    // host's own package tools would then be found.
    setenv("PATH", (tmp / "empty").c_str(), 1);
    char version[16];
    bool ok = kiv_system_get_prod_version((tmp / "real/bin/tool").c_str(), version, sizeof version);
    setenv("PATH", saved.c_str(), 1);
    log.stop();
    // False, unlike the result for a path that does not exist, because this file is there and its
    // package is what remains unknown.
    EXPECT_FALSE(ok);
    EXPECT_TRUE(log.has("JOV00222", 0, "exit status 0xfd"));
    EXPECT_TRUE(log.has("JOV00233", KIV_LOG_WARNING));
}

// Gives the standard output of a shell command, with any final newline kept. The exit status is
// not looked at, and a command that cannot be started gives an empty string, so callers must check
// for text they depend on.
std::string shell_output(const std::string &command)
{
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (p == NULL)
        return out;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

TEST(KivSysinfo, RealDpkgQueryOnThisHost)
{
    if (access("/usr/bin/dpkg-query", X_OK) != 0)
        GTEST_SKIP() << "not a Debian host";
    // The single quotes keep ${Version} from the shell. The format has no newline, so the output
    // can be compared with the query's answer directly.
    std::string coreutils = shell_output("dpkg-query --showformat='${Version}' --show coreutils");
    // Without this stop, an empty reference would match an empty answer and the comparison below
    // would prove nothing.
    ASSERT_FALSE(coreutils.empty());
    // /bin is a link to /usr/bin here: both forms name the package's file.
    for (const char *path : {"/bin/ls", "/usr/bin/ls"}) {
        char version[64] = "";
        EXPECT_TRUE(kiv_system_get_prod_version(path, version, sizeof version)) << path;
        EXPECT_EQ(version, coreutils) << path;
    }

    // The C library this test runs on belongs to a multi-arch package.
    std::string maps;
    ASSERT_TRUE(kiv_test_read_file("/proc/self/maps", &maps));
    size_t at = maps.find("/libc.so.6");
    ASSERT_NE(at, std::string::npos);
    // The path is the last field of a maps line and follows blanks. `at` is the slash before the
    // file name, so the nearest blank to its left ends just before the path; from there up to the
    // end of "/libc.so.6" is the full name.
    size_t start = maps.rfind(' ', at) + 1;
    std::string libc = maps.substr(start, at + strlen("/libc.so.6") - start);
    // Only the last directory is taken from the mapped path and put below /lib, so
    // /usr/lib/x86_64-linux-gnu/libc.so.6 is looked up as /lib/x86_64-linux-gnu/libc.so.6. The
    // query under test gets the mapped path itself and must find the same owner.
    std::string owner = shell_output("dpkg-query --search /lib/$(basename $(dirname " + libc + "))/libc.so.6");
    // Cut at a colon followed by a blank, so "libc6:amd64: /lib/..." gives "libc6:amd64" with its
    // architecture. The check below insists on that inner colon, as otherwise the multi-arch case
    // would go untested.
    std::string package = owner.substr(0, owner.find(": "));
    ASSERT_NE(package.find(':'), std::string::npos) << owner;
    std::string libc_version = shell_output("dpkg-query --showformat='${Version}' --show " + package);
    char version[64] = "";
    EXPECT_TRUE(kiv_system_get_prod_version(libc.c_str(), version, sizeof version)) << libc;
    EXPECT_EQ(version, libc_version) << libc << " of " << package;
}

// ---------------------------------------------------------------------------
// OS version, memory, processors

TEST(KivSysinfo, OsVersionJoinsTheKernelNames)
{
    struct utsname u;
    ASSERT_EQ(uname(&u), 0);
    const char *text = kiv_system_get_os_version_info();
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text),
              std::string(u.sysname) + "; " + u.release + "; " + u.version + "; " + u.machine);
    // Compares addresses, not text: a second call must return the same buffer.
    EXPECT_EQ(kiv_system_get_os_version_info(), text);
}

TEST(KivSysinfo, MemoryAndProcessorsMatchTheKernelsOwnFigures)
{
    std::string meminfo;
    ASSERT_TRUE(kiv_test_read_file("/proc/meminfo", &meminfo));
    unsigned long long kib = 0;
    // Matches at the start of the text only, so MemTotal has to be the first line. The blank in
    // the format accepts any number of blanks before the figure.
    ASSERT_EQ(sscanf(meminfo.c_str(), "MemTotal: %llu kB", &kib), 1);
    uint64_t mb = 0;
    ASSERT_TRUE(kiv_system_get_total_mem_mb(&mb));
    // Rounded down: 16303412 kB are 15921 MB.
    EXPECT_EQ(mb, kib / 1024);
    // Above 4 GiB on a 64-bit host the 32-bit build must not wrap.
    EXPECT_GT(mb, 0u);

    std::string online;
    ASSERT_TRUE(kiv_test_read_file("/sys/devices/system/cpu/online", &online));
    uint32_t expect = 0;
    // Counts the processors in a list such as "0-3,8" and a newline. The range gives 3 - 0 + 1 = 4
    // and n = 3, so the next position is 4, behind the comma. There "8" fails the range format, is
    // read as a single number and adds 1, for a total of 5. The position then reaches the end of
    // the text.
    for (size_t pos = 0; pos < online.size();) {
        unsigned a = 0, b = 0;
        int n = 0;
        if (sscanf(online.c_str() + pos, "%u-%u%n", &a, &b, &n) == 2)
            expect += b - a + 1;
        else if (sscanf(online.c_str() + pos, "%u%n", &a, &n) == 1)
            expect += 1;
        else
            break;
        // The extra one steps over the comma or the final newline. Text that is not a number
        // leaves the loop before this point, so the position advances in each pass that gets here.
        pos += (size_t)n + 1;
    }
    uint32_t count = 0;
    ASSERT_TRUE(kiv_system_get_cpu_count(&count));
    EXPECT_EQ(count, expect);
}

// ---------------------------------------------------------------------------
// Host name

TEST(KivSysinfo, HostNameLowerCasedAndItsErrors)
{
    int rc = kiv_test_run_child([]() {
        // The name is changed in a UTS namespace of the child's own, so the host keeps its name.
        // The length of 13 leaves out the terminator.
        if (unshare(CLONE_NEWUTS) != 0 || sethostname("Kiv-Test-HOST", 13) != 0)
            return 10;
        char buf[64];
        // The jov call gives the name as set and the kiv call gives it in lower case; checking
        // both shows where the change is made.
        if (jov_system_get_hostname(buf, sizeof buf) != 0 || strcmp(buf, "Kiv-Test-HOST") != 0)
            return 11;
        if (kiv_system_get_hostname(buf, sizeof buf) != 0 || strcmp(buf, "kiv-test-host") != 0)
            return 12;
        // Too small: an error and an empty buffer, never a cut name.
        char small[6] = "xxxxx";
        // The name needs 14 bytes with its terminator and the buffer has 6.
        int err = kiv_system_get_hostname(small, sizeof small);
        if (err == 0 || small[0] != '\0')
            return 13;
        if (sethostname("", 0) != 0)
            return 14;
        // Set to a character first, so that the empty string afterwards must have been written by
        // the call. An empty host name counts as an error, ENOENT, not as a valid result.
        buf[0] = 'x';
        if (kiv_system_get_hostname(buf, sizeof buf) != ENOENT || buf[0] != '\0')
            return 15;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

// ---------------------------------------------------------------------------
// Interface addresses

const char *ip_tool()
{
    // Fixed places are tried instead of PATH, whose value may lack the sbin directories. The
    // result points to a string literal and must not be freed.
    for (const char *p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
        if (access(p, X_OK) == 0)
            return p;
    }
    return NULL;
}

// Writes one line per address in the form "<name> <ip>/<prefix>". The words "error" and "names
// differ" cannot be taken for such a line, so they make the checks in the caller fail and show up
// in their messages.
std::string describe_addrs()
{
    uint32_t count = 0;
    kiv_local_addr *addrs = NULL;
    if (kiv_system_get_local_addrs(&count, &addrs) != 0)
        return "error";
    std::string text;
    for (uint32_t i = 0; i < count; i++) {
        char ip[INET6_ADDRSTRLEN] = "";
        const kiv_local_addr &a = addrs[i];
        // Any family other than AF_INET is read as IPv6, so this holds only while the query gives
        // no third family.
        if (a.address.ss_family == AF_INET)
            inet_ntop(AF_INET, &((const struct sockaddr_in *)&a.address)->sin_addr, ip, sizeof ip);
        else
            inet_ntop(AF_INET6, &((const struct sockaddr_in6 *)&a.address)->sin6_addr, ip, sizeof ip);
        if (strcmp(a.name, a.name2) != 0)
            return "names differ";
        text += std::string(a.name) + " " + ip + "/" + std::to_string(a.prefix_len) + "\n";
    }
    // The array is released as one block; its entries own nothing that is released here.
    kiv_free(addrs);
    return text;
}

TEST(KivSysinfo, LocalAddressesOfInterfacesThatAreUp)
{
    const char *ip = ip_tool();
    if (ip == NULL)
        GTEST_SKIP() << "no ip tool";
    KivTempDir tmp;
    int rc = kiv_test_run_child([&]() {
        // A network namespace of our own: its loopback starts down.
        if (unshare(CLONE_NEWNET) != 0)
            return 10;
        std::string tool = ip;
        // Both addresses are assigned while the interface is still down, so the first listing has
        // something to leave out.
        if (system((tool + " addr add 10.9.9.9/24 dev lo").c_str()) != 0 ||
            system((tool + " addr add 10.8.0.1/32 dev lo").c_str()) != 0)
            return 11;
        std::string down = describe_addrs();
        if (system((tool + " link set lo up").c_str()) != 0)
            return 12;
        // IPv6 may be absent or switched off, which must not fail the test; the outcome is passed
        // on so that the parent knows whether to check it. The prefix of 120 is chosen to differ
        // from the 64 that the query reports.
        bool v6 = access("/proc/net/if_inet6", F_OK) == 0 &&
                  system((tool + " -6 addr add fd00::5/120 dev lo 2>/dev/null").c_str()) == 0;
        // Bringing the interface up also makes the kernel add the loopback addresses, which were
        // never assigned by hand.
        std::string up = describe_addrs();
        return kiv_test_write_file(tmp / "down", down) && kiv_test_write_file(tmp / "up", up) &&
                       kiv_test_write_file(tmp / "v6", v6 ? "yes" : "no")
                   ? 0
                   : 13;
    });
    ASSERT_EQ(rc, 0);
    // Addresses of an interface that is down must not be listed. Since the child ended with 0, the
    // file was written and the empty text is a real result.
    EXPECT_EQ(tmp.read("down"), "");
    std::string up = tmp.read("up");
    // Looks for single lines, so neither the order of the addresses nor further ones matter.
    for (const char *want : {"lo 127.0.0.1/8\n", "lo 10.9.9.9/24\n", "lo 10.8.0.1/32\n"})
        EXPECT_NE(up.find(want), std::string::npos) << up;
    if (tmp.read("v6") == "yes") {
        // IPv6 is always given as a /64.
        EXPECT_NE(up.find("lo fd00::5/64\n"), std::string::npos) << up;
        EXPECT_NE(up.find("lo ::1/64\n"), std::string::npos) << up;
    }
}

// ---------------------------------------------------------------------------
// DHCP servers

// Builds a /var of its own in a private mount namespace, with `files`
// (path below /var -> content; a content of "/" makes a directory), and gives
// "true|a,b" or "false|".
std::string dhcp_servers_with(const std::map<std::string, std::string> &files)
{
    // Must lie outside /var: the child covers /var with a file system of its own, and a result
    // written there would not reach the parent.
    KivTempDir tmp;
    int rc = kiv_test_run_child([&]() {
        // The order matters. A new mount namespace may still share its mounts with the host, so
        // the whole tree is made private first; only then does the tmpfs over /var stay invisible
        // outside. It hides the host's real leases and goes away with the namespace.
        if (unshare(CLONE_NEWNS) != 0 || mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0 ||
            mount("kiv-var", "/var", "tmpfs", 0, "mode=0755") != 0)
            return 10;
        for (const auto &f : files) {
            std::string path = "/var/" + f.first;
            if (f.second == "/" ? system(("mkdir -p " + path).c_str()) != 0 : !kiv_test_write_file(path, f.second))
                return 11;
        }
        // Starts at a wrong value, so a query that forgets to set the count is caught.
        uint32_t count = 99;
        struct sockaddr_storage *addrs = NULL;
        bool ok = kiv_system_get_dhcp_srvs(&count, &addrs);
        std::string text = std::string(ok ? "true" : "false") + "|";
        for (uint32_t i = 0; i < count; i++) {
            char ip[INET_ADDRSTRLEN] = "";
            if (addrs[i].ss_family != AF_INET)
                return 12;
            inet_ntop(AF_INET, &((struct sockaddr_in *)&addrs[i])->sin_addr, ip, sizeof ip);
            text += std::string(i > 0 ? "," : "") + ip;
        }
        // A failed query must leave nothing to read or release: count zero and a null pointer.
        if (!ok && (count != 0 || addrs != NULL))
            return 13;
        kiv_free(addrs);
        return kiv_test_write_file(tmp / "result", text) ? 0 : 14;
    });
    return rc == 0 ? tmp.read("result") : "child failed " + std::to_string(rc);
}

// The argument is free text, so it can also be a name or an IPv6 address. The other options hold
// IPv4 values as well, which must not be taken for the server. Joining two results gives a file
// with two leases, the later one last, as a client that appends would leave it.
std::string lease(const std::string &server_line)
{
    return "lease {\n  interface \"eth0\";\n  fixed-address 10.0.0.50;\n  option subnet-mask 255.255.255.0;\n"
           "  option dhcp-server-identifier " +
           server_line + ";\n  renew 2 2024/01/02 03:04:05;\n}\n";
}

struct DhcpCase {
    const char *what;
    std::map<std::string, std::string> files;
    const char *result;
};

// The directories are tried in the order lib/dhclient, lib/dhcp, db, and the first that holds a
// lease file ends the search, even if its files name no usable server. Names must begin with
// dhclient and contain .leases; a trailing "~" is accepted, "other.leases" is not, and a directory
// with a fitting name is passed over. Only the last identifier in a file counts: if it is no IPv4
// address, all zeros or broadcast, the file gives nothing and the earlier lease is not used
// instead. Results are compared as one string, so their order counts too.
const DhcpCase kDhcp[] = {
    {"no lease directory at all", {}, "true|"},
    {"one server per lease file, the later directories unread",
     {{"lib/dhcp/dhclient.eth0.leases", lease("10.0.0.1") + lease("10.0.0.2")},
      {"lib/dhcp/dhclient.eth1.leases", lease("192.168.1.1")},
      {"lib/dhcp/other.leases", lease("9.9.9.9")},
      {"lib/dhcp/dhclient.d.leases", "/"},
      {"db/dhclient.leases", lease("172.16.0.1")}},
     "true|10.0.0.2,192.168.1.1"},
    {"an earlier directory wins", {{"lib/dhclient/dhclient.leases", lease("10.1.1.1")},
                                   {"lib/dhcp/dhclient.leases", lease("10.2.2.2")}},
     "true|10.1.1.1"},
    {"a directory without lease files does not end the search",
     {{"lib/dhcp3/notes.txt", "x"}, {"db/dhclient-eth0.leases~", lease("172.16.0.1")}}, "true|172.16.0.1"},
    {"the last identifier of a file counts, also when it does not parse",
     {{"lib/dhcp/dhclient.leases", lease("10.0.0.1") + lease("dhcp.example.com")},
      {"lib/dhcp/dhclient6.leases", lease("10.0.0.3") + lease("fe80::1")},
      {"db/dhclient.leases", lease("172.16.0.1")}},
     "true|"},
    {"no server: 0.0.0.0 and the broadcast address",
     {{"lib/dhcp/dhclient.a.leases", lease("10.0.0.1") + lease("0.0.0.0")},
      {"lib/dhcp/dhclient.b.leases", lease("255.255.255.255")},
      {"lib/dhcp/dhclient.c.leases", lease("10.3.3.3")}},
     "true|10.3.3.3"},
    {"a lease path that is a file is skipped", {{"lib/dhcp", "not a directory"}, {"db/dhclient.leases", lease("172.16.0.9")}},
     "true|172.16.0.9"},
};

TEST(KivSysinfo, DhcpServersFromTheLeaseFiles)
{
    // Each row gets a child with an empty /var, so files of one row cannot influence the next.
    for (const DhcpCase &c : kDhcp)
        EXPECT_EQ(dhcp_servers_with(c.files), c.result) << c.what;
}

}  // namespace
