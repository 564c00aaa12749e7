// Observes the insert and update commands that the client manager's clients
// send, through the driver's command monitoring. Thread-safe recording.
#pragma once

#include <bson/bson.h>
#include <mongoc/mongoc.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "dataserver/storage/CMongoDBManager.h"

namespace kelvanetest {

// Records the insert commands sent by the manager's clients: the number of
// documents of each, in order; and the update statements.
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
  // The statements of each update command, in order.
  std::vector<uint32_t> UpdateCommands() {
    std::lock_guard<std::mutex> guard(lock_);
    return updateCommands_;
  }
  // Every insert and update command, in order, as "insert COLLECTION N"
  // and "update COLLECTION N" (N documents or statements).
  std::vector<std::string> Commands() {
    std::lock_guard<std::mutex> guard(lock_);
    return commands_;
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(lock_);
    inserts_.clear();
    updates_.clear();
    updateCommands_.clear();
    commands_.clear();
  }
  // Runs on the sending thread as each insert or update command starts,
  // before it is sent: "insert" or "update", and its documents or
  // statements.
  void OnCommand(std::function<void(const std::string&, uint32_t)> hook) {
    std::lock_guard<std::mutex> guard(lock_);
    hook_ = std::move(hook);
  }

 private:
  static void Started(const mongoc_apm_command_started_t* event) {
    const std::string name = mongoc_apm_command_started_get_command_name(event);
    auto* self = static_cast<InsertRecorder*>(mongoc_apm_command_started_get_context(event));
    const bson_t* command = mongoc_apm_command_started_get_command(event);
    uint32_t count = 0;
    if (name == "update") {
      count = self->RecordUpdates(command);
    } else if (name == "insert") {
      bson_iter_t iter, documents;
      if (bson_iter_init_find(&iter, command, "documents") &&
          bson_iter_recurse(&iter, &documents)) {
        while (bson_iter_next(&documents)) ++count;
      }
      std::lock_guard<std::mutex> guard(self->lock_);
      self->inserts_.push_back(count);
    } else {
      return;
    }
    {
      bson_iter_t iter;
      std::string collection;
      if (bson_iter_init_find(&iter, command, name.c_str()) && BSON_ITER_HOLDS_UTF8(&iter))
        collection = bson_iter_utf8(&iter, nullptr);
      std::lock_guard<std::mutex> guard(self->lock_);
      self->commands_.push_back(name + " " + collection + " " + std::to_string(count));
    }
    std::function<void(const std::string&, uint32_t)> hook;
    {
      std::lock_guard<std::mutex> guard(self->lock_);
      hook = self->hook_;
    }
    if (hook) hook(name, count);
  }

  // Records the statements of an update command; how many it has.
  uint32_t RecordUpdates(const bson_t* command) {
    bson_iter_t iter, statements, statement;
    std::string collection;
    if (bson_iter_init_find(&iter, command, "update") && BSON_ITER_HOLDS_UTF8(&iter))
      collection = bson_iter_utf8(&iter, nullptr);
    if (!bson_iter_init_find(&iter, command, "updates") || !bson_iter_recurse(&iter, &statements))
      return 0;
    std::lock_guard<std::mutex> guard(lock_);
    uint32_t count = 0;
    while (bson_iter_next(&statements)) {
      bool multi = false;
      if (bson_iter_recurse(&statements, &statement) && bson_iter_find(&statement, "multi"))
        multi = bson_iter_as_bool(&statement);
      updates_.emplace_back(collection, multi);
      ++count;
    }
    updateCommands_.push_back(count);
    return count;
  }

  mongoc_apm_callbacks_t* callbacks_;
  std::mutex lock_;
  std::vector<uint32_t> inserts_;
  std::vector<std::pair<std::string, bool>> updates_;
  std::vector<uint32_t> updateCommands_;
  std::vector<std::string> commands_;
  std::function<void(const std::string&, uint32_t)> hook_;
};

}  // namespace kelvanetest
