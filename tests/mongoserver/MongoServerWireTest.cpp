// The MongoDB test server at the byte level: OP_MSG flag bits the C driver
// does not use by default, the legacy OP_QUERY command path, delayed
// replies, malformed frames, which must cost only their own connection, and
// what replica-set members answer by their state.
#include "tests/support/MongoTestReplicaSet.h"
#include "tests/support/MongoTestServer.h"

#include <gtest/gtest.h>
#include <bson/bson.h>

#include <arpa/inet.h>
#include <cstring>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Opcodes of the MongoDB wire protocol header, read and written at offset 12 of each frame:
// OP_REPLY, OP_QUERY and OP_MSG.
constexpr int32_t kOpReply = 1;
constexpr int32_t kOpQuery = 2004;
constexpr int32_t kOpMsg = 2013;
// OP_MSG flagBits: bit 0, checksumPresent, means four checksum bytes follow the sections; bit 1,
// moreToCome, means the sender wants no reply to this message.
constexpr uint32_t kChecksumPresent = 1;
constexpr uint32_t kMoreToCome = 2;
// Read waits this long for each chunk. A timeout yields kTimedOut, so Receive returns false and
// ClosedByServer returns false rather than hanging the test.
constexpr int kReplyTimeoutMs = 10000;

// Appends v in little-endian order, the wire protocol's byte order; for example 16 becomes 10 00
// 00 00.
void PutInt32(Bytes& out, int32_t v)
{
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i)));
}
// Reads the little-endian int32 at offset at. in.at throws std::out_of_range when fewer than four
// bytes remain, so a short frame fails the test instead of reading past the end.
int32_t GetInt32(const Bytes& in, size_t at)
{
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(in.at(at + i)) << (8 * i);
    return static_cast<int32_t>(v);
}

// Prefixes body with the 16-byte standard header: messageLength (header plus body), requestID,
// responseTo and opCode. For example, an 8-byte body gives messageLength 24.
Bytes Frame(int32_t requestId, int32_t opCode, const Bytes& body)
{
    Bytes out;
    PutInt32(out, static_cast<int32_t>(16 + body.size()));
    PutInt32(out, requestId);
    // responseTo is 0 on a request; a reply carries the request's id here, which the tests read
    // back at offset 8.
    PutInt32(out, 0);
    PutInt32(out, opCode);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Turns JSON into raw BSON bytes. On bad JSON the test records a failure and gets an empty vector,
// so any frame built from it has no document.
Bytes Json(const char* json)
{
    bson_error_t error;
    // A length of -1 makes libbson read the JSON up to its terminating NUL.
    bson_t* doc = bson_new_from_json(reinterpret_cast<const uint8_t*>(json), -1, &error);
    EXPECT_NE(doc, nullptr) << error.message;
    if (!doc) return {};
    // The bytes are copied out before bson_destroy frees the document.
    Bytes out(bson_get_data(doc), bson_get_data(doc) + doc->len);
    bson_destroy(doc);
    return out;
}

// Builds an OP_MSG with one kind-0 body section: four flag bytes, the kind byte 0, then the
// document. This puts the flags at offset 16, the kind at 20 and the document at 21 of the frame,
// offsets that ReplyJson, Hello and the malformed-frame cases rely on.
Bytes OpMsg(int32_t requestId, uint32_t flags, const char* json)
{
    Bytes body;
    PutInt32(body, static_cast<int32_t>(flags));
    body.push_back(0);
    const Bytes doc = Json(json);
    body.insert(body.end(), doc.begin(), doc.end());
    // checksumPresent declares four trailing checksum bytes, so four zeros are appended to keep
    // the frame's layout consistent with its flags.
    if (flags & kChecksumPresent) PutInt32(body, 0);  // the server does not verify it
    return Frame(requestId, kOpMsg, body);
}

// Builds a legacy OP_QUERY: flags of 0, the NUL-terminated full collection name, numberToSkip 0,
// numberToReturn -1, then the query document. The flags therefore sit at offset 16, which the
// SecondaryOk check patches in place.
Bytes OpQuery(int32_t requestId, const char* ns, const char* json)
{
    Bytes body;
    PutInt32(body, 0);
    // The length is strlen + 1 so that the terminating NUL the format requires is sent too.
    body.insert(body.end(), ns, ns + std::strlen(ns) + 1);
    PutInt32(body, 0);
    PutInt32(body, -1);
    const Bytes doc = Json(json);
    body.insert(body.end(), doc.begin(), doc.end());
    return Frame(requestId, kOpQuery, body);
}

// One client connection speaking raw frames.
class Wire {
public:
    // Connects to the loopback address at port. A failed socket or connect leaves Connected false
    // instead of throwing, and each test asserts on it; SOCK_CLOEXEC keeps the descriptor out of
    // child processes.
    explicit Wire(uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A failed socket() leaves fd_ at -1. That short-circuits the connect here, and the
        // destructor skips it.
        connected_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~Wire()
    {
        if (fd_ >= 0) close(fd_);
    }
    // Copying is deleted so that exactly one Wire closes a given descriptor.
    Wire(const Wire&) = delete;
    Wire& operator=(const Wire&) = delete;

    bool Connected() const { return connected_; }

    // Loops because send may take only part of the buffer, and returns false on an error or a
    // zero-byte send. MSG_NOSIGNAL turns a write to a connection the server has closed into an
    // error instead of a SIGPIPE that would kill the test process.
    bool Send(const Bytes& data)
    {
        size_t sent = 0;
        while (sent < data.size()) {
            const ssize_t n = send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }

    // Reads one whole frame; false when none came (closed, or not in time).
    bool Receive(Bytes& frame)
    {
        frame.clear();
        // The first four bytes are messageLength, which counts itself, so len - 4 more bytes
        // complete the frame; for example, len 21 reads 17 more.
        if (Read(frame, 4) != kDone) return false;
        const int32_t len = GetInt32(frame, 0);
        // A length under 16 cannot even hold a header, so it is treated as no frame and nothing
        // more is read.
        return len >= 16 && Read(frame, static_cast<size_t>(len) - 4) == kDone;
    }

    // True when the server closes the connection, before any reply comes.
    bool ClosedByServer()
    {
        Bytes ignored;
        // Reading a single byte tells a close, where recv returns 0 or an error, apart from a
        // timeout. A byte that does arrive yields kDone and therefore false.
        return Read(ignored, 1) == kClosed;
    }

private:
    // The outcomes of Read: every requested byte came, the peer closed or recv failed, or poll saw
    // no data within kReplyTimeoutMs (or failed).
    enum Status { kDone, kClosed, kTimedOut };

    // Appends exactly count bytes, at most 4096 per recv. The timeout applies to each wait and not
    // to the whole read, so a slow trickle can take longer than kReplyTimeoutMs in total.
    Status Read(Bytes& out, size_t count)
    {
        while (count > 0) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, kReplyTimeoutMs) <= 0) return kTimedOut;
            uint8_t buf[4096];
            // It never asks for more than count, so the bytes of a following frame stay in the
            // socket for the next Receive.
            const ssize_t n = recv(fd_, buf, count < sizeof buf ? count : sizeof buf, 0);
            if (n <= 0) return kClosed;
            out.insert(out.end(), buf, buf + n);
            count -= static_cast<size_t>(n);
        }
        return kDone;
    }

    // Holds -1 when socket() failed.
    int fd_;
    bool connected_ = false;
};

