'use strict';
// In-memory MongoDB wire-protocol server for the tests. It speaks what the C
// driver sends (OP_QUERY handshake, OP_MSG commands, SCRAM authentication) and
// leaves query, projection, sort, update and aggregation semantics to mingo.
//
//   node server.js [--port N] [--user NAME:PASSWORD]...
//   node server.js --replset NAME --members N [--user NAME:PASSWORD]...
//
// Listens on 127.0.0.1 (port 0 picks a free one), prints "listening <port>"
// once ready and exits on SIGTERM, SIGINT or when its standard input closes.
// With no --user every client is trusted; otherwise commands need a login.
// ZORV_MONGO_TRACE=1 in the environment writes every command to stderr.
//
// With --replset the one process is a replica set of N members, each on a
// free port of its own ("listening <port 1> ... <port N>"). Members share
// nothing: each has its own databases, indexes and cursors, so a test reads
// every member to see where a write landed. Member 0 starts as primary.
// Hello tells what a driver needs to follow the set: setName, setVersion 1,
// hosts and me ("127.0.0.1:<port>"), primary (none during an election),
// isWritablePrimary (ismaster) on the primary only, secondary on the others,
// and on the primary an electionId that grows with every election. A member
// that is not primary answers every write with NotWritablePrimary (10107),
// and the reads that want the primary ($readPreference primary or none, no
// SecondaryOk bit on OP_QUERY) with NotPrimaryNoSecondaryOk (13435). As on
// MongoDB, a write that carries an lsid and a txnNumber already done on its
// member gets the answer it got then and is not run again (the latest write
// of the 10000 sessions used last is kept); standalone, txnNumber is ignored.
// {zorvTestControl: 1, stepDown: true, electionMs: M, next: K}, sent to any
// member, makes the primary step down: it is secondary at once, its client
// connections close after the replies already written on them (as before
// MongoDB 4.2; with keepConnections: true they stay open and the writes on
// them are answered NotWritablePrimary, as from 4.2 on), and after M ms
// (1000 by default) member K (the next in order by default) becomes
// primary. The control settings below belong to the member that took them.
//
// Besides MongoDB's commands it takes one of its own for tests that need a
// server to misbehave: {zorvTestControl: 1, maxWriteBatchSize: N} makes the
// hello replies from then on offer N documents per write command (100000
// by default; drivers read it when they connect), and {zorvTestControl: 1,
// breakAfterInserted: N} makes the insert that would write the (N+1)-th
// document from then on close its connection instead, unanswered, once:
// the N documents before it stay written. {zorvTestControl: 1, failInserts:
// [answer, ...]} scripts the answers of the next insert commands, one each,
// in place of those scripted before (an empty list takes them back):
// an answer {code, codeName, errmsg, errorLabels} refuses the whole command
// (ok 0) and writes nothing, as a server does during an election, a
// shut-down or while it sheds load; any other answer runs the command:
// {writeErrors: [{index, code, errmsg, keyPattern, keyValue}, ...]} refuses
// those documents of the command with those errors and writes the others as
// usual ({writeErrors: []}: an ordinary answer), a writeConcernError goes
// into the reply, errorLabels beside it at the top level (where MongoDB 4.4
// and later put the labels of a write-concern error), and lostAnswer: true
// closes the connection once the command ran, without the reply, as a
// network that fails after the write does. {zorvTestControl: 1,
// failUpdates: [answer, ...]} does the same for the next update commands
// (writeErrors naming their statements).
// {zorvTestControl: 1, replyDelayMs: N, delayedCommands: [name, ...]} makes
// the member slow, as a loaded server is: each reply to one of the named
// commands (any command without the list; zorvTestControl never) is written
// N ms after its command came, on that connection, and the replies after it
// on that connection wait for it, as a client sees them from a server that
// answers one connection's commands in order. Other connections are served
// meanwhile. N = 0 ends the delay for the commands that come after it.
//
// As on MongoDB, a write command may carry at most maxWriteBatchSize
// statements (InvalidLength otherwise), and strings that are not valid UTF-8
// are stored as their bytes and given back unchanged: on the way in they
// become binaries of subtype 0xF9, on the way out strings again (so a
// client's own binary of that subtype would come back as a string).

const net = require('net');
const crypto = require('crypto');
const zlib = require('zlib');
const { isUtf8 } = require('buffer');
const BSON = require('bson');
const { Binary, Long, ObjectId, EJSON } = BSON;
const mingo = require('mingo');
const { update: mingoUpdate } = require('mingo/updater');
const { resolve } = require('mingo/util');
const context = require('mingo/init/context').default();

const OP_REPLY = 1, OP_QUERY = 2004, OP_COMPRESSED = 2012, OP_MSG = 2013;
const MAX_BSON = 16 * 1024 * 1024, MAX_MESSAGE = 48000000;
const MINGO_OPTS = { context };
const TRACE = process.env.ZORV_MONGO_TRACE === '1';

// ---- command line ---------------------------------------------------------
let port = 0, setName = null, memberCount = 0;
const users = new Map();
const usage = () => {
  console.error('usage: node server.js [--port N | --replset NAME --members N] [--user NAME:PASSWORD]...');
  process.exit(2);
};
for (let i = 2; i < process.argv.length; i++) {
  const arg = process.argv[i], val = process.argv[i + 1];
  if (arg === '--port' && val !== undefined) { port = Number(val); i++; }
  else if (arg === '--replset' && val) { setName = val; i++; }
  else if (arg === '--members' && /^[1-9][0-9]?$/.test(val || '')) { memberCount = Number(val); i++; }
  else if (arg === '--user' && val !== undefined && val.includes(':')) {
    const at = val.indexOf(':');
    users.set(val.slice(0, at), val.slice(at + 1));
    i++;
  } else usage();
}
if ((setName === null) !== (memberCount === 0) || (setName !== null && port !== 0)) usage();

// ---- values ---------------------------------------------------------------
// Documents are kept as decoded with promoteValues off, so int32, int64 and
// double keep their BSON types on the way back. mingo sees a "view" in which
// those numbers are plain JavaScript numbers.
const DECODE = { promoteValues: false };
const isPlain = (v) => v !== null && typeof v === 'object' && !Array.isArray(v) && !v._bsontype &&
  !(v instanceof Date) && !(v instanceof RegExp) && !ArrayBuffer.isView(v);

