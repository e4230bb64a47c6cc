// Where a node is reached: a link kind plus a text whose meaning depends on the
// link, parsed by the driver kind that serves the link.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "vexo_types.h"

namespace vexo {

constexpr size_t kUriTextMax = 256;

// Base of parsed URIs. `valid` is 1 when the text was accepted.
class IFUri {
 public:
  virtual ~IFUri() = default;
  uint8_t valid = 0;
};

// "host:port". Invalid unless the first colon stands at position 1..255.
class Uri_Inet4 : public IFUri {
 public:
  explicit Uri_Inet4(const char* text);
  int32_t port = 0;
  std::string host;      // empty when invalid
  std::string portText;  // empty when invalid
};

// BLE address text, kept as its first 127 characters.
class Uri_Ble : public IFUri {
 public:
  explicit Uri_Ble(const char* text);
  std::string text;
};

struct node_uri_t {
  node_uri_t() = default;
  // Link 0 reads "none:", link 1 "vexo:"; other links keep the first 256
  // characters and are parsed by the registry row of the link. A null text is
  // the empty text.
  node_uri_t(link_t link, const char* text);

  link_t link = _LINK_NONE;
  std::string text;
  // Parsed form, null when the link has no URI kind or the text is invalid.
  // Shared so that copies of a URI stay valid on their own.
  std::shared_ptr<IFUri> parsed;

  template <class T>
  const T* as() const { return dynamic_cast<const T*>(parsed.get()); }
};

}  // namespace vexo