// The reply document of an OP_MSG or OP_REPLY frame, as relaxed JSON.
std::string ReplyJson(const Bytes& frame)
{
    // The opcode picks where the document starts: 21 for OP_MSG (16 header, 4 flags, 1 kind byte),
    // and 36 for OP_REPLY (16 header, then responseFlags 4, cursorID 8, startingFrom 4,
    // numberReturned 4). Any other opcode sets at to the frame size, which yields "<no document>".
    const int32_t opCode = GetInt32(frame, 12);
    const size_t at = opCode == kOpMsg ? 21 : opCode == kOpReply ? 36 : frame.size();
    if (at + 4 > frame.size()) return "<no document>";
    bson_t doc;
    const int32_t len = GetInt32(frame, at);
    // The document's own length must be at least 5, the smallest BSON document, and must fit in
    // the frame before libbson sees the bytes. bson_init_static reads them in place, so frame must
    // outlive doc.
    if (len < 5 || at + static_cast<size_t>(len) > frame.size() || !bson_init_static(&doc, frame.data() + at, static_cast<size_t>(len))) {
        return "<bad document>";
    }
    // Relaxed JSON prints numbers without type wrappers, which is the form of every expected reply
    // string in these tests, such as { "ok" : 1 }.
    char* json = bson_as_relaxed_extended_json(&doc, nullptr);
    std::string out = json;
    bson_free(json);
    return out;
}

// A single MongoTestServer serves every test of this suite. State left by one test carries into
// the next, including inserted documents and the reply delay set by the control command, so the
// tests use separate collections or databases and reset the delay.
class MongoServerWireTest : public ::testing::Test {
protected:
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
    void SetUp() override { ASSERT_NE(server_, nullptr); }

    static MongoTestServer* server_;
};
MongoTestServer* MongoServerWireTest::server_ = nullptr;

