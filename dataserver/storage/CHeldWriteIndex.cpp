#include "dataserver/storage/CHeldWriteIndex.h"

#include <bson/bson.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

const char* const kDeviceFields[] = {"devIDNO", "devIdno"};

// Whether `name` is `field` or a path below it ("field.x").
bool IsFieldOrBelow(const char* name, const std::string& field) {
  return std::strncmp(name, field.c_str(), field.size()) == 0 &&
         (name[field.size()] == '\0' || name[field.size()] == '.');
}

// Whether an update document names `field`: as the key of one of its
// operators' fields, or as the new name of a "$rename"; a document without
// operators (a replacement) always does.
bool UpdateTouches(const bson_t* update, const std::string& field) {
  bson_iter_t ops, fields;
  if (update == nullptr || !bson_iter_init(&ops, update)) return true;
  while (bson_iter_next(&ops)) {
    const char* op = bson_iter_key(&ops);
    if (op[0] != '$' || !BSON_ITER_HOLDS_DOCUMENT(&ops) || !bson_iter_recurse(&ops, &fields))
      return true;
    const bool rename = std::strcmp(op, "$rename") == 0;
    while (bson_iter_next(&fields)) {
      if (IsFieldOrBelow(bson_iter_key(&fields), field)) return true;
      if (rename && BSON_ITER_HOLDS_UTF8(&fields) &&
          IsFieldOrBelow(bson_iter_utf8(&fields, nullptr), field))
        return true;
    }
  }
  return false;
}

// One field of a "$set": its name and value, both pointing into the update
// document (containers drop the alignment of bson_iter_t, so no iterator is
// kept).
struct SetField {
  const char* name;
  bson_value_t value;
};

// The fields of an update that is exactly {"$set": {...}}, in order; false
// for any other update.
bool SetFields(const bson_t* update, std::vector<SetField>* fields) {
  bson_iter_t op, field;
  if (update == nullptr || !bson_iter_init(&op, update) || !bson_iter_next(&op) ||
      std::strcmp(bson_iter_key(&op), "$set") != 0 || !BSON_ITER_HOLDS_DOCUMENT(&op) ||
      !bson_iter_recurse(&op, &field))
    return false;
  bson_iter_t next = op;
  if (bson_iter_next(&next)) return false;  // another operator follows
  fields->clear();
  while (bson_iter_next(&field))
    fields->push_back({bson_iter_key(&field), *bson_iter_value(&field)});
  return true;
}

bool SameBytes(const bson_t* a, const bson_t* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return a->len == b->len && std::memcmp(bson_get_data(a), bson_get_data(b), a->len) == 0;
}

// Two values known to be equal: same type and, for the types compared
// here, the same value; other types never count as equal.
bool SameValue(const bson_value_t* x, const bson_value_t* y) {
  if (x->value_type != y->value_type) return false;
  switch (x->value_type) {
    case BSON_TYPE_UTF8:
      return x->value.v_utf8.len == y->value.v_utf8.len &&
             std::memcmp(x->value.v_utf8.str, y->value.v_utf8.str, x->value.v_utf8.len) == 0;
    case BSON_TYPE_INT32:
      return x->value.v_int32 == y->value.v_int32;
    case BSON_TYPE_INT64:
      return x->value.v_int64 == y->value.v_int64;
    case BSON_TYPE_BOOL:
      return x->value.v_bool == y->value.v_bool;
    case BSON_TYPE_DATE_TIME:
      return x->value.v_datetime == y->value.v_datetime;
    case BSON_TYPE_NULL:
      return true;
    default:
      return false;
  }
}

// The field named `name` among `fields`, or null.
const SetField* FindField(const std::vector<SetField>& fields, const char* name) {
  for (const SetField& field : fields)
    if (std::strcmp(field.name, name) == 0) return &field;
  return nullptr;
}

// Whether `between`, a held write about the device after `older`, lets
// `newer` (with the fields `newerFields`, set as `olderFields` by `older`)
// take older's place: a lone "$set" of none of those fields, whose selector
// names none of them but those both set to the same value.
bool Commutes(const tagHeldMongoWrite& between, const std::vector<SetField>& olderFields,
              const std::vector<SetField>& newerFields) {
  std::vector<SetField> fields;
  if (between.document != nullptr || !SetFields(between.update.update, &fields)) return false;
  for (const SetField& field : fields)
    if (FindField(newerFields, field.name) != nullptr) return false;
  bson_iter_t selector;
  if (between.update.selector == nullptr || !bson_iter_init(&selector, between.update.selector))
    return false;
  while (bson_iter_next(&selector)) {
    const char* name = bson_iter_key(&selector);
    const SetField* newer = FindField(newerFields, name);
    if (newer == nullptr) continue;
    const SetField* older = FindField(olderFields, name);
    if (older == nullptr || !SameValue(&older->value, &newer->value)) return false;
  }
  return true;
}

}  // namespace

