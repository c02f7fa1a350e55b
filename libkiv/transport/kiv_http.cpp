// The HTTP calls most of the agent uses: request-and-read, GET-or-POST, URL
// parsing, waiting on a streamed reply, and downloads into files.
#include "kiv_http.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <strings.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "kiv_alloc.h"
#include "kiv_config.h"
#include "kiv_config_controller.h"
#include "kiv_http_debug.h"
#include "kiv_log.h"
#include "kiv_path.h"
#include "kiv_system.h"
#include "kiv_time.h"

kiv_socket *kiv_http_connect(const kiv_http_conn *conn)
{
    return kiv_socket_connect_ex(conn, false, false, kiv_config_get_debug_http());
}

void kiv_http_close(kiv_socket *s)
{
    kiv_socket_close(s, false);
}

int32_t kiv_http_get_remaining(const kiv_socket *s)
{
    return kiv_socket_get_remaining(s);
}

const char *kiv_http_get_content_type(const kiv_socket *s)
{
    return kiv_socket_get_content_type(s);
}

bool kiv_http_got_via(const kiv_socket *s)
{
    return kiv_socket_got_via(s);
}

const char *kiv_http_get_redirect_host(const kiv_socket *s, uint16_t *port)
{
    return kiv_socket_get_redirect_host(s, port);
}

int32_t kiv_http_get_response_code(const kiv_socket *s)
{
    return kiv_socket_get_response_code(s);
}

uint32_t kiv_http_get_retry_after(const kiv_socket *s)
{
    return kiv_socket_get_retry_after(s);
}

int32_t kiv_http_get_fd(const kiv_socket *s)
{
    return kiv_socket_get_fd(s);
}

void kiv_http_set_log_level(kiv_socket *s, int32_t level)
{
    kiv_socket_set_log_level(s, level);
}

int32_t kiv_http_get_log_level(const kiv_socket *s)
{
    return kiv_socket_get_log_level(s);
}

int32_t kiv_http_get_timeout(const kiv_socket *s)
{
    return kiv_socket_get_timeout(s);
}

int32_t kiv_http_get_transfer_result(const kiv_socket *s)
{
    return kiv_socket_get_transfer_result(s);
}

const char *kiv_http_get_header(const kiv_socket *s, const char *name)
{
    return kiv_socket_get_header(s, name);
}

int32_t kiv_http_recv(kiv_socket *s, void *buf, int32_t size)
{
    if (size < 0)
        return -1;
    return kiv_socket_recv_data(s, buf, size);
}

int32_t kiv_http_send_raw(kiv_socket *s, const void *data, int32_t len)
{
    return kiv_socket_send_raw(s, data, len);
}

int32_t kiv_http_request(kiv_socket *s, const char *path, const char *const *headers,
                         int32_t header_count, const void *body, int32_t body_len, void *reply,
                         int32_t reply_size, int32_t timeout_ms, int32_t method, bool streaming)
{
    if (body_len < 0 || reply_size < 0)
        return -1;
    if (kiv_socket_send_request_ex(s, path, headers, header_count, body, body_len, timeout_ms, method,
                                   streaming) != 0)
        return -1;
    if (reply_size == 0)
        return 0;
    return kiv_socket_recv_data(s, reply, reply_size);
}

int32_t kiv_http_fetch(kiv_socket *s, const char *path, const void *body, int32_t body_len,
                       void *reply, int32_t reply_size)
{
    return kiv_http_request(s, path, NULL, 0, body, body_len, reply, reply_size, 0,
                            body_len > 0 ? KIV_HTTP_POST : KIV_HTTP_GET, false);
}

// One part of a parsed URL; NULL when it has none (or, `*failed` set, when
// it cannot be read).
static char *url_part(CURLU *u, CURLUPart part, unsigned int flags, bool *failed)
{
    char *text = NULL;
    CURLUcode rc = curl_url_get(u, part, &text, flags);
    if (rc == CURLUE_OUT_OF_MEMORY) {
        kiv_system_fatal(12, "Failed to allocate URL part");
        abort();
    }
    if (rc != CURLUE_OK && rc != CURLUE_NO_USER && rc != CURLUE_NO_PASSWORD && rc != CURLUE_NO_PORT &&
        rc != CURLUE_NO_QUERY)
        *failed = true;
    return text;
}