function toView(v) {
  if (Array.isArray(v)) return v.map(toView);
  if (v === null || typeof v !== 'object') return v;
  switch (v._bsontype) {
    case 'Int32': case 'Double': return v.valueOf();
    case 'Long': return v.toNumber();
    case 'BSONRegExp': return new RegExp(v.pattern, v.options.replace(/[^imsu]/g, ''));
    case undefined: break;
    default: return v;
  }
  if (!isPlain(v)) return v;
  const out = {};
  for (const k of Object.keys(v)) out[k] = toView(v[k]);
  return out;
}
const num = (v) => (v === undefined || v === null ? undefined : Number(toView(v)));
const clone = (doc) => BSON.deserialize(BSON.serialize(doc), DECODE);
const sameBytes = (a, b) => Buffer.compare(BSON.serialize(a), BSON.serialize(b)) === 0;
const keyText = (key) => EJSON.stringify(toView(key), { relaxed: true });

class CommandError extends Error {
  // extra: the fields besides code and errmsg that the error carries
  // (keyPattern and keyValue of a duplicate key, codeName, errorLabels).
  constructor(code, message, extra) { super(message); this.code = code; this.extra = extra || {}; }
}
// Thrown through a command to close its connection without an answer.
class BreakConnection extends Error {}

// ---- members --------------------------------------------------------------
// A member is one server with its own port, data, cursors, the settings of
// zorvTestControl and the results of its retryable writes. A standalone
// server is one member outside any replica set.
function newMember(index) {
  return {
    index, port: 0, conns: new Set(),
    // databases: name -> Map(collection name -> collection).
    databases: new Map(), cursors: new Map(), nextCursorId: 1,
    control: { maxWriteBatchSize: 100000, breakAfterInserted: null, failInserts: [], failUpdates: [],
      replyDelayMs: 0, delayedCommands: null },
    sessions: new Map(),  // lsid text -> {txnNumber, reply}
  };
}
const members = Array.from({ length: Math.max(memberCount, 1) }, (_, i) => newMember(i));

// The replica set, or null for a standalone server: the index of the
// primary (-1 during an election) and the term that its electionId shows.
const replSet = setName === null ? null : { name: setName, primary: 0, term: 1 };
const hostOf = (member) => `127.0.0.1:${member.port}`;
const isPrimary = (member) => !replSet || replSet.primary === member.index;
// As MongoDB makes it: the largest timestamp, then the term.
const electionId = () => new ObjectId(`7fffffff${replSet.term.toString(16).padStart(16, '0')}`);

// ---- storage --------------------------------------------------------------
// A member's databases map names to collections. A collection holds records
// {raw, view} in insertion order, its indexes and its validator (a query
// that every stored document must match, or null); every unique index keeps
// a map from key text to record.
function getCollection(member, db, name, create) {
  const { databases } = member;
  let colls = databases.get(db);
  if (!colls) { if (!create) return null; colls = new Map(); databases.set(db, colls); }
  let coll = colls.get(name);
  if (!coll && create) {
    coll = { ns: `${db}.${name}`, records: [], indexes: [], validator: null };
    addIndex(coll, { v: 2, key: { _id: 1 }, name: '_id_' }, true);
    colls.set(name, coll);
  }
  return coll || null;
}

function indexKey(index, view) {
  const values = {};
  for (const field of Object.keys(index.spec.key)) {
    const v = resolve(view, field);
    values[field] = v === undefined ? null : v;
  }
  return values;
}

function duplicateError(coll, index, key) {
  const shown = EJSON.stringify(key, { relaxed: true }).replace(/^\{/, '{ ').replace(/\}$/, ' }');
  return new CommandError(11000, `E11000 duplicate key error collection: ${coll.ns} index: ${index.spec.name} dup key: ${shown}`,
    { keyPattern: index.spec.key, keyValue: key });
}

// Throws when view would clash, in a unique index, with a record other than
// self, or fails the collection's validator.
function checkDocument(coll, view, self) {
  if (coll.validator && !coll.validator.test(view)) throw new CommandError(121, 'Document failed validation');
  for (const index of coll.indexes) {
    if (!index.entries) continue;
    const key = indexKey(index, view);
    const other = index.entries.get(keyText(key));
    if (other && other !== self) throw duplicateError(coll, index, key);
  }
}
function indexRecord(coll, rec, add) {
  for (const index of coll.indexes) {
    if (!index.entries) continue;
    const text = keyText(indexKey(index, rec.view));
    if (add) index.entries.set(text, rec);
    else if (index.entries.get(text) === rec) index.entries.delete(text);
  }
}
function addIndex(coll, spec, unique) {
  const index = { spec, entries: unique ? new Map() : null };
  if (unique) {
    for (const rec of coll.records) {
      const key = indexKey(index, rec.view), text = keyText(key);
      if (index.entries.has(text)) throw duplicateError(coll, index, key);
      index.entries.set(text, rec);
    }
  }
  coll.indexes.push(index);
}

function insertDocument(coll, doc) {
  doc = { _id: doc._id === undefined ? new ObjectId() : doc._id, ...doc };  // _id always comes first
  const rec = { raw: doc, view: toView(doc) };
  checkDocument(coll, rec.view, null);
  coll.records.push(rec);
  indexRecord(coll, rec, true);
  return rec;
}
function replaceRecord(coll, rec, doc) {
  const view = toView(doc);
  checkDocument(coll, view, rec);
  indexRecord(coll, rec, false);
  rec.raw = doc;
  rec.view = view;
  indexRecord(coll, rec, true);
}
// Filters compiled once by their text: building a mingo Query copies every
// operator table, which took most of the time of an update, and writers send
// the same filters again and again. Filters that may read the clock ($expr
// with $$NOW, $where, $function) are compiled each time.
const compiledFilters = new Map();
function compiledFilter(filter) {
  const text = EJSON.stringify(filter || {});
  if (/"\$(expr|where|function)"/.test(text)) return new mingo.Query(toView(filter || {}), MINGO_OPTS);
  let query = compiledFilters.get(text);
  if (!query) {
    if (compiledFilters.size >= 10000) compiledFilters.clear();
    query = new mingo.Query(toView(filter || {}), MINGO_OPTS);
    compiledFilters.set(text, query);
  }
  return query;
}
function matching(coll, filter) {
  if (!coll) return [];
  const query = compiledFilter(filter);
  return coll.records.filter((rec) => query.test(rec.view));
}

// ---- updates --------------------------------------------------------------
const NUMERIC_OPS = new Set(['$inc', '$mul', '$min', '$max']);

