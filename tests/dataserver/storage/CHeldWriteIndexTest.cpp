// When a newer update may take the place of an older held one at the held
// writes' bound: only an update of the same document, by the same selector,
// options and kind, setting the same fields, and only across held writes of
// that device that neither set those fields nor select by a value that
// changes; never over a write being sent, nor in a collection that holds
// writes naming no device (or another device field).
#include "dataserver/storage/CHeldWriteIndex.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/dataserver/storage/BsonJson.h"

namespace {

using kelvanetest::Doc;

// A held write from text: "collection|selector|update|options" for an
// update-one ("many|..." for an update-many, "insert|collection|document"
// for an insert); options may be empty.
struct Write {
  explicit Write(const std::string& text) {
    std::vector<std::string> parts;
    size_t at = 0;
    for (size_t bar; (bar = text.find('|', at)) != std::string::npos; at = bar + 1)
      parts.push_back(text.substr(at, bar - at));
    parts.push_back(text.substr(at));
    held.database = "vehicle";
    if (parts[0] == "insert") {
      held.collection = parts[1];
      held.document = Doc(parts[2]);
      return;
    }
    held.many = parts[0] == "many";
    if (held.many) parts.erase(parts.begin());
    held.collection = parts[0];
    held.update = {Doc(parts[1]), Doc(parts[2]), parts[3].empty() ? nullptr : Doc(parts[3])};
  }
  ~Write() {
    for (bson_t* document :
         {held.document, held.update.selector, held.update.update, held.update.options})
      if (document != nullptr) bson_destroy(document);
  }
  tagHeldMongoWrite held;
};

// Updates of "r", as text: the selector, the update and the options.
std::string Update(const std::string& selector, const std::string& update,
                   const std::string& options = R"({"upsert": true})") {
  return "r|" + selector + "|" + update + "|" + options;
}
constexpr char kOnlineSelector[] = R"({"event": "status", "devIDNO": "D1", "date": "d"})";
constexpr char kPositionSelector[] = R"({"devIDNO": "D1", "date": "d"})";

std::string Online(int state) {
  return Update(kOnlineSelector, R"({"$set": {"onoffline": )" + std::to_string(state) + "}}");
}
std::string Position(const char* device, int speed) {
  return Update(std::string(R"({"devIDNO": ")") + device + R"(", "date": "d"})",
                R"({"$set": {"event": "status", "speed": )" + std::to_string(speed) + "}}");
}
// Device D1's position document updated otherwise.
std::string PositionUpdate(const std::string& update) {
  return Update(kPositionSelector, update);
}

TEST(HeldWriteIndex, NewerUpdateTakesThePlaceOnlyOfAnOlderOneThatItSupersedes) {
  struct Case {
    const char* name;
    std::vector<std::string> held;
    std::string newer;
    int superseded;  // index among held, -1 none
    uint64_t sendingThrough = 0;
  };
  const std::string position2 = Position("D1", 2);
  const Case cases[] = {
      {"the newest position of the device",
       {Position("D1", 1), Position("D2", 1), position2}, Position("D1", 3), 2},
      {"offline across positions, which set other fields",
       {Online(1), Position("D1", 1), position2}, Online(0), 0},
      {"a position across an online update, whose selector's event it sets alike",
       {Position("D1", 1), Online(1)}, position2, 0},
      {"being sent", {Position("D1", 1)}, position2, -1, 1},
      {"another device", {Position("D2", 1)}, position2, -1},
      {"other fields", {Position("D1", 1)},
       PositionUpdate(R"({"$set": {"event": "status", "mileage": 5}})"), -1},
      {"the same fields in another order", {Position("D1", 1)},
       PositionUpdate(R"({"$set": {"speed": 2, "event": "status"}})"), -1},
      {"other options", {Position("D1", 1)},
       Update(kPositionSelector, R"({"$set": {"event": "status", "speed": 2}})", ""), -1},
      {"an update-many in the place of an update-one", {Position("D1", 1)}, "many|" + position2,
       -1},
      {"not a lone $set",
       {PositionUpdate(R"({"$set": {"event": "status", "speed": 1}, "$inc": {"n": 1}})")},
       PositionUpdate(R"({"$set": {"event": "status", "speed": 2}, "$inc": {"n": 1}})"), -1},
      {"a write between sets one of the fields",
       {Online(1), PositionUpdate(R"({"$set": {"onoffline": 1, "speed": 1}})")}, Online(0), -1},
      {"a write between selects by a field that changes",
       {Online(1), Update(R"({"devIDNO": "D1", "onoffline": 1})", R"({"$set": {"speed": 1}})")},
       Online(0), -1},
      {"a write between is no lone $set",
       {Online(1), PositionUpdate(R"({"$inc": {"n": 1}})")}, Online(0), -1},
      {"an insert of the device between",
       {Online(1), std::string(R"(insert|r|{"devIDNO": "D1", "date": "d"})")}, Online(0), -1},
      {"a write naming no device in the collection",
       {Position("D1", 1), Update(R"({"date": "d"})", R"({"$set": {"x": 1}})")}, position2, -1},
      {"a write that changes its device number names none",
       {Position("D1", 1), Update(R"({"devIDNO": "D2"})", R"({"$set": {"devIDNO": "D1"}})")},
       position2, -1},
      {"another device field in the collection",
       {Position("D1", 1), Update(R"({"devIdno": "D2"})", R"({"$set": {"x": 1}})")}, position2,
       -1},
      {"writes of other collections do not matter",
       {Position("D1", 1), std::string(R"(other|{"date": "d"}|{"$set": {"speed": 9}}|)")},
       position2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<Write>> held;
    CHeldWriteIndex index;
    for (const std::string& text : c.held) {
      held.push_back(std::make_unique<Write>(text));
      held.back()->held.sequence = held.size();
      index.Add(&held.back()->held);
    }
    Write newer(c.newer);
    const tagHeldMongoWrite* found = index.FindSuperseded(newer.held, c.sendingThrough);
    EXPECT_EQ(c.superseded < 0 ? nullptr : &held[static_cast<size_t>(c.superseded)]->held, found);
  }
}

// The index follows the held list: a write taken off the front leaves it,
// and a write that took another's place is found in its place.
TEST(HeldWriteIndex, FollowsTheWritesSentAndReplaced) {
  Write first(Position("D1", 1)), second(Position("D1", 2)), third(Position("D1", 3));
  Write offline(Online(0)), online(Online(1));
  CHeldWriteIndex index;
  first.held.sequence = 1;
  online.held.sequence = 2;
  index.Add(&first.held);
  index.Add(&online.held);
  EXPECT_EQ(&first.held, index.FindSuperseded(second.held, 0));
  index.Replace(&first.held, &second.held);
  second.held.sequence = 1;
  EXPECT_EQ(&second.held, index.FindSuperseded(third.held, 0));
  EXPECT_EQ(&online.held, index.FindSuperseded(offline.held, 0));
  index.RemoveOldest(&second.held);
  EXPECT_EQ(nullptr, index.FindSuperseded(third.held, 0));
  EXPECT_EQ(&online.held, index.FindSuperseded(offline.held, 0));
  index.RemoveOldest(&online.held);
  EXPECT_EQ(nullptr, index.FindSuperseded(offline.held, 0));
}

}  // namespace
