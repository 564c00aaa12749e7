// The in-memory MongoDB test server, driven through the real C driver the
// data server uses: authentication, writes with unique indexes, updates on
// dotted paths, finds across getMore, counts, indexes, validators, the
// server's own test control, and a server restart.
#include "tests/mongoserver/MongocHandles.h"
#include "tests/support/MongoTestServer.h"

#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace mongoctest;

// The documents of a cursor, without "_id", in canonical extended JSON.
std::vector<std::string> Drain(mongoc_cursor_t* cursor)
{
    // Each document is copied without its "_id" because the server gives every insert a fresh
    // ObjectId; dropping it lets the expected strings be fixed text. The copy is destroyed once it
    // has been turned into a string.
    std::vector<std::string> docs;
    const bson_t* doc;
    // mongoc_cursor_next returns false both at the end of the results and on an error, so the
    // error is checked separately after the loop.
    while (mongoc_cursor_next(cursor, &doc)) {
        bson_t copy = BSON_INITIALIZER;
        bson_copy_to_excluding_noinit(doc, &copy, "_id", nullptr);
        docs.push_back(Canonical(&copy));
        bson_destroy(&copy);
    }
    bson_error_t error;
    // A cursor error fails the test but does not stop the return, so the comparison that follows
    // still shows the documents read before the error.
    EXPECT_FALSE(mongoc_cursor_error(cursor, &error)) << error.message;
    return docs;
}

// Sends "ping" to the admin database and returns the driver's result, with error filled in on
// failure. The tests use it to show that a login worked or that a connection still answers after
// something unusual.
bool Ping(mongoc_client_t* client, bson_error_t* error)
{
    Bson ping = Doc(R"({"ping": 1})");
    return mongoc_client_command_simple(client, "admin", ping.get(), nullptr, nullptr, error);
}

// Driver calls the data server makes through deprecated entry points.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
bool EnsureIndex(mongoc_collection_t* coll, const std::string& keys, bool unique, bson_error_t* error)
{
    // mongoc_index_opt_init fills in the driver's defaults before "unique" is set; without it the
    // other fields of the struct would be left uninitialised.
    mongoc_index_opt_t opt;
    mongoc_index_opt_init(&opt);
    opt.unique = unique;
    Bson k = Doc(keys);
    return mongoc_collection_ensure_index(coll, k.get(), &opt, error);
}
// Skip and limit of 0 mean "none", as the count cases show: an empty filter with skip 8 and limit
// 0 counts 10 - 8 = 2. A failed count returns -1, which the EXPECT_GE below reports, with the
// driver's message, without stopping the caller.
int64_t LegacyCount(mongoc_collection_t* coll, const bson_t* query, int64_t skip, int64_t limit)
{
    bson_error_t error;
    const int64_t n = mongoc_collection_count(coll, MONGOC_QUERY_NONE, query, skip, limit, nullptr, &error);
    EXPECT_GE(n, 0) << error.message;
    return n;
}
// Skip, limit and batch size are all 0, which leaves them to the driver's defaults. The returned
// Cursor handle owns the driver's cursor.
Cursor LegacyFind(mongoc_collection_t* coll, const bson_t* query, const bson_t* fields)
{
    return Cursor(mongoc_collection_find(coll, MONGOC_QUERY_NONE, 0, 0, 0, query, fields, nullptr));
}
#pragma GCC diagnostic pop

// ---------------------------------------------------------------------------

struct AuthCase {
    // Label given to SCOPED_TRACE, so a failure names the case.
    const char* name;
    std::string password;
    // Appended after "/?" when the URI is built, for example "authMechanism=SCRAM-SHA-1".
    const char* options;  // URI query
    // Whether the ping is expected to succeed with this password and these options.
    bool works;
};