function applyOperators(doc, update, arrayFilters, inserting) {
  for (const [op, spec0] of Object.entries(update)) {
    let spec = spec0;
    if (op === '$setOnInsert') { if (!inserting) continue; }
    if (NUMERIC_OPS.has(op)) {
      // mingo does arithmetic on plain numbers only.
      const current = {};
      for (const path of Object.keys(spec)) {
        const v = resolve(doc, path);
        if (v && v._bsontype) current[path] = toView(v);
      }
      if (Object.keys(current).length) mingoUpdate(doc, { $set: current }, [], undefined, { cloneMode: 'none' });
      spec = toView(spec);
    }
    const name = op === '$setOnInsert' ? '$set' : op;
    mingoUpdate(doc, { [name]: spec }, toView(arrayFilters || []), undefined, { cloneMode: 'none' });
  }
  return doc;
}
const isOperatorUpdate = (u) => Object.keys(u).length > 0 && Object.keys(u)[0].startsWith('$');

// The fields an upsert starts from: the equality conditions of the filter.
function equalityFields(filter, out = {}) {
  for (const [k, v] of Object.entries(filter || {})) {
    if (k === '$and' && Array.isArray(v)) v.forEach((f) => equalityFields(f, out));
    else if (k.startsWith('$')) continue;
    else if (isPlain(v) && Object.keys(v).some((op) => op.startsWith('$'))) {
      if ('$eq' in v) out[k] = v.$eq;
    } else out[k] = v;
  }
  return out;
}

function updateOne(coll, stmt, index, reply) {
  const u = stmt.u;
  if (!isPlain(u)) throw new CommandError(9, 'update pipelines are not supported');
  const operator = isOperatorUpdate(u);
  let targets = matching(coll, stmt.q);
  if (!toView(stmt.multi)) targets = targets.slice(0, 1);
  for (const rec of targets) {
    const doc = operator ? applyOperators(clone(rec.raw), u, stmt.arrayFilters, false)
      : { _id: rec.raw._id, ...Object.fromEntries(Object.entries(u).filter(([k]) => k !== '_id')) };
    reply.n++;
    if (sameBytes(doc, rec.raw)) continue;
    replaceRecord(coll, rec, doc);
    reply.nModified++;
  }
  if (targets.length === 0 && toView(stmt.upsert)) {
    const base = equalityFields(stmt.q);
    let doc = {};
    if (operator) {
      if (Object.keys(base).length) mingoUpdate(doc, { $set: clone(base) }, [], undefined, { cloneMode: 'none' });
      applyOperators(doc, u, stmt.arrayFilters, true);
    } else {
      doc = { _id: base._id, ...u };
    }
    const rec = insertDocument(coll, doc);
    reply.n++;
    reply.upserted.push({ index, _id: rec.raw._id });
  }
}

// ---- cursors --------------------------------------------------------------
// Takes up to count documents off the front of docs, fewer when the reply
// would outgrow the largest document a reply may be.
function takeBatch(docs, count) {
  let n = 0, bytes = 0;
  while (n < Math.min(count, docs.length)) {
    bytes += BSON.calculateObjectSize(docs[n]) + 16;
    if (n > 0 && bytes > MAX_BSON - 64 * 1024) break;
    n++;
  }
  return docs.splice(0, n);
}

function cursorReply(member, ns, docs, batchSize, singleBatch) {
  docs = docs.slice();
  const first = takeBatch(docs, batchSize === undefined ? 101 : batchSize);
  let id = 0;
  if (!singleBatch && docs.length) {
    id = member.nextCursorId++;
    member.cursors.set(id, { ns, docs });
  }
  return { cursor: { id: Long.fromNumber(id), ns, firstBatch: first }, ok: 1 };
}

// ---- authentication -------------------------------------------------------
const SCRAM = {
  'SCRAM-SHA-1': { hash: 'sha1', size: 20, secret: (user, pw) => crypto.createHash('md5').update(`${user}:mongo:${pw}`).digest('hex') },
  'SCRAM-SHA-256': { hash: 'sha256', size: 32, secret: (user, pw) => pw },
};
const hmac = (hash, key, text) => crypto.createHmac(hash, key).update(text).digest();
const authFailed = () => new CommandError(18, 'Authentication failed.');

function saslStart(conn, cmd) {
  const mech = SCRAM[cmd.mechanism];
  if (!mech) throw new CommandError(334, `Received authentication for mechanism ${cmd.mechanism} which is not enabled`);
  const first = Buffer.from(cmd.payload.buffer).toString('utf8');
  const m = /^n,[^,]*,(n=([^,]*),r=([^,]+).*)$/.exec(first);
  if (!m) throw authFailed();
  const user = m[2].replace(/=2C/g, ',').replace(/=3D/g, '=');
  if (!users.has(user)) throw authFailed();
  const salt = crypto.randomBytes(mech.size - 4), iterations = 4096;
  const salted = crypto.pbkdf2Sync(mech.secret(user, users.get(user)), salt, iterations, mech.size, mech.hash);
  const nonce = m[3] + crypto.randomBytes(18).toString('base64');
  const serverFirst = `r=${nonce},s=${salt.toString('base64')},i=${iterations}`;
  conn.scram = { mech, user, salted, nonce, clientFirstBare: m[1], serverFirst };
  return { conversationId: 1, done: false, payload: new Binary(Buffer.from(serverFirst)), ok: 1 };
}

function saslContinue(conn, cmd) {
  const s = conn.scram;
  if (!s) throw authFailed();
  if (s.done) return { conversationId: 1, done: true, payload: new Binary(Buffer.alloc(0)), ok: 1 };
  conn.scram = null;
  const final = Buffer.from(cmd.payload.buffer).toString('utf8');
  const m = /^(c=[^,]*,r=([^,]*)),p=([^,]*)$/.exec(final);
  if (!m || m[2] !== s.nonce) throw authFailed();
  const { hash } = s.mech;
  const authMessage = `${s.clientFirstBare},${s.serverFirst},${m[1]}`;
  const clientKey = hmac(hash, s.salted, 'Client Key');
  const storedKey = crypto.createHash(hash).update(clientKey).digest();
  const expected = Buffer.from(hmac(hash, storedKey, authMessage).map((b, i) => b ^ clientKey[i]));
  const proof = Buffer.from(m[3], 'base64');
  if (proof.length !== expected.length || !crypto.timingSafeEqual(proof, expected)) throw authFailed();
  const signature = hmac(hash, hmac(hash, s.salted, 'Server Key'), authMessage);
  conn.authenticated = true;
  conn.scram = { done: true };
  return { conversationId: 1, done: true, payload: new Binary(Buffer.from(`v=${signature.toString('base64')}`)), ok: 1 };
}

