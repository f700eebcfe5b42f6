#include "frames/browser_frames.h"

#include <cstring>

#include "frames/limits.h"

namespace halvora {

namespace asio = boost::asio;

BrowserReader::BrowserReader(ByteSource& source)
    : source_(source), buffer_(new char[BROWSER_READ_BLOCK]) {}

// Not a coroutine of its own: it runs once per frame that is not buffered yet, and a coroutine
// call costs as much as the rest of it.
void BrowserReader::make_room(std::size_t want) {
  if (BROWSER_READ_BLOCK - begin_ < want) {
    // Move the unconsumed bytes to the front so that a whole frame fits.
    std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
}

std::optional<FrameRead> BrowserReader::take_buffered(std::string_view& payload) {
  const std::size_t buffered = end_ - begin_;
  if (buffered < 4) return std::nullopt;
  std::uint32_t length = 0;
  std::memcpy(&length, buffer_.get() + begin_, 4);
  // Judged from the prefix alone: an out-of-range payload is never read.
  if (length == 0 || length > MAX_MESSAGE_LEN) return FrameRead::length_violation;
  if (buffered - 4 < length) return std::nullopt;
  payload = std::string_view(buffer_.get() + begin_ + 4, length);
  begin_ += 4 + length;
  if (begin_ == end_) begin_ = end_ = 0;
  return FrameRead::payload;
}

std::span<char> BrowserReader::room_for_next() {
  // First its length prefix is wanted, then all of it.
  std::size_t want = 4;
  if (end_ - begin_ >= 4) {
    std::uint32_t length = 0;
    std::memcpy(&length, buffer_.get() + begin_, 4);
    want += length;
  }
  make_room(want);
  return std::span<char>(buffer_.get() + end_, BROWSER_READ_BLOCK - end_);
}

std::optional<FrameRead> BrowserReader::take_ready(std::string_view& payload) {
  for (;;) {
    if (const std::optional<FrameRead> frame = take_buffered(payload)) return frame;
    const std::optional<IoResult> read = source_.read_now(room_for_next());
    if (!read) return std::nullopt;
    if (read->status == IoStatus::end) return FrameRead::end_of_input;
    if (!read->done()) return FrameRead::input_error;
    end_ += read->count;
  }
}

asio::awaitable<FrameRead> BrowserReader::read_frame(std::string_view& payload) {
  // Until the frame is buffered whole.
  for (;;) {
    if (const std::optional<FrameRead> frame = take_buffered(payload)) co_return *frame;
    const IoResult read = co_await source_.read_some(room_for_next());
    if (read.status == IoStatus::end) co_return FrameRead::end_of_input;
    if (!read.done()) co_return FrameRead::input_error;
    end_ += read.count;
  }
}

BrowserWriter::BrowserWriter(ByteSink& sink) : sink_(sink) {}

bool BrowserWriter::frame_up(std::string_view text) {
  if (text.size() > MAX_MESSAGE_LEN) return false;
  const auto length = static_cast<std::uint32_t>(text.size());
  frame_.resize(4 + text.size());
  std::memcpy(frame_.data(), &length, 4);
  std::memcpy(frame_.data() + 4, text.data(), text.size());
  return true;
}

asio::awaitable<FrameWrite> BrowserWriter::write_frame(std::string_view text) {
  if (!frame_up(text)) co_return FrameWrite::length_violation;
  const bool ok = co_await sink_.write_all(frame_);
  co_return ok ? FrameWrite::done : FrameWrite::output_error;
}

BrowserWriter::Start BrowserWriter::start_frame(std::string_view text,
                                                ByteSink::WrittenCall written) {
  if (!frame_up(text)) return Start::length_violation;
  return sink_.start_write(frame_, written) ? Start::started : Start::not_started;
}

}  // namespace halvora
