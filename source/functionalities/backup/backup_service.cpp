/*
 * Saves and restores the local node's engine state as a positional sequence of storage records.
 * backupEngine copies the state into an EngineImage with captureEngine, then writeEngineImage
 * emits one record per value through RecordWriter under keys 0, 1, 2, and so on. restoreEngine
 * reads the same sequence back through RecordReader in readEngineImage, checking every count,
 * range and size before anything touches the engine, and only then calls applyEngineImage. The
 * writer and the reader must walk the records in the same order, because a key's meaning comes
 * only from its position. decodeBackupFile runs the container parse and the record checks over raw
 * bytes through RecordListStorage, with no engine involved.
 */
#include "functionalities/backup/backup_service.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>

#include "core.h"
#include "dme/typesets.h"
#include "functionalities/backup/backup_file.h"
#include "logger.h"
#include "wire.h"

namespace vexo {

namespace {

using ull = unsigned long long;

// A saved message header is the user message header, so the writer and readMessage both move
// exactly this many bytes.
constexpr uint32_t kSavedHeaderSize = kDmeUsrHeaderSize;

// What a push queued: user data in the user message format. System messages
// queued by the engine belong to exchanges that do not survive a restart.
bool isSavedMessage(const DME& m) {
  // User messages with a system typeset are left out, along with every other category.
  return dmeCategoryOf(m) == DME_CATEGORY_USR && !isSystemTypeset(m.getTypeset());
}

// Links are stored as u32; any value above _LINK_RAW read from a store is refused.
bool validLink(uint32_t link) { return link <= _LINK_RAW; }

// The charge counters are int32, so a byte count above INT32_MAX is charged as INT32_MAX rather
// than wrapping negative.
int32_t clampCharge(uint64_t bytes) { return static_cast<int32_t>(std::min<uint64_t>(bytes, INT32_MAX)); }

// The URI text of a saved record: up to the first NUL, at most 256 bytes.
std::string uriText(const uint8_t* p) {
  // With no NUL in the 256 bytes, the whole field is the text; putUri leaves exactly that for a
  // 256-byte text.
  const void* nul = std::memchr(p, 0, kSavedUriSize);
  const size_t n = nul != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - p) : kSavedUriSize;
  return std::string(reinterpret_cast<const char*>(p), n);
}

void putUri(uint8_t* p, const std::string& text) {
  // The field is zero-filled first so that it is NUL-padded; a text longer than 256 bytes is cut
  // to 256 and does not come back whole.
  std::memset(p, 0, kSavedUriSize);
  std::memcpy(p, text.data(), std::min<size_t>(text.size(), kSavedUriSize));
}

// --- writing -------------------------------------------------------------------

class RecordWriter {
 public:
  explicit RecordWriter(IConfigStorage& sink) : sink_(sink) {}
  // Every value is its own record. key_ advances even when the storage refuses, but a refused
  // write ends writeEngineImage anyway.
  bool bytes(const uint8_t* data, uint32_t n) { return sink_.write(key_++, data, n); }
  bool u8(uint8_t v) { return bytes(&v, 1); }
  bool u16(uint16_t v) {
    uint8_t b[2];
    wire::putU16(b, v);
    return bytes(b, sizeof b);
  }
  bool u32(uint32_t v) {
    uint8_t b[4];
    wire::putU32(b, v);
    return bytes(b, sizeof b);
  }
  bool u64(uint64_t v) {
    uint8_t b[8];
    wire::putU64(b, v);
    return bytes(b, sizeof b);
  }
  bool linkAndUri(link_t link, const std::string& uri) {
    // One record: the link at offset 0, then the NUL-padded URI at offset 4.
    uint8_t b[kSavedDriverSize];
    wire::putU32(b, link);
    putUri(b + 4, uri);
    return bytes(b, sizeof b);
  }

