#include "service/init/mq/amqp_connection.h"

#include <amqp_tcp_socket.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "service/logger/logger.h"

namespace service::mq {

namespace {

constexpr int kHeartbeatSeconds = 10;
constexpr int kFrameMax = 131072;
constexpr timeval kDialTimeout{30, 0};
// Frames read in one go before queued work gets its turn again.
constexpr int kFramesPerRound = 64;
// The longest the I/O thread sleeps without looking at the heartbeat deadlines.
constexpr int kIdlePollMs = 1000;

std::string Text(amqp_bytes_t bytes) {
  return std::string(static_cast<const char*>(bytes.bytes), bytes.len);
}

// The broker's close reason, in the form "Exception (404) Reason: \"NOT_FOUND - ...\"".
std::string ServerText(const amqp_method_t& method) {
  if (method.id == AMQP_CONNECTION_CLOSE_METHOD) {
    const auto* close = static_cast<const amqp_connection_close_t*>(method.decoded);
    return fmt::format("Exception ({}) Reason: \"{}\"", close->reply_code, Text(close->reply_text));
  }
  if (method.id == AMQP_CHANNEL_CLOSE_METHOD) {
    const auto* close = static_cast<const amqp_channel_close_t*>(method.decoded);
    return fmt::format("Exception ({}) Reason: \"{}\"", close->reply_code, Text(close->reply_text));
  }
  return fmt::format("unexpected method 0x{:08x}", method.id);
}

std::string ReplyText(const amqp_rpc_reply_t& reply) {
  switch (reply.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      return "";
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      return amqp_error_string2(reply.library_error);
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      return ServerText(reply.reply);
    default:
      return "missing RPC reply";
  }
}

struct Address {
  std::string host = "localhost";
  int port = 5672;
  std::string user = "guest";
  std::string password = "guest";
  std::string vhost = "/";
};

// %XX escapes decoded; anything else kept as written.
std::string Unescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() &&
        std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// "amqp://user:password@host:port/vhost", read as URLs are: the user information ends at the
// last "@" before the path, and the path after its first "/" is the virtual host ("/" when the
// path is empty or only "/", so that ".../" + "/" names the default host "/"). The error never
// repeats the URL: it holds the password.
errors::Result<Address> ParseURL(std::string_view url) {
  constexpr std::string_view kScheme = "amqp://";
  if (!url.starts_with(kScheme)) return errors::Fail("AMQP URL must start with amqp://");
  url.remove_prefix(kScheme.size());
  const size_t slash = url.find('/');
  std::string_view authority = url.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? "" : url.substr(slash);
  Address address;
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    const size_t colon = userinfo.find(':');
    address.user = Unescape(userinfo.substr(0, colon));
    address.password = colon == std::string_view::npos ? "" : Unescape(userinfo.substr(colon + 1));
    authority.remove_prefix(at + 1);
  }
  std::string_view port;
  if (authority.starts_with('[')) {  // [IPv6]:port
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return errors::Fail("AMQP URL has a malformed host");
    address.host = std::string(authority.substr(1, close - 1));
    if (close + 1 < authority.size() && authority[close + 1] == ':')
      port = authority.substr(close + 2);
  } else {
    const size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    if (!authority.substr(0, colon).empty()) address.host = std::string(authority.substr(0, colon));
  }
  if (!port.empty()) {
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), address.port);
    if (ec != std::errc() || end != port.data() + port.size() || address.port <= 0 ||
        address.port > 65535) {
      return errors::Fail("AMQP URL has an invalid port");
    }
  }
  if (path.size() > 1) address.vhost = Unescape(path.substr(1));
  return address;
}

}  // namespace

errors::Result<std::shared_ptr<AmqpConnection>> AmqpConnection::Dial(const std::string& url) {
  auto address = ParseURL(url);
  if (!address) return errors::Fail(address.error());

  amqp_connection_state_t state = amqp_new_connection();
  if (state == nullptr) return errors::Fail("out of memory");
  auto fail = [&](std::string text) {
    amqp_destroy_connection(state);
    return errors::Fail(std::move(text));
  };
  amqp_socket_t* socket = amqp_tcp_socket_new(state);
  if (socket == nullptr) return fail("out of memory");
  timeval timeout = kDialTimeout;
  if (int status = amqp_socket_open_noblock(socket, address->host.c_str(), address->port, &timeout);
      status != AMQP_STATUS_OK) {
    return fail(fmt::format("dial tcp {}:{}: {}", address->host, address->port,
                            amqp_error_string2(status)));
  }
  amqp_rpc_reply_t reply =
      amqp_login(state, address->vhost.c_str(), 0, kFrameMax, kHeartbeatSeconds,
                 AMQP_SASL_METHOD_PLAIN, address->user.c_str(), address->password.c_str());
  if (reply.reply_type != AMQP_RESPONSE_NORMAL) return fail(ReplyText(reply));

  int wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd < 0) return fail("eventfd failed");
  return std::shared_ptr<AmqpConnection>(new AmqpConnection(state, wake_fd));
}