// ---- commands -------------------------------------------------------------
let nextConnectionId = 1;
const OPEN_COMMANDS = new Set(['hello', 'ismaster', 'saslstart', 'saslcontinue', 'ping', 'buildinfo', 'endsessions']);

function hello(conn, cmd, legacy) {
  const member = conn.member;
  const reply = {
    helloOk: true, [legacy ? 'ismaster' : 'isWritablePrimary']: isPrimary(member),
    ...(replSet && replicaSetFields(member)),
    maxBsonObjectSize: MAX_BSON, maxMessageSizeBytes: MAX_MESSAGE, maxWriteBatchSize: member.control.maxWriteBatchSize,
    localTime: new Date(), logicalSessionTimeoutMinutes: 30, connectionId: conn.id,
    minWireVersion: 0, maxWireVersion: 17, readOnly: false, ok: 1,
  };
  // zlib is the one compressor this server takes, and only when offered.
  if (Array.isArray(cmd.compression) && cmd.compression.includes('zlib')) reply.compression = ['zlib'];
  const asked = typeof cmd.saslSupportedMechs === 'string' ? cmd.saslSupportedMechs : '';
  if (users.has(asked.slice(asked.indexOf('.') + 1))) reply.saslSupportedMechs = ['SCRAM-SHA-1', 'SCRAM-SHA-256'];
  return reply;
}

// What a member of the replica set tells of the set in its hello reply.
function replicaSetFields(member) {
  const primary = replSet.primary < 0 ? null : members[replSet.primary];
  return {
    hosts: members.map(hostOf), setName: replSet.name, setVersion: 1, secondary: !isPrimary(member),
    ...(primary && { primary: hostOf(primary) }), me: hostOf(member),
    ...(primary === member && { electionId: electionId() }),
  };
}

// Steps the primary down as replSetStepDown does and makes member `next`
// primary electionMs later. Its client connections close at once (after the
// replies already queued on them), as before MongoDB 4.2; with
// keepConnections they stay open, as from 4.2 on, and the writes sent on
// them are answered NotWritablePrimary.
function stepDown(cmd) {
  if (!replSet) throw new CommandError(76, 'not running with --replSet', { codeName: 'NoReplicationEnabled' });
  if (replSet.primary < 0) throw new CommandError(10107, 'not primary', { codeName: 'NotWritablePrimary' });
  const old = members[replSet.primary];
  const next = cmd.next === undefined ? (old.index + 1) % members.length : num(cmd.next);
  const electionMs = cmd.electionMs === undefined ? 1000 : num(cmd.electionMs);
  if (!members[next] || next === old.index || !(electionMs >= 0)) {
    throw new CommandError(2, `cannot hand the primary from member ${old.index} to ${cmd.next} after ${cmd.electionMs} ms`,
      { codeName: 'BadValue' });
  }
  replSet.primary = -1;
  if (toView(cmd.keepConnections) !== true) for (const conn of old.conns) closeConnection(conn);
  setTimeout(() => { replSet.term++; replSet.primary = next; }, electionMs);
}

