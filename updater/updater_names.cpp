/*
 * Vets names before they become path elements, and formats paths so that a cut result is reported
 * to the caller.
 */
#include "updater_names.h"

#include <cstdarg>
#include <cstring>

#include "kiv_system.h"

static bool is_alnum(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool updater_name_is_safe(const std::string &name)
{
    if (name.empty() || name.size() > UPDATER_NAME_MAX || !(is_alnum(name[0]) || name[0] == '_'))
        return false;
    // strchr also matches the terminator of its list, so without the separate test a NUL byte
    // would pass as an allowed character.
    for (char c : name)
        if (!is_alnum(c) && (c == '\0' || strchr("._+~-", c) == NULL))
            return false;
    return true;
}

bool updater_format_path(char *out, size_t size, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int n = kiv_vsnprintf(out, size, format, ap);
    va_end(ap);
    return n >= 0 && (size_t)n < size;
}