TEST_F(MongoServerWireTest, ChecksumAndMoreToComeFlagsAreHonoured)
{
    Wire wire(server_->Port());
    ASSERT_TRUE(wire.Connected());
    Bytes reply;

    // Request id 1 lets the reply's responseTo, at offset 8, be matched to this request.
    ASSERT_TRUE(wire.Send(OpMsg(1, kChecksumPresent, R"({"ping": 1, "$db": "admin"})")));
    ASSERT_TRUE(wire.Receive(reply));
    EXPECT_EQ(GetInt32(reply, 8), 1);  // responseTo
    EXPECT_EQ(GetInt32(reply, 12), kOpMsg);
    EXPECT_EQ(ReplyJson(reply), R"({ "ok" : 1 })");

    // No reply to a moreToCome message: the next reply answers the count.
    ASSERT_TRUE(wire.Send(OpMsg(2, kMoreToCome, R"({"insert": "c", "documents": [{"a": 1}], "$db": "wire"})")));
    // Nothing is read between the two sends. Had the moreToCome insert been answered, the next
    // Receive would get responseTo 2 and the check below would fail.
    ASSERT_TRUE(wire.Send(OpMsg(3, 0, R"({"count": "c", "$db": "wire"})")));
    ASSERT_TRUE(wire.Receive(reply));
    EXPECT_EQ(GetInt32(reply, 8), 3);
    // n of 1 shows that the moreToCome insert ran before the count did.
    EXPECT_EQ(ReplyJson(reply), R"({ "n" : 1, "ok" : 1 })");
}

TEST_F(MongoServerWireTest, LegacyQueryCommandsGetLegacyReplies)
{
    Wire wire(server_->Port());
    ASSERT_TRUE(wire.Connected());
    Bytes reply;
    // A command sent by OP_QUERY goes to the $cmd collection of its database, here admin.
    ASSERT_TRUE(wire.Send(OpQuery(7, "admin.$cmd", R"({"buildInfo": 1})")));
    ASSERT_TRUE(wire.Receive(reply));
    EXPECT_EQ(GetInt32(reply, 8), 7);
    // The reply is OP_REPLY, not OP_MSG, so ReplyJson reads its document at offset 36.
    EXPECT_EQ(GetInt32(reply, 12), kOpReply);
    EXPECT_NE(ReplyJson(reply).find(R"("version" : "6.0.0")"), std::string::npos) << ReplyJson(reply);

    ASSERT_TRUE(wire.Send(OpQuery(8, "admin.$cmd", R"({"noSuchThing": 1})")));
    ASSERT_TRUE(wire.Receive(reply));
    // An unknown command still gets a reply, carrying an error code, and the connection is not
    // closed.
    EXPECT_NE(ReplyJson(reply).find(R"("code" : 59)"), std::string::npos) << ReplyJson(reply);
}

// One malformed input; its name is shown through SCOPED_TRACE when that case fails.
struct BadFrame {
    const char* name;
    Bytes bytes;
};

// Copies frame but replaces its first four bytes, messageLength, with len, so the header disagrees
// with the bytes actually sent.
Bytes WithLength(Bytes frame, int32_t len)
{
    Bytes out;
    PutInt32(out, len);
    out.insert(out.end(), frame.begin() + 4, frame.end());
    return out;
}