// One server with a single user serves every case; each case builds its own client, so a failed
// login in one case cannot affect the next.
TEST(MongoServerAuthTest, ScramLoginsSucceedOnlyWithTheRightPassword)
{
    // The first argument is the user name the URIs below log in with.
    MongoTestServer server("kelvane", "Pa55word");
    ASSERT_TRUE(server.Start());
    const std::vector<AuthCase> cases = {
        {"negotiated mechanism", "Pa55word", "authSource=admin", true},
        {"the program's own URI form", "Pa55word", "appname=kelvane", true},
        {"SCRAM-SHA-256", "Pa55word", "authMechanism=SCRAM-SHA-256", true},
        {"SCRAM-SHA-1", "Pa55word", "authMechanism=SCRAM-SHA-1", true},
        {"wrong password, SCRAM-SHA-256", "wrong", "authMechanism=SCRAM-SHA-256", false},
        {"wrong password, SCRAM-SHA-1", "wrong", "authMechanism=SCRAM-SHA-1", false},
        {"password prefix", "Pa55", "authSource=admin", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client = NewClient("mongodb://kelvane:" + c.password + "@127.0.0.1:" +
                                  std::to_string(server.Port()) + "/?" + c.options);
        // An empty handle here means the URI itself was refused, not the login.
        ASSERT_TRUE(client);
        bson_error_t error;
        EXPECT_EQ(Ping(client.get(), &error), c.works) << error.message;
        // A refused case must fail in the driver's authentication step, not for some other reason
        // such as a lost connection. The "password prefix" case shows that a leading part of the
        // right password is not enough.
        if (!c.works) {
            EXPECT_EQ(error.code, MONGOC_ERROR_CLIENT_AUTHENTICATE) << error.message;
        }
    }

    // Without credentials a client may say hello but not touch data.
    Client anonymous = NewClient("mongodb://127.0.0.1:" + std::to_string(server.Port()) + "/");
    // This client gives no credentials, so nothing is authenticated, and the failure comes from
    // the insert command itself.
    Collection coll(mongoc_client_get_collection(anonymous.get(), "vehicle", "drivingroute"));
    Bson doc = Doc(R"({"devIDNO": "A1"})");
    bson_error_t error;
    EXPECT_FALSE(mongoc_collection_insert_one(coll.get(), doc.get(), nullptr, nullptr, &error));
    // The refusal is checked by the code the server puts in its reply to the insert.
    EXPECT_EQ(error.code, 13u) << error.message;
}

// ---------------------------------------------------------------------------

class MongoServerTest : public ::testing::Test {
protected:
    // One server is started for every test of this suite and deleted only in TearDownTestSuite, so
    // tests keep apart by database name rather than by server.
    static void SetUpTestSuite()
    {
        server_ = new MongoTestServer();
        ASSERT_TRUE(server_->Start());
    }
    static void TearDownTestSuite()
    {
        delete server_;
        server_ = nullptr;
    }

    void SetUp() override
    {
        // Stops a test at once if the suite setup left no server.
        ASSERT_NE(server_, nullptr);
        // Each test gets a fresh client on the shared server.
        client_ = NewClient(server_->Uri());
        ASSERT_TRUE(client_);
        // Each test writes a database of its own name.
        db_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }

    // Collections come from the database named after the current test. This is why "drivingroute"
    // in one test and in another hold different documents, even though both tests use the same
    // server.
    Collection Coll(const char* name)
    {
        return Collection(mongoc_client_get_collection(client_.get(), db_.c_str(), name));
    }

    // Owned by the suite: created in SetUpTestSuite and deleted in TearDownTestSuite.
    static MongoTestServer* server_;
    Client client_;
    std::string db_;
};
MongoTestServer* MongoServerTest::server_ = nullptr;

// Writes one document with every value type, then three more through insert_many. It then checks
// that all four got an ObjectId "_id" and that the typed document comes back with its types
// unchanged.
TEST_F(MongoServerTest, InsertsKeepValueTypesAndAddObjectIds)
{
    Collection coll = Coll("drivingroute");
    bson_error_t error;
    // The extended-JSON wrappers fix each type: "n" is stored as int32 and "t" as int64, so the
    // final comparison can see that neither was widened or narrowed.
    Bson one = Doc(R"({"devIDNO": "A1", "n": {"$numberInt": "7"}, "t": {"$numberLong": "1700000000000"},
                       "lng": {"$numberDouble": "113.0"}, "when": {"$date": 1700000000000}, "ok": true})");
    ASSERT_TRUE(mongoc_collection_insert_one(coll.get(), one.get(), nullptr, nullptr, &error)) << error.message;

    std::vector<Bson> many;
    // insert_many takes a plain array of document pointers, so the pointers are collected next to
    // the owning Bson values.
    const bson_t* ptrs[3];
    for (int i = 0; i < 3; ++i) {
        // For i = 1 this builds {"devIDNO": "B1", "nested": {"x": 1.5}}.
        many.push_back(Doc(R"({"devIDNO": "B)" + std::to_string(i) + R"(", "nested": {"x": 1.5}})"));
        ptrs[i] = many.back().get();
    }
    // insert_many initialises reply itself, so it needs no BSON_INITIALIZER here but must still be
    // destroyed.
    bson_t reply;
    ASSERT_TRUE(mongoc_collection_insert_many(coll.get(), ptrs, 3, nullptr, &reply, &error))
        << error.message;
    bson_iter_t it;
    ASSERT_TRUE(bson_iter_init_find(&it, &reply, "insertedCount"));
    EXPECT_EQ(bson_iter_as_int64(&it), 3);
    bson_destroy(&reply);

    Bson all = Doc("{}");
    Cursor cursor(mongoc_collection_find_with_opts(coll.get(), all.get(), nullptr, nullptr));
    const bson_t* doc;
    int seen = 0;
    while (mongoc_cursor_next(cursor.get(), &doc)) {
        ASSERT_TRUE(bson_iter_init_find(&it, doc, "_id"));
        EXPECT_EQ(bson_iter_type(&it), BSON_TYPE_OID);
        ++seen;
    }
    // One document from insert_one plus three from insert_many gives 4.
    EXPECT_EQ(seen, 4);

    Bson a1 = Doc(R"({"devIDNO": "A1"})");
    cursor.reset(mongoc_collection_find_with_opts(coll.get(), a1.get(), nullptr, nullptr));
    // The "$date" given in short form comes back in canonical form, with its milliseconds wrapped
    // in "$numberLong"; every other value keeps its original wrapper.
    EXPECT_EQ(Drain(cursor.get()),
              std::vector<std::string>{
                  R"({ "devIDNO" : "A1", "n" : { "$numberInt" : "7" }, "t" : { "$numberLong" : "1700000000000" }, )"
                  R"("lng" : { "$numberDouble" : "113.0" }, "when" : { "$date" : { "$numberLong" : "1700000000000" } }, )"
                  R"("ok" : true })"});
}

