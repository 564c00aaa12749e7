#include "dataserver/storage/CMongoDocWriter.h"

#include <chrono>
#include <new>

#include "dataserver/storage/CMongoDBManager.h"
#include "dataserver/storage/MongoObjectId.h"
#include "framework/MonotonicClock.h"
#include "framework/xFileLog.h"

namespace {

xFileLog* Log() { return xSingleInstance<xFileLog>::GetInstance(); }

void DestroyDocument(bson_t** document) {
  if (*document != nullptr) bson_destroy(*document);
  *document = nullptr;
}

// A built document holds a buffer grown in powers of two; a held one is
// kept as a copy at its exact size, which matters for a long outage.
void Compact(bson_t** document) {
  if (*document == nullptr) return;
  if (bson_t* copy = bson_copy(*document)) {
    bson_destroy(*document);
    *document = copy;
  }
}

// A held write's documents at their exact size.
void CompactDocuments(tagHeldMongoWrite* write) {
  for (bson_t** document :
       {&write->document, &write->update.selector, &write->update.update, &write->update.options})
    Compact(document);
}

// A write of the triple, which it takes over; null (the triple destroyed)
// when no write can be made.
tagHeldMongoWrite* UpdateWrite(const char* database, const char* collection,
                               tagMongoUpdate* update, bool many) {
  if (update == nullptr) return nullptr;
  tagHeldMongoWrite* write = nullptr;
  if (database != nullptr && collection != nullptr)
    write = new (std::nothrow) tagHeldMongoWrite;
  if (write == nullptr) {
    for (bson_t** document : {&update->selector, &update->update, &update->options})
      DestroyDocument(document);
    return nullptr;
  }
  write->database = database;
  write->collection = collection;
  write->update = *update;
  write->many = many;
  *update = {nullptr, nullptr, nullptr};
  return write;
}

}  // namespace

CMongoDocWriter* GetMongoDocWriter() { return CMongoDocWriter::GetInstance(); }

CMongoDocWriter::~CMongoDocWriter() {
  StopSender();
  std::lock_guard<std::mutex> guard(m_lock);
  DropAll("CMongoDocWriter, %u held writes not sent at exit.");
}

void CMongoDocWriter::DropAll(const char* line) {
  if (!m_held.Empty()) Log()->Write(line, static_cast<unsigned>(m_held.Size()));
  for (tagHeldMongoWrite* write : m_held.TakeAll()) Destroy(write);
  m_index.Clear();
  EndRuns();
}

void CMongoDocWriter::ReportDropped(uint64_t count) {
  Log()->Write("CMongoDocWriter, the held writes are full (%u writes): %llu writes dropped.",
               static_cast<unsigned>(m_nHeldLimit), static_cast<unsigned long long>(count));
}

void CMongoDocWriter::EndRuns() {
  // Drops counted since the last line belong to this run, not to the next.
  if (const uint64_t dropped = m_dropLine.Take()) ReportDropped(dropped);
  m_dropLine.EndRun();
  m_holdLine.EndRun();
}

size_t CMongoDocWriter::Size(const tagHeldMongoWrite& write) {
  size_t size = 0;
  for (const bson_t* document :
       {write.document, write.update.selector, write.update.update, write.update.options})
    size += document != nullptr ? document->len : 0;
  return size;
}

bool CMongoDocWriter::SameCommand(const tagHeldMongoWrite& a, const tagHeldMongoWrite& b) {
  return (a.document != nullptr) == (b.document != nullptr) && a.database == b.database &&
         a.collection == b.collection;
}

void CMongoDocWriter::Destroy(tagHeldMongoWrite* write) {
  if (write == nullptr) return;
  for (bson_t** document :
       {&write->document, &write->update.selector, &write->update.update, &write->update.options})
    DestroyDocument(document);
  delete write;
}

void CMongoDocWriter::InsertOne(const char* database, const char* collection,
                                const bson_t* document) {
  if (database == nullptr || collection == nullptr || document == nullptr) return;
  bson_t* copy = bson_copy(document);
  tagHeldMongoWrite* write = copy != nullptr ? new (std::nothrow) tagHeldMongoWrite : nullptr;
  if (write == nullptr) {
    DestroyDocument(&copy);
    return;
  }
  write->database = database;
  write->collection = collection;
  write->document = WithObjectId(copy);
  Write(write);
}

bool CMongoDocWriter::UpdateOne(const char* database, const char* collection,
                                tagMongoUpdate* update) {
  tagHeldMongoWrite* write = UpdateWrite(database, collection, update, false);
  return write != nullptr && Write(write);
}