 private:
  IConfigStorage& sink_;
  uint32_t key_ = 0;
};

bool writeDdo(RecordWriter& w, const DDO& d) {
  // Zero-initialised, so the bytes not written below, such as 2..7, are 0 in every record.
  uint8_t r[kSavedDdoSize] = {};
  wire::putU16(r + 0, d.getTypeset());
  wire::putU64(r + 8, d.getTimestamp());
  wire::putU32(r + 16, d.getPayloadSize());
  wire::putU32(r + 20, d.getWriteOffset());
  // Bytes 24..31 held the saving process's payload address; they stay zero.
  wire::putU64(r + 32, d.getOrigin());
  const uint32_t size = d.getPayloadSize();
  // Writes three records: the 40-byte record, the size again as its own record, and the payload
  // only when the size is not 0. readDdo checks that the two sizes agree.
  return w.bytes(r, sizeof r) && w.u32(size) && (size == 0 || w.bytes(d.getPayloadBuffer(), size));
}

// --- reading -------------------------------------------------------------------

class RecordReader {
 public:
  // The total is taken once, so the storage must already be open for reading.
  explicit RecordReader(IConfigStorage& source) : source_(source), total_(source.recordCount()) {}

  bool bytes(uint8_t* buf, uint32_t n) {
    // Past the total, reading fails without asking the storage.
    if (key_ >= total_) return false;
    return source_.read(key_++, buf, n);
  }
  bool u8(uint8_t* v) { return bytes(v, 1); }
  bool u16(uint16_t* v) {
    uint8_t b[2];
    if (!bytes(b, sizeof b)) return false;
    *v = wire::getU16(b);
    return true;
  }
  bool u32(uint32_t* v) {
    uint8_t b[4];
    if (!bytes(b, sizeof b)) return false;
    *v = wire::getU32(b);
    return true;
  }
  bool u64(uint64_t* v) {
    uint8_t b[8];
    if (!bytes(b, sizeof b)) return false;
    *v = wire::getU64(b);
    return true;
  }
  // Records left to read; a count whose records cannot all be there is refused
  // before anything is read or reserved for it.
  uint64_t remaining() const { return total_ - std::min(key_, total_); }
  // A storage that cannot count its records reports kUnknownRecordCount, and the check for
  // trailing records is then skipped.
  bool knowsTotal() const { return total_ != IConfigStorage::kUnknownRecordCount; }
  uint32_t key() const { return key_; }