// Uses the compound unique index the data server creates, then checks inserts, an ordered batch,
// upserts and updates against it, and finally lists what was stored.
TEST_F(MongoServerTest, UniqueIndexRefusesDuplicatesWhileUpsertsUpdate)
{
    Collection coll = Coll("drivinglastroute");
    bson_error_t error;
    // Unique on the pair (devIDNO ascending, datetime descending). The same devIDNO with another
    // datetime is therefore allowed, as the upsert of 2024-05-02 shows.
    ASSERT_TRUE(EnsureIndex(coll.get(), R"({"devIDNO": 1, "datetime": -1})", true, &error)) << error.message;
    Bson first = Doc(R"({"devIDNO": "A1", "datetime": "2024-05-01", "online": 1})");
    ASSERT_TRUE(mongoc_collection_insert_one(coll.get(), first.get(), nullptr, nullptr, &error)) << error.message;

    // A second document with the same key is refused, whatever else it holds.
    Bson again = Doc(R"({"devIDNO": "A1", "datetime": "2024-05-01", "online": 0})");
    EXPECT_FALSE(mongoc_collection_insert_one(coll.get(), again.get(), nullptr, nullptr, &error));
    // The duplicate is reported with code 11000, and its message must contain "duplicate key
    // error".
    EXPECT_EQ(error.code, 11000u);
    EXPECT_NE(std::string(error.message).find("duplicate key error"), std::string::npos) << error.message;

    // An ordered insert-many stops at the duplicate.
    Bson b = Doc(R"({"devIDNO": "B1", "datetime": "2024-05-01"})");
    Bson c = Doc(R"({"devIDNO": "C1", "datetime": "2024-05-01"})");
    const bson_t* batch[] = {b.get(), again.get(), c.get()};
    // Ordered by default: "B1" is written, the duplicate stops the batch, and "C1" is never tried.
    // The final listing shows B1 but no C1.
    EXPECT_FALSE(mongoc_collection_insert_many(coll.get(), batch, 3, nullptr, nullptr, &error));
    EXPECT_NE(std::string(error.message).find("duplicate key error"), std::string::npos) << error.message;

    // An upsert whose selector names the key updates the stored document.
    Bson selector = Doc(R"({"devIDNO": "A1", "datetime": "2024-05-01"})");
    // The dotted "gps.lng" creates an embedded "gps" document, as the final listing shows.
    Bson set = Doc(R"({"$set": {"online": 2, "gps.lng": 113.5}})");
    Bson upsert = Doc(R"({"upsert": true})");
    bson_t reply;
    ASSERT_TRUE(mongoc_collection_update_one(coll.get(), selector.get(), set.get(), upsert.get(), &reply, &error))
        << error.message;
    // Matched 1, modified 1 and upserted 0: the existing document was changed and no new one was
    // inserted.
    EXPECT_EQ(Canonical(&reply), R"({ "modifiedCount" : { "$numberInt" : "1" }, "matchedCount" : { "$numberInt" : "1" }, )"
                                 R"("upsertedCount" : { "$numberInt" : "0" } })");
    bson_destroy(&reply);

    // A new key inserts, built from the selector's fields plus the update.
    Bson other = Doc(R"({"devIDNO": "A1", "datetime": "2024-05-02"})");
    // Nothing matches 2024-05-02, so the upsert inserts a document made of the selector's equality
    // fields plus the $set. That gives A1/2024-05-02 with online 2 and gps.lng 113.5.
    ASSERT_TRUE(mongoc_collection_update_one(coll.get(), other.get(), set.get(), upsert.get(), &reply, &error))
        << error.message;
    bson_iter_t it;
    // The server made the new "_id" as an ObjectId, because neither the selector nor the update
    // gives one.
    EXPECT_TRUE(bson_iter_init_find(&it, &reply, "upsertedId") && BSON_ITER_HOLDS_OID(&it)) << Canonical(&reply);
    bson_destroy(&reply);

    // An update that would make two documents share a key is refused too.
    Bson move = Doc(R"({"$set": {"datetime": "2024-05-01"}})");
    // Moving the 2024-05-02 document to 2024-05-01 would clash with the first document, so the
    // whole update is refused and that document keeps its datetime.
    EXPECT_FALSE(mongoc_collection_update_one(coll.get(), other.get(), move.get(), nullptr, nullptr, &error));
    EXPECT_EQ(error.code, 11000u) << error.message;

    // Sorting on both key fields fixes the order: A1 05-01, A1 05-02, then B1.
    Bson sort = Doc(R"({"sort": {"devIDNO": 1, "datetime": 1}})");
    Bson all = Doc("{}");
    Cursor cursor(mongoc_collection_find_with_opts(coll.get(), all.get(), sort.get(), nullptr));
    EXPECT_EQ(Drain(cursor.get()),
              (std::vector<std::string>{
                  R"({ "devIDNO" : "A1", "datetime" : "2024-05-01", "online" : { "$numberInt" : "2" }, )"
                  R"("gps" : { "lng" : { "$numberDouble" : "113.5" } } })",
                  R"({ "devIDNO" : "A1", "datetime" : "2024-05-02", "online" : { "$numberInt" : "2" }, )"
                  R"("gps" : { "lng" : { "$numberDouble" : "113.5" } } })",
                  R"({ "devIDNO" : "B1", "datetime" : "2024-05-01" })",
              }));
}

// stored is inserted, update is applied, and expected is the result in relaxed JSON without "_id".
struct UpdateCase {
    const char* name;
    const char* stored;
    const char* update;
    const char* expected;
};

