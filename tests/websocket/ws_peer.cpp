#include "ws_peer.hpp"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <sstream>
#include <thread>

#include "support.hpp"

namespace brovik::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Json = nlohmann::ordered_json;

const Json kNull;

std::string RefText(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

}  // namespace

std::string PeerFrame::join_ref() const { return json.is_array() && json.size() == 5 ? RefText(json[0]) : ""; }
std::string PeerFrame::ref() const { return json.is_array() && json.size() == 5 ? RefText(json[1]) : ""; }
std::string PeerFrame::topic() const { return json.is_array() && json.size() == 5 ? RefText(json[2]) : ""; }
std::string PeerFrame::event() const { return json.is_array() && json.size() == 5 ? RefText(json[3]) : ""; }
const Json& PeerFrame::payload() const { return json.is_array() && json.size() == 5 ? json[4] : kNull; }

std::optional<PeerFrame> PeerConn::ReadEvent(const std::string& event, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    auto f = Read(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    if (!f) return std::nullopt;
    if (f->event() == event) return f;
  }
  return std::nullopt;
}

void PeerConn::SendFrame(const std::string& join_ref, const std::string& ref, const std::string& topic,
                         const std::string& event, const Json& payload) {
  Json a = Json::array();
  a.push_back(join_ref.empty() ? Json() : Json(join_ref));
  a.push_back(ref.empty() ? Json() : Json(ref));
  a.push_back(topic);
  a.push_back(event);
  a.push_back(payload);
  Send(a.dump());
}

void PeerConn::Reply(const PeerFrame& to, const std::string& status, const Json& response) {
  Json envelope = {{"status", status}, {"response", response}};
  SendFrame(to.join_ref(), to.ref(), to.topic(), "phx_reply", envelope);
}

namespace {

// Streams on a bare socket and without permessage-deflate: the client never
// asks for it, and Beast's defaults would double the code this file compiles.
using PlainStream = ws::stream<tcp::socket, false>;
using TlsStream = ws::stream<ssl::stream<tcp::socket>, false>;

class Conn final : public PeerConn, public std::enable_shared_from_this<Conn> {
 public:
  Conn(asio::io_context& io, bool reply_heartbeats) : io_(io), reply_heartbeats_(reply_heartbeats) {}

  template <class Stream>
  void Start(std::shared_ptr<Stream> stream, std::string request, std::string target) {
    request_ = std::move(request);
    target_ = std::move(target);
    write_ = [stream](std::string data, bool binary, std::function<void()> done) {
      stream->binary(binary);
      auto holder = std::make_shared<std::string>(std::move(data));
      stream->async_write(asio::buffer(*holder), [holder, done](beast::error_code, std::size_t) { done(); });
    };
    close_ = [stream](int code) {
      stream->async_close(ws::close_reason(static_cast<std::uint16_t>(code)), [stream](beast::error_code) {});
    };
    drop_ = [stream] {
      beast::error_code ec;
      beast::get_lowest_layer(*stream).shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(*stream).close(ec);
    };
    ReadLoop(stream);
  }

  std::optional<PeerFrame> Read(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return !inbox_.empty() || ended_; });
    if (inbox_.empty()) return std::nullopt;
    PeerFrame f = std::move(inbox_.front());
    inbox_.pop_front();
    return f;
  }

  void Send(const std::string& text) override { Write(text, false); }
  void SendBinary(const std::string& data) override { Write(data, true); }

  void Close(int code) override {
    asio::post(io_, [self = shared_from_this(), code] { self->close_(code); });
  }

  void Drop() override {
    asio::post(io_, [self = shared_from_this()] { self->drop_(); });
  }

  std::optional<int> WaitClosed(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return ended_; })) return std::nullopt;
    return close_code_;
  }

  std::string Target() const override { return target_; }
  std::string Request() const override { return request_; }

  std::vector<PeerFrame> Received() const override {
    std::lock_guard lock(mu_);
    return all_;
  }

 private:
  void Write(std::string data, bool binary) {
    asio::post(io_, [self = shared_from_this(), data = std::move(data), binary]() mutable {
      self->queue_.emplace_back(std::move(data), binary);
      self->Pump();
    });
  }

  void Pump() {
    if (writing_ || queue_.empty()) return;
    writing_ = true;
    auto [data, binary] = std::move(queue_.front());
    queue_.pop_front();
    write_(std::move(data), binary, [self = shared_from_this()] {
      self->writing_ = false;
      self->Pump();
    });
  }

  template <class Stream>
  void ReadLoop(std::shared_ptr<Stream> stream) {
    auto buffer = std::make_shared<beast::flat_buffer>();
    stream->async_read(*buffer, [self = shared_from_this(), stream, buffer](beast::error_code ec, std::size_t) {
      if (ec) {
        std::lock_guard lock(self->mu_);
        self->ended_ = true;
        self->close_code_ = ec == ws::error::closed ? static_cast<int>(stream->reason().code) : -1;
        self->cv_.notify_all();
        return;
      }
      PeerFrame f;
      f.text = beast::buffers_to_string(buffer->data());
      f.json = Json::parse(f.text, nullptr, false);
      f.at = Clock::now();
      if (self->reply_heartbeats_ && f.topic() == "phoenix" && f.event() == "heartbeat") {
        Json envelope = {{"status", "ok"}, {"response", Json::object()}};
        Json a = {nullptr, f.ref(), "phoenix", "phx_reply", envelope};
        self->queue_.emplace_back(a.dump(), false);
        self->Pump();
      }
      {
        std::lock_guard lock(self->mu_);
        self->all_.push_back(f);
        self->inbox_.push_back(std::move(f));
        self->cv_.notify_all();
      }
      self->ReadLoop(stream);
    });
  }

  asio::io_context& io_;
  const bool reply_heartbeats_;
  std::function<void(std::string, bool, std::function<void()>)> write_;
  std::function<void(int)> close_;
  std::function<void()> drop_;
  std::deque<std::pair<std::string, bool>> queue_;
  bool writing_ = false;
  std::string request_, target_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<PeerFrame> inbox_;
  std::vector<PeerFrame> all_;
  bool ended_ = false;
  int close_code_ = -1;
};

}  // namespace