 private:
  IConfigStorage& source_;
  uint32_t total_;
  uint32_t key_ = 0;
};

vexo_error_t refuse(const RecordReader& r, const char* why) {
  // Logs the reader's next key as the place the store went wrong; every bad store maps to
  // ERROR_INVALID_DME.
  VEXO_ERROR("Agent::restore", "Stored state refused at record %u: %s\n", r.key(), why);
  return ERROR_INVALID_DME;
}

// Reads a payload of `size` bytes (already checked against the maximum) into `d`.
vexo_error_t readPayload(RecordReader& r, DDO& d, uint32_t size) {
  // No payload record follows a size of 0, matching the writers.
  if (size == 0) return ERROR_NONE;
  // A failed allocation is not a fault of the store, so it gives ERROR_UNKNOWN rather than a
  // refusal.
  if (d.allocatePayload(size) != size) {
    VEXO_ERROR("Agent::restore", "Cannot allocate a payload of %u bytes\n", size);
    return ERROR_UNKNOWN;
  }
  if (!r.bytes(d.getPayloadBuffer(), size)) return refuse(r, "payload missing or of the wrong size");
  return ERROR_NONE;
}

vexo_error_t readDdo(RecordReader& r, DDO* out) {
  uint8_t rec[kSavedDdoSize];
  if (!r.bytes(rec, sizeof rec)) return refuse(r, "data object record missing");
  uint32_t size = 0;
  if (!r.u32(&size)) return refuse(r, "data object size missing");
  // The size at offset 16 of the 40-byte record and the separate size record must match.
  if (size != wire::getU32(rec + 16)) return refuse(r, "data object sizes disagree");
  // Checked before allocatePayload, so a damaged size never asks for more than the largest
  // payload.
  if (size > maxPayloadSize()) return refuse(r, "data object larger than the largest payload");
  // Only the typeset, timestamp and origin are taken from the record here.
  DDO d(wire::getU16(rec + 0));
  d.setTimestamp(wire::getU64(rec + 8));
  d.setOrigin(wire::getU64(rec + 32));
  if (vexo_error_t e = readPayload(r, d, size); e != ERROR_NONE) return e;
  *out = std::move(d);
  return ERROR_NONE;
}

vexo_error_t readMessage(RecordReader& r, std::unique_ptr<DME_USR>* out) {
  uint8_t header[kSavedHeaderSize];
  if (!r.bytes(header, sizeof header)) return refuse(r, "message header missing");
  const uint16_t typeset = wire::getU16(header);
  // Refused from the typeset alone, before any DME_USR is built.
  if (dmeCategoryOf(typeset) != DME_CATEGORY_USR) return refuse(r, "message of another category");
  auto m = std::make_unique<DME_USR>();
  m->setTypeset(typeset);
  // The rest of the header follows the 2-byte typeset.
  m->decodeHeader(header + 2);
  uint32_t size = 0;
  if (!r.u32(&size)) return refuse(r, "message size missing");
  // The size declared in the decoded header must equal the size record.
  if (size != m->getDeclaredSize()) return refuse(r, "message sizes disagree");
  if (size > maxPayloadSize()) return refuse(r, "message larger than the largest payload");
  if (vexo_error_t e = readPayload(r, *m, size); e != ERROR_NONE) return e;
  *out = std::move(m);
  return ERROR_NONE;
}

// Reads a count and checks that `perItem` records for each can still follow.
bool readCount(RecordReader& r, uint32_t* n, uint32_t perItem, uint64_t limit) {
  // The count's own record has already been read, so remaining() is what follows it. The product
  // is taken in 64 bits, so even UINT32_MAX times 3 cannot wrap. Example: 5 nodes need at least 15
  // records left, since each has a DIN, a channel count and a data object count.
  return r.u32(n) && *n <= limit && static_cast<uint64_t>(*n) * perItem <= r.remaining();
}

// The records of a parsed backup file.
class RecordListStorage : public IConfigStorage {
 public:
  // Holds a reference to the vector, whose spans point into the parsed bytes; both must outlive
  // this object.
  explicit RecordListStorage(const std::vector<std::span<const uint8_t>>& records) : records_(records) {}
  bool open(uint8_t, uint32_t, uint32_t) override { return true; }
  bool close() override { return true; }
  // Read-only: a restore never writes.
  bool write(uint32_t, const uint8_t*, uint32_t) override { return false; }
  bool read(uint32_t key, uint8_t* buffer, uint32_t length) override {
    // As in FileConfigStorage::read, the length must equal the record's exactly.
    if (key >= records_.size() || records_[key].size() != length) return false;
    if (length != 0) std::memcpy(buffer, records_[key].data(), length);
    return true;
  }
  uint32_t recordCount() override { return static_cast<uint32_t>(records_.size()); }