TEST_F(MongoServerTest, UpdatesChangeDottedPathsAndReplaceDocuments)
{
    // Each stored document has its own int "k", so a selector on "k" finds only that case's
    // document.
    const std::vector<UpdateCase> cases = {
        {"set a nested value", R"({"k": 1, "loc": {"lng": 1.5, "lat": 2.5}})", R"({"$set": {"loc.lng": 113.25}})",
         R"({ "k" : 1, "loc" : { "lng" : 113.25, "lat" : 2.5 } })"},
        {"set creates missing levels", R"({"k": 2})", R"({"$set": {"a.b.c": "x", "n": 3}})",
         R"({ "k" : 2, "a" : { "b" : { "c" : "x" } }, "n" : 3 })"},
        {"unset a nested value", R"({"k": 3, "loc": {"lng": 1.5, "lat": 2.5}})", R"({"$unset": {"loc.lat": ""}})",
         R"({ "k" : 3, "loc" : { "lng" : 1.5 } })"},
        {"unset a missing path", R"({"k": 4})", R"({"$unset": {"no.such": ""}})", R"({ "k" : 4 })"},
        {"set and unset together", R"({"k": 5, "a": 1, "b": {"c": 1}})", R"({"$set": {"b.d": 2}, "$unset": {"a": ""}})",
         R"({ "k" : 5, "b" : { "c" : 1, "d" : 2 } })"},
        {"inc", R"({"k": 6, "s": {"n": 41}})", R"({"$inc": {"s.n": 1, "m": 2}})", R"({ "k" : 6, "s" : { "n" : 42 }, "m" : 2 })"},
        {"replacement keeps the _id", R"({"k": 7, "a": 1})", R"({"k": 7, "b": 2})", R"({ "k" : 7, "b" : 2 })"},
    };
    // All cases share one collection, which is why the update_many below finds exactly
    // cases.size() documents.
    Collection coll = Coll("updates");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bson stored = Doc(c.stored);
        bson_error_t error;
        ASSERT_TRUE(mongoc_collection_insert_one(coll.get(), stored.get(), nullptr, nullptr, &error)) << error.message;
        bson_iter_t it;
        // "k" is read back from the stored document and turned into an int32 selector, so the case
        // table gives it only once.
        ASSERT_TRUE(bson_iter_init_find(&it, stored.get(), "k"));
        bson_t selector = BSON_INITIALIZER;
        BSON_APPEND_INT32(&selector, "k", bson_iter_int32(&it));
        Bson update = Doc(c.update);
        // Only the "replacement keeps the _id" case has no '$' in its text, so only that one goes
        // through replace_one.
        const bool operators = std::string(c.update).find('$') != std::string::npos;
        const bool ok = operators
                            ? mongoc_collection_update_one(coll.get(), &selector, update.get(), nullptr, nullptr, &error)
                            : mongoc_collection_replace_one(coll.get(), &selector, update.get(), nullptr, nullptr, &error);
        EXPECT_TRUE(ok) << error.message;
        Cursor cursor(mongoc_collection_find_with_opts(coll.get(), &selector, nullptr, nullptr));
        const bson_t* doc;
        ASSERT_TRUE(mongoc_cursor_next(cursor.get(), &doc));
        // The "_id" survives a replacement: the replacement gave none, yet the stored document
        // still has its ObjectId.
        EXPECT_TRUE(bson_iter_init_find(&it, doc, "_id") && BSON_ITER_HOLDS_OID(&it));
        bson_t copy = BSON_INITIALIZER;
        bson_copy_to_excluding_noinit(doc, &copy, "_id", nullptr);
        // Relaxed JSON prints plain numbers, so expected can read 42 rather than a typed wrapper.
        // In the "inc" case, 41 + 1 gives 42 and the missing "m" starts from 0, which gives 2.
        char* json = bson_as_relaxed_extended_json(&copy, nullptr);
        EXPECT_STREQ(json, c.expected);
        bson_free(json);
        bson_destroy(&copy);
        bson_destroy(&selector);
    }

    // update-many touches every match; nothing matched is no error.
    Bson none = Doc("{}");
    Bson mark = Doc(R"({"$set": {"seen": true}})");
    bson_t reply;
    bson_error_t error;
    // The empty filter matches all seven documents, and none of them has "seen" yet, so each is
    // modified and modifiedCount is 7.
    ASSERT_TRUE(mongoc_collection_update_many(coll.get(), none.get(), mark.get(), nullptr, &reply, &error));
    bson_iter_t it;
    ASSERT_TRUE(bson_iter_init_find(&it, &reply, "modifiedCount"));
    EXPECT_EQ(bson_iter_as_int64(&it), static_cast<int64_t>(cases.size()));
    bson_destroy(&reply);
    Bson missing = Doc(R"({"k": 99})");
    // No document has k 99; the call still succeeds and reports matchedCount 0.
    ASSERT_TRUE(mongoc_collection_update_many(coll.get(), missing.get(), mark.get(), nullptr, &reply, &error));
    ASSERT_TRUE(bson_iter_init_find(&it, &reply, "matchedCount"));
    EXPECT_EQ(bson_iter_as_int64(&it), 0);
    bson_destroy(&reply);
}

TEST_F(MongoServerTest, FindFiltersSortsLimitsAndProjectsAcrossGetMore)
{
    Collection coll = Coll("drivingroute");
    // 300 is more than the driver's default first batch of 101, so reading every document needs
    // getMore.
    constexpr int kDocs = 300;
    std::vector<Bson> docs;
    const bson_t* ptrs[kDocs];
    for (int i = 0; i < kDocs; ++i) {
        // For i = 3 this builds {"i": 3, "even": false, "loc": {"lng": 113.5}}.
        docs.push_back(Doc(R"({"i": )" + std::to_string(i) + R"(, "even": )" + (i % 2 ? "false" : "true") +
                           R"(, "loc": {"lng": 113.5}})"));
        ptrs[i] = docs.back().get();
    }
    bson_error_t error;
    ASSERT_TRUE(mongoc_collection_insert_many(coll.get(), ptrs, kDocs, nullptr, nullptr, &error))
        << error.message;

    std::vector<std::string> expected;
    // The even values of i, from 298 down by 2, until 120 are collected: 298, 296, … 60 (298 - 2 ×
    // 119).
    for (int i = 298; expected.size() < 120; i -= 2) expected.push_back(R"({ "i" : { "$numberInt" : ")" + std::to_string(i) + R"(" } })");

    Bson filter = Doc(R"({"even": true, "i": {"$gte": 0}})");
    // With batchSize 25, the 120 results arrive as a first batch plus getMores of 25. The limit
    // must end the cursor at 120 even though 150 documents match.
    Bson opts = Doc(R"({"sort": {"i": -1}, "limit": 120, "batchSize": 25, "projection": {"i": 1, "_id": 0}})");
    Cursor cursor(mongoc_collection_find_with_opts(coll.get(), filter.get(), opts.get(), nullptr));
    EXPECT_EQ(Drain(cursor.get()), expected);

    // The default first batch is 101 documents; the rest comes by getMore.
    Bson all = Doc("{}");
    // Skipping 10 of 300 leaves 290. A dotted projection gives back "loc" holding only "lng";
    // "_id" is still sent but Drain drops it.
    Bson skip = Doc(R"({"skip": 10, "projection": {"loc.lng": 1}})");
    cursor.reset(mongoc_collection_find_with_opts(coll.get(), all.get(), skip.get(), nullptr));
    const std::vector<std::string> rest = Drain(cursor.get());
    ASSERT_EQ(rest.size(), 290u);
    // The first remaining document is the eleventh one inserted; it shows only the projected path.
    EXPECT_EQ(rest.front(), R"({ "loc" : { "lng" : { "$numberDouble" : "113.5" } } })");

    // The legacy find with a field selector, as the data server calls it.
    Bson query = Doc(R"({"i": {"$in": [3, 4]}})");
    Bson fields = Doc(R"({"even": 1, "_id": 0})");
    // The assignment replaces the earlier cursor, which the handle destroys.
    cursor = LegacyFind(coll.get(), query.get(), fields.get());
    EXPECT_EQ(Drain(cursor.get()), (std::vector<std::string>{R"({ "even" : false })", R"({ "even" : true })"}));

    // An abandoned cursor is killed; the server goes on serving.
    cursor.reset(mongoc_collection_find_with_opts(coll.get(), all.get(), nullptr, nullptr));
    const bson_t* doc;
    ASSERT_TRUE(mongoc_cursor_next(cursor.get(), &doc));
    cursor.reset();
    EXPECT_TRUE(Ping(client_.get(), &error)) << error.message;
}