AmqpConnection::AmqpConnection(amqp_connection_state_t state, int wake_fd)
    : state_(state), wake_fd_(wake_fd) {
  int channel_max = amqp_get_channel_max(state_);
  if (channel_max <= 0 || channel_max > UINT16_MAX) channel_max = UINT16_MAX;
  open_.assign(static_cast<size_t>(channel_max) + 1, false);
  io_ = std::thread([this] { Loop(); });
}

AmqpConnection::~AmqpConnection() {
  (void)Close();
  amqp_destroy_connection(state_);
  close(wake_fd_);
}

errors::Result<void> AmqpConnection::Run(Work work) {
  if (std::this_thread::get_id() == io_.get_id()) return work(*this);
  std::future<errors::Result<void>> done;
  {
    std::lock_guard lock(tasks_mu_);
    if (stopping_) return errors::Fail("amqp connection is closed");
    tasks_.push_back({std::move(work), {}});
    done = tasks_.back().done.get_future();
  }
  Wake();
  return done.get();
}

errors::Result<void> AmqpConnection::Close() {
  std::lock_guard close_lock(close_mu_);
  if (closed_) return {};
  closed_ = true;
  errors::Result<void> result = Run([](AmqpConnection& self) -> errors::Result<void> {
    auto closed = self.Check(amqp_connection_close(self.state_, AMQP_REPLY_SUCCESS), 0);
    if (!self.lost_) self.lost_ = errors::Error("amqp connection is closed");
    return closed;
  });
  {
    std::lock_guard lock(tasks_mu_);
    stopping_ = true;
  }
  Wake();
  if (io_.joinable()) io_.join();
  for (auto& [channel, attachment] : attached_) attachment.queue->Close();
  attached_.clear();
  return result;
}

void AmqpConnection::Wake() {
  uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
}

void AmqpConnection::Loop() {
  while (RunTasks()) {
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {amqp_get_sockfd(state_), POLLIN, 0}};
    const bool buffered = !lost_ && (amqp_frames_enqueued(state_) || amqp_data_in_buffer(state_));
    if (!buffered) {
      // A lost connection has nothing left to read: only new work wakes the thread.
      poll(fds, lost_ ? 1 : 2, lost_ ? -1 : kIdlePollMs);
      uint64_t count;
      if (fds[0].revents & POLLIN) (void)!read(wake_fd_, &count, sizeof count);
    }
    if (!lost_) ReadFrames();
  }
}

