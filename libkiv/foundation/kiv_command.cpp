#include "kiv_command.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <atomic>
#include <initializer_list>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include "kiv_buffer.h"
#include "kiv_lock.h"
#include "kiv_log.h"
#include "kiv_process.h"

namespace {

const uint32_t kReadChunk = 4096;
const uint32_t kWriteChunk = 65536;
// How long the streams may stay open after the command ended (or was killed)
// before the reading stops: a background process that it left behind may
// hold them for ever.
const int64_t kGraceMs = 2000;
// How often a read on the calling thread looks whether the command ended.
const int64_t kCheckMs = 1000;

// One pipe thread: the parent's end of its pipe and the buffer it fills or
// empties. When the caller gives up on the streams it sets `stop` and makes
// `stop_fd` readable (the flag is seen by a thread that is never idle, the
// descriptor by one that waits); the thread writes one byte to `done_fd` when
// it ends.
struct pipe_job {
    int fd;
    kiv_buffer *buf;
    const std::atomic<bool> *stop;
    int stop_fd;
    int done_fd;
};

int64_t now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

int poll_ms(int64_t ms)
{
    if (ms < 0)
        return 0;
    return ms > 0x7FFFFFFF ? 0x7FFFFFFF : (int)ms;
}

void close_fd(int *fd)
{
    if (*fd >= 0) {
        close(*fd);
        *fd = -1;
    }
}

void close_pair(int p[2])
{
    close_fd(&p[0]);
    close_fd(&p[1]);
}

// The two ends of a pipe, closed when their owner goes out of scope (as the
// lock guards release their lock), so that no return can leave one open. An
// end handed on to another owner is set to -1 here.
struct fd_pair {
    int fd[2] = {-1, -1};