TEST_F(MongoServerWireTest, MalformedFramesCloseOnlyTheirConnection)
{
    const Bytes ping = OpMsg(1, 0, R"({"ping": 1, "$db": "admin"})");
    Bytes badKind = ping;
    // Offset 20 is the section kind byte after the header and the flags; OP_MSG defines only kinds
    // 0 and 1.
    badKind[20] = 9;
    Bytes shortDoc = ping;
    // Offset 21 is the low byte of the body document's length. The ping document is shorter than
    // 255 bytes and its high length bytes are zero, so the patched document claims 255 bytes, more
    // than the frame holds.
    shortDoc[21] = 0xff;  // document length beyond the frame
    Bytes noBody{0, 0, 0, 0, 1};  // flags, then only a document sequence
    // The kind-1 section's size counts itself (4), the NUL-terminated identifier "documents" (10)
    // and one empty document (5), which totals 19.
    PutInt32(noBody, 4 + 10 + 5);
    const char id[] = "documents";
    noBody.insert(noBody.end(), id, id + sizeof id);
    // An empty BSON document: the length 5 followed by its terminating zero.
    noBody.insert(noBody.end(), {5, 0, 0, 0, 0});
    // Each case except the OP_QUERY one must make the server drop just that connection while a
    // fresh connection is still served. The non-command query instead gets a failure reply.
    const std::vector<BadFrame> cases = {
        {"length below a header", WithLength(ping, 8)},
        {"length beyond the maximum", WithLength(ping, 0x7fffffff)},
        {"unknown opcode", Frame(1, 2002, Bytes(8, 0))},
        {"unknown section kind", badKind},
        {"document longer than the frame", shortDoc},
        {"message without a body", Frame(1, kOpMsg, noBody)},
        {"header only", Frame(1, kOpMsg, {})},
        {"legacy query on a collection", OpQuery(1, "db.coll", "{}")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Wire wire(server_->Port());
        ASSERT_TRUE(wire.Connected());
        ASSERT_TRUE(wire.Send(c.bytes));
        Bytes reply;
        // The opcode is read from the case's own header; only the legacy-query case takes this
        // branch.
        if (GetInt32(c.bytes, 12) == kOpQuery) {
            // A query that is not a command gets a failure reply.
            ASSERT_TRUE(wire.Receive(reply));
            // In OP_REPLY the responseFlags come right after the header, at offset 16.
            EXPECT_EQ(GetInt32(reply, 16) & 2, 2);  // QueryFailure
            continue;
        }
        // An answer would deliver a byte and silence would time out after kReplyTimeoutMs; both
        // make this false.
        EXPECT_TRUE(wire.ClosedByServer());

        // A new connection after each bad frame shows that the server as a whole keeps serving.
        Wire next(server_->Port());
        ASSERT_TRUE(next.Connected());
        ASSERT_TRUE(next.Send(ping));
        ASSERT_TRUE(next.Receive(reply));
        EXPECT_EQ(ReplyJson(reply), R"({ "ok" : 1 })");
    }
}

// One command on a new connection to the port; its reply as relaxed JSON.
std::string Ask(uint16_t port, const char* json)
{
    Wire wire(port);
    Bytes reply;
    // Any failure to connect, send or read comes back as "<no reply>", so a comparison with an
    // expected reply fails with a readable value.
    if (!wire.Connected() || !wire.Send(OpMsg(1, 0, json)) || !wire.Receive(reply)) return "<no reply>";
    return ReplyJson(reply);
}

// A slowed member: the replies behind a delayed one on its connection wait
// for it, and other connections are served meanwhile.
TEST_F(MongoServerWireTest, DelayedRepliesKeepTheirOrderAndHoldOnlyTheirConnection)
{
    const char ping[] = R"({"ping": 1, "$db": "admin"})";
    const char count[] = R"({"count": "c", "$db": "delayed"})";
    // The control document asks for replyDelayMs on count commands only and must be acknowledged
    // with ok 1. It goes on its own connection, through Ask.
    const auto delay = [this](int ms) {
        const std::string control = R"({"zorvTestControl": 1, "replyDelayMs": )" +
                                    std::to_string(ms) +
                                    R"(, "delayedCommands": ["count"], "$db": "admin"})";
        EXPECT_EQ(Ask(server_->Port(), control.c_str()), R"({ "ok" : 1 })");
    };
    delay(200);
    Wire ordered(server_->Port());
    // Both requests go out before any read, so the undelayed ping queues behind the delayed count
    // on the same connection.
    ASSERT_TRUE(ordered.Send(OpMsg(1, 0, count)) && ordered.Send(OpMsg(2, 0, ping)));
    Bytes reply;
    ASSERT_TRUE(ordered.Receive(reply));
    EXPECT_EQ(GetInt32(reply, 8), 1);  // the count's, although the ping was not delayed
    EXPECT_EQ(ReplyJson(reply), R"({ "n" : 0, "ok" : 1 })");
    // The ping's reply comes second, with responseTo 2.
    ASSERT_TRUE(ordered.Receive(reply));
    EXPECT_EQ(GetInt32(reply, 8), 2);

    // A 60 s delay far exceeds kReplyTimeoutMs, so the Ask below on another connection succeeds
    // only if the held count blocks nothing but its own connection.
    delay(60000);
    Wire held(server_->Port());
    // This reply is never read; held is closed when the test returns.
    ASSERT_TRUE(held.Send(OpMsg(1, 0, count)));
    EXPECT_EQ(Ask(server_->Port(), ping), R"({ "ok" : 1 })");
    // Resets the delay because the server is shared by the whole suite, and delayed counts would
    // otherwise stall later tests.
    delay(0);
}

// The hello reply of a member, parsed.
struct Hello {
    // Sends hello on a fresh connection and sorts the reply's top-level fields by BSON type into
    // the maps below. A missing reply leaves them all empty, so a later .at() throws and fails the
    // test.
    explicit Hello(uint16_t port)
    {
        Wire wire(port);
        Bytes frame;
        EXPECT_TRUE(wire.Connected() && wire.Send(OpMsg(1, 0, R"({"hello": 1, "$db": "admin"})")) && wire.Receive(frame));
        bson_t doc;
        // 26 bytes are the 21 of header, flags and kind plus the smallest 5-byte document. The
        // document is taken to fill the rest of the frame, which holds for a reply of one body
        // section and no checksum.
        if (frame.size() < 26 || !bson_init_static(&doc, frame.data() + 21, frame.size() - 21)) return;
        bson_iter_t it;
        bson_iter_init(&it, &doc);
        while (bson_iter_next(&it)) {
            const std::string key = bson_iter_key(&it);
            // Only electionId is kept as an ObjectId. Fields of types other than string, bool,
            // int32 and array, such as int64 or double, are dropped.
            if (key == "electionId" && BSON_ITER_HOLDS_OID(&it)) electionId = *bson_iter_oid(&it), hasElectionId = true;
            else if (BSON_ITER_HOLDS_UTF8(&it)) text[key] = bson_iter_utf8(&it, nullptr);
            else if (BSON_ITER_HOLDS_BOOL(&it)) flag[key] = bson_iter_bool(&it);
            else if (BSON_ITER_HOLDS_INT32(&it)) number[key] = bson_iter_int32(&it);
            else if (BSON_ITER_HOLDS_ARRAY(&it)) {
                // The strings of every array are appended to hosts, in order, and a non-string
                // item becomes "?".
                bson_iter_t item;
                bson_iter_recurse(&it, &item);
                while (bson_iter_next(&item)) hosts.push_back(BSON_ITER_HOLDS_UTF8(&item) ? bson_iter_utf8(&item, nullptr) : "?");
            }
        }
    }
    std::map<std::string, std::string> text;
    std::map<std::string, bool> flag;
    std::map<std::string, int32_t> number;
    std::vector<std::string> hosts;
    // Stays zeroed unless the reply carries electionId; hasElectionId tells an absent id apart.
    bson_oid_t electionId{};
    bool hasElectionId = false;
};

// The host string a member reports, loopback address and port, compared with the hosts, me and
// primary fields.
std::string Host(uint16_t port)
{
    return "127.0.0.1:" + std::to_string(port);
}

TEST(MongoServerReplicaSetWireTest, MembersDescribeTheSetAndTheElectionMovesThePrimary)
{
    MongoTestReplicaSet set;
    ASSERT_TRUE(set.Start());
    const auto& ports = set.Ports();
    // The test builds three host strings, so it relies on a set of three members listed in port
    // order.
    const std::vector<std::string> hosts = {Host(ports[0]), Host(ports[1]), Host(ports[2])};
    for (size_t i = 0; i < ports.size(); ++i) {
        SCOPED_TRACE("member " + std::to_string(i));
        const Hello hello(ports[i]);
        EXPECT_EQ(hello.text.at("setName"), MongoTestReplicaSet::kSetName);
        EXPECT_EQ(hello.number.at("setVersion"), 1);
        EXPECT_EQ(hello.hosts, hosts);
        EXPECT_EQ(hello.text.at("me"), hosts[i]);
        EXPECT_EQ(hello.text.at("primary"), hosts[0]);
        // Only member 0 starts as the writable primary; the other members report secondary, and
        // only the primary carries an electionId.
        EXPECT_EQ(hello.flag.at("isWritablePrimary"), i == 0);
        EXPECT_EQ(hello.flag.at("secondary"), i != 0);
        EXPECT_EQ(hello.hasElectionId, i == 0);
        EXPECT_EQ(hello.number.at("maxWireVersion"), 17);
        EXPECT_EQ(hello.number.at("logicalSessionTimeoutMinutes"), 30);
    }
    // Kept so that the next election's id can be compared against it.
    const bson_oid_t firstElection = Hello(ports[0]).electionId;

    // The primary told to step down answers what came before on the
    // connection and the command itself, then closes the connection.
    Wire wire(ports[0]);
    // The insert and the step-down go out in one send, so both are already waiting at the server
    // when the step-down runs.
    Bytes both = OpMsg(1, 0, R"({"insert": "c", "documents": [{"a": 1}], "$db": "t"})");
    const Bytes stepDown = OpMsg(2, 0, R"({"zorvTestControl": 1, "stepDown": true, "electionMs": 0, "$db": "admin"})");
    both.insert(both.end(), stepDown.begin(), stepDown.end());
    Bytes reply;
    ASSERT_TRUE(wire.Send(both));
    ASSERT_TRUE(wire.Receive(reply));
    EXPECT_EQ(ReplyJson(reply), R"({ "n" : 1, "ok" : 1 })");
    ASSERT_TRUE(wire.Receive(reply));
    EXPECT_EQ(ReplyJson(reply), R"({ "ok" : 1 })");
    // The close must follow both replies; had it come before them, the Receive calls above would
    // have failed.
    EXPECT_TRUE(wire.ClosedByServer());

    // The next member in order wins the election, with a newer electionId.
    ASSERT_TRUE(set.WaitForPrimary(1));
    const Hello winner(ports[1]);
    EXPECT_TRUE(winner.flag.at("isWritablePrimary"));
    EXPECT_EQ(winner.text.at("primary"), hosts[1]);
    ASSERT_TRUE(winner.hasElectionId);
    // bson_oid_compare compares the raw bytes, and a positive result is the ordering required
    // here.
    EXPECT_GT(bson_oid_compare(&winner.electionId, &firstElection), 0);
    // The old primary, now secondary, no longer reports an electionId.
    EXPECT_FALSE(Hello(ports[0]).hasElectionId);

    // During an election nobody is primary or names one, and there is no
    // primary to step down.
    ASSERT_TRUE(set.StepDown(600000, 0));
    // Every member is checked: none claims to be primary or names one.
    for (const uint16_t port : ports) {
        const Hello hello(port);
        EXPECT_FALSE(hello.flag.at("isWritablePrimary"));
        EXPECT_TRUE(hello.flag.at("secondary"));
        // A count of 0 means the primary field is absent, not merely empty.
        EXPECT_EQ(hello.text.count("primary"), 0u);
        EXPECT_FALSE(hello.hasElectionId);
    }
    // Asking a member that is not primary to step down gives an error reply instead of ok.
    EXPECT_EQ(Ask(ports[0], R"({"zorvTestControl": 1, "stepDown": true, "$db": "admin"})"),
              R"({ "ok" : 0, "errmsg" : "not primary", "code" : 10107, "codeName" : "NotWritablePrimary" })");
}

// One command sent to a secondary, paired with the exact relaxed JSON expected back.
struct SecondaryCase {
    const char* name;
    const char* command;
    const char* reply;  // "" when it must be served
};

TEST(MongoServerReplicaSetWireTest, SecondariesRefuseWritesAndReadsThatWantThePrimary)
{
    MongoTestReplicaSet set;
    ASSERT_TRUE(set.Start());
    ASSERT_TRUE(set.StepDown(600000, 1));  // member 0 stays secondary throughout
    // The shared prefix is left without its closing brace so that the variants can append
    // errorLabels or simply close it.
    const std::string notPrimary = R"({ "ok" : 0, "errmsg" : "not primary", "code" : 10107, "codeName" : "NotWritablePrimary")";
    const std::string retryable = notPrimary + R"(, "errorLabels" : [ "RetryableWriteError" ] })";
    const std::string noLabel = notPrimary + " }";
    const std::string noSecondaryOk =
        R"({ "ok" : 0, "errmsg" : "not primary and secondaryOk=false", "code" : 13435, "codeName" : "NotPrimaryNoSecondaryOk" })";
    // Writes get NotWritablePrimary, labelled retryable only when lsid and txnNumber make them a
    // retryable write. Reads are refused unless their read preference allows a secondary, and ping
    // is served.
    const std::vector<SecondaryCase> cases = {
        {"retryable insert",
         R"({"insert": "c", "documents": [{"a": 1}], "lsid": {"id": {"$binary": {"base64": "AAAAAAAAAAAAAAAAAAAAAA==",
             "subType": "04"}}}, "txnNumber": {"$numberLong": "1"}, "$db": "t"})",
         retryable.c_str()},
        {"update of many", R"({"update": "c", "updates": [{"q": {}, "u": {"$set": {"a": 2}}, "multi": true}], "$db": "t"})",
         noLabel.c_str()},
        {"index creation", R"({"createIndexes": "c", "indexes": [{"key": {"a": 1}, "name": "a_1"}], "$db": "t"})",
         noLabel.c_str()},
        {"find without a read preference", R"({"find": "c", "$db": "t"})", noSecondaryOk.c_str()},
        {"find for the primary", R"({"find": "c", "$readPreference": {"mode": "primary"}, "$db": "t"})",
         noSecondaryOk.c_str()},
        {"count for a secondary", R"({"count": "c", "$readPreference": {"mode": "secondaryPreferred"}, "$db": "t"})",
         R"({ "n" : 0, "ok" : 1 })"},
        {"count for the primary if any", R"({"count": "c", "$readPreference": {"mode": "primaryPreferred"}, "$db": "t"})",
         R"({ "n" : 0, "ok" : 1 })"},
        {"ping", R"({"ping": 1, "$db": "admin"})", R"({ "ok" : 1 })"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each command goes through Ask on its own connection, so a refusal cannot affect the next
        // case.
        EXPECT_EQ(Ask(set.Ports()[0], c.command), c.reply);
    }

    // The legacy path allows a secondary by the SecondaryOk flag bit.
    Wire wire(set.Ports()[0]);
    // The namespace is t.$cmd, so this is a command and is not refused like the non-command query
    // of the malformed-frame test.
    Bytes query = OpQuery(1, "t.$cmd", R"({"count": "c"})"), reply;
    ASSERT_TRUE(wire.Send(query) && wire.Receive(reply));
    // Without the flag, the legacy count is refused exactly like an OP_MSG find that has no read
    // preference.
    EXPECT_EQ(ReplyJson(reply), noSecondaryOk);
    // Offset 16 is the OP_QUERY flags word, which OpQuery wrote as 0; the value 4 is bit 2.
    query[16] = 4;  // SecondaryOk
    ASSERT_TRUE(wire.Send(query) && wire.Receive(reply));
    EXPECT_EQ(ReplyJson(reply), R"({ "n" : 0, "ok" : 1 })");
}