 private:
  const std::vector<std::span<const uint8_t>>& records_;
};

// --- applying ------------------------------------------------------------------

bool driverEnabled(Core& core, const node_uri_t& uri) {
  // A match needs the same link, the same URI text and a driver that is enabled; a disabled driver
  // for that URI does not count.
  for (const auto& e : core.drivers().entries())
    if (e.uri && e.uri->link == uri.link && e.uri->text == uri.text && e.driver->is_enabled()) return true;
  return false;
}

// A saved context as it was: an accepted connection (the "vexo:" URI on a
// transport link) comes back closed, for its peer to open again; anything
// else comes back as a mapped context for its URI.
std::unique_ptr<ChannelContext> restoredContext(const EngineImage::Channel& c) {
  // The text of a vexo-link URI built without text, computed once on first use. A saved context on
  // any other link that carries this text is recognised by it.
  static const std::string incomingText = node_uri_t(_LINK_VEXO, nullptr).text;
  if (c.link != _LINK_VEXO && c.uri == incomingText) return ChannelPool::contextFromIncoming(c.link);
  return ChannelPool::contextFromUri(node_uri_t(c.link, c.uri.c_str()));
}

vexo_error_t applyEngineImage(Core& core, EngineImage image) {
  // A node is refused only when it is both not stopped and holds an SID with a temporal part; a
  // stopped core may be re-initialised.
  if (core.state() != CORE_STOPPED && hasTemporalPart(core.localSid())) {
    VEXO_ERROR("Agent::restore", "The node is in network %llu and cannot be re-initialised\n",
               static_cast<ull>(core.localSid()));
    return ERROR_CORE_ALREADY_INITIALIZED;
  }
  // Checked before any change, so a pool without room leaves the node as it was.
  if (core.pool().count() + image.pool.size() > ChannelPool::kCapacity) {
    VEXO_ERROR("Agent::restore", "The channel pool has no room for %zu saved channels\n", image.pool.size());
    return ERROR_CANNOT_MAP_NODE;
  }

  // Drivers first: the only step that can fail, so that a failure leaves the
  // rest of the node as it was. A driver already enabled for the same URI is
  // kept (a second one could not listen where the first does).
  for (const auto& d : image.drivers) {
    const node_uri_t uri(d.link, d.uri.c_str());
    // A driver already enabled for the same link and URI is kept, not added again.
    if (driverEnabled(core, uri)) continue;
    if (core.addDriver(uri) != ERROR_NONE) {
      VEXO_ERROR("Agent::restore", "Cannot enable the saved driver for link %u, URI %s\n",
                 static_cast<unsigned>(d.link), d.uri.c_str());
      return ERROR_CANNOT_INITIALIZE;
    }
  }

  // The identity is replaced before the channels and nodes are added under it.
  core.setLocalRecord(image.local);
  core.coreInit(image.local.sid, image.local.din);

  // Saved positions map to the indexes the contexts get here: a live node's
  // pool already holds contexts of its own.
  std::vector<uint16_t> index(image.pool.size(), kNoChannel);
  for (size_t pos = 0; pos < image.pool.size(); ++pos) {
    const EngineImage::Channel& c = image.pool[pos];
    std::unique_ptr<ChannelContext> ctx;
    if (c.used) {
      ctx = restoredContext(c);
      // Nothing has arrived on it in this process yet; its first messages
      // need not ask for an acknowledgement because of that.
      ctx->ack_suppressed.store(1);
    }
    // Unused positions are appended too, with an empty context, so the saved gaps are kept.
    index[pos] = core.pool().append(std::move(ctx));
    if (index[pos] == kNoChannel) {
      VEXO_ERROR("Agent::restore", "Channel pool full: saved channel %zu not restored\n", pos);
    } else if (c.used) {
      std::printf("Restored channel %u: link=%u, uri=%s\n", static_cast<unsigned>(index[pos]),
                  static_cast<unsigned>(c.link), c.uri.c_str());
    }
  }

  for (EngineImage::Node& n : image.nodes) {
    // A node missing from the table is added; if it still cannot be found, its channels and data
    // objects are skipped.
    if (!core.nodes().contains(n.din)) core.nodes().addNode(n.din);
    NodeRef node = core.nodes().find(n.din);
    if (!node) continue;
    for (uint16_t pos : n.channels) {
      // pos is always below the pool size, as readEngineImage checked; only positions that found
      // no room are skipped.
      if (index[pos] == kNoChannel) continue;
      node->addChannel(index[pos]);
      std::printf("Restored channel %u for node DIN %llu\n", static_cast<unsigned>(index[pos]),
                  static_cast<ull>(n.din));
    }
    // Counted as a reception counts them, so that pulling them brings the
    // counters back to where they were.
    for (DDO& d : n.ddos) {
      // Taken before the move, since d is emptied by it.
      const uint32_t size = d.getPayloadSize();
      // A data object that the node refuses is dropped and not counted.
      if (node->pushDDO(std::make_unique<DDO>(std::move(d))) != ERROR_NONE) continue;
      core.statistics().add(_cor_rx_buffer_count, 1);
      // Example: a 100-byte payload adds one buffer and 100 plus kRxChargeOverhead bytes.
      core.statistics().add(_cor_rx_buffer_size, clampCharge(uint64_t{size} + kRxChargeOverhead));
    }
  }
  // Flushes the per-channel lines printed above.
  std::fflush(stdout);

  // Charged as a push charges them; the charge is released when they leave
  // the queue. The TX budget is not applied: the data was accepted once.
  for (auto& m : image.messages) {
    // The same charge goes to enqueueDME, so the amount released on dequeue equals the amount
    // added here.
    const int32_t charge = clampCharge(uint64_t{m->getPayloadSize()} + kTxChargeOverhead);
    core.statistics().add(_cor_tx_buffer_size, charge);
    core.enqueueDME(std::move(m), charge);
  }
  // The features are set last, after the queues hold their contents.
  core.setFeatures(image.features);
  VEXO_INFO("Agent::restore", "Restored %zu drivers, %zu channels, %zu nodes, %zu messages\n", image.drivers.size(),
            image.pool.size(), image.nodes.size(), image.messages.size());
  return ERROR_NONE;
}

}  // namespace

