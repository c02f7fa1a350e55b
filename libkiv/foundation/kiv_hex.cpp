/*
 * Converts between bytes and hexadecimal text in caller-supplied buffers, checking lengths and
 * pointers before the conversion loop runs.
 */
#include "kiv_hex.h"

#include <climits>

#include "kiv_system.h"

static int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

int32_t kiv_hex_decode(const char *text, int32_t length, uint8_t *out, uint32_t out_size)
{
    length = kiv_text_length(text, length);
    // An odd length would leave half a byte, and a negative one covers text whose length could not
    // be taken.
    if (length < 0 || length % 2 != 0 || out_size < (uint32_t)length / 2)
        return -1;
    if (length > 0 && (text == NULL || out == NULL))
        return -1;
    // Digits only: a number parser would also take a sign or a blank inside a
    // pair (" f", "+f") and silently decode garbage.
    for (int32_t i = 0; i < length; i += 2) {
        int hi = hex_digit(text[i]);
        int lo = hex_digit(text[i + 1]);
        if (hi < 0 || lo < 0)
            return -1;
        // The first digit is the high half: "4a" gives 4 and 10, so 4 << 4 | 10 = 74. A bad pair
        // further on returns -1 with the earlier bytes already written.
        out[i / 2] = (uint8_t)(hi << 4 | lo);
    }
    return length / 2;
}

int32_t kiv_hex_encode(const void *bytes, int32_t length, char *out, uint32_t out_size)
{
    static const char digits[] = "0123456789abcdef";
    if (out_size != 0 && out != NULL)
        out[0] = '\0';
    if (length < 0 || out == NULL)
        return -1;
    // Computed in 64 bits so that doubling cannot overflow; 3 bytes need 7 characters with the
    // NUL.
    uint64_t need = (uint64_t)length * 2 + 1;
    if (need > out_size || need > INT32_MAX)
        return -1;
    if (length > 0 && bytes == NULL)
        return -1;
    const uint8_t *p = (const uint8_t *)bytes;
    for (int32_t i = 0; i < length; i++) {
        out[2 * i] = digits[p[i] >> 4];
        out[2 * i + 1] = digits[p[i] & 0x0f];
    }
    out[2 * length] = '\0';
    return length * 2;
}
