// Helpers shared by the schema tests: golden wire bytes written by hand, the
// agent's own way of writing a message (exact-size buffer, cached sizes, no
// required-field check) and reading one (ParseFromArray), and sweeps over
// every field of a filled message.
#pragma once

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/message_lite.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "../proto/component_proto.piqi.pb.h"

// A failed protobuf check logs at fatal level and throws; the agent catches
// nothing, so the throw ends the process. The statement runs where no
// exception can pass, as in the agent, rather than inside gtest's own catch.
#define KIV_EXPECT_PROCESS_DIES(statement) EXPECT_DEATH(([&]() noexcept { statement; })(), "")

namespace kiv_test {

// Bytes from readable text: two hex digits per byte, text between single
// quotes taken as it is, blanks ignored: "0a 03 'abc' 10 01".
inline std::string wire(const char *text)
{
    std::string out;
    for (const char *p = text; *p;) {
        if (isspace((unsigned char)*p)) {
            p++;
        } else if (*p == '\'') {
            const char *end = p + 1;
            while (*end && *end != '\'')
                end++;
            if (!*end)
                ADD_FAILURE() << "unterminated quote in wire bytes: " << text;
            out.append(p + 1, end);
            p = *end ? end + 1 : end;
        } else if (isxdigit((unsigned char)p[0]) && isxdigit((unsigned char)p[1])) {
            out.push_back((char)std::stoi(std::string(p, 2), nullptr, 16));
            p += 2;
        } else {
            ADD_FAILURE() << "bad wire bytes at '" << p << "'";
            break;
        }
    }
    return out;
}

// Lower-case hex with a blank between bytes, so that a mismatch shows where.
inline std::string hex(const std::string &bytes)
{
    std::string out;
    char b[4];
    for (unsigned char c : bytes) {
        snprintf(b, sizeof b, out.empty() ? "%02x" : " %02x", c);
        out += b;
    }
    return out;
}

// The agent's write: size once, then the bytes into a buffer of exactly that
// size. Required fields are not checked.
inline std::string write(const google::protobuf::MessageLite &m)
{
    size_t n = m.ByteSizeLong();
    std::string out(n, '\0');
    uint8_t *begin = reinterpret_cast<uint8_t *>(&out[0]);
    uint8_t *end = m.SerializeWithCachedSizesToArray(begin);
    EXPECT_EQ((size_t)(end - begin), n) << "written size differs from computed size";
    return out;
}

inline bool read(google::protobuf::MessageLite &m, const std::string &bytes)
{
    return m.ParseFromArray(bytes.data(), (int)bytes.size());
}

// Offsets at which the top-level fields of well-formed bytes end, found by
// walking tags and lengths by hand.
inline std::set<size_t> field_ends(const std::string &bytes)
{
    std::set<size_t> ends;
    size_t i = 0;
    auto varint = [&](uint64_t *v) {
        int shift = 0;
        *v = 0;
        while (i < bytes.size()) {
            unsigned char c = bytes[i++];
            *v |= (uint64_t)(c & 0x7f) << shift;
            if (!(c & 0x80))
                return true;
            shift += 7;
        }
        return false;
    };
    while (i < bytes.size()) {
        uint64_t tag, v;
        if (!varint(&tag))
            break;
        switch (tag & 7) {
        case 0: varint(&v); break;
        case 1: i += 8; break;
        case 2: varint(&v); i += v; break;
        case 5: i += 4; break;
        default: ADD_FAILURE() << "unexpected wire type in " << hex(bytes); return ends;
        }
        ends.insert(i);
    }
    EXPECT_EQ(i, bytes.size()) << "bytes are not well formed: " << hex(bytes);
    return ends;
}

// One row of a golden table: what a filled message looks like on the wire.
// Rows with complete = false describe messages written without a required
// field: the bytes must match, and reading them back must fail.
template <class M> struct Golden {
    const char *what;
    void (*fill)(M &);
    const char *bytes;
    bool complete = true;
};

template <class M, size_t N> void expect_golden(const Golden<M> (&table)[N])
{
    for (const Golden<M> &g : table) {
        SCOPED_TRACE(g.what);
        M built;
        g.fill(built);
        const std::string want = wire(g.bytes);
        EXPECT_EQ(hex(write(built)), hex(want));
        EXPECT_EQ(built.IsInitialized(), g.complete);
        M back;
        EXPECT_EQ(read(back, want), g.complete);
        if (g.complete) {
            EXPECT_EQ(hex(write(back)), hex(want));
        }
    }
}

// One row of a read table: given bytes, whether they parse and, when they do,
// what writing the result gives (known fields in field order, then the data
// the schema does not declare; NULL where the order is not fixed, as for maps
// of several entries) and what the fields read.
template <class M> struct Reread {
    const char *what;
    const char *in;
    bool parses;
    const char *out;
    void (*check)(const M &) = nullptr;
};

template <class M, size_t N> void expect_reread(const Reread<M> (&table)[N])
{
    for (const Reread<M> &r : table) {
        SCOPED_TRACE(r.what);
        M m;
        const bool ok = read(m, wire(r.in));
        EXPECT_EQ(ok, r.parses);
        if (!ok || !r.parses)
            continue;
        if (r.out) {
            EXPECT_EQ(hex(write(m)), hex(wire(r.out)));
        }
        if (r.check)
            r.check(m);
    }
}

// A cut inside any field must fail the parse; a cut between fields may parse
// (when the fields read so far are complete), and then it reads exactly the
// fields before the cut.
template <class M> void expect_cuts_fail(const std::string &bytes)
{
    const std::set<size_t> ends = field_ends(bytes);
    for (size_t k = 1; k < bytes.size(); k++) {
        M m;
        const std::string part = bytes.substr(0, k);
        const bool ok = read(m, part);
        if (!ends.count(k)) {
            EXPECT_FALSE(ok) << "a cut after " << k << " of " << bytes.size() << " bytes parsed";
        } else if (ok) {
            EXPECT_EQ(hex(write(m)), hex(part)) << "cut after " << k;
        }
    }
}

// Reading into an object that holds earlier content leaves only the new one.
template <class M> void expect_parse_replaces(const std::string &first, const std::string &second)
{
    M m;
    ASSERT_TRUE(read(m, first));
    ASSERT_TRUE(read(m, second));
    EXPECT_EQ(hex(write(m)), hex(second));
    M fresh;
    ASSERT_TRUE(read(fresh, second));
    EXPECT_EQ(hex(write(m)), hex(write(fresh)));
}

// Field paths as protobuf names them in its initialisation errors:
// "file.sha1", "client[0].info.name". Repeated message fields are followed
// through every element.
inline void collect_paths(const google::protobuf::Message &m, const std::string &prefix,
                          std::vector<std::string> *paths, std::vector<std::string> *unset)
{
    const google::protobuf::Descriptor *d = m.GetDescriptor();
    const google::protobuf::Reflection *r = m.GetReflection();
    for (int i = 0; i < d->field_count(); i++) {
        const google::protobuf::FieldDescriptor *f = d->field(i);
        const std::string path = prefix + f->name();
        if (f->is_repeated() ? r->FieldSize(m, f) == 0 : !r->HasField(m, f)) {
            unset->push_back(path);
            continue;
        }
        paths->push_back(path);
        if (f->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE)
            continue;
        if (f->is_repeated()) {
            for (int k = 0; k < r->FieldSize(m, f); k++)
                collect_paths(r->GetRepeatedMessage(m, f, k), path + "[" + std::to_string(k) + "].",
                              paths, unset);
        } else {
            collect_paths(r->GetMessage(m, f), path + ".", paths, unset);
        }
    }
}

// Removes the field named by a path of collect_paths.
inline void drop_path(google::protobuf::Message *m, const std::string &path)
{
    const google::protobuf::Reflection *r = m->GetReflection();
    size_t dot = path.find('.');
    std::string head = path.substr(0, dot);
    int index = -1;
    size_t bracket = head.find('[');
    if (bracket != std::string::npos) {
        index = std::stoi(head.substr(bracket + 1));
        head = head.substr(0, bracket);
    }
    const google::protobuf::FieldDescriptor *f = m->GetDescriptor()->FindFieldByName(head);
    ASSERT_NE(f, nullptr) << path;
    if (dot == std::string::npos) {
        r->ClearField(m, f);
    } else if (index >= 0) {
        drop_path(r->MutableRepeatedMessage(m, f, index), path.substr(dot + 1));
    } else {
        drop_path(r->MutableMessage(m, f), path.substr(dot + 1));
    }
}

// Takes a message with every field set, at every depth (but those named in
// `left_out`, for recursive schemas), and removes one field at a time: the
// result is written without complaint, and reading it back fails exactly when
// the removed field is one of `required`, with protobuf naming the message
// type and the missing path on standard error.
inline void expect_required_exactly(const google::protobuf::Message &full,
                                    const std::set<std::string> &required,
                                    const std::set<std::string> &left_out = {})
{
    std::vector<std::string> paths, unset;
    collect_paths(full, "", &paths, &unset);
    EXPECT_EQ(std::set<std::string>(unset.begin(), unset.end()), left_out)
        << "the filled message must set every field but those left out";
    ASSERT_TRUE(full.IsInitialized());
    for (const std::string &req : required) {
        bool found = false;
        for (const std::string &p : paths)
            found = found || p == req;
        EXPECT_TRUE(found) << req << " is not a field of the filled message";
    }
    for (const std::string &p : paths) {
        SCOPED_TRACE("without " + p);
        std::unique_ptr<google::protobuf::Message> m(full.New());
        m->CopyFrom(full);
        drop_path(m.get(), p);
        const bool must_fail = required.count(p) > 0;
        EXPECT_EQ(m->IsInitialized(), !must_fail);
        const std::string bytes = write(*m);
        std::unique_ptr<google::protobuf::Message> back(full.New());
        testing::internal::CaptureStderr();
        const bool ok = read(*back, bytes);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ok, !must_fail);
        if (must_fail) {
            EXPECT_NE(err.find(full.GetTypeName()), std::string::npos) << err;
            EXPECT_NE(err.find(p), std::string::npos) << err;
        }
    }
}

