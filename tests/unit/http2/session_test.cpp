// The HTTP/2 session wrapper against a real nghttp2 client session, bytes
// passed in memory.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/http2/session.h"

namespace {

using namespace dorn::http2;

// A minimal nghttp2 client that records what it receives.
struct Client {
  nghttp2_session* s = nullptr;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool closed = false;

  Client() {
    nghttp2_session_callbacks* cb;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_header_callback(
        cb, [](nghttp2_session*, const nghttp2_frame*, const uint8_t* n, size_t nl, const uint8_t* v, size_t vl,
               uint8_t, void* u) {
          static_cast<Client*>(u)->headers.emplace_back(std::string((const char*)n, nl), std::string((const char*)v, vl));
          return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cb, [](nghttp2_session*, uint8_t, int32_t, const uint8_t* d, size_t l, void* u) {
          static_cast<Client*>(u)->body.append((const char*)d, l);
          return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, [](nghttp2_session*, int32_t, uint32_t, void* u) {
      static_cast<Client*>(u)->closed = true;
      return 0;
    });
    nghttp2_session_client_new(&s, cb, this);
    nghttp2_session_callbacks_del(cb);
    nghttp2_submit_settings(s, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~Client() { nghttp2_session_del(s); }

  int32_t request(const char* path) {
    const nghttp2_nv nv[] = {
        {(uint8_t*)":method", (uint8_t*)"GET", 7, 3, 0},
        {(uint8_t*)":scheme", (uint8_t*)"http", 7, 4, 0},
        {(uint8_t*)":path", (uint8_t*)path, 5, strlen(path), 0},
        {(uint8_t*)":authority", (uint8_t*)"localhost", 10, 9, 0},
    };
    return nghttp2_submit_request(s, nullptr, nv, 4, nullptr, nullptr);
  }
};

// Moves bytes both ways until neither side has anything more to send.
void pump(Client& c, Session& server) {
  for (int round = 0; round < 100; ++round) {
    bool moved = false;
    const uint8_t* data;
    ssize_t n;
    while ((n = nghttp2_session_mem_send(c.s, &data)) > 0) {
      ASSERT_FALSE(server.feed({data, static_cast<size_t>(n)}));
      moved = true;
    }
    for (auto out = server.take_output(); !out.empty(); out = server.take_output()) {
      ASSERT_LE(out.size(), 32768u);
      ASSERT_EQ(nghttp2_session_mem_recv(c.s, out.data(), out.size()), static_cast<ssize_t>(out.size()));
      moved = true;
    }
    if (!moved) return;
  }
}

// A body that has nothing until it is given bytes, then ends with trailers.
struct LateBody : DataSource {
  std::string data;
  bool ready = false;
  size_t pos = 0;
  Header trailer[1] = {{"x-done", "yes"}};
  DataChunk read(int32_t, std::span<uint8_t> buf) override {
    if (!ready) return {0, DataState::deferred};
    const size_t n = std::min(buf.size(), data.size() - pos);
    std::copy_n(data.data() + pos, n, buf.data());
    pos += n;
    return {n, pos == data.size() ? DataState::end_with_trailers : DataState::more};
  }
  std::span<const Header> trailers(int32_t) override { return trailer; }
};

struct Answering : SessionHandler {
  Session* session = nullptr;
  LateBody body;
  std::string path;
  bool throw_on_header = false;
  void on_header(int32_t, std::string_view name, std::string_view value) override {
    if (throw_on_header) throw std::runtime_error("handler failed");
    if (name == ":path") path = value;
  }
  void on_headers_end(int32_t id, bool) override {
    const Header h[] = {{":status", "200"}, {"content-type", "text/plain"}};
    session->submit_response(id, h, &body);
  }
};

TEST(Http2Session, DeferredBodyResumesAndEndsWithTrailers) {
  Answering handler;
  SessionOptions opt;
  opt.settings = {{NGHTTP2_SETTINGS_MAX_FRAME_SIZE, 16384}};
  Session server(handler, opt);
  handler.session = &server;
  Client client;
  const int32_t id = client.request("/hello");
  pump(client, server);
  EXPECT_EQ(handler.path, "/hello");
  EXPECT_EQ(client.headers.size(), 2u);  // the head, and nothing of the body yet
  EXPECT_FALSE(client.closed);

  handler.body.data = std::string(100000, 'z');  // beyond one frame and one batch
  handler.body.ready = true;
  ASSERT_FALSE(server.resume_data(id));
  pump(client, server);
  EXPECT_EQ(client.body.size(), handler.body.data.size());
  EXPECT_TRUE(client.body == handler.body.data);
  ASSERT_EQ(client.headers.size(), 3u);
  EXPECT_EQ(client.headers[2], (std::pair<std::string, std::string>{"x-done", "yes"}));
  EXPECT_TRUE(client.closed);
}

TEST(Http2Session, HandlerExceptionComesOutOfFeed) {
  Answering handler;
  handler.throw_on_header = true;
  Session server(handler, {});
  handler.session = &server;
  Client client;
  client.request("/x");
  const uint8_t* data;
  std::string bytes;
  for (ssize_t n; (n = nghttp2_session_mem_send(client.s, &data)) > 0;) bytes.append((const char*)data, n);
  EXPECT_THROW(server.feed({(const uint8_t*)bytes.data(), bytes.size()}), std::runtime_error);
}

TEST(Http2Session, GoawayThenCloseStopsReadingAndWriting) {
  Answering handler;
  Session server(handler, {});
  handler.session = &server;
  Client client;
  pump(client, server);
  ASSERT_TRUE(server.want_read());
  ASSERT_FALSE(server.submit_goaway(NGHTTP2_ENHANCE_YOUR_CALM, "too_many_pings"));
  const auto out = server.take_output();
  ASSERT_FALSE(out.empty());
  EXPECT_FALSE(server.want_read());
  EXPECT_FALSE(server.want_write());
  EXPECT_NE(std::string((const char*)out.data(), out.size()).find("too_many_pings"), std::string::npos);
}

}  // namespace
