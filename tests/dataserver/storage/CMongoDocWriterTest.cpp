// Insert and update helpers: the update triple is always consumed, one or
// many documents are updated by the flag, and Update reports true whatever
// happened.
#include "dataserver/storage/CMongoDocWriter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/dataserver/storage/KelvaneMongoRoot.h"

namespace {

using namespace kelvanetest;
using ::testing::ElementsAre;

class MongoDocWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    manager_ = &root_.StartManager();
    DropDatabases(*manager_);
    for (int i = 0; i < 3; ++i) {
      bson_t* document = BCON_NEW("devIdno", BCON_UTF8("D1"), "n", BCON_INT32(i));
      writer_.InsertOne("devicesetting", "parammeterset_copy", document);
      bson_destroy(document);  // stays the caller's
    }
  }
  std::vector<std::string> Flags() {
    std::vector<std::string> flags;
    for (const std::string& json : FindAll(*manager_, "devicesetting", "parammeterset_copy"))
      flags.push_back(json.find("\"flag\"") != std::string::npos ? "set" : "-");
    return flags;
  }
  tagMongoUpdate SetFlag() {
    return {Doc(R"({"devIdno": "D1"})"), Doc(R"({"$set": {"flag": 1}})"), nullptr};
  }

  KelvaneMongoRoot root_;
  CMongoDBManager* manager_ = nullptr;
  CMongoDocWriter writer_;
};

TEST_F(MongoDocWriter, ManyFlagSelectsUpdateOneOrMany) {
  tagMongoUpdate one = SetFlag();
  EXPECT_TRUE(writer_.Update("devicesetting", "parammeterset_copy", &one, false));
  EXPECT_EQ(nullptr, one.selector) << "the triple is consumed";
  EXPECT_THAT(Flags(), ElementsAre("set", "-", "-"));
  tagMongoUpdate many = SetFlag();
  EXPECT_TRUE(writer_.Update("devicesetting", "parammeterset_copy", &many, true));
  EXPECT_THAT(Flags(), ElementsAre("set", "set", "set"));
}

TEST_F(MongoDocWriter, FailedUpdateIsFalseForUpdateOneAndTrueForUpdate) {
  ConsoleCapture console;
  tagMongoUpdate bad = {Doc(R"({"devIdno": "D1"})"), Doc(R"({"$nosuchop": {"flag": 1}})"),
                        Doc(R"({"upsert": true})")};
  EXPECT_FALSE(writer_.UpdateOne("devicesetting", "parammeterset_copy", &bad));
  EXPECT_EQ(nullptr, bad.options);
  tagMongoUpdate again = {Doc(R"({"devIdno": "D1"})"), Doc(R"({"$nosuchop": {"flag": 1}})"),
                          nullptr};
  EXPECT_TRUE(writer_.Update("devicesetting", "parammeterset_copy", &again, false));
  EXPECT_EQ(2u, console.Containing("ReplaceCollection, ReplaceCollection Error = ").size());
  EXPECT_THAT(Flags(), ElementsAre("-", "-", "-"));
}

}  // namespace
