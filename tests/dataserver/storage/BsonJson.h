// Documents as canonical extended JSON, which spells out every BSON type, so
// that comparing two texts compares documents key by key and type by type;
// and documents from relaxed extended JSON for fixtures. Header-only.
#pragma once

#include <bson/bson.h>
#include <gtest/gtest.h>

#include <string>

namespace kelvanetest {

// Canonical extended JSON of a document.
inline std::string Json(const bson_t* document) {
  if (document == nullptr) return "null";
  char* text = bson_as_canonical_extended_json(document, nullptr);
  std::string json = text != nullptr ? text : "<invalid>";
  bson_free(text);
  return json;
}

// A document from relaxed extended JSON (numbers without a dot are int32 or
// int64, with a dot double); the test fails on bad JSON.
inline bson_t* Doc(const std::string& json) {
  bson_error_t error;
  bson_t* document = bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()),
                                        static_cast<ssize_t>(json.size()), &error);
  EXPECT_NE(document, nullptr) << error.message << " in " << json;
  return document;
}

// Canonical extended JSON of a fixture written in relaxed extended JSON
// (integers int32 unless "$numberLong", numbers with a dot double), to
// compare with Json of a stored document.
inline std::string Canonical(const std::string& relaxed) {
  bson_t* document = Doc(relaxed);
  const std::string json = Json(document);
  if (document != nullptr) bson_destroy(document);
  return json;
}

}  // namespace kelvanetest
