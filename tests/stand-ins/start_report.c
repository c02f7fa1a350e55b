/* A program image that knows nothing of the master: it reports how it was
 * started and exits 0. The master's relaunch tests install it under the
 * master's own name, so that the master replaces itself with it.
 *
 * It appends to the file named by START_REPORT the lines of /proc/self/status
 * that give the signals blocked and ignored at its start (SigBlk, SigIgn,
 * hexadecimal masks, bit n-1 for signal n), "pid PID", then "env NAME=VALUE"
 * for every variable of its environment that begins with "ZO_MASTER_", and
 * "open FD OFFSET TARGET" for every descriptor above 2 that it was given,
 * with its file offset (-1 where it has none). */
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern char **environ;

int main(void)
{
    const char *path = getenv("START_REPORT");
    if (path == NULL)
        return 2;
    FILE *out = fopen(path, "a");
    FILE *status = fopen("/proc/self/status", "r");
    if (out == NULL || status == NULL)
        return 3;
    char line[512];
    while (fgets(line, sizeof line, status) != NULL) {
        if (strncmp(line, "SigBlk:", 7) == 0 || strncmp(line, "SigIgn:", 7) == 0)
            fputs(line, out);
    }
    fclose(status);
    fprintf(out, "pid %ld\n", (long)getpid());
    for (char **e = environ; *e != NULL; e++) {
        if (strncmp(*e, "ZO_MASTER_", 10) == 0)
            fprintf(out, "env %s\n", *e);
    }
    DIR *fds = opendir("/proc/self/fd");
    if (fds != NULL) {
        struct dirent *d;
        while ((d = readdir(fds)) != NULL) {
            int fd = atoi(d->d_name);
            if (fd <= 2 || fd == dirfd(fds))
                continue;
            char link[64], target[4096];
            snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
            ssize_t n = readlink(link, target, sizeof target - 1);
            target[n > 0 ? n : 0] = '\0';
            fprintf(out, "open %d %lld %s\n", fd, (long long)lseek(fd, 0, SEEK_CUR), target);
        }
        closedir(fds);
    }
    fclose(out);
    return 0;
}