const COMMANDS = {
  hello: (c, cmd) => hello(c, cmd, false),
  ismaster: (c, cmd) => hello(c, cmd, true),
  saslstart: (c, cmd) => saslStart(c, cmd),
  saslcontinue: (c, cmd) => saslContinue(c, cmd),
  ping: () => ({ ok: 1 }),
  buildinfo: () => ({ version: '6.0.0', versionArray: [6, 0, 0, 0], bits: 64, maxBsonObjectSize: MAX_BSON, ok: 1 }),
  endsessions: () => ({ ok: 1 }),

  insert(c, cmd, db) {
    const { control } = c.member;
    checkStatementCount(c.member, cmd.documents);
    const scripted = control.failInserts.shift();
    if (scripted && scripted.code !== undefined) throw scriptedError(scripted);
    const refusals = scriptedRefusals(scripted);
    const coll = getCollection(c.member, db, cmd.insert, true);
    const reply = { n: 0, ok: 1 }, errors = [];
    const ordered = cmd.ordered === undefined || toView(cmd.ordered);
    cmd.documents.some((doc, index) => {
      if (control.breakAfterInserted === 0) { control.breakAfterInserted = null; throw new BreakConnection('connection broken on request'); }
      try {
        if (refusals.has(index)) throw scriptedError(refusals.get(index));
        insertDocument(coll, doc);
        reply.n++;
        if (control.breakAfterInserted !== null) control.breakAfterInserted--;
        return false;
      }
      catch (e) { errors.push(writeError(index, e)); return ordered; }
    });
    if (errors.length) reply.writeErrors = errors;
    return scriptedEnding(c, scripted, reply);
  },

  update(c, cmd, db) {
    checkStatementCount(c.member, cmd.updates);
    const scripted = c.member.control.failUpdates.shift();
    if (scripted && scripted.code !== undefined) throw scriptedError(scripted);
    const refusals = scriptedRefusals(scripted);
    const upserts = (cmd.updates || []).some((stmt) => toView(stmt.upsert));
    const coll = getCollection(c.member, db, cmd.update, upserts);
    const reply = { n: 0, nModified: 0, upserted: [], ok: 1 }, errors = [];
    const ordered = cmd.ordered === undefined || toView(cmd.ordered);
    (cmd.updates || []).some((stmt, index) => {
      try {
        if (refusals.has(index)) throw scriptedError(refusals.get(index));
        updateOne(coll, stmt, index, reply);
        return false;
      }
      catch (e) { errors.push(writeError(index, e)); return ordered; }
    });
    if (!reply.upserted.length) delete reply.upserted;
    if (errors.length) reply.writeErrors = errors;
    return scriptedEnding(c, scripted, reply);
  },

  delete(c, cmd, db) {
    checkStatementCount(c.member, cmd.deletes);
    const coll = getCollection(c.member, db, cmd.delete, false);
    let n = 0;
    for (const stmt of cmd.deletes || []) {
      let gone = matching(coll, stmt.q);
      if (num(stmt.limit) === 1) gone = gone.slice(0, 1);
      for (const rec of gone) indexRecord(coll, rec, false);
      const set = new Set(gone);
      if (coll) coll.records = coll.records.filter((rec) => !set.has(rec));
      n += gone.length;
    }
    return { n, ok: 1 };
  },

  find(c, cmd, db) {
    const coll = getCollection(c.member, db, cmd.find, false);
    const found = matching(coll, cmd.filter);
    const rawOf = new Map(found.map((rec) => [rec.view, rec.raw]));
    let views = found.map((rec) => rec.view);
    if (cmd.sort && Object.keys(cmd.sort).length) {
      views = new mingo.Query({}, MINGO_OPTS).find(views).sort(toView(cmd.sort)).all();
    }
    let limit = num(cmd.limit) || 0, single = Boolean(toView(cmd.singleBatch));
    if (limit < 0) { limit = -limit; single = true; }
    views = views.slice(num(cmd.skip) || 0, limit ? (num(cmd.skip) || 0) + limit : undefined);
    let docs = views.map((v) => rawOf.get(v));
    if (cmd.projection && Object.keys(cmd.projection).length) {
      docs = new mingo.Query({}, MINGO_OPTS).find(docs, toView(cmd.projection)).all();
    }
    const batchSize = num(cmd.batchSize) === undefined && single ? limit || 101 : num(cmd.batchSize);
    return cursorReply(c.member, `${db}.${cmd.find}`, docs, batchSize, single);
  },

  getmore(c, cmd, db) {
    const { cursors } = c.member;
    const id = num(cmd.getMore), cur = cursors.get(id);
    if (!cur) throw new CommandError(43, `cursor id ${id} not found`);
    const batch = takeBatch(cur.docs, num(cmd.batchSize) || cur.docs.length);
    if (!cur.docs.length) cursors.delete(id);
    return { cursor: { id: Long.fromNumber(cur.docs.length ? id : 0), ns: cur.ns, nextBatch: batch }, ok: 1 };
  },

  killcursors(c, cmd) {
    const killed = [], notFound = [];
    for (const id of cmd.cursors || []) (c.member.cursors.delete(num(id)) ? killed : notFound).push(id);
    return { cursorsKilled: killed, cursorsNotFound: notFound, cursorsAlive: [], cursorsUnknown: [], ok: 1 };
  },

  count(c, cmd, db) {
    const n = matching(getCollection(c.member, db, cmd.count, false), cmd.query).length - (num(cmd.skip) || 0);
    const limit = Math.abs(num(cmd.limit) || 0);
    return { n: Math.max(0, limit ? Math.min(n, limit) : n), ok: 1 };
  },

  aggregate(c, cmd, db) {
    const coll = getCollection(c.member, db, cmd.aggregate, false);
    const views = coll ? coll.records.map((rec) => rec.view) : [];
    const docs = new mingo.Aggregator(toView(cmd.pipeline || []), MINGO_OPTS).run(views);
    return cursorReply(c.member, `${db}.${cmd.aggregate}`, docs, num(cmd.cursor && cmd.cursor.batchSize), false);
  },

  createindexes(c, cmd, db) {
    const created = !getCollection(c.member, db, cmd.createIndexes, false);
    const coll = getCollection(c.member, db, cmd.createIndexes, true);
    const before = coll.indexes.length;
    for (const spec of cmd.indexes || []) {
      const name = spec.name || Object.entries(spec.key).map(([k, v]) => `${k}_${toView(v)}`).join('_');
      const unique = Boolean(toView(spec.unique));
      const sameKey = (ix) => keyText(ix.spec.key) === keyText(spec.key);
      const existing = coll.indexes.find((ix) => ix.spec.name === name || sameKey(ix));
      if (existing) {
        if (existing.spec.name === name && sameKey(existing) && Boolean(existing.entries) === unique) continue;
        if (existing.spec.name !== name && !sameKey(existing)) continue;
        throw new CommandError(existing.spec.name === name ? 86 : 85,
          `An existing index has the same ${existing.spec.name === name ? 'name' : 'keys'} as the requested index: ${existing.spec.name}`);
      }
      addIndex(coll, { v: 2, key: spec.key, name, ...(unique ? { unique: true } : {}) }, unique);
    }
    return { createdCollectionAutomatically: created, numIndexesBefore: before, numIndexesAfter: coll.indexes.length, ok: 1 };
  },

  listindexes(c, cmd, db) {
    const coll = getCollection(c.member, db, cmd.listIndexes, false);
    if (!coll) throw new CommandError(26, `ns does not exist: ${db}.${cmd.listIndexes}`);
    return cursorReply(c.member, `${db}.${cmd.listIndexes}`, coll.indexes.map((ix) => ix.spec), num(cmd.cursor && cmd.cursor.batchSize), false);
  },

  listcollections(c, cmd, db) {
    const names = [...(c.member.databases.get(db) || new Map()).keys()];
    let docs = names.map((name) => ({ name, type: 'collection', options: {}, info: { readOnly: false }, idIndex: { v: 2, key: { _id: 1 }, name: '_id_' } }));
    if (cmd.filter) docs = new mingo.Query(toView(cmd.filter), MINGO_OPTS).find(docs).all();
    return cursorReply(c.member, `${db}.$cmd.listCollections`, docs, num(cmd.cursor && cmd.cursor.batchSize), false);
  },

  drop(c, cmd, db) {
    const colls = c.member.databases.get(db), coll = colls && colls.get(cmd.drop);
    if (coll) colls.delete(cmd.drop);
    return { nIndexesWas: coll ? coll.indexes.length : 0, ns: `${db}.${cmd.drop}`, ok: 1 };
  },

  dropdatabase(c, cmd, db) { c.member.databases.delete(db); return { dropped: db, ok: 1 }; },

  // A collection with a validator, as an operator sets one up.
  create(c, cmd, db) {
    if (getCollection(c.member, db, cmd.create, false)) throw new CommandError(48, `Collection ${db}.${cmd.create} already exists.`);
    setValidator(getCollection(c.member, db, cmd.create, true), cmd.validator);
    return { ok: 1 };
  },
  collmod(c, cmd, db) {
    const coll = getCollection(c.member, db, cmd.collMod, false);
    if (!coll) throw new CommandError(26, `ns does not exist: ${db}.${cmd.collMod}`);
    if ('validator' in cmd) setValidator(coll, cmd.validator);
    return { ok: 1 };
  },

  zorvtestcontrol(c, cmd) {
    const { control } = c.member;
    if (toView(cmd.stepDown) === true) stepDown(cmd);
    if (cmd.maxWriteBatchSize !== undefined) control.maxWriteBatchSize = num(cmd.maxWriteBatchSize);
    if (cmd.breakAfterInserted !== undefined) control.breakAfterInserted = num(cmd.breakAfterInserted);
    if (Array.isArray(cmd.failInserts)) control.failInserts = cmd.failInserts.slice();
    if (Array.isArray(cmd.failUpdates)) control.failUpdates = cmd.failUpdates.slice();
    if (cmd.replyDelayMs !== undefined) {
      control.replyDelayMs = num(cmd.replyDelayMs);
      control.delayedCommands = Array.isArray(cmd.delayedCommands)
        ? cmd.delayedCommands.map((name) => String(name).toLowerCase()) : null;
    }
    return { ok: 1 };
  },
};