CHeldWriteIndex::Key CHeldWriteIndex::KeyOf(const tagHeldMongoWrite& write) {
  Key key;
  key.ns = write.database + "." + write.collection;
  const bson_t* names = write.document != nullptr ? write.document : write.update.selector;
  bson_iter_t iter;
  for (const char* field : kDeviceFields) {
    if (names == nullptr || !bson_iter_init_find(&iter, names, field) ||
        !BSON_ITER_HOLDS_UTF8(&iter))
      continue;
    if (write.document == nullptr && UpdateTouches(write.update.update, field)) break;
    key.field = field;
    key.device = bson_iter_utf8(&iter, nullptr);
    break;
  }
  return key;
}

std::string CHeldWriteIndex::ChainKey(const Key& key) {
  std::string chain = key.ns;
  chain += '\0';
  chain += key.field;
  chain += '\0';
  chain += key.device;
  return chain;
}

void CHeldWriteIndex::Add(tagHeldMongoWrite* write) {
  const Key key = KeyOf(*write);
  ++m_fields[key.ns][key.field];
  if (!key.field.empty()) m_chains[ChainKey(key)].push_back(write);
}

void CHeldWriteIndex::RemoveOldest(const tagHeldMongoWrite* write) {
  const Key key = KeyOf(*write);
  auto fields = m_fields.find(key.ns);
  if (fields != m_fields.end()) {
    auto count = fields->second.find(key.field);
    if (count != fields->second.end() && --count->second == 0) fields->second.erase(count);
    if (fields->second.empty()) m_fields.erase(fields);
  }
  if (key.field.empty()) return;
  auto chain = m_chains.find(ChainKey(key));
  if (chain == m_chains.end()) return;
  if (!chain->second.empty() && chain->second.front() == write) chain->second.pop_front();
  if (chain->second.empty()) m_chains.erase(chain);
}

tagHeldMongoWrite* CHeldWriteIndex::FindSuperseded(const tagHeldMongoWrite& newer,
                                                   uint32_t sendingThrough) const {
  if (newer.document != nullptr) return nullptr;
  const Key key = KeyOf(newer);
  if (key.field.empty()) return nullptr;
  auto fields = m_fields.find(key.ns);
  if (fields == m_fields.end() || fields->second.size() != 1 ||
      fields->second.begin()->first != key.field)
    return nullptr;
  auto chain = m_chains.find(ChainKey(key));
  if (chain == m_chains.end()) return nullptr;
  const std::deque<tagHeldMongoWrite*>& writes = chain->second;
  std::vector<SetField> newerFields, olderFields;
  if (!SetFields(newer.update.update, &newerFields)) return nullptr;
  // The newest write with newer's selector; those after it must commute.
  for (auto older = writes.rbegin(); older != writes.rend(); ++older) {
    const tagHeldMongoWrite& candidate = **older;
    const bool same = candidate.document == nullptr && candidate.many == newer.many &&
                      SameBytes(candidate.update.selector, newer.update.selector) &&
                      SameBytes(candidate.update.options, newer.update.options);
    if (!same) continue;
    if (candidate.sequence <= sendingThrough ||
        !SetFields(candidate.update.update, &olderFields) ||
        olderFields.size() != newerFields.size())
      return nullptr;
    for (size_t i = 0; i < olderFields.size(); ++i)
      if (std::strcmp(olderFields[i].name, newerFields[i].name) != 0) return nullptr;
    for (auto between = older.base(); between != writes.end(); ++between)
      if (!Commutes(**between, olderFields, newerFields)) return nullptr;
    return *older;
  }
  return nullptr;
}

void CHeldWriteIndex::Replace(const tagHeldMongoWrite* older, tagHeldMongoWrite* newer) {
  auto chain = m_chains.find(ChainKey(KeyOf(*older)));
  if (chain == m_chains.end()) return;
  std::replace(chain->second.begin(), chain->second.end(),
               const_cast<tagHeldMongoWrite*>(older), newer);
}

void CHeldWriteIndex::Clear() {
  m_chains.clear();
  m_fields.clear();
}