// --- capture, write, read --------------------------------------------------------

EngineImage captureEngine(Core& core) {
  EngineImage img;
  img.local = core.localInfo();
  img.features = core.features();
  // Drivers without a URI are not saved.
  for (const auto& e : core.drivers().entries())
    if (e.uri) img.drivers.push_back({e.uri->link, e.uri->text});
  // Nodes before the pool: every index a node holds is then below the pool
  // count read after it, even while contexts are being added.
  for (const node_network_info_t& n : core.nodes().listNodes()) {
    // A node that is listed but gone by the time it is looked up is left out.
    NodeRef node = core.nodes().find(n.din);
    if (node) img.nodes.push_back({n.din, node->channels(), node->snapshotDDO()});
  }
  const uint32_t count = core.pool().count();
  img.pool.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    const ChannelContext* ctx = core.pool().at(i);
    // A position with no context is saved as unused, so it keeps its place.
    img.pool.push_back(ctx ? EngineImage::Channel{true, ctx->link, ctx->uri.text} : EngineImage::Channel{});
  }
  for (std::unique_ptr<DME>& m : core.copyQueued(isSavedMessage)) {
    // Only DME_USR objects are kept; any others are destroyed with the returned vector.
    if (auto* usr = dynamic_cast<DME_USR*>(m.get())) {
      // Ownership moves from m to the image: the pointer is released first, then the same pointer
      // is wrapped again.
      m.release();
      img.messages.emplace_back(usr);
    }
  }
  return img;
}

// The record order here must match readEngineImage step for step, since a key means only its
// position.
bool writeEngineImage(const EngineImage& image, IConfigStorage& sink) {
  RecordWriter w(sink);
  uint8_t local[kNodeInfoPayloadSize];
  // The fixed-size local status record is always key 0.
  image.local.encode(local);
  if (!w.bytes(local, sizeof local)) return false;

  if (!w.u32(static_cast<uint32_t>(image.drivers.size()))) return false;
  // One record per driver, holding the link and the URI together.
  for (const auto& d : image.drivers)
    if (!w.linkAndUri(d.link, d.uri)) return false;

  if (!w.u32(static_cast<uint32_t>(image.pool.size()))) return false;
  for (const auto& c : image.pool) {
    // One flag record per position, so unused positions still keep their place.
    if (!w.u8(c.used ? 1 : 0)) return false;
    if (!c.used) continue;
    uint8_t uri[kSavedUriSize];
    putUri(uri, c.uri);
    // A used position adds two more records: the link, then the 256-byte URI.
    if (!w.u32(c.link) || !w.bytes(uri, sizeof uri)) return false;
  }

  if (!w.u32(static_cast<uint32_t>(image.nodes.size()))) return false;
  for (const auto& n : image.nodes) {
    // A node is at least three records (DIN, channel count and data object count), which readCount
    // relies on.
    if (!w.u64(n.din) || !w.u32(static_cast<uint32_t>(n.channels.size()))) return false;
    for (uint16_t c : n.channels)
      if (!w.u16(c)) return false;
    if (!w.u32(static_cast<uint32_t>(n.ddos.size()))) return false;
    for (const DDO& d : n.ddos)
      if (!writeDdo(w, d)) return false;
  }

  if (!w.u32(static_cast<uint32_t>(image.messages.size()))) return false;
  for (const auto& m : image.messages) {
    // The buffer has room for the largest header encoding; only its first kSavedHeaderSize bytes
    // are saved.
    uint8_t header[kMaxEncodedHeader];
    m->encodeHeader(header);
    const uint32_t size = m->getPayloadSize();
    if (!w.bytes(header, kSavedHeaderSize) || !w.u32(size)) return false;
    if (size != 0 && !w.bytes(m->getPayloadBuffer(), size)) return false;
  }
  // The features are the last record.
  return w.u32(image.features);
}