// MongoDB's check of a write command's size, made before anything is written.
function checkStatementCount(member, statements) {
  const { control } = member;
  const count = Array.isArray(statements) ? statements.length : 0;
  if (count === 0 || count > control.maxWriteBatchSize) {
    throw new CommandError(16, `Write batch sizes must be between 1 and ${control.maxWriteBatchSize}. Got ${count} operations.`,
      { codeName: 'InvalidLength' });
  }
}

// The statements that a scripted answer refuses one by one: index -> error.
function scriptedRefusals(answer) {
  return new Map(((answer && answer.writeErrors) || []).map((e) => [num(e.index), e]));
}

// What a scripted answer that ran the command adds to its reply: the
// writeConcernError of a write that the server applied but could not
// confirm, and errorLabels beside it at the top level, as MongoDB 4.4 and
// later put them; or, for lostAnswer, a connection closed before the reply.
function scriptedEnding(conn, answer, reply) {
  if (!answer) return reply;
  if (answer.writeConcernError) reply.writeConcernError = answer.writeConcernError;
  if (Array.isArray(answer.errorLabels)) reply.errorLabels = answer.errorLabels;
  if (toView(answer.lostAnswer) === true) conn.loseAnswer = true;
  return reply;
}

// The error of a scripted answer ({code, codeName, errmsg, errorLabels, ...}).
function scriptedError(answer) {
  const { code, errmsg, index, ...extra } = answer;
  return new CommandError(num(code), errmsg === undefined ? `scripted error ${num(code)}` : String(errmsg), extra);
}

// A per-document error as MongoDB lists it: index, code, the error's own
// fields (keyPattern and keyValue of a duplicate key), errmsg.
function writeError(index, e) {
  const { codeName, errorLabels, ...fields } = e.extra || {};
  return { index, code: e.code || 2, ...fields, errmsg: e.message };
}

// Documents written from now on must match the query (an empty one or none
// takes every document); those already stored are not checked, as on MongoDB.
function setValidator(coll, validator) {
  coll.validator = isPlain(validator) && Object.keys(validator).length
    ? new mingo.Query(toView(validator), MINGO_OPTS) : null;
}

// ---- replica-set member state ----------------------------------------------
const WRITE_COMMANDS = new Set(['insert', 'update', 'delete', 'findandmodify', 'createindexes', 'drop', 'dropdatabase',
  'create', 'collmod']);
const RETRYABLE_WRITES = new Set(['insert', 'update', 'delete', 'findandmodify']);
// The reads a secondary serves only when the client allows it.
const SECONDARY_OK_READS = new Set(['find', 'count', 'aggregate', 'listindexes', 'listcollections']);
const MAX_SESSIONS = 10000;

// Refuses what a member that is not primary refuses: every write, and the
// reads that ask for the primary ($readPreference primary or none, without
// the secondaryOk bit of OP_QUERY).
function checkMemberState(member, key, cmd, secondaryOk) {
  if (isPrimary(member)) return;
  if (WRITE_COMMANDS.has(key)) {
    // MongoDB adds the label only for a retryable write, one carrying a
    // txnNumber: a driver retries nothing else (an update or delete of many
    // documents, an unacknowledged write, createIndexes), so the label
    // would tell it nothing there.
    const retryable = RETRYABLE_WRITES.has(key) && cmd.txnNumber !== undefined;
    throw new CommandError(10107, 'not primary', { codeName: 'NotWritablePrimary', ...(retryable && { errorLabels: ['RetryableWriteError'] }) });
  }
  const mode = isPlain(cmd.$readPreference) ? cmd.$readPreference.mode : undefined;
  if (SECONDARY_OK_READS.has(key) && !secondaryOk && (mode === undefined || mode === 'primary')) {
    throw new CommandError(13435, 'not primary and secondaryOk=false', { codeName: 'NotPrimaryNoSecondaryOk' });
  }
}

// A retryable write's place in its session: {key, txnNumber, reply}, reply
// being the answer saved when the same txnNumber ran before; null for a
// write outside a session. MongoDB keeps what each statement did and runs
// again only the statements that failed; here the whole answer is kept,
// which is the same for every answer but one with writeErrors whose cause
// has gone away since.
function retryableWrite(member, cmd) {
  if (!isPlain(cmd.lsid) || cmd.txnNumber === undefined) return null;
  const key = keyText(cmd.lsid), txnNumber = num(cmd.txnNumber);
  const saved = member.sessions.get(key);
  if (saved && txnNumber < saved.txnNumber) {
    throw new CommandError(225, `Retryable write with txnNumber ${txnNumber} is prohibited on session ${key} because a newer retryable write with txnNumber ${saved.txnNumber} has already started on this session.`,
      { codeName: 'TransactionTooOld' });
  }
  return { key, txnNumber, reply: saved && saved.txnNumber === txnNumber ? saved.reply : null };
}
// Keeps the answer of each session's latest write, for the most recently
// used MAX_SESSIONS sessions.
function saveWrite(member, write, reply) {
  member.sessions.delete(write.key);
  member.sessions.set(write.key, { txnNumber: write.txnNumber, reply });
  if (member.sessions.size > MAX_SESSIONS) member.sessions.delete(member.sessions.keys().next().value);
}

function runCommand(conn, cmd, db, secondaryOk = false) {
  const name = Object.keys(cmd)[0] || '';
  const key = name.toLowerCase();
  conn.command = key;
  if (TRACE) console.error(`mongoserver ${conn.id}${conn.compressed ? ' (zlib)' : ''}: ${EJSON.stringify(cmd, { relaxed: true })}`);
  const handler = Object.prototype.hasOwnProperty.call(COMMANDS, key) ? COMMANDS[key] : null;
  if (!handler) return { ok: 0, errmsg: `no such command: '${name}'`, code: 59, codeName: 'CommandNotFound' };
  if (!conn.authenticated && !OPEN_COMMANDS.has(key)) {
    return { ok: 0, errmsg: `command ${name} requires authentication`, code: 13, codeName: 'Unauthorized' };
  }
  try {
    if (!replSet) return handler(conn, cmd, db);
    checkMemberState(conn.member, key, cmd, secondaryOk);
    const write = RETRYABLE_WRITES.has(key) ? retryableWrite(conn.member, cmd) : null;
    if (write && write.reply) return write.reply;
    const reply = handler(conn, cmd, db);
    if (write && reply.ok === 1) saveWrite(conn.member, write, reply);
    return reply;
  } catch (e) {
    if (e instanceof BreakConnection) throw e;
    const reply = { ok: 0, errmsg: String(e.message || e), code: e instanceof CommandError ? e.code : 2 };
    return e instanceof CommandError ? { ...reply, ...e.extra } : reply;
  }
}

