// The three operations of `server`.
#include "grpc/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

#include "log/log.h"
#include "log/quote.h"
#include "network/adapter.h"
#include "network/json.h"
#include "network/wol.h"
#include "platform/net/datagram.h"

namespace dorn::grpc {
namespace asio = boost::asio;

namespace {

protobuf::Response answer(std::string messages) {
  protobuf::Response r;
  r.set_rescode("C200");
  r.set_messages(std::move(messages));
  return r;
}

}  // namespace

protobuf::Call<protobuf::Response> server::ScanDevice(rpc::Context& ctx, const protobuf::ScanDeviceRequest& req) {
  log::printf("ScanDeviceRequest: {}", log::escaped(req.target()));
  log::printf("ScanDeviceRequest: {}", log::escaped(req.messages()));

  std::string address = req.target() + ":" + searchPort;
  // Owned by this frame: closed whichever way the call ends.
  asio::ip::udp::socket socket(co_await asio::this_coro::executor);
  if (net::DatagramError e = co_await net::connect_datagram(socket, address, net::Family::v4)) {
    log::printf("{}", log::escaped(e.text));  // quotes the client's target
    auto code = e.kind == net::DatagramError::Kind::bad_address ? rpc::Code::INVALID_ARGUMENT : rpc::Code::UNAVAILABLE;
    co_return rpc::Status{code, std::move(e.text)};
  }
  if (!req.messages().empty()) {
    // A payload too large for one datagram fails here; the probe is best effort.
    co_await socket.async_send(asio::buffer(req.messages()), asio::as_tuple(asio::use_awaitable));
  }
  asio::steady_timer pause(socket.get_executor(), std::chrono::seconds(1));
  co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return answer("SUCCESS");
}

protobuf::Call<protobuf::Response> server::GetNICList(rpc::Context& ctx, const protobuf::GetNetworkInterface& req) {
  log::printf("GetNetworkInterface {}", log::escaped(req.command()));
  // The listing does not wait in the system (a look at the kernel's change
  // messages, and a dump only after a change, which the kernel answers at
  // once), so it runs on this call's own thread: a hop to another thread
  // and back would cost more than the listing itself.
  struct Encoded {
    bool listed = false;
    std::string text;  // the JSON, or why nothing was listed
  };
  Encoded listing = [] {
    network::Listing l = network::GetNICList();
    if (!l.listed) return Encoded{false, std::move(l.failure)};
    return Encoded{true, network::encode_json(l.interfaces)};
  }();
  if (!listing.listed) co_return rpc::Status{rpc::Code::INTERNAL, std::move(listing.text)};
  co_return answer(std::move(listing.text));
}

protobuf::Call<protobuf::Response> server::SendWOL(rpc::Context& ctx, const protobuf::SendWOLRequest& req) {
  log::printf("SendWOL {}", log::escaped(req.ipaddress()));
  log::printf("SendWOL {}", log::escaped(req.macaddress()));
  log::printf("SendWOL {}", req.port());
  network::OPTIONS options{req.ipaddress(), req.macaddress(), req.port()};
  network::SendFailure failure = co_await network::Send(std::move(options));
  // Network outcomes are not the client's concern; a request that could
  // not make a packet is.
  if (failure.kind == network::SendFailure::Kind::bad_mac) {
    co_return rpc::Status{rpc::Code::INVALID_ARGUMENT, std::move(failure.text)};
  }
  co_return answer("SUCCESS");
}

}  // namespace dorn::grpc
