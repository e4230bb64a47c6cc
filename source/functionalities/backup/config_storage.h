// IConfigStorage: where a backup of the engine state goes and where a restore
// reads it from, as a sequence of records numbered from 0. The host supplies
// it (FileConfigStorage keeps the records in a file of our own format).
//
// Threads: the engine calls a storage on the thread that asked for the backup
// or restore, and never while it holds an engine lock, so an implementation
// may block (disk, an interpreter lock) without stalling the engine threads.
#pragma once

#include <cstdint>

namespace vexo {

class IConfigStorage {
 public:
  static constexpr uint8_t kModeWrite = 0;
  static constexpr uint8_t kModeRead = 1;
  // recordCount() of a store that cannot tell how many records it holds.
  static constexpr uint32_t kUnknownRecordCount = 0xFFFFFFFFu;

  virtual ~IConfigStorage() = default;

  // kModeWrite: start a new sequence; kModeRead: open the stored one. `a`
  // and `b` are the caller's two arguments, passed through unchanged. False:
  // the store cannot be created or read.
  virtual bool open(uint8_t mode, uint32_t a, uint32_t b) = 0;
  // Ends the access; after writing it commits the sequence. False: the commit
  // failed and the stored sequence must not be trusted.
  virtual bool close() = 0;
  // Stores record `key` (keys arrive in order from 0). False: not stored.
  virtual bool write(uint32_t key, const uint8_t* data, uint32_t length) = 0;
  // Fills `buffer` with record `key`, which must hold exactly `length` bytes.
  // False (buffer contents unspecified) when there is no such record or it
  // has another size.
  virtual bool read(uint32_t key, uint8_t* buffer, uint32_t length) = 0;
  // Records held after open for reading; a restore checks every count it
  // reads against it.
  virtual uint32_t recordCount() { return kUnknownRecordCount; }
};

}  // namespace vexo