    fd_pair() = default;
    ~fd_pair() { close_pair(fd); }
    fd_pair(const fd_pair &) = delete;
    fd_pair &operator=(const fd_pair &) = delete;
};

// The pipes of one command: its three streams (each only when the caller
// gives a buffer for it) and, when stream threads run, the pipe through which
// the caller stops them and the one through which they say they are done.
struct command_pipes {
    fd_pair in, out, err, stop, done;
};

// Opens the pipes, close-on-exec everywhere: the child gets its ends as 0, 1
// and 2 only. False (logged) when one cannot be opened; the owner closes what
// was opened.
bool open_pipes(command_pipes *p, const char *program, bool input, bool output, bool error, bool threads)
{
    struct {
        bool wanted;
        int *fd;
        int flags;
        const char *code, *text;
    } const pipes[] = {
        {input, p->in.fd, O_CLOEXEC, "KIV00200", "Unable to open stdin pipe for '%s'"},
        {output, p->out.fd, O_CLOEXEC, "KIV00201", "Unable to open stdout pipe for '%s'"},
        {error, p->err.fd, O_CLOEXEC, "KIV00202", "Unable to open stderr pipe for '%s'"},
        {threads, p->stop.fd, O_CLOEXEC, "KIV00210", "Unable to open control pipes for '%s'"},
        {threads, p->done.fd, O_CLOEXEC | O_NONBLOCK, "KIV00210", "Unable to open control pipes for '%s'"},
    };
    for (const auto &pipe : pipes) {
        if (pipe.wanted && pipe2(pipe.fd, pipe.flags) != 0) {
            kiv_log("kiv_system_run_command_timed", KIV_LOG_ERROR, pipe.code, 0, errno, pipe.text, program);
            return false;
        }
    }
    return true;
}

void set_nonblocking(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

void signal_done(int done_fd)
{
    ssize_t n;
    do {
        n = write(done_fd, "x", 1);
    } while (n < 0 && errno == EINTR);
}

bool stopped(const struct pollfd *p)
{
    return (p->revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

// Waits until the job's pipe is ready for `events` or the caller stops the
// streams. 0: look again (ready or interrupted), ECANCELED: stopped, else the
// errno of poll.
int wait_pipe(const pipe_job *job, short events)
{
    struct pollfd p[2] = {{job->fd, events, 0}, {job->stop_fd, POLLIN, 0}};
    if (poll(p, 2, -1) < 0 && errno != EINTR)
        return errno;
    return stopped(&p[1]) ? ECANCELED : 0;
}

// Reads one chunk. 1: data, 0: end of file, -EAGAIN: nothing yet, else -errno.
int read_chunk(int fd, kiv_buffer *buf)
{
    kiv_buffer_reserve(buf, (uint64_t)buf->size + kReadChunk);
    ssize_t n = read(fd, buf->data + buf->size, kReadChunk);
    if (n > 0) {
        buf->size += (uint32_t)n;
        return 1;
    }
    if (n == 0)
        return 0;
    return errno == EINTR ? 1 : -errno;
}

int32_t run_command_write_thread(void *arg)
{
    pipe_job *job = (pipe_job *)arg;
    // EPIPE is the answer wanted from a command that stops reading; the
    // signal would end the whole process where SIGPIPE is not ignored.
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, NULL);

    int err = 0;
    uint32_t done = 0;
    const kiv_buffer *buf = job->buf;
    while (done < buf->size) {
        if (job->stop->load()) {
            err = ECANCELED;
            break;
        }
        uint32_t n = buf->size - done;
        ssize_t w = write(job->fd, buf->data + done, n > kWriteChunk ? kWriteChunk : n);
        if (w > 0) {
            done += (uint32_t)w;
            continue;
        }
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0 && errno == EAGAIN) {
            err = wait_pipe(job, POLLOUT);
            if (err != 0)
                break;
            continue;
        }
        err = w < 0 ? errno : EIO;
        break;
    }
    // A command that did not read all its input is not a failure.
    if (err == EPIPE || err == EINVAL)
        err = 0;
    if (close(job->fd) != 0 && err == 0 && errno != EPIPE && errno != EINVAL)
        err = errno;
    job->fd = -1;
    signal_done(job->done_fd);
    return err;
}

int32_t run_command_read_thread(void *arg)
{
    pipe_job *job = (pipe_job *)arg;
    int err;
    for (;;) {
        if (job->stop->load()) {
            err = ECANCELED;
            break;
        }
        int r = read_chunk(job->fd, job->buf);
        if (r > 0)
            continue;
        if (r == 0) {
            err = 0;
            break;
        }
        if (r != -EAGAIN) {
            err = -r;
            break;
        }
        err = wait_pipe(job, POLLIN);
        if (err != 0)
            break;
    }
    signal_done(job->done_fd);
    return err;
}

// Standard output read by the calling thread (a command without a time-out
// starts no thread for it). It watches the command as well: once that has
// ended, the stream gets the grace period to reach its end. `ended_ms` is
// set to the time the command was found ended, when it was.
int read_output_here(int fd, kiv_buffer *buf, int32_t pid, int64_t *ended_ms)
{
    int64_t next_check = now_ms() + kCheckMs;
    for (;;) {
        int r = read_chunk(fd, buf);
        if (r == 0)
            return 0;
        if (r < 0 && r != -EAGAIN)
            return -r;
        int64_t now = now_ms();
        if (*ended_ms < 0 && now >= next_check) {
            uint32_t status;
            if (kiv_system_process_status(pid, false, &status))
                *ended_ms = now;
            next_check = now + kCheckMs;
        }
        if (*ended_ms >= 0 && now >= *ended_ms + kGraceMs)
            return ECANCELED;
        if (r > 0)
            continue;
        int64_t wait = *ended_ms >= 0 ? *ended_ms + kGraceMs - now : next_check - now;
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, poll_ms(wait)) < 0 && errno != EINTR)
            return errno;
    }
}

