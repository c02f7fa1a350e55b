#include "kiv_base64.h"

#include <climits>
#include <openssl/evp.h>

#include "kiv_system.h"

int32_t kiv_base64_decode(const char *text, int32_t length, uint8_t *out, uint32_t out_size)
{
    length = kiv_text_length(text, length);
    if (length < 0 || length % 4 != 0 || out_size < (uint32_t)length / 4 * 3)
        return -1;
    if (length == 0)
        return 0;
    if (text == NULL || out == NULL)
        return -1;
    // The block decoder trims blanks at either end and then writes fewer
    // bytes than the text's length promises: such a text is no plain base64,
    // and counting the bytes it never wrote would hand out garbage.
    int n = EVP_DecodeBlock(out, (const unsigned char *)text, length);
    if (n != length / 4 * 3)
        return -1;
    return n;
}

int32_t kiv_base64_encode(const void *bytes, int32_t length, char *out, uint32_t out_size)
{
    if (out_size != 0 && out != NULL)
        out[0] = '\0';
    if (length < 0 || out == NULL || out_size == 0)
        return -1;
    uint64_t need = ((uint64_t)length + 2) / 3 * 4 + 1;
    if (need > out_size || need > INT32_MAX)
        return -1;
    if (length == 0)
        return 0;
    if (bytes == NULL)
        return -1;
    return EVP_EncodeBlock((unsigned char *)out, (const unsigned char *)bytes, length);
}
