/*
 * Parses node URI text by link kind. node_uri_t fixes the text for the none and vexo links. For
 * other links it asks DriverRegistry to build the parsed form and keeps it only when valid.
 * Uri_Inet4 splits host:port, and Uri_Ble keeps the text and is always valid.
 */
#include "drivers/node_uri.h"

#include <cstring>

#include "drivers/driver_registry.h"
#include "logger.h"

namespace vexo {

Uri_Inet4::Uri_Inet4(const char* text) {
  const char* t = text ? text : "";
  const size_t len = strnlen(t, kUriTextMax);
  const void* colon = std::memchr(t, ':', len);
  const size_t pos = colon ? static_cast<size_t>(static_cast<const char*>(colon) - t) : 0;
  if (colon == nullptr || pos < 1 || pos > kUriTextMax - 1) {
    VEXO_ERROR("Uri_Inet4::Uri_Inet4", "Error: invalid URI for Inet4 driver for suri: %s\n", t);
    return;
  }
  host.assign(t, pos);
  portText.assign(t + pos + 1, len - pos - 1);
  int32_t value = 0;
  // Digits are read up to the first non-digit: "host:80x" gives port 80, and an empty port gives
  // 0.
  for (char c : portText) {
    if (c < '0' || c > '9') break;
    if (value > 100000) break;  // no port is that large; stop before overflow
    value = value * 10 + (c - '0');
  }
  port = value;
  valid = 1;
}

Uri_Ble::Uri_Ble(const char* t) : text(t ? std::string(t, strnlen(t, 127)) : std::string()) { valid = 1; }

node_uri_t::node_uri_t(link_t l, const char* t) : link(l) {
  if (l == _LINK_NONE) {
    text = "none:";
    return;
  }
  if (l == _LINK_VEXO) {
    text = "vexo:";
    return;
  }
  const char* src = t ? t : "";
  text.assign(src, strnlen(src, kUriTextMax));
  std::unique_ptr<IFUri> p = DriverRegistry::parseUri(l, text.c_str());
  if (p && p->valid) parsed = std::move(p);
}

}  // namespace vexo
