// What the container sources share: labels and the orchestrator type, port
// mappings and values from JSON, image names, the running-container summary.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "../proto/host_metadata.piqi.pb.h"
#include "kiv_build_config.h"
#include "kiv_container.h"
#include "kiv_dict.h"
#include "kiv_host_addr.h"
#include "kiv_json.h"
#include "kiv_namespace.h"
#include "kiv_test_support.h"

namespace {

// Compact text of a dict for comparison: key=value, lists in [], dicts in {}.
std::string show(const kiv_dict::dict &d);
// Strings are quoted and numbers are not, so '3' and 3 differ in a comparison. A value with none
// of these members set gives "-".
std::string show(const kiv_dict::value &v)
{
    if (v.has_dict())
        return "{" + show(v.dict()) + "}";
    if (v.has_list()) {
        std::string s = "[";
        for (const kiv_dict::value &e : v.list().elem())
            s += show(e) + ",";
        return s + "]";
    }
    if (v.has_str())
        return "'" + v.str() + "'";
    if (v.has_b())
        return v.b() ? "true" : "false";
    if (v.has_i())
        return std::to_string(v.i());
    return "-";
}
// Each entry is followed by a space, the last one too, and the top level has no braces. Entries
// keep their stored order, so the comparisons also fix the order in which keys are added.
std::string show(const kiv_dict::dict &d)
{
    std::string s;
    for (const kiv_dict::elem &e : d.elem())
        s += e.key() + "=" + show(e.value()) + " ";
    return s;
}

// One container while its labels are read. The state has to last from label to label, since it
// gathers the orchestrator flags and remembers whether a port list is still wanted.
struct Labels {
    kiv_dict::dict container;
    kiv_container_labels state;
    void add(const char *name, const char *value) { add_container_label(name, value, &container, &state); }
};

TEST(ContainerLabels, MappedLabelsFirstValueWinsAndFlagsGiveTheOrchestrator)
{
    KivLogCapture log;
    Labels l;
    l.add("io.kubernetes.pod.name", "web-1");
    // The second pod name must not replace "web-1"; it is only logged as a duplicate.
    l.add("io.kubernetes.pod.name", "web-2");
    l.add("io.kubernetes.container.name", "nginx");
    l.add("com.amazonaws.ecs.container-name", "app");
    // This mapped label is stored as a number, hence 12 without quotes below.
    l.add("com.amazonaws.ecs.task-definition-version", "12");
    l.add("", "x");
    EXPECT_EQ(show(l.container), "kubernetes_pod_name='web-1' kubernetes_container_name='nginx' "
                                 "ecs_container_name='app' ecs_task_def_version=12 ");
    EXPECT_TRUE(log.has("KIV02246", 6, "DUP  'kubernetes_pod_name': IGNORED"));
    EXPECT_TRUE(log.has("KIV02246", 6, "NONAME   : IGNORED"));
    // The Kubernetes labels set bit 1 and the ECS labels bit 2. Together they make 3, which is
    // named "eks".
    EXPECT_EQ(l.state.orchestrator, 3u);
    kiv_container_set_orchestrator_type(l.state.orchestrator, &l.container);
    EXPECT_EQ(l.container.elem(l.container.elem_size() - 1).value().str(), "eks");

    // Indexed by the flags: 0 is neither, 1 and 2 are one kind alone, 3 is both. The loop goes on
    // to 4, a value without a name, for which no key may be added.
    const char *types[] = {"docker", "kubernetes", "ecs", "eks"};
    for (uint32_t flags = 0; flags < 5; flags++) {
        kiv_dict::dict c;
        kiv_container_set_orchestrator_type(flags, &c);
        EXPECT_EQ(show(c), flags < 4 ? std::string("orchestrator_type='") + types[flags] + "' " : "");
    }
}

TEST(ContainerLabels, OtherLabelsTypedAndAnEmptyValueStillMakesTheDict)
{
    KivLogCapture log;
    Labels l;
    // The labels dict is created before the value is looked at, so it stays behind empty. The log
    // uses the same DUP text as for a repeated name.
    l.add("maintainer", "");
    EXPECT_EQ(show(l.container), "labels={} ");
    EXPECT_TRUE(log.has("KIV02246", 6, "DUP  'maintainer': IGNORED"));
    l.add("replicas", "3");
    // Ignored, as the name is already there. Values are typed from their text: "3" becomes a
    // number and "true" a flag.
    l.add("replicas", "4");
    l.add("debug", "true");
    EXPECT_EQ(show(l.container), "labels={replicas=3 debug=true } ");
}

TEST(ContainerLabels, PortsAnnotationOnceWithDefaultsAndLowerCase)
{
    Labels l;
    // Of five elements two survive: the one without containerPort, the second 80 and the bare
    // string are dropped. Port 53 comes out ahead of 80, "UDP" turns into 'udp', and a missing
    // protocol becomes 'tcp'.
    l.add("annotation.io.kubernetes.container.ports",
          "[{\"containerPort\":80},{\"containerPort\":53,\"protocol\":\"UDP\",\"hostIP\":\"10.0.0.2\","
          "\"hostPort\":5353},{\"protocol\":\"tcp\"},{\"containerPort\":80},\"x\"]");
    // The list above was accepted and ended the wait, so port 9 must not show up, although this
    // label's name lacks the "annotation." prefix.
    l.add("io.kubernetes.container.ports", "[{\"containerPort\":9}]");
    EXPECT_FALSE(l.state.ports_pending);
    const kiv_dict::elem *ports = kiv_dict_find(&l.container, "port_mapping", false);
    ASSERT_NE(ports, nullptr);
    EXPECT_EQ(show(ports->value()),
              "[{container_port=53 protocol='udp' external_ip='10.0.0.2' external_port=5353 },"
              "{container_port=80 protocol='tcp' },]");

    Labels bad;
    // Neither unreadable text nor an empty array counts as a port list. The state keeps waiting,
    // so a later label could still supply one.
    bad.add("io.kubernetes.container.ports", "not json");
    bad.add("io.kubernetes.container.ports", "[]");
    EXPECT_TRUE(bad.state.ports_pending);
    EXPECT_EQ(kiv_dict_find(&bad.container, "port_mapping", false), nullptr);
}

TEST(ContainerPorts, ProtocolByKind)
{
    struct Case {
        // NULL leaves the member out and gives 'tcp', while "null" is a JSON null and gives no
        // protocol at all. Numbers 0 to 2 stand for tcp, udp and sctp; 3 is beyond them.
        const char *protocol;   // JSON text of the member, NULL: absent
        const char *expect;
    } cases[] = {{NULL, "'tcp'"}, {"0", "'tcp'"}, {"1", "'udp'"}, {"2", "'sctp'"}, {"3", "-"},
                 {"\"SCTP\"", "'sctp'"}, {"\"\"", "-"}, {"true", "-"}, {"null", "-"}};
    for (const auto &c : cases) {
        std::string text = std::string("[{\"p\":1") + (c.protocol ? std::string(",\"proto\":") + c.protocol : "") + "}]";
        json_t *json = kiv_json_load(text.c_str(), true);
        kiv_dict::dict container;
        ASSERT_TRUE(add_port_mappings(json, "p", "proto", "ip", "ext", &container)) << text;
        // The container starts empty, so its first element is the port list and the list's first
        // element is the single port.
        const kiv_dict::dict &entry = container.elem(0).value().list().elem(0).dict();
        const kiv_dict::elem *proto = kiv_dict_find(&entry, "protocol", false);
        EXPECT_EQ(proto ? show(proto->value()) : "-", c.expect) << text;
        kiv_json_release(&json);
    }
    // Port mappings must come as an array; a lone object is refused even though it has the port
    // member.
    json_t *object = kiv_json_load("{\"p\":1}", true);
    kiv_dict::dict container;
    EXPECT_FALSE(add_port_mappings(object, "p", "proto", "ip", "ext", &container));
    kiv_json_release(&object);
}

TEST(ContainerJson, TextAndDictForms)
{
    json_t *json = kiv_json_load("{\"privileged\":false,\"user\":null,\"name\":\"a \\\"b\\\"\",\"n\":-3,"
                                 "\"r\":0.5,\"caps\":[\"B\",\"A\"],\"o\":{\"z\":1,\"a\":2},\"\":1,\"e\":\"\"}",
                                 true);
    ASSERT_NE(json, nullptr);
    // Working space shared by both calls and freed once after the second.
    kiv_buffer scratch = {};
    kiv_dict::dict holder;
    kiv_dict::list *texts = kiv_dict_add_list(&holder, "security_opt");
    // With true, each member becomes one "name=JSON" text in the list and the dict may be null.
    // Strings keep their quotes and escapes, nulls and empty strings stay, and nested keys are
    // sorted. The member with an empty name is dropped.
    add_json_values(json, true, texts, nullptr, &scratch);
    EXPECT_EQ(show(holder), "security_opt=['privileged=false','user=null','name=\"a \\\"b\\\"\"','n=-3','r=0.5',"
                            "'caps=[\"B\",\"A\"]','o={\"a\":2,\"z\":1}','e=\"\"',] ");

    kiv_dict::dict typed;
    // With false, members go into the dict with their own types. Null and the empty string now
    // disappear as well, and what has no plain type here, such as 0.5, an array or an object, is
    // kept as text.
    add_json_values(json, false, nullptr, &typed, &scratch);
    EXPECT_EQ(show(typed), "privileged=false name='a \"b\"' n=-3 r='0.5' caps='[\"B\",\"A\"]' "
                           "o='{\"a\":2,\"z\":1}' ");
    kiv_buffer_free(&scratch);
    kiv_json_release(&json);

    json_t *array = kiv_json_load("[\"x\",\"\",1,\"y\"]", true);
    kiv_dict::dict lists;
    // The flag decides whether empty strings are kept. The number 1 is dropped in both lists.
    add_json_string_list(array, "keep", true, &lists);
    add_json_string_list(array, "skip", false, &lists);
    kiv_json_release(&array);
    // An array without a single string adds no key, so "none" is missing from the result rather
    // than shown as an empty list.
    array = kiv_json_load("[1,2]", true);
    add_json_string_list(array, "none", true, &lists);
    kiv_json_release(&array);
    EXPECT_EQ(show(lists), "keep=['x','','y',] skip=['x','y',] ");
}

TEST(ContainerImages, DefaultRegistryPrefixLeftOut)
{
    std::string library = std::string(KIV_BUILD_DEFAULT_REGISTRY) + "/library/nginx:1.25";
    std::string user = std::string(KIV_BUILD_DEFAULT_REGISTRY) + "/acme/api:2";
    // For the default registry the "library/" part goes as well, while "acme/" stays because it is
    // needed to tell the image apart. Under another registry nothing is cut, not even "library/".
    EXPECT_STREQ(short_image_name(library.c_str()), "nginx:1.25");
    EXPECT_STREQ(short_image_name(user.c_str()), "acme/api:2");
    EXPECT_STREQ(short_image_name("registry.example.com/library/nginx"), "registry.example.com/library/nginx");
    EXPECT_STREQ(short_image_name("nginx"), "nginx");
}

TEST(ContainerAddresses, NoProcessNoNamespace)
{
    kiv_buffer host[KIV_ADDR_LISTS] = {};
    kiv_buffer container[4] = {};
    EXPECT_FALSE(get_container_ips(0, container, host));
    // A number far above the highest process id Linux hands out, so no such process can exist.
    EXPECT_FALSE(get_container_ips(999999999, container, host));
    for (const kiv_buffer &b : host)
        EXPECT_EQ(b.size, 0u);
}

// The link text names the namespace by its inode, so equal texts mean the same namespace. readlink
// adds no terminating zero, which is why the length is passed on. An unreadable link gives "".
std::string ns_link(const char *path)
{
    char buf[128];
    ssize_t n = readlink(path, buf, sizeof(buf) - 1);
    return n > 0 ? std::string(buf, (size_t)n) : "";
}

// Returns the status of the shell, which is 0 only if every command in an && chain succeeded.
int run(const std::string &command)
{
    return system((command + " >/dev/null 2>&1").c_str());
}

// A real process in a network namespace of its own, made with "ip netns" (a
// veth end stands for the container's interface): its
// addresses are listed as the container's and, with their networks, as the
// host's; the thread comes back to its own namespace.
TEST(ContainerAddresses, AddressesInsideTheProcesssNetworkNamespace)
{
    // Only inside the sandbox's own namespaces: its /dev/shm is seen in no
    // other mount namespace.
    if (kiv_test_slurp("/proc/self/mountinfo").find(" /dev/shm rw,relatime - tmpfs kiv-sandbox ") == std::string::npos)
        GTEST_SKIP() << "not inside kiv-sandbox";
    // "ip netns" keeps its handles under /run/netns: a private /run keeps them
    // off the machine's.
    ASSERT_EQ(run("mount -t tmpfs kiv-run /run"), 0);
    ASSERT_EQ(run("ip netns add kivbox"), 0);
    // The prefixes /16 and /64 are what the network lists are worked out from. nodad skips
    // duplicate address detection, so the IPv6 address is usable at once.
    ASSERT_EQ(run("ip -n kivbox link set lo up && ip -n kivbox link add d0 type veth peer name d1 && "
                  "ip -n kivbox addr add 10.200.0.5/16 dev d0 && "
                  "ip -n kivbox -6 addr add 2a01:4f8:9::5/64 dev d0 nodad && ip -n kivbox link set d0 up"),
              0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // "ip netns exec" enters the namespace and then replaces itself with sleep, so pid remains
        // the process to look at. The 30 seconds limit its life if the test stops early.
        execlp("ip", "ip", "netns", "exec", "kivbox", "sleep", "30", (char *)NULL);
        // Reached only if exec fails. _exit ends the child without running the exit handlers
        // copied from the test process.
        _exit(127);
    }
    std::string own = ns_link("/proc/thread-self/ns/net");
    std::string path = "/proc/" + std::to_string(pid) + "/ns/net";
    // Right after fork the child still shares this namespace, and looking too early would list the
    // wrong addresses. The wait is at most 3000 times 10 ms, or 30 seconds.
    for (int i = 0; i < 3000 && ns_link(path.c_str()) == own; i++)
        usleep(10000);
    ASSERT_NE(ns_link(path.c_str()), own);

    kiv_namespace_init();
    kiv_buffer host[KIV_ADDR_LISTS] = {};
    kiv_buffer container[4] = {};
    EXPECT_TRUE(get_container_ips(pid, container, host));
    // Namespaces belong to a thread, so the check reads thread-self. Staying in the other one
    // would disturb all later network use on this thread.
    EXPECT_EQ(ns_link("/proc/thread-self/ns/net"), own);
    kill(pid, SIGKILL);
    // The process is reaped before its namespace is deleted, so nothing holds on to it any more.
    waitpid(pid, NULL, 0);
    run("ip netns del kivbox");

    EXPECT_EQ(kiv_test_text_of(container[KIV_ADDR_LOCAL_IPV4]), "10.200.0.5\n");
    EXPECT_EQ(kiv_test_text_of(container[KIV_ADDR_PUBLIC_IPV6]), "2a01:4f8:9::5\n");
    EXPECT_EQ(kiv_test_text_of(container[KIV_ADDR_PUBLIC_IPV4]), "");
    EXPECT_EQ(kiv_test_text_of(host[KIV_ADDR_LOCAL_IPV4]), "10.200.0.5\n");
    EXPECT_EQ(kiv_test_text_of(host[KIV_ADDR_LOCAL_IPV4_NET]), "10.200.0.0/16\n");
    EXPECT_EQ(kiv_test_text_of(host[KIV_ADDR_PUBLIC_IPV6_NET]), "2a01:4f8:9::/64\n");
    kiv_host_free_lists(host, KIV_ADDR_LISTS);
    kiv_host_free_lists(container, 4);
}

TEST(ContainerHelpers, FieldsAndLines)
{
    char text[] = "a,,b,";
    char *pos = nullptr;
    std::string fields;
    // The first call gets the text, later ones nullptr, and pos carries the place between them.
    // The empty field between two commas is returned, but nothing follows the final comma.
    for (char *f = kiv_strsep(text, ',', &pos); f != nullptr; f = kiv_strsep(nullptr, ',', &pos))
        fields += std::string("<") + f + ">";
    EXPECT_EQ(fields, "<a><><b>");

    const char *line = "\r\n\nfirst\r\nsecond";
    size_t length = strlen(line);
    // Both arguments are changed: the pointer moves past the three leading break characters and
    // the length drops from 16 to 5. A text of nothing but line breaks gives false.
    EXPECT_TRUE(trim_line(&line, &length));
    EXPECT_EQ(std::string(line, length), "first");
    const char *blank = "\r\n";
    length = 2;
    EXPECT_FALSE(trim_line(&blank, &length));
}

TEST(ContainerSummary, CommandPidNameAndServiceMesh)
{
    host_metadata::metadata record;
    std::map<std::string, kiv_container_info> none;
    // A record without container metadata is reported as false, not as an empty success.
    EXPECT_FALSE(kiv_container_get_meta_info(&record, &none));
    kiv_dict::dict *meta = kiv_dict_add_dict(record.mutable_data(), "container_metadata");
    kiv_dict::list *containers = kiv_dict_add_list(meta, "containers");

    kiv_dict::dict *proxy = kiv_dict_list_add_dict(containers);
    kiv_dict_add_str(proxy, "id", "0123456789abcdef");
    kiv_dict_add_str(proxy, "name", "istio-proxy");
    kiv_dict_add_int(proxy, "pid", 42);
    kiv_dict_add_str(proxy, "kubernetes_pod_namespace", "istio-system");
    kiv_dict::list *cmd = kiv_dict_add_list(proxy, "command");
    // The program and its first argument share one element here. The directory is cut off and the
    // space becomes "_", giving "pilot_agent".
    for (const char *a : {"/usr/local/bin/pilot agent", "--controlPlaneAuthPolicy", "MUTUAL_TLS"})
        kiv_dict_list_add_str(cmd, a);

    kiv_dict::dict *app = kiv_dict_list_add_dict(containers);
    // No command and no name, so the first 12 characters of the id have to serve as the command.
    kiv_dict_add_str(app, "id", "fedcba9876543210aa");
    kiv_dict_add_int(app, "pid", 43);
    std::string mode = std::string(KIV_BUILD_MESH_LABEL_DOMAIN) + "/tlsMode";
    kiv_dict_add_str(kiv_dict_add_dict(app, "labels"), mode.c_str(), "istio");

    kiv_dict::dict *plain = kiv_dict_list_add_dict(containers);
    kiv_dict_add_str(plain, "id", "plain");
    kiv_dict_add_int(plain, "pid", 44);
    // The same label with another value: its mere presence does not make a container part of the
    // mesh.
    kiv_dict_add_str(kiv_dict_add_dict(plain, "labels"), mode.c_str(), "disabled");

    kiv_dict::dict *gone = kiv_dict_list_add_dict(containers);
    kiv_dict_add_str(gone, "id", "exited");
    // A pid of 0 means the container is not running, so three of the four are reported.
    kiv_dict_add_int(gone, "pid", 0);

    KivLogCapture log;
    std::map<std::string, kiv_container_info> info;
    ASSERT_TRUE(kiv_container_get_meta_info(&record, &info));
    EXPECT_TRUE(log.has("KIV02200", 2));
    // Checked before the lookups below, because info[...] would add an entry for an id that is
    // absent.
    ASSERT_EQ(info.size(), 3u);
    const kiv_container_info &p = info["0123456789abcdef"];
    EXPECT_EQ(p.command, "pilot_agent");
    EXPECT_EQ(p.pid, 42);
    EXPECT_EQ(p.name, "istio-proxy");
    EXPECT_TRUE(p.service_mesh);
    EXPECT_EQ(info["fedcba9876543210aa"].command, "fedcba987654");
    EXPECT_TRUE(info["fedcba9876543210aa"].service_mesh);
    EXPECT_FALSE(info["plain"].service_mesh);
}

}  // namespace