// Messages with one required string field: the field has the given name and
// number 1, the message is incomplete without it, and "r" in it is written as
// field 1.
inline void expect_one_required_string(const char *type_name, const char *field_name)
{
    SCOPED_TRACE(type_name);
    const google::protobuf::Descriptor *d =
        google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(type_name);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->field_count(), 1);
    const google::protobuf::FieldDescriptor *f = d->FindFieldByName(field_name);
    ASSERT_NE(f, nullptr);
    std::unique_ptr<google::protobuf::Message> m(
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(d)->New());
    testing::internal::CaptureStderr();
    EXPECT_FALSE(read(*m, ""));
    testing::internal::GetCapturedStderr();
    m->GetReflection()->SetString(m.get(), f, "r");
    EXPECT_EQ(hex(write(*m)), hex(wire("0a 01 'r'")));
    EXPECT_TRUE(read(*m, wire("0a 01 'r'")));
}

inline size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// A string field with invalid UTF-8: the parse keeps the bytes and the write
// sends them unchanged; each of the two logs one line naming the field.
template <class M> void expect_bad_utf8_kept(const std::string &bytes, const std::string &field_name)
{
    M m;
    testing::internal::CaptureStderr();
    const bool ok = read(m, bytes);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ok);
    EXPECT_EQ(count_of(err, "'" + field_name + "'"), 1u) << err;
    testing::internal::CaptureStderr();
    const std::string again = write(m);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(hex(again), hex(bytes));
    EXPECT_EQ(count_of(err, "'" + field_name + "'"), 1u) << err;
}

// Reading and writing a message whose invalid UTF-8 lies only in fields that
// are not checked (bytes fields, every field of a lite message) says nothing.
template <class M> void expect_bytes_unchecked(const std::string &bytes)
{
    M m;
    testing::internal::CaptureStderr();
    const bool ok = read(m, bytes);
    const std::string again = write(m);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ok);
    EXPECT_EQ(hex(again), hex(bytes));
    EXPECT_EQ(err, "");
}

// A small complete component description, as the request bodies that carry
// one embed it.
// info{name "a", executable, version "1", file{name "f", sha1 "s"}}: 16 bytes.
#define INFO_WIRE "0a 01 'a' 10 01 1a 01 '1' 22 06 0a 01 'f' 12 01 's'"

inline void fill_info(component_proto::component_info *info)
{
    info->set_name("a");
    info->set_type(component_proto::executable);
    info->set_version("1");
    info->mutable_file()->set_name("f");
    info->mutable_file()->set_sha1("s");
}

}  // namespace kiv_test
