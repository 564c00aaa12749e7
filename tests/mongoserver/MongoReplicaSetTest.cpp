// The MongoDB test server as a replica set, driven through the C driver the
// way the data server connects: with every member as a seed, or with one
// address. A step-down moves the primary; the tests show where each write
// lands and what the driver does while no member is primary.
#include "tests/mongoserver/MongocHandles.h"
#include "tests/support/MongoTestReplicaSet.h"

#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <string>
#include <vector>

namespace {

using namespace mongoctest;

constexpr char kUser[] = "kelvane";
constexpr char kPassword[] = "Pa55word";

// The URI the data server builds from its [MongoDB] IP and Port settings.
std::string ProgramUri(const std::string& ip, uint16_t port)
{
    return std::string("mongodb://") + kUser + ":" + kPassword + "@" + ip + ":" + std::to_string(port) +
           "/?appname=kelvane";
}

// How many documents collection t.c of each member holds, read through a
// direct connection to that member.
std::vector<int64_t> CountsPerMember(const MongoTestReplicaSet& set)
{
    std::vector<int64_t> counts;
    for (size_t i = 0; i < set.Ports().size(); ++i) {
        Client client = NewClient(set.MemberUri(static_cast<int>(i)));
        Collection coll(mongoc_client_get_collection(client.get(), "t", "c"));
        Bson all = Doc("{}");
        bson_error_t error;
        counts.push_back(mongoc_collection_count_documents(coll.get(), all.get(), nullptr, nullptr, nullptr, &error));
        EXPECT_GE(counts.back(), 0) << "member " << i << ": " << error.message;
    }
    return counts;
}

// The outcome of one driver write: whether it worked, its error, and the
// error labels of its reply.
struct Written {
    bool ok = false;
    bson_error_t error{};
    std::vector<std::string> labels;
};

enum class Write { kInsertOne, kUpdateOne, kUpdateMany };

// Writes one {"k": key} document: inserted, or upserted by an update.
Written WriteOne(mongoc_client_t* client, Write how, const std::string& key)
{
    Collection coll(mongoc_client_get_collection(client, "t", "c"));
    Bson doc = Doc(R"({"k": ")" + key + R"("})");
    Bson update = Doc(R"({"$set": {"n": 1}})");
    Bson upsert = Doc(R"({"upsert": true})");
    Written out;
    bson_t reply;
    switch (how) {
    case Write::kInsertOne:
        out.ok = mongoc_collection_insert_one(coll.get(), doc.get(), nullptr, &reply, &out.error);
        break;
    case Write::kUpdateOne:
        out.ok = mongoc_collection_update_one(coll.get(), doc.get(), update.get(), upsert.get(), &reply, &out.error);
        break;
    case Write::kUpdateMany:
        out.ok = mongoc_collection_update_many(coll.get(), doc.get(), update.get(), upsert.get(), &reply, &out.error);
        break;
    }
    bson_iter_t it, label;
    if (bson_iter_init_find(&it, &reply, "errorLabels") && bson_iter_recurse(&it, &label)) {
        while (bson_iter_next(&label)) out.labels.push_back(bson_iter_utf8(&label, nullptr));
    }
    bson_destroy(&reply);
    return out;
}

const std::vector<std::string> kRetryable = {"RetryableWriteError"};

TEST(MongoReplicaSetTest, SeedListFindsThePrimaryAndWritesOnlyThere)
{
    MongoTestReplicaSet set(kUser, kPassword);
    ASSERT_TRUE(set.Start());
    Client client = NewClient(ProgramUri(set.SeedList(), set.LastPort()));
    ASSERT_TRUE(client);
    bson_error_t error;
    mongoc_server_description_t* primary = mongoc_client_select_server(client.get(), true, nullptr, &error);
    ASSERT_NE(primary, nullptr) << error.message;
    EXPECT_STREQ(mongoc_server_description_type(primary), "RSPrimary");
    EXPECT_STREQ(mongoc_server_description_host(primary)->host_and_port,
                 ("127.0.0.1:" + std::to_string(set.Ports()[0])).c_str());
    mongoc_server_description_destroy(primary);

    const Written w = WriteOne(client.get(), Write::kInsertOne, "a");
    EXPECT_TRUE(w.ok) << w.error.message;
    EXPECT_EQ(CountsPerMember(set), (std::vector<int64_t>{1, 0, 0}));
}

TEST(MongoReplicaSetTest, WritesReachTheNewPrimaryAfterTheElection)
{
    MongoTestReplicaSet set(kUser, kPassword);
    ASSERT_TRUE(set.Start());
    Client client = NewClient(ProgramUri(set.SeedList(), set.LastPort()));
    Written w = WriteOne(client.get(), Write::kInsertOne, "before");
    ASSERT_TRUE(w.ok) << w.error.message;

    // During the election the driver finds its connection closed, labels
    // the insert retryable and tries again, finds no primary on a new scan
    // and gives back the error of the closed connection (about 0.5 s: the
    // scan waits out minHeartbeatFrequencyMS). The next write fails at once
    // with a server selection error: single-threaded clients try one scan.
    ASSERT_TRUE(set.StepDown(2000, 1));
    w = WriteOne(client.get(), Write::kInsertOne, "during");
    EXPECT_FALSE(w.ok);
    EXPECT_EQ(w.error.domain, static_cast<uint32_t>(MONGOC_ERROR_STREAM)) << w.error.message;
    EXPECT_EQ(w.labels, kRetryable);
    w = WriteOne(client.get(), Write::kInsertOne, "during");
    EXPECT_FALSE(w.ok);
    EXPECT_EQ(w.error.domain, static_cast<uint32_t>(MONGOC_ERROR_SERVER_SELECTION)) << w.error.message;
    EXPECT_EQ(set.Primary(), -1) << "the election ended before the writes above";

    ASSERT_TRUE(set.WaitForPrimary(1));
    w = WriteOne(client.get(), Write::kInsertOne, "after");
    EXPECT_TRUE(w.ok) << w.error.message;
    EXPECT_EQ(CountsPerMember(set), (std::vector<int64_t>{1, 1, 0}));
}

TEST(MongoReplicaSetTest, UpdateOneIsRetriedOnTheNewPrimaryAndUpdateManyIsNot)
{
    MongoTestReplicaSet set(kUser, kPassword);
    ASSERT_TRUE(set.Start());
    Client client = NewClient(ProgramUri(set.SeedList(), set.LastPort()));
    Written w = WriteOne(client.get(), Write::kInsertOne, "before");
    ASSERT_TRUE(w.ok) << w.error.message;

    // The connection to the old primary is closed; the driver sends the
    // update again (same lsid and txnNumber) to the member now primary.
    ASSERT_TRUE(set.StepDown(0, 1));
    ASSERT_TRUE(set.WaitForPrimary(1));
    w = WriteOne(client.get(), Write::kUpdateOne, "one");
    EXPECT_TRUE(w.ok) << w.error.message;
    EXPECT_EQ(CountsPerMember(set), (std::vector<int64_t>{1, 1, 0}));

    // An update of many documents is not retryable: the closed connection
    // is the answer, and nothing is written anywhere.
    ASSERT_TRUE(set.StepDown(0, 2));
    ASSERT_TRUE(set.WaitForPrimary(2));
    w = WriteOne(client.get(), Write::kUpdateMany, "many");
    EXPECT_FALSE(w.ok);
    EXPECT_EQ(w.error.domain, static_cast<uint32_t>(MONGOC_ERROR_STREAM)) << w.error.message;
    EXPECT_EQ(CountsPerMember(set), (std::vector<int64_t>{1, 1, 0}));
}

TEST(MongoReplicaSetTest, OneAddressStaysWithItsMemberWhichRefusesWritesAsSecondary)
{
    MongoTestReplicaSet set(kUser, kPassword);
    ASSERT_TRUE(set.Start());
    // One address and no directConnection option: the driver talks to that
    // member only, whatever it becomes.
    Client client = NewClient(ProgramUri("127.0.0.1", set.Ports()[0]));
    Written w = WriteOne(client.get(), Write::kInsertOne, "before");
    ASSERT_TRUE(w.ok) << w.error.message;

    // The first try meets the closed connection, the retry the member now
    // secondary, whose refusal is what the driver gives back.
    ASSERT_TRUE(set.StepDown(0, 1));
    ASSERT_TRUE(set.WaitForPrimary(1));
    w = WriteOne(client.get(), Write::kInsertOne, "after");
    EXPECT_FALSE(w.ok);
    EXPECT_EQ(w.error.code, 10107u) << w.error.message;
    EXPECT_STREQ(w.error.message, "not primary");
    EXPECT_EQ(w.labels, kRetryable);

    // Every member can be read directly, secondaries included.
    EXPECT_EQ(CountsPerMember(set), (std::vector<int64_t>{1, 0, 0}));
}

}  // namespace
