#include "kiv_utf8.h"

#include <clocale>
#include <cstring>
#include <cwchar>
#include <locale>
#include <mutex>
#include <stdexcept>

#include <boost/locale/utf8_codecvt.hpp>

typedef boost::locale::utf8_codecvt<wchar_t> utf8_facet;

static const wchar_t kReplacement = 0xFFFD;

// Made once and never handed to a std::locale that could delete it (refs 1).
static const utf8_facet &facet(void)
{
    static const utf8_facet *f = new utf8_facet(1);
    return *f;
}

void kiv_locale_init(void)
{
    static std::once_flag once;
    std::call_once(once, [] {
        try {
            std::locale env("");
            std::locale::global(std::locale(std::locale::classic(), env, std::locale::ctype));
        } catch (const std::runtime_error &) {
            // The environment names a locale this system does not have.
            std::locale::global(std::locale::classic());
        }
        setlocale(LC_ALL, "C");
        setlocale(LC_CTYPE, "");
        facet();
    });
}

static size_t input_length_utf8(const char *in, int32_t length)
{
    if (in == NULL)
        return 0;
    return length < 0 ? strlen(in) : (size_t)length;
}

static size_t input_length_wide(const wchar_t *in, int32_t length)
{
    if (in == NULL)
        return 0;
    return length < 0 ? wcslen(in) : (size_t)length;
}

// Runs one direction of the facet over the whole input. `step` is the facet's
// in() or out(); bad units are skipped one at a time, and one replacement is
// written per run of them. The output string grows by doubling until it fits.
template <typename From, typename To, typename Step, typename Replace>
static std::basic_string<To> convert(const From *in, size_t n, Step step, Replace replace)
{
    std::basic_string<To> out;
    size_t room = n > (size_t)facet().max_length() ? n : (size_t)facet().max_length();
    out.resize(room);
    size_t used = 0;
    std::mbstate_t state = std::mbstate_t();
    const From *from = in;
    const From *end = in + n;
    bool bad_run = false;
    while (from < end) {
        const From *from_next = from;
        To *to = &out[0] + used;
        To *to_end = &out[0] + out.size();
        To *to_next = to;
        std::codecvt_base::result r = step(state, from, end, from_next, to, to_end, to_next);
        used = (size_t)(to_next - &out[0]);
        if (from_next != from)
            bad_run = false;
        from = from_next;
        if (r == std::codecvt_base::ok || r == std::codecvt_base::noconv)
            break;
        if (r == std::codecvt_base::partial && (size_t)(to_end - to_next) < (size_t)facet().max_length()) {
            // Out of room, not out of input: grow and go on.
            out.resize(out.size() * 2);
            continue;
        }
        // error, or an incomplete sequence at the end of the input
        if (!bad_run) {
            size_t need = replace(nullptr);
            if (out.size() - used < need)
                out.resize(out.size() * 2 + need);
            used += replace(&out[used]);
            bad_run = true;
        }
        from++;
    }
    out.resize(used);
    return out;
}

static size_t replace_wide(wchar_t *at)
{
    if (at != nullptr)
        *at = kReplacement;
    return 1;
}

static size_t replace_utf8(char *at)
{
    // U+FFFD in UTF-8
    if (at != nullptr)
        memcpy(at, "\xEF\xBF\xBD", 3);
    return 3;
}

std::wstring kiv_utf8_to_wide_string(const char *in, int32_t length)
{
    size_t n = input_length_utf8(in, length);
    const utf8_facet &f = facet();
    return convert<char, wchar_t>(
        in, n,
        [&f](std::mbstate_t &s, const char *from, const char *end, const char *&from_next, wchar_t *to,
             wchar_t *to_end, wchar_t *&to_next) { return f.in(s, from, end, from_next, to, to_end, to_next); },
        replace_wide);
}

std::string kiv_wide_to_utf8_string(const wchar_t *in, int32_t length)
{
    size_t n = input_length_wide(in, length);
    const utf8_facet &f = facet();
    std::string out = convert<wchar_t, char>(
        in, n,
        [&f](std::mbstate_t &s, const wchar_t *from, const wchar_t *end, const wchar_t *&from_next,
             char *to, char *to_end, char *&to_next) { return f.out(s, from, end, from_next, to, to_end, to_next); },
        replace_utf8);
    // The facet's flush step (it holds no state between characters, so this
    // writes nothing today, but the conversion stays complete by its rules).
    char tail[8];
    char *tail_next = tail;
    std::mbstate_t state = std::mbstate_t();
    if (f.unshift(state, tail, tail + sizeof tail, tail_next) == std::codecvt_base::ok)
        out.append(tail, (size_t)(tail_next - tail));
    return out;
}

uint32_t kiv_utf8_to_wide(const char *in, int32_t length, wchar_t *out, uint32_t out_chars)
{
    std::wstring w = kiv_utf8_to_wide_string(in, length);
    if (out == NULL || w.size() + 1 > out_chars)
        return 0;
    wmemcpy(out, w.data(), w.size());
    out[w.size()] = L'\0';
    return (uint32_t)w.size() + 1;
}

uint32_t kiv_wide_to_utf8(const wchar_t *in, int32_t length, char *out, uint32_t out_size)
{
    std::string s = kiv_wide_to_utf8_string(in, length);
    if (out == NULL || s.size() + 1 > out_size)
        return 0;
    memcpy(out, s.data(), s.size());
    out[s.size()] = '\0';
    return (uint32_t)s.size() + 1;
}