// ---- wire protocol --------------------------------------------------------
function readCString(buf, at) {
  const end = buf.indexOf(0, at);
  if (end < 0) throw new Error('unterminated string');
  return [buf.toString('utf8', at, end), end + 1];
}
function readDocument(buf, at, limit) {
  if (at + 4 > limit) throw new Error('truncated document');
  const len = buf.readInt32LE(at);
  if (len < 5 || at + len > limit) throw new Error('bad document length');
  const raw = buf.subarray(at, at + len);
  try {
    return [BSON.deserialize(raw, DECODE), at + len];
  } catch (e) {
    // MongoDB takes strings that are not valid UTF-8 as they are.
    const rewritten = rewriteDocument(raw, 0, toRawString);
    if (rewritten.equals(raw)) throw e;
    return [BSON.deserialize(rewritten, DECODE), at + len];
  }
}

// ---- strings that are not UTF-8 ---------------------------------------------
const RAW_STRING = 0xf9;
let rawStrings = false;  // whether any such string came in

// The size of the value of an element of type `type` at buf[at], which must
// end by `end`.
function valueSize(buf, type, at, end) {
  const int32 = () => { if (at + 4 > end) throw new Error('truncated value'); return buf.readInt32LE(at); };
  let size;
  switch (type) {
    case 0x01: case 0x09: case 0x11: case 0x12: size = 8; break;
    case 0x02: case 0x0d: case 0x0e: size = 4 + int32(); if (size < 5) throw new Error('bad string length'); break;
    case 0x03: case 0x04: case 0x0f: size = int32(); if (size < 5) throw new Error('bad document length'); break;
    case 0x05: size = 5 + int32(); if (size < 5) throw new Error('bad binary length'); break;
    case 0x06: case 0x0a: case 0x7f: case 0xff: size = 0; break;
    case 0x07: size = 12; break;
    case 0x08: size = 1; break;
    case 0x0b: {
      const pattern = buf.indexOf(0, at), options = pattern < 0 ? -1 : buf.indexOf(0, pattern + 1);
      if (options < 0) throw new Error('unterminated regular expression');
      size = options + 1 - at;
      break;
    }
    case 0x0c: size = 4 + int32() + 12; if (size < 17) throw new Error('bad pointer length'); break;
    case 0x10: size = 4; break;
    case 0x13: size = 16; break;
    default: throw new Error(`unknown BSON type ${type}`);
  }
  if (at + size > end) throw new Error('truncated value');
  return size;
}

// A copy of the document at buf[at] in which change(type, value) may replace
// the type and value bytes of each element ([type, value], or null to keep
// it); embedded documents and arrays are walked too.
function rewriteDocument(buf, at, change) {
  if (at + 5 > buf.length) throw new Error('truncated document');
  const end = at + buf.readInt32LE(at) - 1;
  if (end < at + 4 || end >= buf.length || buf[end] !== 0) throw new Error('bad document length');
  const parts = [Buffer.alloc(4)];
  let p = at + 4;
  while (p < end) {
    const nameEnd = buf.indexOf(0, p + 1);
    if (nameEnd < 0 || nameEnd >= end) throw new Error('unterminated element name');
    const head = Buffer.from(buf.subarray(p, nameEnd + 1));
    const size = valueSize(buf, head[0], nameEnd + 1, end);
    let value = buf.subarray(nameEnd + 1, nameEnd + 1 + size);
    if (head[0] === 0x03 || head[0] === 0x04) value = rewriteDocument(buf, nameEnd + 1, change);
    else {
      const changed = change(head[0], value);
      if (changed) [head[0], value] = changed;
    }
    parts.push(head, value);
    p = nameEnd + 1 + size;
  }
  parts.push(Buffer.alloc(1));
  const out = Buffer.concat(parts);
  out.writeInt32LE(out.length, 0);
  return out;
}

// A string that is not UTF-8 becomes a binary of subtype RAW_STRING with its
// bytes (without the terminating NUL); fromRawString turns it back.
function toRawString(type, value) {
  if (type !== 0x02) return null;
  const bytes = value.subarray(4, value.length - 1);
  if (isUtf8(bytes)) return null;
  rawStrings = true;
  const out = Buffer.alloc(5 + bytes.length);
  out.writeInt32LE(bytes.length, 0);
  out[4] = RAW_STRING;
  bytes.copy(out, 5);
  return [0x05, out];
}
function fromRawString(type, value) {
  if (type !== 0x05 || value[4] !== RAW_STRING) return null;
  const out = Buffer.alloc(value.length);
  out.writeInt32LE(value.length - 4, 0);
  value.copy(out, 4, 5);
  return [0x02, out];
}
// A reply as MongoDB sends it, raw strings given back as strings.
function serializeReply(reply) {
  const doc = BSON.serialize(reply, SERIALIZE);
  return rawStrings ? rewriteDocument(doc, 0, fromRawString) : doc;
}
function frame(requestId, responseTo, opCode, body) {
  const head = Buffer.alloc(16);
  head.writeInt32LE(16 + body.length, 0);
  head.writeInt32LE(requestId, 4);
  head.writeInt32LE(responseTo, 8);
  head.writeInt32LE(opCode, 12);
  return Buffer.concat([head, body]);
}
const SERIALIZE = { ignoreUndefined: true };

