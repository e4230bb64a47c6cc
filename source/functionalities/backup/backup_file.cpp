/*
 * Reads and writes the backup container: a fixed header, length-prefixed records, and a CRC-32
 * trailer over every byte before it. parseBackupFile checks the size, magic, version, checksum and
 * record bounds, in that order, and returns views into the caller's bytes; buildBackupFile lays
 * out the same format from owned records. FileConfigStorage serves these records over
 * IConfigStorage. In write mode it collects records under consecutive keys, and close writes them
 * to a temporary file that is renamed over the path. In read mode it loads and parses the whole
 * file in open. Its parsed views point into image_, so image_ must outlive contents_.
 */
#include "functionalities/backup/backup_file.h"

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <utility>

#include "logger.h"
#include "wire.h"

namespace vexo {

namespace {

constexpr uint8_t kMagic[4] = {'V', 'X', 'B', 'K'};

// Builds the 256-entry table of the reflected CRC-32 at compile time. Each entry is its index
// shifted right eight times, with the polynomial folded in whenever the bit shifted out is 1.
constexpr std::array<uint32_t, 256> makeCrcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1u) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}
constexpr std::array<uint32_t, 256> kCrcTable = makeCrcTable();

}  // namespace

const char* describe(BackupFileError e) {
  switch (e) {
    case BackupFileError::kNone: return "no error";
    case BackupFileError::kTooShort: return "too short to be a backup file";
    case BackupFileError::kTooLarge: return "too large";
    case BackupFileError::kBadMagic: return "not a backup file";
    case BackupFileError::kBadVersion: return "unsupported format version";
    case BackupFileError::kBadChecksum: return "checksum mismatch";
    case BackupFileError::kBadRecord: return "a record runs past the end";
    case BackupFileError::kTrailingBytes: return "bytes after the last record";
  }
  return "unknown";
}

// Table-driven CRC-32 with an all-ones start and a final inversion, so an empty span yields 0.
uint32_t crc32(std::span<const uint8_t> bytes) {
  uint32_t c = 0xFFFFFFFFu;
  for (uint8_t b : bytes) c = kCrcTable[(c ^ b) & 0xFFu] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

BackupFileContents parseBackupFile(std::span<const uint8_t> bytes) {
  BackupFileContents out;
  // Every failure clears the records, so a caller that ignores the error still sees none; version
  // keeps whatever was already read.
  auto fail = [&out](BackupFileError e) {
    out.error = e;
    out.records.clear();
    return out;
  };
  // An empty container is the 12-byte header plus the 4-byte trailer, 16 bytes, with a count of 0.
  if (bytes.size() < kBackupFileHeaderSize + kBackupFileTrailerSize) return fail(BackupFileError::kTooShort);
  if (bytes.size() > kBackupFileMaxSize) return fail(BackupFileError::kTooLarge);
  if (std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) return fail(BackupFileError::kBadMagic);
  // The version comes before the checksum: another version may sum differently.
  out.version = wire::getU32(bytes.data() + 4);
  if (out.version != kBackupFileVersion) return fail(BackupFileError::kBadVersion);
  // end is the checksum's offset; the records must finish exactly there.
  const size_t end = bytes.size() - kBackupFileTrailerSize;
  if (crc32(bytes.first(end)) != wire::getU32(bytes.data() + end)) return fail(BackupFileError::kBadChecksum);

  const uint32_t count = wire::getU32(bytes.data() + 8);
  size_t pos = kBackupFileHeaderSize;
  // Every record takes at least its length word: a larger count cannot be
  // there, whatever the lengths say.
  if (count > (end - pos) / 4) return fail(BackupFileError::kBadRecord);
  out.records.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    if (end - pos < 4) return fail(BackupFileError::kBadRecord);
    const uint32_t length = wire::getU32(bytes.data() + pos);
    pos += 4;
    // Compared against the space left, so pos + length is never computed and cannot overflow.
    if (length > end - pos) return fail(BackupFileError::kBadRecord);
    // The span only views the caller's bytes and is valid only as long as they are.
    out.records.push_back(bytes.subspan(pos, length));
    pos += length;
  }
  // Example: a count of 1 with a 2-byte record, but 7 bytes between header and checksum: pos stops
  // one short of end, giving kTrailingBytes.
  if (pos != end) return fail(BackupFileError::kTrailingBytes);
  return out;
}

std::vector<uint8_t> buildBackupFile(const std::vector<std::vector<uint8_t>>& records) {
  // Each record costs its 4-byte length word plus its bytes; with no records the size is 16.
  size_t size = kBackupFileHeaderSize + kBackupFileTrailerSize;
  for (const auto& r : records) size += 4 + r.size();
  std::vector<uint8_t> out(size);
  std::memcpy(out.data(), kMagic, sizeof kMagic);
  wire::putU32(out.data() + 4, kBackupFileVersion);
  wire::putU32(out.data() + 8, static_cast<uint32_t>(records.size()));
  size_t pos = kBackupFileHeaderSize;
  for (const auto& r : records) {
    wire::putU32(out.data() + pos, static_cast<uint32_t>(r.size()));
    pos += 4;
    // Skipped for empty records, whose data() may be null.
    if (!r.empty()) std::memcpy(out.data() + pos, r.data(), r.size());
    pos += r.size();
  }
  // pos now equals size - 4, so the checksum covers the header and every record.
  wire::putU32(out.data() + pos, crc32(std::span<const uint8_t>(out.data(), pos)));
  return out;
}