// One count, run through both the legacy count call and count_documents, with the result both must
// give.
struct CountCase {
    const char* filter;
    int64_t skip;
    int64_t limit;
    int64_t expected;
};

TEST_F(MongoServerTest, CountAndCountDocumentsAgree)
{
    Collection coll = Coll("devalarm");
    bson_error_t error;
    for (int i = 0; i < 10; ++i) {
        // i 0–3 get devIdno "A" and i 4–9 get "B", and date equals i. "B" with date < 7 is
        // therefore 4, 5 and 6, three documents.
        Bson doc = Doc(R"({"devIdno": ")" + std::string(i < 4 ? "A" : "B") + R"(", "date": )" + std::to_string(i) + "}");
        ASSERT_TRUE(mongoc_collection_insert_one(coll.get(), doc.get(), nullptr, nullptr, &error)) << error.message;
    }
    // The skip and limit rows, traced: skip 8 leaves 2; limit 3 gives 3; skip 9 leaves 1, below
    // the limit of 5; skip 20 gives 0, not a negative count.
    const std::vector<CountCase> cases = {
        {"{}", 0, 0, 10},
        {R"({"devIdno": "A"})", 0, 0, 4},
        {R"({"devIdno": "B", "date": {"$lt": 7}})", 0, 0, 3},
        {R"({"devIdno": "C"})", 0, 0, 0},
        {"{}", 8, 0, 2},
        {"{}", 0, 3, 3},
        {"{}", 9, 5, 1},
        {"{}", 20, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.filter) + " skip " + std::to_string(c.skip) + " limit " + std::to_string(c.limit));
        Bson filter = Doc(c.filter);
        EXPECT_EQ(LegacyCount(coll.get(), filter.get(), c.skip, c.limit), c.expected);
        bson_t opts = BSON_INITIALIZER;
        // count_documents takes skip and limit as options. A 0 leaves the option out, so both
        // calls read 0 the same way.
        if (c.skip) BSON_APPEND_INT64(&opts, "skip", c.skip);
        if (c.limit) BSON_APPEND_INT64(&opts, "limit", c.limit);
        // count_documents also returns -1 on failure, so an error cannot pass as a valid count.
        EXPECT_EQ(mongoc_collection_count_documents(coll.get(), filter.get(), &opts, nullptr, nullptr, &error),
                  c.expected)
            << error.message;
        bson_destroy(&opts);
    }
    // A collection that was never written counts 0 rather than failing.
    Collection missing = Coll("nothing");
    Bson all = Doc("{}");
    EXPECT_EQ(LegacyCount(missing.get(), all.get(), 0, 0), 0);
}

TEST_F(MongoServerTest, IndexesGetDefaultNamesAndAreCreatedOnce)
{
    struct IndexCase {
        const char* keys;
        bool unique;
        const char* name;
    };
    // Default names join each key with its direction, using underscores, keeping dotted paths and
    // -1 as written.
    const std::vector<IndexCase> cases = {
        {R"({"devIDNO": 1, "datetime": -1, "loc.lng": 1, "loc.lat": 1})", false, "devIDNO_1_datetime_-1_loc.lng_1_loc.lat_1"},
        {R"({"date": -1})", true, "date_-1"},
    };
    Collection coll = Coll("drivingroute");
    bson_error_t error;
    // The second round asks for the same indexes again; it must succeed, and the list below must
    // still show each index once.
    for (int round = 0; round < 2; ++round) {
        for (const auto& c : cases) EXPECT_TRUE(EnsureIndex(coll.get(), c.keys, c.unique, &error)) << error.message;
    }

    Cursor cursor(mongoc_collection_find_indexes_with_opts(coll.get(), nullptr));
    std::vector<std::string> names;
    const bson_t* doc;
    while (mongoc_cursor_next(cursor.get(), &doc)) {
        bson_iter_t it;
        ASSERT_TRUE(bson_iter_init_find(&it, doc, "name"));
        std::string name = bson_iter_utf8(&it, nullptr);
        // " unique" is added to the name so the comparison also checks the unique flag. The first
        // index must not carry it.
        if (bson_iter_init_find(&it, doc, "unique") && bson_iter_as_bool(&it)) name += " unique";
        names.push_back(name);
    }
    // "_id_" comes first, then the two indexes in the order they were created.
    EXPECT_EQ(names, (std::vector<std::string>{"_id_", std::string(cases[0].name), std::string(cases[1].name) + " unique"}));

    // A unique index over documents that already clash is refused.
    Collection dup = Coll("duplicates");
    for (int i = 0; i < 2; ++i) {
        Bson doc = Doc(R"({"devIdno": "A"})");
        ASSERT_TRUE(mongoc_collection_insert_one(dup.get(), doc.get(), nullptr, nullptr, &error)) << error.message;
    }
    // Two stored documents already share devIdno "A", so building the unique index fails with a
    // duplicate-key message.
    EXPECT_FALSE(EnsureIndex(dup.get(), R"({"devIdno": 1})", true, &error));
    EXPECT_NE(std::string(error.message).find("duplicate key error"), std::string::npos) << error.message;
}

