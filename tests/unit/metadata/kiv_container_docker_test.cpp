// The docker source against a stand-in docker program first on PATH that
// records its arguments and prints canned inspect records.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "kiv_container.h"
#include "kiv_dict.h"
#include "kiv_host_addr.h"
#include "kiv_test_support.h"

namespace {

const std::string US = "\x1f", FS = "\x1c", RS = "\x1e", GS = "\x1d";
// Ids are of docker's full length, 64 hex digits; shorter ones in the list are passed over.
const std::string kA(64, 'a'), kB(64, 'b'), kC(64, 'c');
const std::string kImage = "sha256:" + std::string(64, '1');

// Pids no process can have, so that no namespace is entered.
const char *const kPidA = "2000000001";
const char *const kPidB = "2000000002";

// Builds the twelve fields of a container's inspect output, eleven US bytes between them. The pid
// and id come first, ahead of any text the container chooses, so a stray separator cannot move
// them. Arguments go in unescaped, which lets a test plant separators in any of them.
std::string container_record(const std::string &pid, const std::string &id, const std::string &name,
                             const std::string &host, const std::string &image, const std::string &cmd,
                             const std::string &secopt, const std::string &ports, const std::string &ips,
                             const std::string &labels)
{
    return pid + US + id + US + name + US + host + US + "2024-05-01T10:00:00.5Z" + US + image + US + "bridge" + US +
           cmd + US + secopt + US + ports + US + ips + US + labels + GS + "\n";
}

// Gives NULL for a missing key, so an expectation of nullptr states that the key is absent, not
// that its value is empty. The pointer leads into the dictionary and must not outlive it.
const kiv_dict::value *get(const kiv_dict::dict *d, const char *key)
{
    const kiv_dict::elem *e = kiv_dict_find(d, key, false);
    return e != NULL ? &e->value() : NULL;
}

// A missing list reads as an empty one, so a comparison with a non-empty list fails instead of
// crashing.
std::vector<std::string> list_strs(const kiv_dict::value *v)
{
    std::vector<std::string> out;
    if (v != NULL)
        for (const kiv_dict::value &e : v->list().elem())
            out.push_back(e.str());
    return out;
}

class DockerSource : public KivTempDirTest {
protected:
    void SetUp() override
    {
        // Copied into a string, because the setenv below may invalidate the pointer getenv
        // returned.
        saved_path_ = getenv("PATH") != NULL ? getenv("PATH") : "";
        // The subcommand is looked for in $2 because the global option --log-level=fatal comes
        // first. For inspect, the last argument selects the output file, and an id without a file
        // ends in exit status 1, like an unknown object. Arguments are appended one to a line,
        // with '--end--' closing each call.
        ASSERT_TRUE(tmp.write("bin/docker",
                              "#!/bin/sh\n"
                              "dir=$(dirname \"$0\")/..\n"
                              "{ for a in \"$@\"; do printf '%s\\n' \"$a\"; done; echo '--end--'; } >> \"$dir/args\"\n"
                              "case \"$2\" in\n"
                              "ps) cat \"$dir/ps\"; exit 0;;\n"
                              "inspect) for a in \"$@\"; do last=$a; done\n"
                              "  f=\"$dir/out_$(echo \"$last\" | tr : _)\"\n"
                              "  [ -f \"$f\" ] && cat \"$f\" && exit 0; exit 1;;\n"
                              "esac\nexit 1\n",
                              0755));
        // The old PATH stays behind the new directory, since the script itself needs dirname, cat
        // and tr.
        setenv("PATH", (tmp.path() + "/bin:" + saved_path_).c_str(), 1);
    }
    void TearDown() override
    {
        setenv("PATH", saved_path_.c_str(), 1);
        kiv_host_free_lists(lists, KIV_ADDR_LISTS);
    }
    // Sets what inspect prints for `id`. Colons become underscores just as the script's tr does
    // it, so \"sha256:11\" is stored as \"out_sha256_11\"; the two mappings must stay the same.
    void canned(const std::string &id, const std::string &output)
    {
        std::string name = id;
        for (char &c : name)
            if (c == ':')
                c = '_';
        ASSERT_TRUE(tmp.write("out_" + name, output));
    }
    // The argument lists of the calls made, in order.
    std::vector<std::vector<std::string>> calls()
    {
        // Starts with one open list, and each '--end--' opens the next. After two calls there are
        // three lists, the last of them empty, which the pop_back below removes.
        std::vector<std::vector<std::string>> out(1);
        std::string text = tmp.read("args");
        size_t pos = 0;
        while (pos < text.size()) {
            size_t end = text.find('\n', pos);
            std::string line = text.substr(pos, end - pos);
            pos = end + 1;
            if (line == "--end--")
                out.emplace_back();
            else
                out.back().push_back(line);
        }
        out.pop_back();
        return out;
    }
    const kiv_dict::dict *meta() { return get(&doc, "container_metadata") ? &get(&doc, "container_metadata")->dict() : NULL; }
    // Checks nothing on the way, so a test has to assert the number of containers before it asks
    // for one.
    const kiv_dict::dict *container(size_t i) { return &get(meta(), "containers")->list().elem((int)i).dict(); }