// --- FileConfigStorage ---------------------------------------------------------

bool FileConfigStorage::open(uint8_t mode, uint32_t, uint32_t) {
  // Every field left from an earlier session is reset first, whatever mode is asked for.
  pending_.clear();
  pendingBytes_ = 0;
  writeFailed_ = false;
  image_.clear();
  contents_ = BackupFileContents{};
  fileError_ = BackupFileError::kNone;
  mode_ = Mode::kClosed;
  // Writing touches no file until close; the file on disk is unchanged here.
  if (mode == kModeWrite) {
    mode_ = Mode::kWriting;
    return true;
  }
  if (mode != kModeRead) return false;

  // Opened at the end so that tellg gives the file size.
  std::ifstream in(path_, std::ios::binary | std::ios::ate);
  if (!in) return false;
  const std::streamoff size = in.tellg();
  if (size < 0) return false;
  mode_ = Mode::kReading;
  // An oversized file still opens in read mode, with no records and fileError set.
  if (static_cast<uint64_t>(size) > kBackupFileMaxSize) {
    fileError_ = BackupFileError::kTooLarge;
  } else {
    image_.resize(static_cast<size_t>(size));
    in.seekg(0);
    // A failed read is the only case after opening the file that returns false; the mode goes back
    // to closed.
    if (!in.read(reinterpret_cast<char*>(image_.data()), size)) {
      mode_ = Mode::kClosed;
      image_.clear();
      return false;
    }
    contents_ = parseBackupFile(image_);
    fileError_ = contents_.error;
  }
  if (fileError_ != BackupFileError::kNone) {
    VEXO_ERROR("FileConfigStorage::open", "Backup file %s refused: %s\n", path_.c_str(), describe(fileError_));
  }
  // True even for a damaged container: recordCount is then 0, and a reader of the records refuses
  // it.
  return true;
}

bool FileConfigStorage::write(uint32_t key, const uint8_t* data, uint32_t length) {
  // A refused record sticks: later writes fail, and close keeps the existing file.
  if (mode_ != Mode::kWriting || writeFailed_) return false;
  const uint64_t total = pendingBytes_ + 4 + length;
  // Keys must arrive as 0, 1, 2, ... with no gaps or repeats. pendingBytes_ also counts each
  // record's length word, e.g. records of 10 and 0 bytes total 18.
  if (key != pending_.size() || (length != 0 && data == nullptr) ||
      total > kBackupFileMaxSize - kBackupFileHeaderSize - kBackupFileTrailerSize) {
    writeFailed_ = true;
    return false;
  }
  pending_.emplace_back(data, data + length);
  pendingBytes_ = total;
  return true;
}

bool FileConfigStorage::read(uint32_t key, uint8_t* buffer, uint32_t length) {
  if (mode_ != Mode::kReading || key >= contents_.records.size()) return false;
  const std::span<const uint8_t> r = contents_.records[key];
  // The caller's length must equal the record's exactly; there are no partial reads.
  if (r.size() != length || (length != 0 && buffer == nullptr)) return false;
  if (length != 0) std::memcpy(buffer, r.data(), length);
  return true;
}

uint32_t FileConfigStorage::recordCount() {
  return mode_ == Mode::kReading ? static_cast<uint32_t>(contents_.records.size()) : 0;
}

bool FileConfigStorage::close() {
  // mode_ is closed from here on, so a second close returns false.
  const Mode mode = std::exchange(mode_, Mode::kClosed);
  image_.clear();
  contents_ = BackupFileContents{};
  if (mode != Mode::kWriting) return mode == Mode::kReading;
  // pending_ is cleared after the move so that it is left empty rather than in a moved-from state.
  std::vector<std::vector<uint8_t>> records = std::move(pending_);
  pending_.clear();
  // After a refused write, the existing file is left in place.
  if (writeFailed_) return false;

  const std::vector<uint8_t> bytes = buildBackupFile(records);
  const std::string tmp = path_ + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size())) ||
        !out.flush()) {
      out.close();
      std::error_code ignored;
      // The partial temporary file is removed; a failure to remove it is ignored.
      std::filesystem::remove(tmp, ignored);
      VEXO_ERROR("FileConfigStorage::close", "Cannot write the backup file %s\n", tmp.c_str());
      return false;
    }
  }
  std::error_code ec;
  // Only a fully written and flushed file ever replaces path_.
  std::filesystem::rename(tmp, path_, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);
    VEXO_ERROR("FileConfigStorage::close", "Cannot replace the backup file %s: %s\n", path_.c_str(),
               ec.message().c_str());
    return false;
  }
  return true;
}

}  // namespace vexo
