// The Bluetooth Low Energy radio under the BLE driver, in the engine's own
// terms: peers are address texts, packets are byte runs. The driver keeps all
// sub-channel bookkeeping; a radio only moves bytes and reports what happened.
// ble_radio_none.cpp is the radio of a platform without Bluetooth; a port with
// a BLE stack writes another implementation of the same calls.
//
// Threads: the driver calls a radio from the host's thread (setup and
// teardown), the core's threads (transmit, disconnect, beacons) and its own
// worker (connect, subscribe), never while it holds its lock. A radio may
// report events from any thread of its own, also from inside one of these
// calls. Any call may throw: the driver catches it and treats the step as
// failed. None of them may block for long: connect and subscribe start an
// attempt whose outcome comes back as an event.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace vexo::platform {

// What a radio tells its driver. Each call returns promptly.
class BleRadioEvents {
 public:
  virtual ~BleRadioEvents() = default;
  // The link to `address` is up: the subscription to its characteristics is due.
  virtual void bleConnected(const std::string& address) = 0;
  // A packet from `address`. False when the sub-channel has no room for it:
  // the packet is not taken, and the radio holds it back (flow control) or
  // drops the link.
  virtual bool bleReceived(const std::string& address, const uint8_t* data, uint32_t length) = 0;
  // The link to `address` is gone (the peer left or the attempt failed).
  virtual void bleDisconnected(const std::string& address) = 0;
  // A discovery datagram heard from a neighbour.
  virtual void bleBeacon(const uint8_t* data, uint32_t length) = 0;
};

class BleRadio {
 public:
  virtual ~BleRadio() = default;
  // Where events go from now on; not owned. Set once, before `initStack`.
  virtual void attach(BleRadioEvents* events) = 0;

  virtual bool initStack() = 0;
  // Publishes the service `serviceUuid` with the four characteristics `uuids`.
  virtual bool setupGattServer(const std::string& serviceUuid, const char* const (&uuids)[4]) = 0;
  virtual bool startAdvertising() = 0;
  virtual bool stopAdvertising() = 0;
  virtual bool stopScan() = 0;

  // Starts connecting to `address`; bleConnected or bleDisconnected follows.
  virtual void connect(const std::string& address) = 0;
  // Starts subscribing to the characteristics of a connected `address`.
  virtual void subscribe(const std::string& address) = 0;
  // Drops the link to `address`, if any. No event follows.
  virtual void disconnect(const std::string& address) = 0;
  // Sends on the link to `address`; `server` when the peer connected to us.
  // Bytes sent, or -1.
  virtual int32_t transmit(const std::string& address, bool server, const uint8_t* data, uint32_t length) = 0;
  // Sends one discovery datagram to the neighbours; 0 on success, -1 otherwise.
  virtual int32_t sendBeacon(const uint8_t* data, uint32_t length) = 0;
};

// The radio of this platform.
std::unique_ptr<BleRadio> makeBleRadio();

}  // namespace vexo::platform