    std::string saved_path_;
    kiv_dict::dict doc;
    // Filled by the calls of a test and freed in TearDown, whichever way the test ends.
    kiv_buffer lists[KIV_ADDR_LISTS] = {};
};

TEST_F(DockerSource, ContainersAndTheirSharedImage)
{
    // Of the six lines two ids survive: the carriage return after kA is stripped, the empty line,
    // \"../x\" and \"abc\" are refused, and the second kA is a duplicate.
    ASSERT_TRUE(tmp.write("ps", kB + "\n" + kA + "\r\n\n../x\nabc\n" + kA + "\n"));
    // The values cover the parsing rules: a security option given twice, a port with no host side
    // (\"443/tcp//\"), addresses with prefix lengths, and labels of several kinds.
    canned(kA, container_record(kPidA, kA, "/web", "12345", kImage, "/bin/sh" + FS + "-c" + FS + "sleep 1" + FS,
                                "seccomp=unconfined" + FS + "apparmor=x" + FS + "seccomp=unconfined" + FS,
                                "80/tcp/0.0.0.0/8080,443/tcp//,", "172.17.0.2/16,10.1.0.5/24,",
                                "app" + FS + "web" + RS + "debug" + FS + "true" + RS + "io.kubernetes.pod.name" +
                                    FS + "p1" + RS + "io.kubernetes.container.name" + FS + "c1" + RS));
    // Nearly every list is empty here, to show which keys are then left out. The image is the same
    // as kA's.
    canned(kB, container_record(kPidB, kB, "/db", "db", kImage, "", "", "", "", ""));
    canned(kImage, kImage + US + "" + US + "2023-01-01T00:00:00Z" + US + "20.10.1" + US + "me" + US + "1234" + US +
                       "nginx" + FS + US + US + "web:1" + FS + "web:1" + FS + "a/web:0" + FS + US + US +
                       "sha256:aa" + FS + "sha256:bb" + FS + US + "version" + FS + "42" + RS + GS + "\n");

    ASSERT_TRUE(kiv_container_get_docker_metadata(&doc, lists));

    // Listed ids only, each once, and every id after "--".
    auto c = calls();
    // One ps, two container inspects and a single image inspect, although both containers name the
    // image.
    ASSERT_EQ(4u, c.size());
    EXPECT_EQ((std::vector<std::string>{"--log-level=fatal", "ps", "-q", "--no-trunc"}), c[0]);
    const std::string container_tpl = kiv_container_docker_template(false);
    const std::string image_tpl = kiv_container_docker_template(true);
    // Inspection follows the order of the list, kB before kA, while the result is sorted by id.
    EXPECT_EQ((std::vector<std::string>{"--log-level=fatal", "inspect", container_tpl, "--", kB}), c[1]);
    EXPECT_EQ((std::vector<std::string>{"--log-level=fatal", "inspect", container_tpl, "--", kA}), c[2]);
    EXPECT_EQ((std::vector<std::string>{"--log-level=fatal", "inspect", image_tpl, "--", kImage}), c[3]);

    const kiv_dict::dict *m = meta();
    ASSERT_NE(nullptr, m);
    EXPECT_EQ("docker", get(m, "runtime_name")->str());
    // None of the four calls asks docker for its version, so there is nothing to report.
    EXPECT_EQ(nullptr, get(m, "runtime_version"));
    ASSERT_EQ(2, get(m, "containers")->list().elem_size());

    const kiv_dict::dict *a = container(0);   // sorted by id
    EXPECT_EQ(kA, get(a, "id")->str());
    EXPECT_EQ(2000000001, get(a, "pid")->i());
    // A host name of digits stays a text.
    ASSERT_TRUE(get(a, "local_hostname")->has_str());
    EXPECT_EQ("12345", get(a, "local_hostname")->str());
    EXPECT_EQ("/web", get(a, "name")->str());
    EXPECT_EQ(kImage, get(a, "image")->str());
    EXPECT_EQ("bridge", get(a, "network_mode")->str());
    // FS ends an item instead of separating two, so the last one adds no empty fourth argument.
    // The order of a command is kept.
    EXPECT_EQ((std::vector<std::string>{"/bin/sh", "-c", "sleep 1"}), list_strs(get(a, "command")));
    // Security options are a set: three items come out as two, sorted and without the repeat.
    EXPECT_EQ((std::vector<std::string>{"apparmor=x", "seccomp=unconfined"}), list_strs(get(a, "security_opt")));
    const kiv_dict::list &ports = get(a, "port_mapping")->list();
    ASSERT_EQ(2, ports.elem_size());
    const kiv_dict::dict &p80 = ports.elem(0).dict();
    EXPECT_EQ(80, get(&p80, "container_port")->i());
    EXPECT_EQ("tcp", get(&p80, "protocol")->str());
    EXPECT_EQ("0.0.0.0", get(&p80, "external_ip")->str());
    EXPECT_EQ(8080, get(&p80, "external_port")->i());
    const kiv_dict::dict &p443 = ports.elem(1).dict();
    // From \"443/tcp//\" the port and protocol are kept, and the two empty parts give no key at
    // all, neither an empty text nor a zero.
    EXPECT_EQ(443, get(&p443, "container_port")->i());
    EXPECT_EQ(nullptr, get(&p443, "external_ip"));
    EXPECT_EQ(nullptr, get(&p443, "external_port"));
    EXPECT_EQ((std::vector<std::string>{"10.1.0.5", "172.17.0.2"}), list_strs(get(a, "local_ipv4")));
    // The container's addresses are also added to the host's own lists, one to a line; the prefix
    // lengths go to the separate network list checked below.
    const std::string host_v4 = kiv_test_text_of(lists[KIV_ADDR_LOCAL_IPV4]);
    EXPECT_NE(std::string::npos, host_v4.find("172.17.0.2\n"));
    EXPECT_NE(std::string::npos, host_v4.find("10.1.0.5\n"));
    EXPECT_NE(std::string::npos, kiv_test_text_of(lists[KIV_ADDR_LOCAL_IPV4_NET]).find("/16"));
    // Labels are typed; orchestrator labels become keys of their own.
    const kiv_dict::dict &labels = get(a, "labels")->dict();
    // The text \"true\" becomes a boolean, and the image's \"42\" further down an integer, unlike
    // the host name above.
    EXPECT_TRUE(get(&labels, "debug")->b());
    EXPECT_EQ("web", get(&labels, "app")->str());
    EXPECT_EQ("p1", get(a, "kubernetes_pod_name")->str());
    EXPECT_EQ("kubernetes", get(a, "orchestrator_type")->str());

    const kiv_dict::dict *b = container(1);
    EXPECT_EQ(kB, get(b, "id")->str());
    // With no orchestrator labels the type falls back to the runtime's name.
    EXPECT_EQ("docker", get(b, "orchestrator_type")->str());
    EXPECT_EQ(nullptr, get(b, "port_mapping"));
    EXPECT_EQ(nullptr, get(b, "local_ipv4"));

    ASSERT_EQ(1, get(m, "images")->list().elem_size());
    const kiv_dict::dict &img = get(m, "images")->list().elem(0).dict();
    EXPECT_EQ(kImage, get(&img, "id")->str());
    EXPECT_EQ(nullptr, get(&img, "parent"));
    EXPECT_EQ("me", get(&img, "author")->str());
    EXPECT_EQ(1234, get(&img, "size")->i());
    EXPECT_EQ((std::vector<std::string>{"nginx"}), list_strs(get(&img, "command")));
    EXPECT_EQ(nullptr, get(&img, "entry_point"));
    // Tags are sorted and the second \"web:1\" dropped, as with the security options.
    EXPECT_EQ((std::vector<std::string>{"a/web:0", "web:1"}), list_strs(get(&img, "repo_tags")));
    EXPECT_EQ((std::vector<std::string>{"sha256:aa", "sha256:bb"}), list_strs(get(&img, "layers")));
    EXPECT_EQ(42, get(&get(&img, "labels")->dict(), "version")->i());
}

// Container text holding separator bytes cannot forge a record, a pid or an
// argument of the next command.
TEST_F(DockerSource, SeparatorsInContainerTextForgeNothing)
{
    ASSERT_TRUE(tmp.write("ps", kA + "\n" + kB + "\n" + kC + "\n"));
    std::string forged = container_record("2000000099", kB, "/forged", "x", kImage, "", "", "", "8.8.8.8/8,", "");
    // The label value carries GS and a newline, which end kA's record early and put the forged one
    // at the start of a line. The image field tries to pass an option to the next command.
    canned(kA, container_record(kPidA, kA, "/a", "a", "sha256:zz --format=x", "", "", "", "",
                                "evil" + FS + "x" + GS + "\n" + forged + "tail" + FS + "y" + US + "z" + RS));
    canned(kB, container_record(kPidB, kB, "/b", "b", "", "", "", "", "", ""));
    // An output that names another container than the one asked for is dropped.
    canned(kC, container_record("2000000003", kB, "/c", "c", "", "", "", "", "", ""));

    ASSERT_TRUE(kiv_container_get_docker_metadata(&doc, lists));
    const kiv_dict::list &containers = get(meta(), "containers")->list();
    // Two of three: kC's output carries kB's id and is dropped whole.
    ASSERT_EQ(2, containers.elem_size());
    // The record end inside a label makes the record's shape wrong: only the
    // id and pid, which no container text precedes, are kept.
    EXPECT_EQ(kA, get(container(0), "id")->str());
    EXPECT_EQ(2000000001, get(container(0), "pid")->i());
    EXPECT_EQ(nullptr, get(container(0), "labels"));
    EXPECT_EQ(nullptr, get(container(0), "name"));
    EXPECT_EQ(nullptr, get(container(0), "image"));
    // kB's values come from its own inspect, not from the text inside kA's label.
    EXPECT_EQ(kB, get(container(1), "id")->str());
    EXPECT_EQ(2000000002, get(container(1), "pid")->i());
    EXPECT_EQ("/b", get(container(1), "name")->str());
    EXPECT_EQ("", kiv_test_text_of(lists[KIV_ADDR_PUBLIC_IPV4]));
    // The malformed image id is kept as text but never inspected.
    EXPECT_EQ(nullptr, get(meta(), "images"));
    auto c = calls();
    // The ps call and one inspect for each listed id; a fifth call would mean that an image had
    // been asked for.
    ASSERT_EQ(4u, c.size());
    // Starts at 1 to skip ps. The id has to be the last argument, directly after \"--\", where
    // docker cannot read it as an option.
    for (size_t i = 1; i < c.size(); i++)
        EXPECT_EQ((std::vector<std::string>{"--", i == 1 ? kA : i == 2 ? kB : kC}),
                  std::vector<std::string>(c[i].end() - 2, c[i].end()));
}

// A separator byte in the container's own text shifts every later field of
// its record; a record of any other shape than the template's keeps only its
// id and pid, so that no host address, image id or label can be forged.
TEST_F(DockerSource, SeparatorsInOneFieldShiftNoOtherField)
{
    // Well formed on purpose: a check of the id's syntax would let it through, so the record's
    // shape has to give it away.
    const std::string forged_image = "sha256:" + std::string(64, '2');
    const std::string ok_ips = "172.17.0.2/16,";
    const std::string plain = container_record(kPidA, kA, "/a", "a", kImage, "", "", "", ok_ips, "");
    struct Case {
        const char *what;
        std::string record;
    } cases[] = {
        {"host name shifting the image id",
         container_record(kPidA, kA, "/a", "h" + US + "x" + US + forged_image, kImage, "", "", "", ok_ips, "")},
        {"command argument shifting the addresses into the host's lists",
         container_record(kPidA, kA, "/a", "a", kImage, "sh" + FS + "x" + US + US + US + "8.8.8.8/8," + FS, "", "",
                          ok_ips, "")},
        {"label holding a field separator",
         container_record(kPidA, kA, "/a", "a", kImage, "", "", "", ok_ips, "app" + FS + "x" + US + "y" + RS)},
        {"record end inside the name, the fields counted out before it",
         container_record(kPidA, kA, "/a" + US + US + US + US + US + US + US + US + US + "8.8.8.8/8," + GS, "a",
                          kImage, "", "", "", ok_ips, "")},
        {"output without its record end", plain.substr(0, plain.find(GS))},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        kiv_dict::dict d;
        // Fresh lists for each row, so an address found below can come from this row's record
        // alone.
        kiv_buffer host[KIV_ADDR_LISTS] = {};
        ASSERT_TRUE(tmp.write("ps", kA + "\n"));
        ASSERT_TRUE(tmp.write("args", ""));
        canned(kA, c.record);
        ASSERT_TRUE(kiv_container_get_docker_metadata(&d, host));
        const kiv_dict::dict &m = get(&d, "container_metadata")->dict();
        ASSERT_EQ(1, get(&m, "containers")->list().elem_size());
        const kiv_dict::dict &a = get(&m, "containers")->list().elem(0).dict();
        EXPECT_EQ(kA, get(&a, "id")->str());
        EXPECT_EQ(2000000001, get(&a, "pid")->i());
        // Fields in front of the planted separator go as well: once the shape is wrong, nobody can
        // tell where the shift began.
        for (const char *key : {"name", "local_hostname", "image", "command", "labels", "local_ipv4"})
            EXPECT_EQ(nullptr, get(&a, key)) << key;
        EXPECT_EQ(nullptr, get(&m, "images"));
        for (int i = 0; i < KIV_ADDR_LISTS; i++)
            EXPECT_EQ("", kiv_test_text_of(host[i])) << i;
        EXPECT_EQ(2u, calls().size());   // ps and the container's inspect; no image asked for
        kiv_host_free_lists(host, KIV_ADDR_LISTS);
    }

    // An image's author holding a field separator: its id alone is kept.
    kiv_dict::dict d;
    ASSERT_TRUE(tmp.write("ps", kA + "\n"));
    canned(kA, container_record(kPidA, kA, "/a", "a", kImage, "", "", "", "", ""));
    // The author \"m US e\" turns the image's twelve fields into thirteen.
    canned(kImage, kImage + US + "" + US + "2023-01-01T00:00:00Z" + US + "20.10.1" + US + "m" + US + "e" + US + "1" + US +
                       "nginx" + FS + US + US + "web:1" + FS + US + US + "sha256:aa" + FS + US + "v" + FS + "1" + RS +
                       GS + "\n");
    ASSERT_TRUE(kiv_container_get_docker_metadata(&d, lists));
    const kiv_dict::dict &m = get(&d, "container_metadata")->dict();
    // The container's record is intact and keeps its fields; a bad image record costs the image
    // alone.
    EXPECT_EQ("/a", get(&get(&m, "containers")->list().elem(0).dict(), "name")->str());
    ASSERT_EQ(1, get(&m, "images")->list().elem_size());
    const kiv_dict::dict &img = get(&m, "images")->list().elem(0).dict();
    EXPECT_EQ(kImage, get(&img, "id")->str());
    for (const char *key : {"author", "size", "command", "repo_tags", "labels"})
        EXPECT_EQ(nullptr, get(&img, key)) << key;
}

TEST_F(DockerSource, NothingListedOrRunningGivesNoContainerMetadata)
{
    // `listed` is both the expected return value and whether container_metadata exists. One full
    // id in the list is enough for it, even when that container has no process any more: docker
    // reports pid 0 then, and neither the container nor its image is recorded.
    struct Case {
        const char *what;
        std::string ps;
        std::string record;   // inspect output for kA
        bool listed;
    } cases[] = {
        {"empty list", "", "", false},
        {"only short ids", "abc\n" + kA.substr(0, 12) + "\n", "", false},
        {"stopped since the list", kA + "\n", container_record("0", kA, "/a", "a", kImage, "", "", "", "", ""),
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        kiv_dict::dict d;
        ASSERT_TRUE(tmp.write("ps", c.ps));
        // In the first two rows this writes an empty file that no inspect should ask for.
        canned(kA, c.record);
        EXPECT_EQ(c.listed, kiv_container_get_docker_metadata(&d, lists));
        const kiv_dict::elem *m = kiv_dict_find(&d, "container_metadata", false);
        EXPECT_EQ(c.listed, m != NULL);
        if (m != NULL) {
            EXPECT_EQ(nullptr, get(&m->value().dict(), "containers"));
            EXPECT_EQ(nullptr, get(&m->value().dict(), "images"));
        }
    }
}

TEST_F(DockerSource, NoDockerProgram)
{
    // Replaces PATH entirely, so a docker installed on the machine is not found either. TearDown
    // puts the old value back.
    setenv("PATH", (tmp.path() + "/none").c_str(), 1);
    KivLogCapture log;
    EXPECT_FALSE(kiv_container_get_docker_metadata(&doc, lists));
    EXPECT_TRUE(log.has("KIV02207", 5, "docker not found"));
    // A failed lookup leaves no empty container_metadata behind in the document.
    EXPECT_EQ(nullptr, kiv_dict_find(&doc, "container_metadata", false));
}

}  // namespace