TEST_F(MongoServerTest, UnacknowledgedAndCompressedWritesArrive)
{
    struct Case {
        const char* name;
        const char* uriOptions;
        const char* insertOptions;
    };
    // Each case name is also its collection name, so the two cases count separately.
    const std::vector<Case> cases = {
        {"unacknowledged", "", R"({"writeConcern": {"w": 0}})"},
        {"zlib", "?compressors=zlib", "{}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The case's options are appended to the server URI; the zlib case asks the driver to
        // compress its messages.
        Client client = NewClient(server_->Uri() + c.uriOptions);
        Collection coll(mongoc_client_get_collection(client.get(), db_.c_str(), c.name));
        Bson doc = Doc(R"({"devIDNO": "A1"})");
        Bson opts = Doc(c.insertOptions);
        bson_error_t error;
        // With "w": 0 the insert returns without an acknowledgement, so only the count below shows
        // that the document was written.
        ASSERT_TRUE(mongoc_collection_insert_one(coll.get(), doc.get(), opts.get(), nullptr, &error)) << error.message;
        EXPECT_EQ(mongoc_collection_count_documents(coll.get(), doc.get(), nullptr, nullptr, nullptr, &error), 1)
            << error.message;
    }
}

TEST_F(MongoServerTest, DeletesDropsAndUnknownCommands)
{
    Collection coll = Coll("parammeterset");
    bson_error_t error;
    for (int i = 0; i < 5; ++i) {
        Bson doc = Doc(R"({"devIdno": "A", "i": )" + std::to_string(i) + "}");
        ASSERT_TRUE(mongoc_collection_insert_one(coll.get(), doc.get(), nullptr, nullptr, &error)) << error.message;
    }
    Bson one = Doc(R"({"i": {"$gte": 3}})");
    // Of i 3 and 4, delete_one removes one and delete_many removes the other, leaving 5 - 2 = 3.
    ASSERT_TRUE(mongoc_collection_delete_one(coll.get(), one.get(), nullptr, nullptr, &error)) << error.message;
    ASSERT_TRUE(mongoc_collection_delete_many(coll.get(), one.get(), nullptr, nullptr, &error)) << error.message;
    Bson all = Doc("{}");
    EXPECT_EQ(LegacyCount(coll.get(), all.get(), 0, 0), 3);

    mongoc_database_t* db = mongoc_client_get_database(client_.get(), db_.c_str());
    // The returned array ends in NULL. The test's own database holds only this collection, so the
    // second entry is the terminator.
    char** names = mongoc_database_get_collection_names_with_opts(db, nullptr, &error);
    ASSERT_NE(names, nullptr) << error.message;
    EXPECT_STREQ(names[0], "parammeterset");
    EXPECT_EQ(names[1], nullptr);
    bson_strfreev(names);
    // After the drop, the same handle counts 0 rather than failing.
    EXPECT_TRUE(mongoc_collection_drop(coll.get(), &error)) << error.message;
    EXPECT_EQ(LegacyCount(coll.get(), all.get(), 0, 0), 0);
    mongoc_database_destroy(db);

    Bson unknown = Doc(R"({"frobnicate": 1})");
    EXPECT_FALSE(mongoc_client_command_simple(client_.get(), "admin", unknown.get(), nullptr, nullptr, &error));
    // The unknown command gets an error code from the server, and the ping that follows shows the
    // connection is still usable.
    EXPECT_EQ(error.code, 59u) << error.message;
    EXPECT_TRUE(Ping(client_.get(), &error)) << error.message;
}

// ---------------------------------------------------------------------------

// What the data server's tests make the server do: refuse documents that a
// collection's validator does not take, as MongoDB does, and, on its own
// control command, offer smaller write commands and break an insert's
// connection after a number of documents. A server of its own: the control
// is the server's.
TEST(MongoServerControlTest, ValidatorRefusesDocumentsAndControlsShapeAndBreakInserts)
{
    MongoTestServer server;
    ASSERT_TRUE(server.Start());
    Client client = NewClient(server.Uri());
    // Runs one command on the named database; reply may be NULL when only success or failure
    // matters.
    auto command = [&](const std::string& db, const std::string& json, bson_t* reply, bson_error_t* error) {
        Bson cmd = Doc(json);
        return mongoc_client_command_simple(client.get(), db.c_str(), cmd.get(), nullptr, reply, error);
    };
    bson_error_t error;
    bson_t reply;
    // The validator refuses any document whose "k" is 2.
    ASSERT_TRUE(command("t", R"({"create": "v", "validator": {"k": {"$ne": 2}}})", nullptr, &error))
        << error.message;
    // Creating an existing collection is refused with code 48.
    EXPECT_FALSE(command("t", R"({"create": "v"})", nullptr, &error));
    EXPECT_EQ(error.code, 48u) << error.message;

    // An unordered insert writes every document but the refused one and
    // answers ok 1, the count written and the refusal by index.
    ASSERT_TRUE(command("t", R"({"insert": "v", "ordered": false,
                                 "documents": [{"k": 1}, {"k": 2}, {"k": 3}, {"k": 4}]})",
                        &reply, &error))
        << error.message;
    // Only {"k": 2}, at index 1, fails validation; the other three are written, so n is 3.
    EXPECT_EQ(Canonical(&reply),
              R"({ "n" : { "$numberInt" : "3" }, "ok" : { "$numberInt" : "1" }, "writeErrors" : [ )"
              R"({ "index" : { "$numberInt" : "1" }, "code" : { "$numberInt" : "121" }, )"
              R"("errmsg" : "Document failed validation" } ] })");
    bson_destroy(&reply);
    // collMod replaces the rule; an update is checked as an insert is.
    ASSERT_TRUE(command("t", R"({"collMod": "v", "validator": {"k": {"$lt": 10}}})", nullptr, &error))
        << error.message;
    Collection coll(mongoc_client_get_collection(client.get(), "t", "v"));
    Bson two = Doc(R"({"k": 2})");
    EXPECT_TRUE(mongoc_collection_insert_one(coll.get(), two.get(), nullptr, nullptr, &error)) << error.message;
    Bson big = Doc(R"({"$set": {"k": 10}})");
    // Setting k to 10 breaks "$lt": 10, so the update is refused with the same code 121 that
    // validation gives an insert.
    EXPECT_FALSE(mongoc_collection_update_one(coll.get(), two.get(), big.get(), nullptr, nullptr, &error));
    EXPECT_EQ(error.code, 121u) << error.message;

    // Hello offers the set size of a write command.
    ASSERT_TRUE(command("admin", R"({"zorvTestControl": 1, "maxWriteBatchSize": 2})", nullptr, &error))
        << error.message;
    ASSERT_TRUE(command("admin", R"({"hello": 1})", &reply, &error)) << error.message;
    bson_iter_t it;
    // hello reports the batch size just set.
    ASSERT_TRUE(bson_iter_init_find(&it, &reply, "maxWriteBatchSize"));
    EXPECT_EQ(bson_iter_as_int64(&it), 2);
    bson_destroy(&reply);
    // As MongoDB, the server refuses a command over that size: back to its own.
    ASSERT_TRUE(command("admin", R"({"zorvTestControl": 1, "maxWriteBatchSize": 100000})", nullptr, &error))
        << error.message;

    // The insert that would write the third document from now on closes its
    // connection unanswered, once; the two before it stay.
    ASSERT_TRUE(command("admin", R"({"zorvTestControl": 1, "breakAfterInserted": 2})", nullptr, &error))
        << error.message;
    EXPECT_FALSE(command("t", R"({"insert": "v", "documents": [{"k": 5}, {"k": 6}, {"k": 7}]})", nullptr, &error));
    // An error in the stream domain means the driver saw the connection close, not a reply from
    // the server.
    EXPECT_EQ(error.domain, static_cast<uint32_t>(MONGOC_ERROR_STREAM)) << error.message;
    Bson eight = Doc(R"({"k": 8})");
    // The break happens once, so the next insert succeeds.
    EXPECT_TRUE(mongoc_collection_insert_one(coll.get(), eight.get(), nullptr, nullptr, &error)) << error.message;
    Bson all = Doc("{}");
    Bson byK = Doc(R"({"sort": {"k": 1}})");
    Cursor cursor(mongoc_collection_find_with_opts(coll.get(), all.get(), byK.get(), nullptr));
    std::vector<std::string> expected;
    // 1, 3 and 4 from the unordered insert, 2 from after collMod, 5 and 6 from before the break,
    // then 8; neither 7 nor the update to 10 was ever stored.
    for (int k : {1, 2, 3, 4, 5, 6, 8})
        expected.push_back(R"({ "k" : { "$numberInt" : ")" + std::to_string(k) + R"(" } })");
    EXPECT_EQ(Drain(cursor.get()), expected);
}