// Runs the queued work; false once the connection is being shut down.
bool AmqpConnection::RunTasks() {
  for (;;) {
    Task task;
    {
      std::lock_guard lock(tasks_mu_);
      if (tasks_.empty()) return !stopping_;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    if (lost_) {
      task.done.set_value(errors::Fail(lost_->Message()));
      continue;
    }
    try {
      task.done.set_value(task.work(*this));
    } catch (const std::exception& e) {
      task.done.set_value(errors::Fail(e.what()));
    }
  }
}

// Reads what has arrived without waiting; a zero timeout still sends a due heartbeat and notices
// a missed one.
void AmqpConnection::ReadFrames() {
  for (int i = 0; i < kFramesPerRound && !lost_; ++i) {
    amqp_frame_t frame;
    timeval now{0, 0};
    int status = amqp_simple_wait_frame_noblock(state_, &frame, &now);
    if (status == AMQP_STATUS_TIMEOUT) return;
    if (status != AMQP_STATUS_OK) {
      Lose(amqp_error_string2(status));
      return;
    }
    if (frame.frame_type == AMQP_FRAME_METHOD) HandleMethod(frame);
    amqp_maybe_release_buffers(state_);
  }
}

void AmqpConnection::HandleMethod(const amqp_frame_t& frame) {
  const amqp_channel_t channel = frame.channel;
  switch (frame.payload.method.id) {
    case AMQP_BASIC_DELIVER_METHOD: {
      const auto* deliver = static_cast<const amqp_basic_deliver_t*>(frame.payload.method.decoded);
      Deliver(channel, Text(deliver->routing_key));
      break;
    }
    case AMQP_CHANNEL_CLOSE_METHOD: {
      amqp_channel_close_ok_t ok{};
      amqp_send_method(state_, channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
      FreeChannel(channel);
      break;
    }
    case AMQP_BASIC_CANCEL_METHOD:
      // The broker ended the consumer (its queue was deleted): the channel has no further use.
      Detach(channel);
      (void)CloseChannel(channel);
      break;
    case AMQP_CONNECTION_CLOSE_METHOD: {
      const std::string reason = ServerText(frame.payload.method);
      amqp_connection_close_ok_t ok{};
      amqp_send_method(state_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
      Lose(reason);
      break;
    }
    default:
      break;  // cancel-ok of a cancel sent without waiting, and the like
  }
}

void AmqpConnection::Deliver(amqp_channel_t channel, std::string routing_key) {
  amqp_message_t message;
  amqp_rpc_reply_t reply = amqp_read_message(state_, channel, &message, 0);
  if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
    Lose(ReplyText(reply));
    return;
  }
  std::string body = Text(message.body);
  amqp_destroy_message(&message);
  if (auto it = attached_.find(channel); it != attached_.end()) {
    it->second.queue->Push({std::move(routing_key), std::move(body)});
  }
}

errors::Result<amqp_channel_t> AmqpConnection::OpenChannel() {
  const size_t count = open_.size() - 1;
  for (size_t tried = 0; tried < count; ++tried) {
    const amqp_channel_t channel = next_channel_;
    next_channel_ = channel >= count ? 1 : channel + 1;
    if (open_[channel]) continue;
    amqp_channel_open(state_, channel);
    if (auto opened = Check(amqp_get_rpc_reply(state_), channel); !opened) {
      return errors::Fail(opened.error());
    }
    open_[channel] = true;
    return channel;
  }
  return errors::Fail("no free channel on the amqp connection");
}

errors::Result<void> AmqpConnection::CloseChannel(amqp_channel_t channel) {
  if (lost_ || channel >= open_.size() || !open_[channel]) return {};
  auto closed = Check(amqp_channel_close(state_, channel, AMQP_REPLY_SUCCESS), channel);
  FreeChannel(channel);
  return closed;
}

void AmqpConnection::FreeChannel(amqp_channel_t channel) {
  if (channel < open_.size()) open_[channel] = false;
  Detach(channel);
}

errors::Result<void> AmqpConnection::Check(amqp_rpc_reply_t reply, amqp_channel_t channel) {
  if (reply.reply_type == AMQP_RESPONSE_NORMAL) return {};
  std::string text = ReplyText(reply);
  if (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION &&
      reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
    amqp_channel_close_ok_t ok{};
    amqp_send_method(state_, channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
    FreeChannel(channel);
  } else if (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION &&
             reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
    amqp_connection_close_ok_t ok{};
    amqp_send_method(state_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
    Lose(text);
  } else {
    // A library failure in the middle of a method leaves the connection in an unknown state.
    Lose(text);
  }
  return errors::Fail(std::move(text));
}

errors::Result<void> AmqpConnection::CheckStatus(int status) {
  if (status == AMQP_STATUS_OK) return {};
  std::string text = amqp_error_string2(status);
  Lose(text);
  return errors::Fail(std::move(text));
}

void AmqpConnection::Attach(amqp_channel_t channel, std::string tag,
                            std::shared_ptr<DeliveryQueue> queue) {
  attached_[channel] = {std::move(tag), std::move(queue)};
}

std::vector<amqp_channel_t> AmqpConnection::ChannelsOf(const std::string& tag) const {
  std::vector<amqp_channel_t> channels;
  for (const auto& [channel, attachment] : attached_) {
    if (attachment.tag == tag) channels.push_back(channel);
  }
  return channels;
}

std::shared_ptr<DeliveryQueue> AmqpConnection::Detach(amqp_channel_t channel) {
  auto it = attached_.find(channel);
  if (it == attached_.end()) return nullptr;
  std::shared_ptr<DeliveryQueue> queue = std::move(it->second.queue);
  attached_.erase(it);
  queue->Close();
  return queue;
}

void AmqpConnection::Lose(std::string reason) {
  if (lost_) return;
  // Closing the connection ourselves is not a loss worth reporting.
  if (!closed_) logger::Errorf("rabbitmq connection lost: {}", reason);
  lost_ = errors::Error(std::move(reason));
  for (auto& [channel, attachment] : attached_) attachment.queue->Close();
  attached_.clear();
  std::fill(open_.begin(), open_.end(), false);
}

}  // namespace service::mq