// A write with the lsid and txnNumber of one already done gets the first
// answer and runs no more; an older txnNumber of the session is refused.
TEST(MongoServerReplicaSetWireTest, RetriedWritesRunOnce)
{
    MongoTestReplicaSet set;
    ASSERT_TRUE(set.Start());
    const uint16_t primary = set.Ports()[0];
    const std::string session = R"("lsid": {"id": {"$binary": {"base64": "ESIzRFVmd4iZqrvM3e7/AA==", "subType": "04"}}})";
    const std::string other = R"("lsid": {"id": {"$binary": {"base64": "ASIzRFVmd4iZqrvM3e7/AA==", "subType": "04"}}})";
    // Splices the body, the session and txnNumber as a 64-bit integer into one command, and sends
    // it on a new connection each time. Retries are therefore recognised by session and txnNumber,
    // not by connection.
    auto write = [&](const std::string& lsid, int txn, const char* body) {
        const std::string json = std::string("{") + body + ", " + lsid + R"(, "txnNumber": {"$numberLong": ")" +
                                 std::to_string(txn) + R"("}, "$db": "t"})";
        return Ask(primary, json.c_str());
    };
    const char* insert = R"("insert": "c", "documents": [{"_id": 1, "n": 0}])";
    const char* increment = R"("update": "c", "updates": [{"q": {"_id": 1}, "u": {"$inc": {"n": 1}}}])";
    const std::string updated = R"({ "n" : 1, "nModified" : 1, "ok" : 1 })";
    EXPECT_EQ(write(session, 5, insert), R"({ "n" : 1, "ok" : 1 })");
    EXPECT_EQ(write(session, 5, insert), R"({ "n" : 1, "ok" : 1 })");  // no duplicate key: not run again
    EXPECT_EQ(write(session, 6, increment), updated);
    // Repeating txnNumber 6 gets the recorded reply; the final find shows the increment was
    // applied only once.
    EXPECT_EQ(write(session, 6, increment), updated);
    // A txnNumber below the session's latest, 5 after 6, is refused with TransactionTooOld.
    EXPECT_NE(write(session, 5, increment).find(R"("code" : 225, "codeName" : "TransactionTooOld")"), std::string::npos);
    EXPECT_EQ(write(other, 6, increment), updated);  // another session's txnNumber 6 is its own
    // n ends at 2. It starts at 0, the session's txnNumber 6 adds 1 and the other session's
    // txnNumber 6 adds 1, while both retries and the refused write add nothing.
    EXPECT_EQ(Ask(primary, R"({"find": "c", "$db": "t"})"),
              R"({ "cursor" : { "id" : 0, "ns" : "t.c", "firstBatch" : [ { "_id" : 1, "n" : 2 } ] }, "ok" : 1 })");
}

