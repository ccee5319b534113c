// The bytes read from a connection and not consumed yet.
#pragma once

#include <boost/asio/buffer.hpp>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace dorn::http {

// One block that the reads fill and the parsers consume from the front.
// The block of the common size comes from Blocks (take() and give() of
// block_size bytes, kept per thread), so that a message costs no
// allocation for it and an idle connection holds none (release()). A long
// head grows the block by doubling, up to max_capacity, so a head never
// costs more room than its limit allows.
template <class Blocks>
class ReadBuffer {
 public:
  static constexpr std::size_t block_size = Blocks::block_size;

  explicit ReadBuffer(std::size_t max_capacity = SIZE_MAX) : max_capacity_(std::max(max_capacity, block_size)) {}
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;
  ~ReadBuffer() { drop(); }

  std::string_view data() const { return {buf_.get() + begin_, end_ - begin_}; }
  std::size_t size() const { return end_ - begin_; }
  bool empty() const { return begin_ == end_; }
  void consume(std::size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }

  // Copies up to out.size() bytes from the front into out and consumes them.
  std::size_t copy_to(boost::asio::mutable_buffer out) {
    std::size_t n = std::min(out.size(), size());
    if (n > 0) std::memcpy(out.data(), buf_.get() + begin_, n);
    consume(n);
    return n;
  }

  // Room for at least want more bytes at the end (less only where the
  // block has reached max_capacity), for the next read; commit() what it
  // brought.
  boost::asio::mutable_buffer prepare(std::size_t want) {
    if (!buf_) {
      buf_ = Blocks::take();
      cap_ = block_size;
    }
    if (cap_ - end_ < want && begin_ > 0) {
      std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (cap_ - end_ < want && cap_ < max_capacity_) {
      std::size_t cap = std::max(std::min(cap_ * 2, max_capacity_), std::min(end_ + want, max_capacity_));
      auto bigger = std::make_unique_for_overwrite<char[]>(cap);
      std::memcpy(bigger.get(), buf_.get(), end_);
      std::size_t end = end_;
      drop();
      buf_ = std::move(bigger);
      cap_ = cap;
      end_ = end;
    }
    return {buf_.get() + end_, cap_ - end_};
  }
  void commit(std::size_t n) { end_ += n; }

  // Gives the block back when nothing is left in it.
  void release() {
    if (empty()) drop();
  }

  // Everything buffered, handed out; the buffer ends empty.
  std::string take_all() {
    std::string out(data());
    drop();
    return out;
  }

 private:
  void drop() {
    if (buf_ && cap_ == block_size) Blocks::give(std::move(buf_));
    buf_.reset();
    cap_ = begin_ = end_ = 0;
  }

  std::unique_ptr<char[]> buf_;
  std::size_t cap_ = 0, begin_ = 0, end_ = 0;
  std::size_t max_capacity_;
};

}  // namespace dorn::http
