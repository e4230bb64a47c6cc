// A platform without Bluetooth: every step succeeds, nothing is transmitted,
// and no event ever comes, so sub-channels stay silent and no beacon is heard.
#include <memory>

#include "logger.h"
#include "platform/ble_radio.h"

namespace vexo::platform {

namespace {

class BleRadioNone final : public BleRadio {
 public:
  void attach(BleRadioEvents*) override {}
  bool initStack() override {
    VEXO_INFO("BleRadioNone::initStack", "[BLE] No Bluetooth radio on this platform: nothing is sent or received\n");
    return true;
  }
  bool setupGattServer(const std::string&, const char* const (&)[4]) override { return true; }
  bool startAdvertising() override { return true; }
  bool stopAdvertising() override { return true; }
  bool stopScan() override { return true; }
  void connect(const std::string&) override {}
  void subscribe(const std::string&) override {}
  void disconnect(const std::string&) override {}
  // Reported as sent: the sub-channel behaves as one whose peer never answers.
  int32_t transmit(const std::string&, bool, const uint8_t*, uint32_t length) override {
    return static_cast<int32_t>(length);
  }
  int32_t sendBeacon(const uint8_t*, uint32_t) override { return 0; }
};

}  // namespace

std::unique_ptr<BleRadio> makeBleRadio() { return std::make_unique<BleRadioNone>(); }

}  // namespace vexo::platform
