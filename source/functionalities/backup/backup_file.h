// The backup file: the records of a backup in a container of our own.
//
//   offset 0   magic "VXBK"
//          4   format version (u32, kBackupFileVersion)
//          8   record count (u32)
//         12   per record: length (u32), then that many bytes
//    end - 4   CRC-32 (IEEE) of every byte before it (u32)
//
// Integers little-endian. parseBackupFile is a pure function of the bytes, so
// it can be fed anything (a fuzzer included) without touching an engine.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "functionalities/backup/config_storage.h"

namespace vexo {

constexpr uint32_t kBackupFileVersion = 1;
constexpr size_t kBackupFileHeaderSize = 12;
constexpr size_t kBackupFileTrailerSize = 4;
// Larger files are neither written nor read: the engine's byte counters are
// signed 32-bit, so a node never holds more than this.
constexpr uint64_t kBackupFileMaxSize = 0x7FFFFFFFu;

enum class BackupFileError {
  kNone,
  kTooShort,      // fewer bytes than an empty container
  kTooLarge,      // above kBackupFileMaxSize
  kBadMagic,
  kBadVersion,
  kBadChecksum,
  kBadRecord,     // a count or length that runs past the end
  kTrailingBytes  // bytes left between the last record and the checksum
};

const char* describe(BackupFileError e);

struct BackupFileContents {
  BackupFileError error = BackupFileError::kNone;
  uint32_t version = 0;  // as found, also when it is refused
  // Views into the parsed bytes, in key order; empty unless error is kNone.
  std::vector<std::span<const uint8_t>> records;
};

uint32_t crc32(std::span<const uint8_t> bytes);
BackupFileContents parseBackupFile(std::span<const uint8_t> bytes);
std::vector<uint8_t> buildBackupFile(const std::vector<std::vector<uint8_t>>& records);

// The records of a backup file, over the IConfigStorage interface. Writing
// collects the records and close() replaces the file in one step (a new file
// renamed over the old one), so a failed backup never leaves half a file in
// its place. open() for reading fails only when the file cannot be read; a
// file whose container is damaged opens as a store without records (and
// fileError() says why), so a restore refuses it as it would any bad store.
//
// Not thread-safe: one backup or restore at a time.
class FileConfigStorage : public IConfigStorage {
 public:
  explicit FileConfigStorage(std::string path) : path_(std::move(path)) {}

  bool open(uint8_t mode, uint32_t a, uint32_t b) override;
  bool close() override;
  bool write(uint32_t key, const uint8_t* data, uint32_t length) override;
  bool read(uint32_t key, uint8_t* buffer, uint32_t length) override;
  uint32_t recordCount() override;

  BackupFileError fileError() const { return fileError_; }

 private:
  enum class Mode { kClosed, kWriting, kReading };

  std::string path_;
  Mode mode_ = Mode::kClosed;
  // Writing: the records so far, and whether one was refused.
  std::vector<std::vector<uint8_t>> pending_;
  uint64_t pendingBytes_ = 0;
  bool writeFailed_ = false;
  // Reading: the file's bytes and the records found in them.
  std::vector<uint8_t> image_;
  BackupFileContents contents_;
  BackupFileError fileError_ = BackupFileError::kNone;
};

}  // namespace vexo