// Waits until `want` more threads have reported their end or `until_ms` has
// passed; returns how many did.
int wait_threads(int done_fd, int want, int64_t until_ms)
{
    int got = 0;
    while (got < want) {
        char bytes[8];
        ssize_t n = read(done_fd, bytes, sizeof bytes);
        if (n > 0) {
            got += (int)n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        int64_t left = until_ms - now_ms();
        if (left <= 0)
            break;
        struct pollfd p = {done_fd, POLLIN, 0};
        if (poll(&p, 1, poll_ms(left)) < 0 && errno != EINTR)
            break;
    }
    return got;
}

void log_stream_end(const char *code, const char *what, const char *program, int result)
{
    // A stream that the caller stopped reading was held open by something
    // else; the caller has already said why.
    int level = result == 0 ? KIV_LOG_TRACE : result == ECANCELED ? KIV_LOG_WARNING : KIV_LOG_ERROR;
    kiv_log("kiv_system_run_command_timed", level, code, 0, result, "%s complete for '%s'", what, program);
}

int32_t join_stream(kiv_thread *thread, const char *code, const char *what, const char *program)
{
    int32_t result = kiv_thread_join(thread);
    log_stream_end(code, what, program, result);
    kiv_thread_free(thread);
    return result;
}

// Joins the stream threads that were started (NULL: none); false when one of
// them failed (a stop is no failure).
bool join_streams(kiv_thread *writer, kiv_thread *err_reader, kiv_thread *out_reader, const char *program)
{
    struct {
        kiv_thread *thread;
        const char *code, *what;
    } const streams[] = {
        {writer, "KIV00206", "Stdin write"},
        {err_reader, "KIV00207", "Stderr read"},
        {out_reader, "KIV00205", "Stdout read"},
    };
    bool ok = true;
    for (const auto &stream : streams) {
        if (stream.thread == NULL)
            continue;
        int32_t r = join_stream(stream.thread, stream.code, stream.what, program);
        ok = ok && (r == 0 || r == ECANCELED);
    }
    return ok;
}

// Tells the stream threads to give up: the flag for one that is busy, a byte
// on the stop pipe for one that waits.
void stop_streams(std::atomic<bool> *stop, int stop_fd)
{
    stop->store(true);
    ssize_t n;
    do {
        n = write(stop_fd, "x", 1);
    } while (n < 0 && errno == EINTR);
}

}  // namespace