bool CMongoDocWriter::UpdateMany(const char* database, const char* collection,
                                 tagMongoUpdate* update) {
  tagHeldMongoWrite* write = UpdateWrite(database, collection, update, true);
  return write != nullptr && Write(write);
}

bool CMongoDocWriter::Update(const char* database, const char* collection, tagMongoUpdate* update,
                             bool many) {
  if (many) {
    UpdateMany(database, collection, update);
  } else {
    UpdateOne(database, collection, update);
  }
  return true;
}

bool CMongoDocWriter::Write(tagHeldMongoWrite* write) {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_held.Empty()) {
      // Behind the writes already held, so that it cannot overtake them.
      Hold(write, m_strWhy);
      return false;
    }
  }
  tagMongoWriteFailure failure;
  const Outcome outcome = Send(*write, &failure);
  if (outcome != Outcome::kPassing) {
    Destroy(write);
    return outcome == Outcome::kWritten;
  }
  std::lock_guard<std::mutex> guard(m_lock);
  m_bOverloaded = failure.overloaded;
  Hold(write, failure.reason);
  return false;
}

CMongoDocWriter::Outcome CMongoDocWriter::Send(const tagHeldMongoWrite& write,
                                               tagMongoWriteFailure* failure) {
  CMongoDBManager* manager = GetMongoDBManager();
  tagMongoc_Client_S* client = manager != nullptr ? manager->GetAClient() : nullptr;
  // No client: the URI cannot make one, which no later attempt changes.
  if (client == nullptr) return Outcome::kRefused;
  bool ok = false;
  mongoc_collection_t* coll =
      manager->GetCollection(client, write.database.c_str(), write.collection.c_str());
  if (coll != nullptr) {
    if (write.document != nullptr) {
      ok = manager->InsertCollection(coll, write.document, failure);
    } else if (write.many) {
      ok = manager->ReplaceCollections(coll, &write.update, failure);
    } else {
      ok = manager->ReplaceCollection(coll, &write.update, failure);
    }
    mongoc_collection_destroy(coll);
  }
  manager->FreeAClient(client);
  if (ok) return Outcome::kWritten;
  return failure->passing ? Outcome::kPassing : Outcome::kRefused;
}

size_t CMongoDocWriter::SendInOrder(const std::vector<tagHeldMongoWrite*>& writes,
                                    tagMongoWriteFailure* failure) {
  CMongoDBManager* manager = GetMongoDBManager();
  tagMongoc_Client_S* client = manager != nullptr ? manager->GetAClient() : nullptr;
  // No client: the URI cannot make one, which no later attempt changes.
  if (client == nullptr) return writes.size();
  size_t settled = 0;
  const tagHeldMongoWrite& first = *writes.front();
  mongoc_collection_t* coll =
      manager->GetCollection(client, first.database.c_str(), first.collection.c_str());
  if (coll != nullptr) {
    settled = manager->WriteInOrder(coll, writes.data(), writes.size(), failure);
    mongoc_collection_destroy(coll);
  }
  manager->FreeAClient(client);
  return settled;
}

CMongoDocWriter::Outcome CMongoDocWriter::SendOldest(std::unique_lock<std::mutex>& lock) {
  // The oldest write and the later ones of its collection that one command
  // carries with it: all inserts or all updates, within MAX_BATCH_WRITES and
  // MAX_BATCH_BYTES; one alone after a command that failed for no write's
  // fault. The writes of other collections between them stay held.
  std::vector<tagHeldMongoWrite*> batch;
  size_t bytes = 0;
  const size_t most = m_bOneByOne ? 1 : MAX_BATCH_WRITES;
  for (tagHeldMongoWrite* write : m_held.OldestCollection()) {
    if (batch.size() == most) break;
    const size_t size = Size(*write);
    if (!batch.empty() && (bytes + size > MAX_BATCH_BYTES || !SameCommand(*batch.front(), *write)))
      break;
    batch.push_back(write);
    bytes += size;
  }
  // While they are out, no later write takes their place.
  m_pSendingLast = batch.back();
  lock.unlock();
  tagMongoWriteFailure failure;
  const size_t settled = SendInOrder(batch, &failure);
  lock.lock();
  m_pSendingLast = nullptr;
  // Only the sender takes writes off the front of a collection's list;
  // others append, or take the place of writes not being sent.
  for (size_t i = 0; i < settled; ++i) {
    m_held.RemoveOldest(batch[i]);
    m_index.RemoveOldest(batch[i]);
    Destroy(batch[i]);
  }
  m_nSentAgain += settled;
  if (settled > 0) m_backOff.Succeeded();
  m_bOneByOne = settled < batch.size() && !failure.passing;
  if (settled < batch.size() && failure.passing) {
    m_strWhy = failure.reason;
    m_bOverloaded = failure.overloaded;
    return Outcome::kPassing;
  }
  if (m_held.Empty()) {
    Log()->Write("CMongoDocWriter, the held writes are sent: %llu writes.",
                 static_cast<unsigned long long>(m_nSentAgain));
    m_nSentAgain = 0;
    EndRuns();
  }
  return Outcome::kWritten;
}