// Puts `text` (NULL: none) at `*at` in the URL's own buffer and moves `*at`
// past it; false when it would run past `end`.
static bool put_part(const char *text, char **at, const char *end, char **out)
{
    if (!text)
        return true;
    size_t n = strlen(text);
    if ((size_t)(end - *at) < n + 1)
        return false;
    memmove(*at, text, n + 1);
    *out = *at;
    *at += n + 1;
    return true;
}

bool kiv_http_parse_url(char *url, bool *tls, char **user, char **password, char **host,
                        uint16_t *port, char **path)
{
    *tls = false;
    *user = *password = *host = *path = NULL;
    *port = 0;
    // libcurl reads the URL, as it reads every Location: one rule for what a
    // URL names. The scheme must be spelled out whole ("http:h" is no URL
    // here), and only http and https are. The authority follows "://" at once:
    // libcurl would skip more slashes, where kiv_http_mask_url sees none, and
    // show a user it reads as the path's.
    size_t scheme = strcspn(url, ":/?#@");
    if (strncmp(url + scheme, "://", 3) != 0 || url[scheme + 3] == '/' || url[scheme + 3] == '\\' ||
        !((scheme == 4 && strncasecmp(url, "http", 4) == 0) || (scheme == 5 && strncasecmp(url, "https", 5) == 0)))
        return false;
    CURLU *u = curl_url();
    if (!u) {
        kiv_system_fatal(12, "Failed to allocate URL handle");
        abort();
    }
    bool failed = curl_url_set(u, CURLUPART_URL, url, 0) != CURLUE_OK;
    char *user_text = NULL, *password_text = NULL, *host_text = NULL, *port_text = NULL, *path_text = NULL,
         *query_text = NULL;
    if (!failed) {
        // The user and password are data: a '@' or ':' of theirs comes
        // percent-encoded and is given back as itself.
        user_text = url_part(u, CURLUPART_USER, CURLU_URLDECODE, &failed);
        password_text = url_part(u, CURLUPART_PASSWORD, CURLU_URLDECODE, &failed);
        host_text = url_part(u, CURLUPART_HOST, 0, &failed);
        port_text = url_part(u, CURLUPART_PORT, 0, &failed);
        path_text = url_part(u, CURLUPART_PATH, 0, &failed);
        query_text = url_part(u, CURLUPART_QUERY, 0, &failed);
    }
    curl_url_cleanup(u);
    bool valid = !failed && host_text && host_text[0];
    // A password needs a user to go with; an empty user or password is none.
    if (valid && user_text && !user_text[0] && password_text && password_text[0])
        valid = false;
    // Ports are decimal, 1 to 65535; libcurl has refused any other spelling
    // but 0, which names no port here.
    if (valid && port_text) {
        unsigned long value = strtoul(port_text, NULL, 10);
        if (value == 0 || value > 65535)
            valid = false;
        else
            *port = (uint16_t)value;
    }
    // The path and query, without the leading slash; the fragment is never
    // asked for.
    std::string target;
    if (valid) {
        const char *p = path_text ? path_text : "";
        target = p[0] == '/' ? p + 1 : p;
        if (query_text)
            target.append("?").append(query_text);
    }
    // The parts go back into the URL's own buffer: its callers own nothing
    // else. The URL's scheme and delimiters leave room for them (libcurl may
    // spell a numeric host out longer; what does not fit is refused).
    char *at = url;
    const char *end = url + strlen(url) + 1;
    if (valid)
        *tls = scheme == 5;
    if (valid && !(put_part(user_text && user_text[0] ? user_text : NULL, &at, end, user) &&
                   put_part(password_text && password_text[0] ? password_text : NULL, &at, end, password) &&
                   put_part(host_text, &at, end, host) &&
                   put_part(target.empty() ? NULL : target.c_str(), &at, end, path))) {
        *user = *password = *host = *path = NULL;
        valid = false;
    }
    if (!valid)
        *port = 0;
    if (user_text)
        OPENSSL_cleanse(user_text, strlen(user_text));
    if (password_text)
        OPENSSL_cleanse(password_text, strlen(password_text));
    curl_free(user_text);
    curl_free(password_text);
    curl_free(host_text);
    curl_free(port_text);
    curl_free(path_text);
    curl_free(query_text);
    return valid;
}

