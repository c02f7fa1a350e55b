// Stores that the fault-injection tests kill at random points: configuration
// entries, the master's stored configuration ("master.conf") and the rotation
// of a component's program files, each done over and over through the
// library's and the master's own code until the process is killed.
//
//   master_store_loop serve entry <dir> <name> string|binary
//   master_store_loop serve conf <dir>
//   master_store_loop serve rotate <installed path>
//   master_store_loop store <dir> <name> <generation>
//
// "serve" answers one command a line on standard input, so that a trial costs
// a fork rather than a program start:
//   run <first generation>   forks a child that stores (or rotates) that
//                            generation and the following ones until it is
//                            killed; answers the child's pid
//   reap <pid>               waits for that child; answers "killed" or how it
//                            ended
//   load                     answers the entry as the library loads it: its
//                            length, a newline and its bytes, or -1
//   choose                   rotates once as the master does before a start
//                            and answers the file it would run, or "none"
// "store" stores one generation of a string entry; its status tells whether
// the store succeeded.
//
// Every generation's content tells which generation it is and how long it is,
// so that a reader can tell a whole one from a torn one (see content_of).
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "../proto/master_proto.piqi.pb.h"
#include "jov_config_entry.h"
#include "kiv_config_entry.h"
#include "kiv_path.h"
#include "kiv_system.h"
#include "master_commands.h"

namespace {

// "gen <n> len <L> sha1 <hex>\n" and L bytes drawn from n whose SHA-1 the
// header gives: sizes up to 192 KiB, so that a kill often lands inside a write.
std::string content_of(uint64_t n, bool text)
{
    uint64_t length = (n * 40503u) % (192u * 1024u);
    std::string body;
    uint64_t x = n * 2654435761u + 1;
    for (uint64_t i = 0; i < length; i++) {
        x = x * 6364136223846793005u + 1442695040888963407u;
        unsigned char byte = (unsigned char)(x >> 33);
        body.push_back(text ? (char)('a' + byte % 26) : (char)byte);
    }
    uint8_t digest[20];
    kiv_system_sha1(body.data(), body.size(), digest);
    std::string hex;
    for (uint8_t d : digest) {
        char two[3];
        snprintf(two, sizeof two, "%02x", d);
        hex += two;
    }
    return "gen " + std::to_string(n) + " len " + std::to_string(length) + " sha1 " + hex + "\n" + body;
}

// A configuration of n % 40 + 1 clients named "c<n>-<i>" with a version of
// "v<n>", so that a parsed one shows whether it is whole.
master_proto::config_input config_of(uint64_t n)
{
    master_proto::config_input cfg;
    uint64_t clients = n % 40 + 1;
    for (uint64_t i = 0; i < clients; i++) {
        auto *c = cfg.add_client();
        c->set_name("c" + std::to_string(n) + "-" + std::to_string(i));
        c->set_instance_count((uint32_t)(i % 3 + 1));
    }
    cfg.set_config_version("v" + std::to_string(n));
    return cfg;
}

void use_dir(const char *dir)
{
    const char *dirs[] = {dir, NULL};
    jov_config_set_dirs(dirs, dir);
}

struct target {
    std::string kind;   // entry, conf or rotate
    std::string path;   // the directory, or the installed program file
    std::string name;   // the entry
    bool text;
};

bool store_one(const target &t, uint64_t n)
{
    if (t.kind == "conf")
        return kiv_config_store_structured_entry("master.conf", config_of(n));
    if (t.kind == "entry") {
        std::string c = content_of(n, t.text);
        return t.text ? jov_config_store_string_entry(t.name.c_str(), c.c_str())
                      : jov_config_store_binary_entry(t.name.c_str(), c.data(), (int32_t)c.size());
    }
    // A new generation waits as <path>.updated (written whole, as a download
    // is) and is rotated into place as the master does before a start.
    std::string updated = t.path + ".updated";
    std::string c = "#!/bin/sh\n# " + content_of(n, true);
    return kiv_path_write_file(c.data(), (uint32_t)c.size(), updated.c_str(), false, 0644) == 0 &&
           master_commands_agent_path(t.path.c_str(), false) != NULL;
}

[[noreturn]] void store_until_killed(const target &t, uint64_t first)
{
    for (uint64_t n = first;; n++) {
        if (!store_one(t, n))
            _exit(1);
    }
}

void answer_load(const target &t)
{
    const uint8_t *bytes = NULL;
    int32_t n = jov_config_load_binary_entry(t.kind == "conf" ? "master.conf" : t.name.c_str(), &bytes);
    printf("%d\n", (int)n);
    if (n > 0)
        fwrite(bytes, 1, (size_t)n, stdout);
}

int serve(const target &t)
{
    // The first use of the message classes and of the content code costs
    // more than many stores: paid here once, so that a child's time goes to
    // storing.
    std::string warm = config_of(1).SerializeAsString() + content_of(1, t.text);
    char line[256];
    while (fgets(line, sizeof line, stdin) != NULL) {
        uint64_t number = 0;
        if (sscanf(line, "run %" SCNu64, &number) == 1) {
            // The pid is answered once the child runs, so that the test's
            // delay counts from its first store, not from its scheduling.
            int ready[2];
            if (pipe(ready) != 0)
                return 1;
            fflush(stdout);
            pid_t pid = fork();
            if (pid == 0) {
                close(ready[0]);
                if (write(ready[1], "r", 1) != 1)
                    _exit(1);
                close(ready[1]);
                store_until_killed(t, number);
            }
            close(ready[1]);
            char byte;
            if (pid < 0 || read(ready[0], &byte, 1) != 1)
                return 1;
            close(ready[0]);
            printf("%d\n", (int)pid);
        } else if (sscanf(line, "reap %" SCNu64, &number) == 1) {
            int status = 0;
            if (waitpid((pid_t)number, &status, 0) != (pid_t)number)
                printf("no such child\n");
            else if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
                printf("killed\n");
            else
                printf("ended with status %d\n", status);
        } else if (strcmp(line, "load\n") == 0 && t.kind != "rotate") {
            answer_load(t);
        } else if (strcmp(line, "choose\n") == 0 && t.kind == "rotate") {
            const char *file = master_commands_agent_path(t.path.c_str(), false);
            printf("%s\n", file != NULL ? file : "none");
        } else {
            printf("unknown command\n");
        }
        fflush(stdout);
    }
    return 0;
}

int usage(void)
{
    fprintf(stderr, "usage: master_store_loop serve entry|conf|rotate ... | store DIR NAME GENERATION\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 5 && strcmp(argv[1], "store") == 0) {
        use_dir(argv[2]);
        return store_one({"entry", argv[2], argv[3], true}, strtoull(argv[4], NULL, 10)) ? 0 : 1;
    }
    if (argc < 4 || strcmp(argv[1], "serve") != 0)
        return usage();
    target t = {argv[2], argv[3], "", false};
    if (t.kind == "entry" && argc == 6) {
        t.name = argv[4];
        t.text = strcmp(argv[5], "string") == 0;
    } else if (!((t.kind == "conf" || t.kind == "rotate") && argc == 4)) {
        return usage();
    }
    if (t.kind != "rotate")
        use_dir(t.path.c_str());
    return serve(t);
}