vexo_error_t readEngineImage(IConfigStorage& source, EngineImage* out) {
  RecordReader r(source);
  EngineImage img;

  uint8_t local[kNodeInfoPayloadSize];
  if (!r.bytes(local, sizeof local)) return refuse(r, "local status record missing");
  // Decoded fields are checked against the largest enum values, and byte 64 of the raw record must
  // be 0 or 1.
  img.local.decode(local, sizeof local);
  if (img.local.ddo_policy > ddo_policy_exponential_backoff_retry_on_failure ||
      img.local.discovery_state > discovery_full || local[64] > 1) {
    return refuse(r, "local status record out of range");
  }

  uint32_t n = 0;
  // Each driver is one record, with at most kMaxDrivers of them.
  if (!readCount(r, &n, 1, DriversTab::kMaxDrivers)) return refuse(r, "bad driver count");
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t rec[kSavedDriverSize];
    if (!r.bytes(rec, sizeof rec)) return refuse(r, "driver record missing");
    const uint32_t link = wire::getU32(rec);
    if (!validLink(link)) return refuse(r, "driver of an unknown link");
    img.drivers.push_back({static_cast<link_t>(link), uriText(rec + 4)});
  }

  uint32_t positions = 0;
  // Each position is at least its flag record, up to the pool capacity.
  if (!readCount(r, &positions, 1, ChannelPool::kCapacity)) return refuse(r, "bad channel count");
  img.pool.reserve(positions);
  for (uint32_t i = 0; i < positions; ++i) {
    uint8_t used = 0;
    // Any flag other than 0 or 1 is refused.
    if (!r.u8(&used) || used > 1) return refuse(r, "bad channel flag");
    EngineImage::Channel c;
    if (used == 1) {
      uint32_t link = 0;
      uint8_t uri[kSavedUriSize];
      if (!r.u32(&link) || !r.bytes(uri, sizeof uri)) return refuse(r, "channel record missing");
      if (!validLink(link)) return refuse(r, "channel of an unknown link");
      c = EngineImage::Channel{true, static_cast<link_t>(link), uriText(uri)};
    }
    img.pool.push_back(std::move(c));
  }

  uint32_t nodes = 0;
  // Each node takes at least three records; there is no other limit on the count.
  if (!readCount(r, &nodes, 3, UINT32_MAX)) return refuse(r, "bad node count");
  std::set<uint64_t> seen;
  for (uint32_t i = 0; i < nodes; ++i) {
    EngineImage::Node node;
    uint32_t channels = 0;
    if (!r.u64(&node.din)) return refuse(r, "node din missing");
    // DIN 0, the local DIN and repeats are refused; seen holds the DINs read so far.
    if (node.din == 0 || node.din == img.local.din || !seen.insert(node.din).second) {
      return refuse(r, "node din 0, local or repeated");
    }
    // A node cannot hold more distinct indexes than there are positions.
    if (!readCount(r, &channels, 1, positions)) return refuse(r, "bad channel index count");
    for (uint32_t k = 0; k < channels; ++k) {
      uint16_t c = 0;
      if (!r.u16(&c)) return refuse(r, "channel index missing");
      // Indexes must lie inside the saved pool and be distinct within a node; applyEngineImage
      // indexes its mapping with them unchecked.
      if (c >= positions || std::find(node.channels.begin(), node.channels.end(), c) != node.channels.end()) {
        return refuse(r, "channel index outside the pool or repeated");
      }
      node.channels.push_back(c);
    }
    uint32_t queued = 0;
    // Each data object takes at least two records: its record and its size.
    if (!readCount(r, &queued, 2, UINT32_MAX)) return refuse(r, "bad data object count");
    for (uint32_t k = 0; k < queued; ++k) {
      DDO d;
      if (vexo_error_t e = readDdo(r, &d); e != ERROR_NONE) return e;
      node.ddos.push_back(std::move(d));
    }
    img.nodes.push_back(std::move(node));
  }

  uint32_t messages = 0;
  // Each message likewise takes at least its header and its size.
  if (!readCount(r, &messages, 2, UINT32_MAX)) return refuse(r, "bad message count");
  for (uint32_t i = 0; i < messages; ++i) {
    std::unique_ptr<DME_USR> m;
    if (vexo_error_t e = readMessage(r, &m); e != ERROR_NONE) return e;
    img.messages.push_back(std::move(m));
  }

  if (!r.u32(&img.features)) return refuse(r, "features missing");
  // With a known total, leftover records are refused; a storage of unknown size is not checked
  // here.
  if (r.knowsTotal() && r.remaining() != 0) return refuse(r, "records after the last one");
  // A null out checks the store without keeping the result.
  if (out != nullptr) *out = std::move(img);
  return ERROR_NONE;
}