int32_t kiv_system_run_command_timed(const char *program, int argc, const char *const *argv, const char *cwd,
                                     const kiv_buffer *input, kiv_buffer *output, kiv_buffer *error,
                                     int32_t timeout)
{
    const int64_t start = now_ms();
    const bool timed = timeout > 0;
    int32_t result = -1;
    const int threads = (input != NULL) + (error != NULL) + (output != NULL && timed);
    command_pipes pipes;
    if (!open_pipes(&pipes, program, input != NULL, output != NULL, error != NULL, threads > 0))
        return -1;
    int *in_pipe = pipes.in.fd, *out_pipe = pipes.out.fd, *err_pipe = pipes.err.fd;
    int *stop_pipe = pipes.stop.fd, *done_pipe = pipes.done.fd;

    int32_t pid = 0;
    if (!kiv_system_create_process(program, argc, argv, cwd, true, in_pipe[0], out_pipe[1], err_pipe[1], &pid))
        return -1;
    close_fd(&in_pipe[0]);
    close_fd(&out_pipe[1]);
    close_fd(&err_pipe[1]);
    // The parent's ends never block, so that a stop request is always seen.
    for (int fd : {in_pipe[1], out_pipe[0], err_pipe[0]}) {
        if (fd >= 0)
            set_nonblocking(fd);
    }

    std::atomic<bool> stop(false);
    pipe_job in_job = {in_pipe[1], (kiv_buffer *)input, &stop, stop_pipe[0], done_pipe[1]};
    pipe_job err_job = {err_pipe[0], error, &stop, stop_pipe[0], done_pipe[1]};
    pipe_job out_job = {out_pipe[0], output, &stop, stop_pipe[0], done_pipe[1]};
    kiv_thread *writer = NULL;
    kiv_thread *err_reader = NULL;
    kiv_thread *out_reader = NULL;
    if (input != NULL) {
        in_pipe[1] = -1;   // the writer closes it
        writer = kiv_thread_create(run_command_write_thread, &in_job);
        kiv_log(__func__, KIV_LOG_TRACE, "KIV00203", 0, 0, "Created thread %p for stdin write of %u", (void *)writer,
                (unsigned)pid);
    }
    if (error != NULL) {
        err_reader = kiv_thread_create(run_command_read_thread, &err_job);
        kiv_log(__func__, KIV_LOG_TRACE, "KIV00204", 0, 0, "Created thread %p for stderr read of %u",
                (void *)err_reader, (unsigned)pid);
    }

    bool stream_failed = false;
    bool held = false;
    int64_t ended_ms = -1;
    if (output != NULL) {
        if (timed) {
            out_reader = kiv_thread_create(run_command_read_thread, &out_job);
            kiv_log(__func__, KIV_LOG_TRACE, "KIV00208", 0, 0, "Created thread %p for stdout read of %u",
                    (void *)out_reader, (unsigned)pid);
        } else {
            int r = read_output_here(out_pipe[0], output, pid, &ended_ms);
            log_stream_end("KIV00205", "Stdout read", program, r);
            stream_failed = r != 0 && r != ECANCELED;
            held = r == ECANCELED;
        }
    }

    uint32_t status = 0;
    bool timed_out = false;
    if (timed && !kiv_system_process_status_timed(pid, timeout, &status)) {
        kiv_log(__func__, KIV_LOG_WARNING, "KIV00209", 0, 0, "Terminating unresponsive command '%s' after %u s of timeout",
                program, (unsigned)timeout);
        kiv_system_kill_process(pid);
        // It may have ended on its own between the wait and the kill, which
        // then leaves its group alone: what it left behind goes all the same.
        uint32_t ended;
        if (kiv_system_process_status(pid, false, &ended) && ended != (KIV_STATUS_SIGNALED | SIGKILL))
            kiv_system_kill_process_group(pid);
        timed_out = true;
    }

    if (threads > 0) {
        int done = 0;
        if (timed && !timed_out) {
            // The command ended in time; its streams must end by the same
            // deadline, or whatever holds them is killed with the group.
            done = wait_threads(done_pipe[0], threads, start + (int64_t)timeout * 1000);
            if (done < threads) {
                kiv_log(__func__, KIV_LOG_WARNING, "KIV00209", 0, 0,
                        "Terminating unresponsive command '%s' after %u s of timeout", program, (unsigned)timeout);
                // What holds the streams goes with the group, so that they
                // reach their end within the grace period.
                kiv_system_kill_process_group(pid);
                timed_out = true;
            }
        } else if (!timed) {
            if (ended_ms < 0) {
                kiv_system_process_status(pid, true, &status);
                ended_ms = now_ms();
            }
            done = wait_threads(done_pipe[0], threads, ended_ms + kGraceMs);
        }
        // The group was killed at the time-out, so its streams end now.
        if (timed_out)
            done += wait_threads(done_pipe[0], threads - done, now_ms() + kGraceMs);
        if (done < threads) {
            held = held || !timed_out;
            stop_streams(&stop, stop_pipe[1]);
        }
    }
    // Without a time-out the command's own status counts; the reading still
    // ends, and what holds the streams goes with the group at the reaping.
    if (held)
        kiv_log(__func__, KIV_LOG_WARNING, "KIV00211", 0, 0,
                "Streams of '%s' were still open after it ended (held by a background process?); stopped reading",
                program);

    // Every thread is joined before the pipes' owner closes them.
    stream_failed = !join_streams(writer, err_reader, out_reader, program) || stream_failed;

    if (kiv_system_process_status(pid, true, &status))
        result = (int32_t)status;
    kiv_system_terminate_process(&pid);
    if (timed_out || stream_failed)
        result = -1;
    return result;
}

int32_t kiv_system_run_command(const char *program, int argc, const char *const *argv, const char *cwd,
                               const kiv_buffer *input, kiv_buffer *output, kiv_buffer *error)
{
    return kiv_system_run_command_timed(program, argc, argv, cwd, input, output, error, 0);
}
