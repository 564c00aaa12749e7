// What the tests of the MongoDB test server share to drive it through the C
// driver: the driver set up once per test program, owners of driver handles
// and documents written as JSON. Header only.
#pragma once

#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <memory>
#include <string>

namespace mongoctest {

class MongocEnvironment : public ::testing::Environment {
public:
    void SetUp() override { mongoc_init(); }
    void TearDown() override { mongoc_cleanup(); }
};
inline ::testing::Environment* const kMongoc = ::testing::AddGlobalTestEnvironment(new MongocEnvironment);

struct ClientFree {
    void operator()(mongoc_client_t* c) const { mongoc_client_destroy(c); }
};
struct CollectionFree {
    void operator()(mongoc_collection_t* c) const { mongoc_collection_destroy(c); }
};
struct CursorFree {
    void operator()(mongoc_cursor_t* c) const { mongoc_cursor_destroy(c); }
};
// Owns one document. (bson_t is over-aligned, so it stays out of templates.)
class Bson {
public:
    explicit Bson(bson_t* doc) : doc_(doc) {}
    Bson(Bson&& other) noexcept : doc_(other.doc_) { other.doc_ = nullptr; }
    Bson& operator=(Bson&&) = delete;
    ~Bson()
    {
        if (doc_) bson_destroy(doc_);
    }
    bson_t* get() const { return doc_; }

private:
    bson_t* doc_;
};
using Client = std::unique_ptr<mongoc_client_t, ClientFree>;
using Collection = std::unique_ptr<mongoc_collection_t, CollectionFree>;
using Cursor = std::unique_ptr<mongoc_cursor_t, CursorFree>;

inline Client NewClient(const std::string& uri)
{
    return Client(mongoc_client_new(uri.c_str()));
}

// A document from relaxed extended JSON; the test fails on bad JSON.
inline Bson Doc(const std::string& json)
{
    bson_error_t error;
    bson_t* doc = bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()),
                                     static_cast<ssize_t>(json.size()), &error);
    EXPECT_NE(doc, nullptr) << json << ": " << error.message;
    return Bson(doc ? doc : bson_new());
}

// Canonical extended JSON, which shows every value's BSON type.
inline std::string Canonical(const bson_t* doc)
{
    char* text = bson_as_canonical_extended_json(doc, nullptr);
    std::string out = text;
    bson_free(text);
    return out;
}

}  // namespace mongoctest
