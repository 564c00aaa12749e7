// Observes the insert commands that the client manager's clients send,
// through the driver's command monitoring. Thread-safe recording.
#pragma once

#include <bson/bson.h>
#include <mongoc/mongoc.h>

#include <cstdint>
#include <mutex>
#include <string>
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
  void Clear() {
    std::lock_guard<std::mutex> guard(lock_);
    inserts_.clear();
  }

 private:
  static void Started(const mongoc_apm_command_started_t* event) {
    if (std::string(mongoc_apm_command_started_get_command_name(event)) != "insert") return;
    auto* self = static_cast<InsertRecorder*>(mongoc_apm_command_started_get_context(event));
    bson_iter_t iter, documents;
    uint32_t count = 0;
    if (bson_iter_init_find(&iter, mongoc_apm_command_started_get_command(event), "documents") &&
        bson_iter_recurse(&iter, &documents)) {
      while (bson_iter_next(&documents)) ++count;
    }
    std::lock_guard<std::mutex> guard(self->lock_);
    self->inserts_.push_back(count);
  }

  mongoc_apm_callbacks_t* callbacks_;
  std::mutex lock_;
  std::vector<uint32_t> inserts_;
};

}  // namespace kelvanetest