// A step-down that keeps the client connections, as MongoDB does from 4.2
// on: the old primary answers the writes sent on them NotWritablePrimary
// (labelled for a retryable write) and the connection stays.
TEST(MongoServerReplicaSetWireTest, StepDownThatKeepsConnectionsAnswersNotWritablePrimaryOnThem)
{
    MongoTestReplicaSet set;
    ASSERT_TRUE(set.Start());
    Wire wire(set.Ports()[0]);
    Bytes reply;
    ASSERT_TRUE(wire.Send(OpMsg(1, 0, R"({"insert": "c", "documents": [{"a": 1}], "$db": "t"})")));
    ASSERT_TRUE(wire.Receive(reply));
    EXPECT_EQ(ReplyJson(reply), R"({ "n" : 1, "ok" : 1 })");
    // kKeepConnections leaves this connection open, so the next send still reaches the old
    // primary.
    ASSERT_TRUE(set.StepDown(600000, 1, MongoTestReplicaSet::StepDownMode::kKeepConnections));

    // A plain insert without lsid or txnNumber is refused without the retryable label.
    ASSERT_TRUE(wire.Send(OpMsg(2, 0, R"({"insert": "c", "documents": [{"a": 2}], "$db": "t"})")));
    ASSERT_TRUE(wire.Receive(reply)) << "the connection stays open";
    EXPECT_EQ(ReplyJson(reply),
              R"({ "ok" : 0, "errmsg" : "not primary", "code" : 10107, "codeName" : "NotWritablePrimary" })");
    // With lsid and txnNumber the same refusal carries RetryableWriteError.
    ASSERT_TRUE(wire.Send(OpMsg(3, 0, R"({"insert": "c", "documents": [{"a": 3}], "lsid": {"id": {"$binary":
        {"base64": "AAAAAAAAAAAAAAAAAAAAAA==", "subType": "04"}}}, "txnNumber": {"$numberLong": "1"}, "$db": "t"})")));
    ASSERT_TRUE(wire.Receive(reply));
    EXPECT_EQ(ReplyJson(reply), R"({ "ok" : 0, "errmsg" : "not primary", "code" : 10107, )"
                                R"("codeName" : "NotWritablePrimary", "errorLabels" : [ "RetryableWriteError" ] })");
    // The ping shows that the connection is still served after the refusals.
    ASSERT_TRUE(wire.Send(OpMsg(4, 0, R"({"ping": 1, "$db": "admin"})")));
    ASSERT_TRUE(wire.Receive(reply));
    EXPECT_EQ(ReplyJson(reply), R"({ "ok" : 1 })");
}

