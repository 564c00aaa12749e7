// Observes the insert and update commands that the client manager's clients
// send, through the driver's command monitoring. Thread-safe recording.
#pragma once

#include <bson/bson.h>
#include <mongoc/mongoc.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "dataserver/storage/CMongoDBManager.h"

namespace kelvanetest {

// Records the insert commands sent by the manager's clients: the number of
// documents of each, in order.
class InsertRecorder {
 public:
  InsertRecorder() {
    callbacks_ = mongoc_apm_callbacks_new();
    mongoc_apm_set_command_started_cb(callbacks_, &InsertRecorder::Started);
  }
  ~InsertRecorder() { mongoc_apm_callbacks_destroy(callbacks_); }
  InsertRecorder(const InsertRecorder&) = delete;
  InsertRecorder& operator=(const InsertRecorder&) = delete;

  void Install(CMongoDBManager& manager) { manager.SetApmCallbacksForTests(callbacks_, this); }
  std::vector<uint32_t> Inserts() {
    std::lock_guard<std::mutex> guard(lock_);
    return inserts_;
  }
  // The update statements, in order: collection and whether it was an
  // update-many ("multi").
  std::vector<std::pair<std::string, bool>> Updates() {
    std::lock_guard<std::mutex> guard(lock_);
    return updates_;
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(lock_);
    inserts_.clear();
    updates_.clear();
  }

 private:
  static void Started(const mongoc_apm_command_started_t* event) {
    const std::string name = mongoc_apm_command_started_get_command_name(event);
    auto* self = static_cast<InsertRecorder*>(mongoc_apm_command_started_get_context(event));
    if (name == "update") {
      self->RecordUpdates(mongoc_apm_command_started_get_command(event));
      return;
    }
    if (name != "insert") return;
    bson_iter_t iter, documents;
    uint32_t count = 0;
    if (bson_iter_init_find(&iter, mongoc_apm_command_started_get_command(event), "documents") &&
        bson_iter_recurse(&iter, &documents)) {
      while (bson_iter_next(&documents)) ++count;
    }
    std::lock_guard<std::mutex> guard(self->lock_);
    self->inserts_.push_back(count);
  }

  void RecordUpdates(const bson_t* command) {
    bson_iter_t iter, statements, statement;
    std::string collection;
    if (bson_iter_init_find(&iter, command, "update") && BSON_ITER_HOLDS_UTF8(&iter))
      collection = bson_iter_utf8(&iter, nullptr);
    if (!bson_iter_init_find(&iter, command, "updates") || !bson_iter_recurse(&iter, &statements))
      return;
    std::lock_guard<std::mutex> guard(lock_);
    while (bson_iter_next(&statements)) {
      bool multi = false;
      if (bson_iter_recurse(&statements, &statement) && bson_iter_find(&statement, "multi"))
        multi = bson_iter_as_bool(&statement);
      updates_.emplace_back(collection, multi);
    }
  }

  mongoc_apm_callbacks_t* callbacks_;
  std::mutex lock_;
  std::vector<uint32_t> inserts_;
  std::vector<std::pair<std::string, bool>> updates_;
};

}  // namespace kelvanetest