vexo_error_t decodeBackupFile(std::span<const uint8_t> bytes, EngineImage* out) {
  const BackupFileContents contents = parseBackupFile(bytes);
  // Any container error is reported as ERROR_INVALID_DME, as a bad record sequence is.
  if (contents.error != BackupFileError::kNone) return ERROR_INVALID_DME;
  // Reads straight from the parsed spans, so bytes must stay alive until readEngineImage returns.
  RecordListStorage records(contents.records);
  return readEngineImage(records, out);
}

// --- the service -----------------------------------------------------------------

vexo_error_t backupEngine(Core& core, IConfigStorage* storage, uint32_t a, uint32_t b) {
  // a and b pass through to the storage's open unchanged.
  if (storage == nullptr || !storage->open(IConfigStorage::kModeWrite, a, b)) {
    VEXO_ERROR("Agent::backup", "Failed to create the configuration file\n");
    return ERROR_UNKNOWN;
  }
  // A copy under the engine's locks, written with none held.
  const EngineImage image = captureEngine(core);
  const bool written = writeEngineImage(image, *storage);
  // close is called even after a refused record, so the storage ends its session;
  // FileConfigStorage then returns false and keeps the old file.
  const bool committed = storage->close();
  if (!written || !committed) {
    // When both steps failed, the refused record is the one reported.
    VEXO_ERROR("Agent::backup", "The storage %s\n", written ? "failed to commit the backup" : "refused a record");
    return ERROR_UNKNOWN;
  }
  VEXO_INFO("Agent::backup", "Saved %zu drivers, %zu channels, %zu nodes, %zu messages\n", image.drivers.size(),
            image.pool.size(), image.nodes.size(), image.messages.size());
  return ERROR_NONE;
}

vexo_error_t restoreEngine(Core& core, IConfigStorage* storage, uint32_t a, uint32_t b) {
  // Checked before the storage is opened, so this refusal leaves the storage untouched.
  if (core.threadsStarted()) {
    VEXO_ERROR("Agent::restore", "Cannot restore while the engine threads run; stop them first\n");
    return ERROR_THREADS_ALREADY_STARTED;
  }
  if (storage == nullptr || !storage->open(IConfigStorage::kModeRead, a, b)) {
    VEXO_ERROR("Agent::restore", "Failed to read the configuration file\n");
    return ERROR_UNKNOWN;
  }
  EngineImage image;
  const vexo_error_t r = readEngineImage(*storage, &image);
  // Closed before applying; its result is not checked, since every record has already been read.
  storage->close();
  if (r != ERROR_NONE) return r;
  // Applied only after the whole store has passed, so a bad store changes nothing in the engine.
  return applyEngineImage(core, std::move(image));
}

}  // namespace vexo