function handleMessage(conn, msg) {
  conn.command = '';
  const requestId = msg.readInt32LE(4);
  let opCode = msg.readInt32LE(12);
  conn.compressed = opCode === OP_COMPRESSED;
  if (opCode === OP_COMPRESSED) {
    if (msg.length < 25) throw new Error('short OP_COMPRESSED');
    opCode = msg.readInt32LE(16);
    const size = msg.readInt32LE(20), compressor = msg[24], data = msg.subarray(25);
    let body;
    if (compressor === 0) body = data;
    else if (compressor === 2) body = zlib.inflateSync(data);
    else throw new Error(`unsupported compressor ${compressor}`);
    if (body.length !== size) throw new Error('bad uncompressed size');
    msg = Buffer.concat([msg.subarray(0, 16), body]);
  }
  if (opCode === OP_MSG) {
    if (msg.length < 21) throw new Error('short OP_MSG');
    const flags = msg.readUInt32LE(16);
    const end = msg.length - (flags & 1 ? 4 : 0);
    let at = 20, body = null;
    const sequences = {};
    while (at < end) {
      const kind = msg[at++];
      if (kind === 0) {
        [body, at] = readDocument(msg, at, end);
      } else if (kind === 1) {
        if (at + 4 > end) throw new Error('truncated section');
        const stop = at + msg.readInt32LE(at);
        if (stop > end || stop < at + 5) throw new Error('bad section length');
        let id, doc;
        [id, at] = readCString(msg, at + 4);
        if (at > stop) throw new Error('bad section identifier');
        const docs = (sequences[id] = sequences[id] || []);
        while (at < stop) { [doc, at] = readDocument(msg, at, stop); docs.push(doc); }
      } else throw new Error(`unknown section kind ${kind}`);
    }
    if (!body) throw new Error('OP_MSG without body');
    Object.assign(body, sequences);
    const reply = runCommand(conn, body, typeof body.$db === 'string' ? body.$db : 'admin');
    if (flags & 2) return null;
    const doc = serializeReply(reply);
    return frame(conn.nextId++, requestId, OP_MSG, Buffer.concat([Buffer.alloc(5), doc]));
  }
  if (opCode === OP_QUERY) {
    const [ns, at] = readCString(msg, 20);
    let [query] = readDocument(msg, at + 8, msg.length);
    const readPreference = query.$readPreference;
    if (isPlain(query.$query)) query = { ...query.$query, ...(readPreference && { $readPreference: readPreference }) };
    const secondaryOk = (msg.readUInt32LE(16) & 4) !== 0;
    const reply = ns.endsWith('.$cmd')
      ? runCommand(conn, query, ns.slice(0, -5), secondaryOk)
      : { $err: 'OP_QUERY is supported for commands only', code: 352 };
    const head = Buffer.alloc(20);
    head.writeInt32LE(reply.$err ? 2 : 0, 0); // QueryFailure
    head.writeInt32LE(1, 16); // one document; cursor id and start stay 0
    return frame(conn.nextId++, requestId, OP_REPLY, Buffer.concat([head, serializeReply(reply)]));
  }
  throw new Error(`unsupported opcode ${opCode}`);
}

// Closes a client connection as a server does when it steps down: the
// replies written so far still go out, no later message is read. The
// connection whose message is being answered closes after its reply.
function closeConnection(conn) {
  conn.closing = true;
  if (!conn.busy && !conn.outbox.length) conn.socket.end();
}

// Writes the reply to the command just run: at once, or after the member's
// reply delay when that command is delayed. Replies keep their order.
function sendReply(conn, out) {
  const { replyDelayMs, delayedCommands } = conn.member.control;
  const delayed = replyDelayMs > 0 && conn.command !== 'zorvtestcontrol' &&
    (delayedCommands === null || delayedCommands.includes(conn.command));
  if (!delayed && !conn.outbox.length) { conn.socket.write(out); return; }
  conn.outbox.push({ at: Date.now() + (delayed ? replyDelayMs : 0), out });
  if (conn.outbox.length === 1) writeWhenDue(conn);
}
function writeWhenDue(conn) {
  const { at, out } = conn.outbox[0];
  setTimeout(() => {
    conn.outbox.shift();
    if (conn.socket.destroyed) return;
    conn.socket.write(out);
    if (conn.outbox.length) writeWhenDue(conn);
    else if (conn.closing) conn.socket.end();
  }, Math.max(0, at - Date.now()));
}

const serve = (member) => (socket) => {
  const conn = { id: nextConnectionId++, nextId: 1, authenticated: users.size === 0, scram: null, member, socket,
    command: '', outbox: [] };
  member.conns.add(conn);
  socket.on('close', () => member.conns.delete(conn));
  let pending = Buffer.alloc(0);
  // Chunks of a message that is still incomplete, joined once it is whole
  // (joining at every chunk would copy a large message over and over).
  let waiting = [], waitingBytes = 0;
  socket.setNoDelay(true);
  socket.on('error', () => {});
  socket.on('data', (chunk) => {
    if (conn.closing) return;
    if (waiting.length) {
      waiting.push(chunk);
      waitingBytes += chunk.length;
      if (waitingBytes < pending.readInt32LE(0)) return;
      pending = Buffer.concat(waiting, waitingBytes);
      waiting = [];
      waitingBytes = 0;
    } else {
      pending = pending.length ? Buffer.concat([pending, chunk]) : chunk;
    }
    while (pending.length >= 4) {
      const len = pending.readInt32LE(0);
      if (len < 16 || len > MAX_MESSAGE) { socket.destroy(); return; }
      if (pending.length < len) {
        waiting = [pending];
        waitingBytes = pending.length;
        return;
      }
      const msg = pending.subarray(0, len);
      pending = pending.subarray(len);
      try {
        conn.busy = true;
        const out = handleMessage(conn, msg);
        conn.busy = false;
        if (conn.loseAnswer) {
          // The command ran; its answer is lost with the connection.
          socket.destroy();
          return;
        }
        if (out) sendReply(conn, out);
      } catch (e) {
        console.error(`mongoserver: ${e.message}; closing connection ${conn.id}`);
        socket.destroy();
        return;
      }
      if (conn.closing) { if (!conn.outbox.length) socket.end(); return; }
    }
  });
};

// Every member listens on a port of its own; the first line lists them.
let listening = 0;
for (const member of members) {
  const server = net.createServer(serve(member));
  server.on('error', (e) => { console.error(`mongoserver: ${e.message}`); process.exit(1); });
  server.listen(replSet ? 0 : port, '127.0.0.1', () => {
    member.port = server.address().port;
    if (++listening === members.length) console.log(`listening ${members.map((m) => m.port).join(' ')}`);
  });
}
process.on('SIGTERM', () => process.exit(0));
process.on('SIGINT', () => process.exit(0));
process.stdin.on('end', () => process.exit(0));
process.stdin.on('close', () => process.exit(0));
process.stdin.on('error', () => process.exit(0));
process.stdin.resume();
