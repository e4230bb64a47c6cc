// Backup and restore of the local node's state through an IConfigStorage:
// the local status record, the drivers, the channel pool, every known node
// with its channels and unpulled data objects, the user messages waiting in
// the TX queue, and the local features.
//
// Records, in key order (integers little-endian):
//   72 bytes        the local status record
//   4               N, drivers; then N x 260: link (u32), URI text NUL-padded to 256
//   4               C, channel pool positions; then per position a used flag
//                   (1 byte, 0 or 1) and, when used, link (4) and URI text (256)
//   4               M, nodes (neither din 0 nor the local din); then per node:
//                   din (8), L (4), L x channel index (2), Q (4), then Q data
//                   objects: a 40-byte record, payload size (4), and the
//                   payload when the size is not 0
//   4               T, queued user messages; then per message its 36-byte
//                   header, payload size (4), and the payload when not 0
//   4               local features
//
// Threads and locks: a backup may run while the engine threads run. It takes
// a copy of the state under each structure's own lock (the TX queue under the
// TX mutex), then writes it with no engine lock held, so a storage that
// blocks never stalls the engine. A restore reads and checks the whole store
// first, again with no lock held, and refuses while the engine threads run:
// it replaces the node's identity, which every send, handshake and
// acceptance decision of those threads reads.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "dme/ddo/ddo.h"
#include "dme/dme_usr.h"
#include "functionalities/backup/config_storage.h"
#include "vexo_types.h"

namespace vexo {

class Core;

constexpr uint32_t kSavedUriSize = 256;
constexpr uint32_t kSavedDriverSize = 4 + kSavedUriSize;
constexpr uint32_t kSavedDdoSize = 40;

// The saved state, as it travels between the engine and a storage.
struct EngineImage {
  struct Driver {
    link_t link = _LINK_NONE;
    std::string uri;
  };
  struct Channel {
    bool used = false;
    link_t link = _LINK_NONE;
    std::string uri;
  };
  struct Node {
    uint64_t din = 0;
    std::vector<uint16_t> channels;  // positions in `pool`
    std::vector<DDO> ddos;           // queue order
  };

  node_info_t local;
  std::vector<Driver> drivers;
  std::vector<Channel> pool;
  std::vector<Node> nodes;
  std::vector<std::unique_ptr<DME_USR>> messages;  // TX queue order
  uint32_t features = 0;
};

// A copy of the engine's state (each structure under its own lock).
EngineImage captureEngine(Core& core);
// Writes the record sequence from key 0; false when the storage refuses one.
bool writeEngineImage(const EngineImage& image, IConfigStorage& sink);
// Reads and checks the record sequence of an open storage: every count
// against the records the storage holds and the limits of the engine, every
// size against the largest payload accepted. Touches no engine.
// ERROR_INVALID_DME for a bad store.
vexo_error_t readEngineImage(IConfigStorage& source, EngineImage* out);
// The whole check of a backup file's bytes: container, then records. Pure.
vexo_error_t decodeBackupFile(std::span<const uint8_t> bytes, EngineImage* out);

// The service. Results:
//   backup:  ERROR_UNKNOWN when the storage cannot be created, refuses a
//            record or fails to commit.
//   restore: ERROR_UNKNOWN when the storage cannot be opened;
//            ERROR_THREADS_ALREADY_STARTED while the engine threads run;
//            ERROR_INVALID_DME for a damaged, truncated or inconsistent store;
//            ERROR_CORE_ALREADY_INITIALIZED when the node is in a network and
//            may not be re-initialised; ERROR_CANNOT_MAP_NODE when the channel
//            pool has no room for the saved channels. In all these cases
//            nothing changed. ERROR_CANNOT_INITIALIZE when a saved driver
//            cannot be enabled (the first step: drivers enabled before it in
//            the same restore stay, nothing else changed).
vexo_error_t backupEngine(Core& core, IConfigStorage* storage, uint32_t a, uint32_t b);
vexo_error_t restoreEngine(Core& core, IConfigStorage* storage, uint32_t a, uint32_t b);

}  // namespace vexo
