// How the RPC server grows its flow-control windows: a PING rides along
// with incoming DATA, and what arrives until its acknowledgement estimates
// the bandwidth-delay product. While the sample fills most of the window
// and the bandwidth still rises, the windows grow to twice the sample, up
// to max_window.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "platform/http2/budget.h"

namespace dorn::rpc {

class BandwidthEstimate {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::int32_t initial_window = 65535;
  static constexpr std::int32_t max_window = 16777216;
  // Opaque data of the measuring PING, told apart by its acknowledgement.
  static constexpr std::array<std::uint8_t, 8> ping_data = {'d', 'o', 'r', 'n', 'b', 'd', 'p', '1'};

  // `bytes` of DATA arrived. True when the measuring PING is to go out now.
  // Over its budget the connection's window does not grow (a larger window
  // is more credit), and no sample is taken.
  bool on_data(std::size_t bytes, const http2::ConnectionBudget& budget);

  // The measuring PING's acknowledgement: the size the connection's window
  // and the calls' initial window grow to, or 0 when they stay.
  std::int32_t on_ack(const http2::ConnectionBudget& budget);

 private:
  std::int32_t window_ = initial_window;
  bool pinging_ = false;
  std::size_t sample_ = 0;
  Clock::time_point sent_{};
  double bandwidth_max_ = 0;
};

}  // namespace dorn::rpc