struct WsPeer::Impl {
  PeerOptions options;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::unique_ptr<ssl::context> tls;
  std::thread thread;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::shared_ptr<PeerConn>> accepted;
  std::vector<Clock::time_point> arrivals;
  std::vector<std::shared_ptr<tcp::socket>> stalled;
  std::atomic<bool> reply_heartbeats{true};
  std::atomic<int> refuse_status{0};

  void AcceptLoop() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;
      {
        std::lock_guard lock(mu);
        arrivals.push_back(Clock::now());
      }
      socket.set_option(tcp::no_delay(true));
      if (options.stall_handshake) {
        stalled.push_back(std::make_shared<tcp::socket>(std::move(socket)));
      } else if (options.tls) {
        auto stream = std::make_shared<TlsStream>(std::move(socket), *tls);
        stream->next_layer().async_handshake(ssl::stream_base::server, [this, stream](beast::error_code e) {
          if (!e) Upgrade(stream);
        });
      } else {
        Upgrade(std::make_shared<PlainStream>(std::move(socket)));
      }
      AcceptLoop();
    });
  }

  template <class Stream>
  void Upgrade(std::shared_ptr<Stream> stream) {
    auto buffer = std::make_shared<beast::flat_buffer>();
    auto req = std::make_shared<http::request<http::string_body>>();
    http::async_read(stream->next_layer(), *buffer, *req, [this, stream, buffer, req](beast::error_code ec, std::size_t) {
      if (ec) return;
      if (const int refuse = refuse_status.load(); refuse != 0) {
        auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(refuse), 11);
        res->body() = "refused";
        res->prepare_payload();
        http::async_write(stream->next_layer(), *res, [stream, res](beast::error_code, std::size_t) {});
        return;
      }
      std::ostringstream text;
      text << *req;
      stream->async_accept(*req, [this, stream, request = text.str(), target = std::string(req->target())](beast::error_code e) {
        if (e) return;
        auto c = std::make_shared<Conn>(io, reply_heartbeats.load());
        c->Start(stream, request, target);
        std::lock_guard lock(mu);
        accepted.push_back(c);
        cv.notify_all();
      });
    });
  }
};

WsPeer::WsPeer(PeerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->reply_heartbeats = impl_->options.reply_heartbeats;
  impl_->refuse_status = impl_->options.refuse_status;
  if (impl_->options.tls) {
    impl_->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(impl_->options.cert_file);
    impl_->tls->use_private_key_file(impl_->options.key_file, ssl::context::pem);
  }
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), impl_->options.port);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->AcceptLoop();
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

WsPeer::~WsPeer() {
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t WsPeer::Port() const { return impl_->acceptor.local_endpoint().port(); }

std::string WsPeer::Endpoint(const std::string& host) const {
  return std::string(impl_->options.tls ? "wss://" : "ws://") + host + ":" + std::to_string(Port()) + "/cli";
}

std::shared_ptr<PeerConn> WsPeer::Accept(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  if (!impl_->cv.wait_for(lock, timeout, [&] { return !impl_->accepted.empty(); })) return nullptr;
  auto c = impl_->accepted.front();
  impl_->accepted.pop_front();
  return c;
}

std::vector<Clock::time_point> WsPeer::Arrivals() const {
  std::lock_guard lock(impl_->mu);
  return impl_->arrivals;
}

void WsPeer::SetReplyHeartbeats(bool on) { impl_->reply_heartbeats = on; }
void WsPeer::SetRefuse(int status) { impl_->refuse_status = status; }

bool MakeCertificate(const std::string& dir, const std::string& host) {
  auto r = Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=" + host,
                "-addext", "subjectAltName=DNS:" + host + ",IP:127.0.0.1", "-keyout", dir + "/key.pem", "-out",
                dir + "/cert.pem"});
  return r.exit_code == 0;
}

}  // namespace brovik::test
