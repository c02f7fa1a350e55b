#pragma once
// The response packet that the library built for a request, checked the way
// the controller reads it: finished, inflated when a pushed configuration
// turned compression on, parsed as a packet. Ends the process when any step
// fails.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <zlib.h>

#include "../proto/kiv_proto.piqi.pb.h"
#include "kiv_proto.h"

inline kiv_proto::response fuzz_built_response(void)
{
    const uint8_t *data = NULL;
    uint32_t length = 0;
    const char *failure = NULL;
    std::string bytes;
    kiv_proto::header header;
    if (!kiv_proto_finish_packet(&data, &length)) {
        failure = "the response packet could not be finished";
    } else if (length > 0 && data[0] == 0x78) {
        // A zlib stream; an uncompressed packet starts with 0x01.
        bytes.assign(1 << 16, '\0');
        uLongf n = bytes.size();
        if (uncompress((Bytef *)&bytes[0], &n, data, length) != Z_OK)
            failure = "the response packet does not inflate";
        bytes.resize(n);
    } else {
        bytes.assign((const char *)data, length);
    }
    if (failure == NULL &&
        (!kiv_proto_parse_packet((const uint8_t *)bytes.data(), bytes.size(), &header, NULL) || !header.has_response()))
        failure = "the response packet does not parse";
    if (failure != NULL) {
        fprintf(stderr, "response: %s\n", failure);
        abort();
    }
    return header.response();
}