// Scripted answers that run the command: a write-concern error with labels
// beside it at the top level (the shape of MongoDB 4.4 and later), for an
// insert and an update; statements of an update refused one by one; and a
// lost answer, whose write is applied while its connection closes unanswered.
TEST_F(MongoServerWireTest, ScriptedAnswersThatRunTheCommand)
{
    const uint16_t port = server_->Port();
    // Scripted answers are queued per command: the next insert takes the single failInserts entry,
    // and the next three updates take the failUpdates entries in order, as the checks below show.
    EXPECT_EQ(Ask(port, R"({"zorvTestControl": 1, "$db": "admin", "failInserts": [
        {"writeErrors": [], "writeConcernError": {"code": 91, "codeName": "ShutdownInProgress", "errmsg": "shutting down"},
         "errorLabels": ["RetryableWriteError"]}],
        "failUpdates": [
        {"writeConcernError": {"code": 64, "codeName": "WriteConcernFailed", "errmsg": "waiting for replication timed out"}},
        {"writeErrors": [{"index": 1, "code": 462, "errmsg": "shed"}]},
        {"lostAnswer": true}]})"),
              R"({ "ok" : 1 })");
    // The insert is applied (n 1), and the scripted writeConcernError and errorLabels appear
    // beside ok at the top level.
    EXPECT_EQ(Ask(port, R"({"insert": "s", "documents": [{"_id": 1, "n": 0}], "$db": "wire"})"),
              R"({ "n" : 1, "ok" : 1, "writeConcernError" : { "code" : 91, "codeName" : "ShutdownInProgress", )"
              R"("errmsg" : "shutting down" }, "errorLabels" : [ "RetryableWriteError" ] })");
    EXPECT_EQ(Ask(port, R"({"update": "s", "updates": [{"q": {"_id": 1}, "u": {"$inc": {"n": 1}}}], "$db": "wire"})"),
              R"({ "n" : 1, "nModified" : 1, "ok" : 1, "writeConcernError" : { "code" : 64, )"
              R"("codeName" : "WriteConcernFailed", "errmsg" : "waiting for replication timed out" } })");
    // Unordered, with two statements: statement 1 is refused with the scripted error while
    // statement 0 adds 10, so n and nModified are 1.
    EXPECT_EQ(Ask(port, R"({"update": "s", "ordered": false, "updates": [{"q": {"_id": 1}, "u": {"$inc": {"n": 10}}},
        {"q": {"_id": 1}, "u": {"$inc": {"n": 100}}}], "$db": "wire"})"),
              R"({ "n" : 1, "nModified" : 1, "ok" : 1, "writeErrors" : [ { "index" : 1, "code" : 462, )"
              R"("errmsg" : "shed" } ] })");
    // This update takes the lostAnswer entry: its connection closes with no reply, yet the +1000
    // still applies.
    Wire wire(port);
    ASSERT_TRUE(wire.Send(OpMsg(1, 0, R"({"update": "s", "updates": [{"q": {"_id": 1}, "u": {"$inc": {"n": 1000}}}],
        "$db": "wire"})")));
    EXPECT_TRUE(wire.ClosedByServer());
    // n traces as 0 + 1 + 10 + 1000 = 1011; the refused +100 is absent.
    EXPECT_EQ(Ask(port, R"({"find": "s", "$db": "wire"})"),
              R"({ "cursor" : { "id" : 0, "ns" : "wire.s", "firstBatch" : [ { "_id" : 1, "n" : 1011 } ] }, "ok" : 1 })")
        << "every update that ran is applied";
}

}  // namespace