void CMongoDocWriter::SenderBody() {
  std::unique_lock<std::mutex> lock(m_lock);
  // After a failure: the retry interval, longer while the server sheds load.
  const auto pause = [&] {
    m_wake.wait_for(lock, std::chrono::milliseconds(m_backOff.Failed(m_bOverloaded)),
                    [this] { return m_bStopping; });
  };
  while (!m_bStopping) {
    // The write that was just held has just failed: a pause first (also for
    // the write whose hold started the sender).
    pause();
    while (!m_bStopping && !m_held.Empty()) {
      if (SendOldest(lock) == Outcome::kPassing) pause();
    }
    m_wake.wait(lock, [this] { return m_bStopping || !m_held.Empty(); });
  }
}

void CMongoDocWriter::StopSender() {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_bStopping = true;
  }
  m_wake.notify_all();
  if (m_sender.joinable()) m_sender.join();
}

void CMongoDocWriter::Hold(tagHeldMongoWrite* write, const std::string& why) {
  if (write == nullptr) return;
  const uint64_t now = GetMonotonicMs();
  uint64_t count = 0;
  if (m_held.Size() >= m_nHeldLimit) {
    if (Supersede(write)) return;
    Destroy(write);
    if (m_dropLine.Count(1, now, &count)) ReportDropped(count);
    return;
  }
  CompactDocuments(write);
  // Numbered afresh before the sequence wraps (after some four billion
  // holds).
  if (m_nLastSequence == UINT32_MAX) m_nLastSequence = m_held.Renumber();
  write->sequence = ++m_nLastSequence;
  m_held.Append(write);
  m_index.Add(write);
  m_strWhy = why;
  if (m_holdLine.Count(1, now, &count))
    Log()->Write("CMongoDocWriter, %u writes wait to be sent again: %s",
                 static_cast<unsigned>(m_held.Size()), why.c_str());
  if (!m_sender.joinable() && !m_bStopping)
    m_sender = std::thread(&CMongoDocWriter::SenderBody, this);
  // A first hold wakes the idle sender.
  if (m_held.Size() == 1) m_wake.notify_all();
}

uint32_t CMongoDocWriter::SendingThrough(const tagHeldMongoWrite& write) const {
  // The command being sent carries the oldest writes of its collection up
  // to its last; no write of another collection is out.
  const tagHeldMongoWrite* last = m_pSendingLast;
  if (last == nullptr || last->collection != write.collection || last->database != write.database)
    return 0;
  return last->sequence;
}

bool CMongoDocWriter::Supersede(tagHeldMongoWrite* write) {
  tagHeldMongoWrite* older = m_index.FindSuperseded(*write, SendingThrough(*write));
  if (older == nullptr) return false;
  tagHeldMongoWrite** place = m_held.Find(*older);
  if (place == nullptr) return false;
  CompactDocuments(write);
  write->sequence = older->sequence;
  *place = write;
  m_index.Replace(older, write);
  Destroy(older);
  return true;
}

void CMongoDocWriter::Stop() {
  StopSender();
  std::unique_lock<std::mutex> lock(m_lock);
  // A server that has just come back may still fail a first attempt (or
  // answer a large command slowly): tried again until the time is up.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(STOP_SEND_MS);
  CRetryBackOff backOff(STOP_RETRY_MS);
  while (!m_held.Empty() && std::chrono::steady_clock::now() < deadline) {
    if (SendOldest(lock) == Outcome::kPassing)
      m_wake.wait_for(lock, std::chrono::milliseconds(backOff.Failed(m_bOverloaded)));
  }
  DropAll("CMongoDocWriter::Stop, %u held writes could not be sent.");
}

size_t CMongoDocWriter::GetHeldCount() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_held.Size();
}

void CMongoDocWriter::SetHeldLimitForTests(size_t limit) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_nHeldLimit = limit;
}

void CMongoDocWriter::SetLastSequenceForTests(uint32_t sequence) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_nLastSequence = sequence;
}

void CMongoDocWriter::SetRetryIntervalForTests(uint64_t milliseconds) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_backOff.SetBaseMs(milliseconds);
}