// The authority of a URL with or without its scheme, from `*auth` to
// `*path`; `*host` follows its user information (the last '@': a password may
// hold one of its own) or is `*auth` when it has none.
static void split_authority(const char *url, const char **auth, const char **host, const char **path)
{
    const char *sep = strstr(url, "://");
    size_t scheme = strspn(url, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-.");
    *auth = sep && scheme > 0 && url + scheme == sep ? sep + 3 : url;
    *path = *auth + strcspn(*auth, "/?#");
    *host = *auth;
    for (const char *p = *auth; p < *path; p++)
        if (*p == '@')
            *host = p + 1;
}

bool kiv_http_url_has_user(const char *url)
{
    const char *auth, *host, *path;
    split_authority(url != NULL ? url : "", &auth, &host, &path);
    return host != auth;
}

void kiv_http_mask_url(const char *url, bool secret_path, char *out, size_t size)
{
    if (size == 0)
        return;
    const char *auth, *host, *path;
    split_authority(url, &auth, &host, &path);
    kiv_snprintf(out, size, "%.*s%s%.*s%s", (int)(auth - url), url, host != auth ? KIV_HTTP_DEBUG_MASK "@" : "",
                 (int)(path - host), host, secret_path && *path ? "/" KIV_HTTP_DEBUG_MASK : path);
}

void kiv_http_wait(kiv_socket *s, uint32_t ms)
{
    int32_t fd = kiv_socket_get_fd(s);
    if (fd < 0) {
        kiv_log(__func__, KIV_LOG_TRACE, "KIV00813", 0, 0, "HTTP socket not in waitable state");
        return;
    }
    if (fd > 1023) {
        // select cannot watch it: a short nap instead.
        struct timespec ts = {0, (long)(ms < 20 ? ms : 20) * 1000000L};
        nanosleep(&ts, NULL);
        return;
    }
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(fd, &readable);
    struct timeval tv;
    tv.tv_sec = (time_t)(ms / 1000);
    tv.tv_usec = (suseconds_t)(ms % 1000) * 1000;
    if (select(fd + 1, &readable, NULL, NULL, &tv) < 0 && errno != EINTR)
        kiv_log(__func__, KIV_LOG_TRACE, "KIV00812", 0, errno, "Failed select() for HTTP socket");
}

bool kiv_http_escape_segment(const char *text, char *out, size_t size)
{
    static const char hex[] = "0123456789ABCDEF";
    size_t pos = 0;
    for (const unsigned char *p = (const unsigned char *)text; *p; p++) {
        bool plain = (*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9') ||
                     *p == '-' || *p == '.' || *p == '_' || *p == '~';
        size_t need = plain ? 1 : 3;
        if (pos + need >= size)
            return false;
        if (plain) {
            out[pos++] = (char)*p;
        } else {
            out[pos++] = '%';
            out[pos++] = hex[*p >> 4];
            out[pos++] = hex[*p & 15];
        }
    }
    if (size == 0)
        return false;
    out[pos] = '\0';
    return true;
}

// ---------------------------------------------------------------- download

static void log_got(const char *code, int32_t r)
{
    kiv_log("kiv_http_download", KIV_LOG_DEBUG, code, 0, r < 0 ? -r : 0, "Got %d bytes", r < 0 ? 0 : r);
}

static bool write_all(int fd, const uint8_t *data, size_t n)
{
    while (n) {
        ssize_t w = write(fd, data, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            if (w == 0)
                errno = EIO;
            return false;
        }
        data += w;
        n -= (size_t)w;
    }
    return true;
}

// Whether the reply said where its body ends. Over HTTP/1.1 a body without a
// length or chunks ends when the connection does, which a cut looks like too.
static bool body_is_framed(const kiv_socket *s)
{
    if (kiv_socket_get_header(s, "content-length") != NULL)
        return true;
    const char *coding = kiv_socket_get_header(s, "transfer-encoding");
    return coding != NULL && strcasestr(coding, "chunked") != NULL;
}

// Where a download is written: a temporary file beside the destination, in
// the destination's directory held open, so that the rename lands where the
// file was created.
struct download_target {
    int dir_fd;
    int fd;
    const char *name;      // the destination's name in its directory
    char tmp[256];         // the temporary file's name there
    char tmp_path[4096];   // and its path, for the log
};

// The temporary file is ".<name>.tmp": a name the agent's programs never
// accept from a request (so no other file of a download is lost to it), made
// new (O_EXCL) after whatever an earlier run or someone else left there is
// unlinked (a link there is removed, never written through). The directories
// below the base directory are entered without following links.
static bool open_target(const char *destination, download_target *target)
{
    static const char *F = "kiv_http_download";
    memset(target, 0, sizeof *target);
    target->fd = -1;
    const char *slash = strrchr(destination, '/');
    target->name = slash != NULL ? slash + 1 : destination;
    int n = kiv_snprintf(target->tmp, sizeof target->tmp, ".%s.tmp", target->name);
    int m = kiv_snprintf(target->tmp_path, sizeof target->tmp_path, "%.*s%s",
                         (int)(target->name - destination), destination, target->tmp);
    if (n < 0 || (size_t)n >= sizeof target->tmp || m < 0 || (size_t)m >= sizeof target->tmp_path ||
        target->name[0] == '\0') {
        kiv_log(F, KIV_LOG_ERROR, "KIV00807", 0, ENAMETOOLONG, "Unable to create file %s", destination);
        return false;
    }
    int err = kiv_path_open_parent(destination, kiv_config_get_base_dir(), true, &target->dir_fd);
    if (err != 0) {
        kiv_log(F, KIV_LOG_ERROR, "KIV00807", 0, err, "Unable to create file %s", destination);
        return false;
    }
    if (unlinkat(target->dir_fd, target->tmp, 0) != 0 && errno != ENOENT)
        kiv_log(F, KIV_LOG_WARNING, "KIV00818", 0, errno, "Unable to remove %s", target->tmp_path);
    target->fd = openat(target->dir_fd, target->tmp, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (target->fd < 0) {
        kiv_log(F, KIV_LOG_ERROR, "KIV00807", 0, errno, "Unable to create file %s", target->tmp_path);
        close(target->dir_fd);
        return false;
    }
    return true;
}

// Closes the temporary file and its directory; unless it was renamed into
// place (`kept`), the temporary file goes.
static void close_target(download_target *target, bool kept)
{
    if (target->fd >= 0)
        close(target->fd);
    if (!kept)
        unlinkat(target->dir_fd, target->tmp, 0);
    close(target->dir_fd);
}

// Gives the complete temporary file its mode and its name. The mode is set on
// the descriptor we wrote through: a path could be a link by now, and the
// kernel needs /proc to change a path's mode without following links.
static bool finish_target(download_target *target, bool executable)
{
    static const char *F = "kiv_http_download";
    struct stat st;
    bool ok = true;
    if (executable && fchmod(target->fd, 0755) != 0) {
        kiv_log(F, KIV_LOG_ERROR, "KIV00819", 0, errno, "Unable to make %s executable", target->tmp_path);
        ok = false;
    } else if (fstat(target->fd, &st) != 0 || st.st_nlink != 1) {
        // Linked elsewhere meanwhile: what we wrote is not ours alone.
        kiv_log(F, KIV_LOG_ERROR, "KIV00820", 0, 0, "%s has another name: not used", target->tmp_path);
        ok = false;
    }
    int fd = target->fd;
    target->fd = -1;
    if (close(fd) != 0 && ok) {
        kiv_log(F, KIV_LOG_ERROR, "KIV00810", 0, errno, "Unable to write file %s", target->tmp_path);
        ok = false;
    }
    if (ok && renameat(target->dir_fd, target->tmp, target->dir_fd, target->name) != 0) {
        kiv_log(F, KIV_LOG_ERROR, "KIV00804", 0, errno, "Unable to rename %s", target->tmp_path);
        ok = false;
    }
    close_target(target, ok);
    return ok;
}

bool kiv_http_download(const char *path, const char *destination, const char *host, uint16_t port,
                       const char *user, const char *password, bool tls, bool verify,
                       const uint8_t *sha1)
{
    return kiv_http_download_ex(path, destination, host, port, user, password, tls, verify, sha1, 0);
}

bool kiv_http_download_ex(const char *path, const char *destination, const char *host, uint16_t port,
                          const char *user, const char *password, bool tls, bool verify,
                          const uint8_t *sha1, uint32_t flags)
{
    static const char *F = "kiv_http_download";
    int64_t start = kiv_time_monotonic_ms();
    kiv_http_conn conn;
    memset(&conn, 0, sizeof(conn));
    kiv_config_init_http_conn(&conn);
    if (host) {
        conn.host = (char *)host;
        conn.virtual_host = NULL;
        conn.port = port;
        conn.user = (char *)user;
        conn.password = (char *)password;
        conn.use_tls = tls;
        conn.verify_peer = verify;
    }
    conn.connect_timeout_ms = 0;
    conn.transfer_timeout_ms = (int32_t)KIV_HTTP_DOWNLOAD_TIMEOUT_MS;
    conn.accept_encoding = 1;
    conn.capture_headers = (flags & KIV_HTTP_DOWNLOAD_FRAMED) != 0;

    kiv_socket *s = kiv_http_connect(&conn);
    if (!s) {
        kiv_log(F, KIV_LOG_ERROR, "KIV00802", 0, 0, "Unable to connect to %s:%d", conn.host ? conn.host : "",
                (int)conn.port);
        return false;
    }
    kiv_log(F, KIV_LOG_DEBUG, "KIV00805", 0, 0, "Opened HTTP handle for %s:%d", conn.host ? conn.host : "",
            (int)conn.port);

    download_target target;
    if (!open_target(destination, &target)) {
        kiv_http_close(s);
        return false;
    }
    int fd = target.fd;
    const char *tmp = target.tmp_path;

    // Several of libcurl's reads per call: fewer pauses and resumes of the
    // transfer, whose held-back bytes libcurl copies each time.
    const int32_t room = 262144;
    uint8_t *buf = (uint8_t *)kiv_malloc((size_t)room);
    int32_t r = kiv_http_request(s, path, NULL, 0, NULL, 0, buf, room, 0, KIV_HTTP_GET, true);
    log_got("KIV00806", r);
    if (r != -1 && (flags & KIV_HTTP_DOWNLOAD_FRAMED) && !body_is_framed(s)) {
        kiv_log(F, KIV_LOG_ERROR, "KIV00817", 0, 0, "Refusing %s: the reply does not say where its body ends",
                path);
        r = -1;
    }
    EVP_MD_CTX *md = NULL;
    if (sha1) {
        md = EVP_MD_CTX_new();
        if (!md || EVP_DigestInit_ex(md, EVP_sha1(), NULL) != 1) {
            kiv_system_fatal(12, "EVP_DigestInit_ex()");
            abort();
        }
    }
    uint64_t total = 0;
    while (r > 0 || r == KIV_HTTP_AGAIN) {
        uint32_t remaining = kiv_time_remaining_ms(start, KIV_HTTP_DOWNLOAD_TIMEOUT_MS);
        if (remaining == 0) {
            kiv_log(F, KIV_LOG_ERROR, "KIV00814", 0, 0, "Transfer of %s took longer than %u ms", path,
                    KIV_HTTP_DOWNLOAD_TIMEOUT_MS);
            r = -1;
            break;
        }
        if (r == KIV_HTTP_AGAIN) {
            kiv_http_wait(s, remaining < 1000 ? remaining : 1000);
        } else {
            int32_t announced = kiv_socket_get_remaining(s);
            uint64_t need = total + (uint64_t)r + (uint64_t)(announced > 0 ? announced : 0);
            if (need > KIV_HTTP_DOWNLOAD_MAX_SIZE) {
                kiv_log(F, KIV_LOG_ERROR, "KIV00815", 0, 0, "Download size for %s exceeds %llu", path,
                        KIV_HTTP_DOWNLOAD_MAX_SIZE);
                r = -1;
                break;
            }
            if (md)
                EVP_DigestUpdate(md, buf, (size_t)r);
            if (!write_all(fd, buf, (size_t)r)) {
                kiv_log(F, KIV_LOG_ERROR, "KIV00809", 0, errno, "Unable to write file %s", tmp);
                r = -1;
                break;
            }
            total += (uint64_t)r;
        }
        r = kiv_socket_recv_data(s, buf, room);
        log_got("KIV00808", r);
    }
    kiv_http_close(s);
    kiv_free(buf);
    // The bytes reach the disk before the name does, so a crash after the
    // rename never leaves a torn file in place.
    if (r == 0 && fsync(fd) != 0) {
        kiv_log(F, KIV_LOG_ERROR, "KIV00810", 0, errno, "Unable to write file %s", tmp);
        r = -1;
    }
    bool ok = r == 0;
    if (md) {
        uint8_t digest[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_DigestFinal_ex(md, digest, &len);
        EVP_MD_CTX_free(md);
        if (ok && (len != 20 || memcmp(digest, sha1, 20) != 0)) {
            kiv_log(F, KIV_LOG_ERROR, "KIV00811", 0, 0, "Unable to download %s: hash mismatch", path);
            ok = false;
        }
    }
    if (ok)
        ok = finish_target(&target, (flags & KIV_HTTP_DOWNLOAD_EXECUTABLE) != 0);
    else
        close_target(&target, false);
    if (ok) {
        kiv_log(F, KIV_LOG_TRACE, "KIV00816", 0, 0, "Downloaded %s to %s, size %llu", path, destination,
                (unsigned long long)total);
        return true;
    }
    kiv_log(F, KIV_LOG_ERROR, "KIV00803", 0, 0, "Unable to get %s", path);
    return false;
}