// What a real server answers and the tests script: an insert command over
// maxWriteBatchSize refused whole before anything is written (InvalidLength);
// scripted answers for the next insert commands, one each, whole-command
// errors with their name and labels and per-document errors with their
// fields; the key pattern and value of a duplicate; and a string that is not
// UTF-8 stored and given back byte for byte.
TEST(MongoServerControlTest, ScriptedAnswersBatchSizeAndStringsThatAreNotUtf8)
{
    MongoTestServer server;
    ASSERT_TRUE(server.Start());
    Client client = NewClient(server.Uri());
    // Runs a command on database "t". Without a reply pointer it expects success itself; with one,
    // the caller checks the result and must destroy the reply.
    auto command = [&](const std::string& json, bson_t* reply) {
        Bson cmd = Doc(json);
        bson_error_t error;
        const bool ok = mongoc_client_command_simple(client.get(), "t", cmd.get(), nullptr, reply, &error);
        if (reply == nullptr) {
            EXPECT_TRUE(ok) << json << ": " << error.message;
        }
        return ok;
    };
    // Explicit "_id" values make a later insert of the same three collide on "_id", which the
    // third scripted step depends on.
    const std::string insertThree = R"({"insert": "v", "ordered": false, "documents": [{"_id": 1}, {"_id": 2}, {"_id": 3}]})";
    bson_t reply;

    command(R"({"zorvTestControl": 1, "maxWriteBatchSize": 2})", nullptr);
    // Three documents against a batch size of 2: the whole command is refused and nothing is
    // written.
    EXPECT_FALSE(command(insertThree, &reply));
    EXPECT_EQ(Canonical(&reply),
              R"({ "ok" : { "$numberInt" : "0" }, "errmsg" : "Write batch sizes must be between 1 and 2. Got 3 )"
              R"(operations.", "code" : { "$numberInt" : "16" }, "codeName" : "InvalidLength" })");
    bson_destroy(&reply);
    command(R"({"zorvTestControl": 1, "maxWriteBatchSize": 100000})", nullptr);

    // Three scripted answers, used one per insert command in the order listed. The empty
    // "writeErrors" of the third means no errors are scripted for it.
    command(R"({"zorvTestControl": 1, "failInserts": [
                  {"code": 11602, "codeName": "InterruptedDueToReplStateChange", "errmsg": "stepped down",
                   "errorLabels": ["RetryableWriteError"]},
                  {"writeErrors": [{"index": 0, "code": 11000, "errmsg": "E11000 dup",
                                    "keyPattern": {"_id": 1}, "keyValue": {"_id": 1}},
                                   {"index": 2, "code": 10107, "errmsg": "not primary"}]},
                  {"writeErrors": []}]})",
            nullptr);
    // The first answer refuses the whole command with the scripted code, name and labels.
    EXPECT_FALSE(command(insertThree, &reply)) << "the first answer refuses the command";
    EXPECT_EQ(Canonical(&reply),
              R"({ "ok" : { "$numberInt" : "0" }, "errmsg" : "stepped down", "code" : { "$numberInt" : "11602" }, )"
              R"("codeName" : "InterruptedDueToReplStateChange", "errorLabels" : [ "RetryableWriteError" ] })");
    bson_destroy(&reply);
    // Per the script, the documents at index 0 and 2 are refused, and "_id" 2 at index 1 is
    // written, so n is 1.
    ASSERT_TRUE(command(insertThree, &reply));
    EXPECT_EQ(Canonical(&reply),
              R"({ "n" : { "$numberInt" : "1" }, "ok" : { "$numberInt" : "1" }, "writeErrors" : [ )"
              R"({ "index" : { "$numberInt" : "0" }, "code" : { "$numberInt" : "11000" }, )"
              R"("keyPattern" : { "_id" : { "$numberInt" : "1" } }, "keyValue" : { "_id" : { "$numberInt" : "1" } }, )"
              R"("errmsg" : "E11000 dup" }, )"
              R"({ "index" : { "$numberInt" : "2" }, "code" : { "$numberInt" : "10107" }, "errmsg" : "not primary" } ] })")
        << "the second refuses two documents and writes the other";
    bson_destroy(&reply);
    // The third answers as usual: the written document is a duplicate now.
    ASSERT_TRUE(command(insertThree, &reply));
    EXPECT_EQ(Canonical(&reply),
              R"({ "n" : { "$numberInt" : "2" }, "ok" : { "$numberInt" : "1" }, "writeErrors" : [ )"
              R"({ "index" : { "$numberInt" : "1" }, "code" : { "$numberInt" : "11000" }, )"
              R"("keyPattern" : { "_id" : { "$numberInt" : "1" } }, "keyValue" : { "_id" : { "$numberInt" : "2" } }, )"
              R"("errmsg" : "E11000 duplicate key error collection: t.v index: _id_ dup key: { \"_id\":2 }" } ] })");
    bson_destroy(&reply);

    // GBK bytes that are not UTF-8, in a field and in an embedded document,
    // come back as the same bytes; a find by them finds the document.
    const std::string gbk = "\xD4\xC1" "B12345";
    bson_t* raw = bson_new();
    // A fixed "_id" makes the stored document byte-for-byte comparable with raw, which would
    // otherwise lack the "_id" the driver adds.
    BSON_APPEND_INT32(raw, "_id", 9);
    // The length is given explicitly, and the same bytes go into a top-level field and into the
    // embedded "plate".
    bson_append_utf8(raw, "devIDNO", -1, gbk.data(), static_cast<int>(gbk.size()));
    bson_t inner;
    BSON_APPEND_DOCUMENT_BEGIN(raw, "plate", &inner);
    bson_append_utf8(&inner, "text", -1, gbk.data(), static_cast<int>(gbk.size()));
    bson_append_document_end(raw, &inner);
    Collection coll(mongoc_client_get_collection(client.get(), "t", "v"));
    bson_error_t error;
    ASSERT_TRUE(mongoc_collection_insert_one(coll.get(), raw, nullptr, nullptr, &error)) << error.message;
    bson_t* filter = bson_new();
    bson_append_utf8(filter, "devIDNO", -1, gbk.data(), static_cast<int>(gbk.size()));
    Cursor cursor(mongoc_collection_find_with_opts(coll.get(), filter, nullptr, nullptr));
    const bson_t* found = nullptr;
    ASSERT_TRUE(mongoc_cursor_next(cursor.get(), &found));
    // The same length and the same bytes show that neither the server nor the reply changed any
    // string.
    EXPECT_EQ(found->len, raw->len);
    EXPECT_EQ(0, memcmp(bson_get_data(found), bson_get_data(raw), raw->len)) << "stored byte for byte";
    // Only the one document matches the filter.
    EXPECT_FALSE(mongoc_cursor_next(cursor.get(), &found));
    bson_destroy(filter);
    bson_destroy(raw);
    EXPECT_TRUE(Ping(client.get(), &error)) << "the connection stays: " << error.message;
}

// ---------------------------------------------------------------------------

TEST(MongoServerRestartTest, FindFailsWhileStoppedAndWorksAfterStart)
{
    MongoTestServer server("kelvane", "Pa55word");
    ASSERT_TRUE(server.Start());
    // Kept to check that the restarted server listens on the same port, so the client's URI still
    // reaches it.
    const uint16_t port = server.Port();
    Client client = NewClient(server.Uri());
    Collection coll(mongoc_client_get_collection(client.get(), "vehicle", "drivingroute"));
    Bson doc = Doc(R"({"devIDNO": "A1"})");
    bson_error_t error;
    ASSERT_TRUE(mongoc_collection_insert_one(coll.get(), doc.get(), nullptr, nullptr, &error)) << error.message;

    server.Stop();
    EXPECT_FALSE(server.IsRunning());
    Cursor cursor(mongoc_collection_find_with_opts(coll.get(), doc.get(), nullptr, nullptr));
    const bson_t* found;
    // With the server stopped, the find yields nothing and reports a cursor error instead of an
    // empty result.
    EXPECT_FALSE(mongoc_cursor_next(cursor.get(), &found));
    EXPECT_TRUE(mongoc_cursor_error(cursor.get(), &error));

    ASSERT_TRUE(server.Start());
    EXPECT_EQ(server.Port(), port);
    // The driver waits out a cool-down before it tries a failed server again.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool inserted = false;
    while (!inserted && std::chrono::steady_clock::now() < deadline) {
        inserted = mongoc_collection_insert_one(coll.get(), doc.get(), nullptr, nullptr, &error);
        if (!inserted) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(inserted) << error.message;
    // A restarted server starts empty: only the new document is there.
    Bson all = Doc("{}");
    // The document inserted before the stop is gone, so only the new one is counted.
    EXPECT_EQ(LegacyCount(coll.get(), all.get(), 0, 0), 1);
}

}  // namespace
