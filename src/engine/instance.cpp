// One peer's protocol state and the three entry points.
//
// decapsulate dispatches on (type, exact length) and then:
//   1. finds out cheaply whether the datagram is this instance's at all
//      (mac1 and the identity of an initiation's sender; the receiver index of
//      everything else) and rejects it, changing nothing, when it is not;
//   2. authenticates it, still changing nothing when that fails;
//   3. only then updates sessions, counters, timers and the load meter.
// Mesh mode offers every datagram to every instance and all of them hold the
// same static key, so step 1 must not leave a trace in the wrong instance.
//
// Sessions rotate through three slots. A session we initiated is usable at
// once and becomes current; one we responded to waits in next until the first
// data packet from the peer proves the peer has it, then becomes current.
#include <algorithm>
#include <cstring>

#include "engine/constants.hpp"
#include "engine/cookie.hpp"
#include "engine/crypto.hpp"
#include "engine/engine.hpp"
#include "engine/initiation.hpp"
#include "engine/ip_packet.hpp"
#include "engine/messages.hpp"
#include "engine/noise.hpp"
#include "engine/packet_queue.hpp"
#include "engine/replay_window.hpp"
#include "engine/testing.hpp"
#include "engine/timers.hpp"
#include "engine/transport_aead.hpp"

namespace ostrel::engine {

namespace {

struct Session {
  Key send;
  Key receive;
  std::uint32_t local_index = 0;
  std::uint32_t remote_index = 0;
  std::uint64_t send_counter = 0;
  ReplayWindow replay;
  TimePoint created{};
  bool initiator = false;

  Session(const SessionKeys& keys, TimePoint now, bool we_initiated)
      : send(keys.send),
        receive(keys.receive),
        local_index(keys.local_index),
        remote_index(keys.remote_index),
        created(now),
        initiator(we_initiated) {}
};

EngineResult rejected() { return {ResultKind::Rejected, {}, {}}; }
EngineResult nothing() { return {ResultKind::Nothing, {}, {}}; }

template <class M>
EngineResult transmit(const M& message, std::span<std::uint8_t> out) {
  std::memcpy(out.data(), &message, sizeof(M));
  return {ResultKind::Transmit, out.first(sizeof(M)), {}};
}

template <class M>
std::span<std::uint8_t> bytes_of_message(M& message) {
  return {reinterpret_cast<std::uint8_t*>(&message), sizeof(M)};
}

std::size_t padded_length(std::size_t length, std::size_t mtu) {
  const std::size_t aligned = (length + kPaddingMultiple - 1) / kPaddingMultiple * kPaddingMultiple;
  if (mtu == 0) return aligned;
  return std::min(aligned, std::max(length, mtu));
}

}  // namespace

struct Instance::State {
  StaticIdentity id;
  Clock clock;
  std::size_t mtu = 0;
  bool keepalive_initiates = true;
  TimePoint created_steady{};
  std::chrono::system_clock::time_point created_wall{};
  std::optional<TimePoint> latest_handshake;  // when a session of ours was last confirmed

  std::optional<InitiatorHandshake> initiation;  // sent, not yet answered
  std::optional<Session> previous, current, next;

  // The responder's memory of the peer's initiations.
  std::optional<Timestamp> last_timestamp;
  std::optional<TimePoint> last_initiation_consumed;
  TimePoint load_window_start{};
  unsigned load_count = 0;

  CookieJar jar;                           // cookies the peer gave us
  std::uint32_t last_handshake_index = 0;  // a cookie reply must name it
  CookieMaker cookie_maker;                // cookies we give the peer

  Timers timers;
  PacketQueue queue;

  TimePoint now() const { return clock ? clock() : boot_now(); }

  // TAI64N of now: the wall clock at creation advanced by the monotonic clock,
  // so it never runs backwards and follows a test's clock.
  Timestamp timestamp(TimePoint at) const {
    const auto wall = created_wall + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                         at - created_steady);
    const auto since_epoch =
        std::chrono::duration_cast<std::chrono::nanoseconds>(wall.time_since_epoch());
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    return tai64n(std::uint64_t(seconds.count()), std::uint32_t((since_epoch - seconds).count()));
  }

  std::uint32_t new_index() const {
    for (;;) {
      const std::uint32_t index = random_u32();
      if (index == 0) continue;  // 0 reads as "none" in snapshots
      const bool used = (initiation && initiation->local_index == index) ||
                        (previous && previous->local_index == index) ||
                        (current && current->local_index == index) ||
                        (next && next->local_index == index);
      if (!used) return index;
    }
  }

  Session* session_for(std::uint32_t local_index) {
    if (current && current->local_index == local_index) return &*current;
    if (previous && previous->local_index == local_index) return &*previous;
    if (next && next->local_index == local_index) return &*next;
    return nullptr;
  }

  bool can_send(TimePoint at) const {
    return current && at - current->created < kRejectAfterTime &&
           current->send_counter < kRejectAfterMessages;
  }

  // ---- sending ----

  EngineResult seal(std::span<const std::uint8_t> packet, TimePoint at, std::span<std::uint8_t> out) {
    Session& s = *current;
    const std::size_t padded = padded_length(packet.size(), mtu);
    const std::size_t total = kDataOverhead + padded;
    if (out.size() < total) return rejected();
    const std::uint64_t counter = s.send_counter++;
    std::uint8_t* p = out.data();
    p[0] = std::uint8_t(MessageType::Data);
    p[1] = p[2] = p[3] = 0;
    store_le32(p + 4, s.remote_index);
    store_le64(p + 8, counter);
    if (!packet.empty()) std::memmove(p + kDataHeaderSize, packet.data(), packet.size());
    std::memset(p + kDataHeaderSize + packet.size(), 0, padded - packet.size());
    transport_seal(s.send, counter, out.subspan(kDataHeaderSize, padded),
                   p + kDataHeaderSize + padded);

    timers.any_authenticated_sent();
    timers.traversal(at);
    if (!packet.empty()) timers.data_sent(at);
    // Keep the key fresh: the initiator rekeys by age, either side by count.
    if (s.send_counter >= kRekeyAfterMessages || (s.initiator && at - s.created >= kRekeyAfterTime)) {
      timers.rekey_wanted = true;
    }
    return {ResultKind::Transmit, out.first(total), {}};
  }

  EngineResult begin_handshake(TimePoint at, bool is_retry, std::span<std::uint8_t> out) {
    if (timers.last_initiation_sent && at - *timers.last_initiation_sent < kRekeyTimeout)
      return nothing();
    if (out.size() < sizeof(InitiationMessage)) return rejected();
    InitiatorHandshake hs;
    InitiationMessage m = create_initiation(id, new_index(), timestamp(at), hs);
    add_macs(bytes_of_message(m), id.peer_keys, jar, at);
    last_handshake_index = hs.local_index;
    initiation = hs;
    timers.handshake_initiated(at, is_retry);
    timers.any_authenticated_sent();
    timers.traversal(at);
    return transmit(m, out);
  }

  EngineResult send_keepalive(TimePoint at, std::span<std::uint8_t> out) {
    if (can_send(at)) return seal({}, at, out);
    return begin_handshake(at, false, out);
  }

  EngineResult release_queued(TimePoint at, std::span<std::uint8_t> out) {
    if (queue.empty() || !can_send(at)) return nothing();
    const EngineResult r = seal(queue.front(), at, out);
    queue.pop();
    return r;
  }

  // ---- receiving ----

  EngineResult consume_initiation(const SocketAddress* source, std::span<const std::uint8_t> d,
                                  TimePoint at, std::span<std::uint8_t> out) {
    if (out.size() < sizeof(ResponseMessage)) return rejected();
    if (!mac1_valid(d, id.own_keys)) return rejected();
    const auto m = read_message<InitiationMessage>(d);
    ResponderHandshake hs;
    if (!identify_initiator(id, m, hs)) return rejected();
    return answer_initiation(source, d, m, hs, at, out);
  }

  // An initiation known to come from the peer (mac1 checked, e, es and s done).
  EngineResult answer_initiation(const SocketAddress* source, std::span<const std::uint8_t> d,
                                 const InitiationMessage& m, ResponderHandshake& hs, TimePoint at,
                                 std::span<std::uint8_t> out) {
    // The initiation names this instance's peer: from here on it may count.
    // (Telling whose it is costs one DH before any cookie check: every mesh
    // instance holds the same static key, and a cookie reply must not answer
    // for another instance.)
    if (at - load_window_start >= kLoadWindow) {
      load_window_start = at;
      load_count = 0;
    }
    ++load_count;
    // Under load, the sender must prove it receives at its address. Without
    // an address there is nothing to bind a cookie to; dropping everything
    // then would let anyone replaying an old initiation lock the peer out, so
    // the timestamp and the per-second limit below are the defence instead.
    if (load_count > kInitiationsBeforeLoad && source != nullptr &&
        !cookie_maker.mac2_valid(d, *source, at)) {
      return transmit(cookie_maker.make_reply(d, hs.remote_index, id.own_keys, *source, at), out);
    }

    if (!finish_initiation(id, m, hs)) return rejected();
    // TAI64N must grow: an older or repeated initiation is a replay.
    if (last_timestamp &&
        std::memcmp(hs.timestamp.data(), last_timestamp->data(), kTimestampSize) <= 0) {
      return rejected();
    }
    if (last_initiation_consumed && at - *last_initiation_consumed < kMinInitiationInterval)
      return rejected();

    ResponseMessage response;
    SessionKeys keys;
    if (!create_response(id, hs, new_index(), response, keys)) return rejected();
    last_timestamp = hs.timestamp;
    last_initiation_consumed = at;
    add_macs(bytes_of_message(response), id.peer_keys, jar, at);
    last_handshake_index = keys.local_index;

    // A fresh responder session waits in next; whatever sat there is
    // superseded, and previous goes so that at most three sessions live.
    next.emplace(keys, at, false);
    previous.reset();
    timers.session_derived(at);
    timers.any_authenticated_sent();
    timers.traversal(at);
    return transmit(response, out);
  }

  EngineResult consume_response(std::span<const std::uint8_t> d, TimePoint at,
                                std::span<std::uint8_t> out) {
    const auto m = read_message<ResponseMessage>(d);
    if (!initiation || load_le32(m.receiver.data()) != initiation->local_index) return rejected();
    if (!mac1_valid(d, id.own_keys)) return rejected();
    SessionKeys keys;
    if (!engine::consume_response(id, *initiation, m, keys)) return rejected();
    initiation.reset();

    // Our own session is confirmed by the response itself. An unconfirmed
    // responder session in next may still be what the peer sends with, so it
    // is kept as previous rather than dropped.
    if (next) {
      previous = std::move(next);
      next.reset();
    } else {
      previous = std::move(current);
    }
    current.emplace(keys, at, true);
    timers.session_derived(at);
    timers.handshake_complete();
    latest_handshake = at;
    timers.any_authenticated_received();
    timers.traversal(at);

    // Send what waited for this session, or else a keepalive to confirm it.
    if (!queue.empty()) return release_queued(at, out);
    return seal({}, at, out);
  }

  EngineResult consume_cookie(std::span<const std::uint8_t> d, TimePoint at) {
    const auto m = read_message<CookieReplyMessage>(d);
    if (last_handshake_index == 0 || load_le32(m.receiver.data()) != last_handshake_index)
      return rejected();
    if (!consume_cookie_reply(m, id.peer_keys, jar, at)) return rejected();
    // The retransmit timer sends the next initiation, now with mac2.
    return nothing();
  }

  EngineResult open_data(std::span<const std::uint8_t> d, TimePoint at, std::span<std::uint8_t> out) {
    Session* s = session_for(load_le32(d.data() + 4));
    if (s == nullptr) return rejected();
    const std::uint64_t counter = load_le64(d.data() + 8);
    const std::size_t length = d.size() - kDataOverhead;
    if (at - s->created >= kRejectAfterTime || !s->replay.check(counter) || out.size() < length) {
      return rejected();
    }
    if (!transport_open(s->receive, counter, d.subspan(kDataHeaderSize, length),
                        d.data() + kDataHeaderSize + length, out.data())) {
      return rejected();
    }
    s->replay.accept(counter);

    if (next && s == &*next) {
      // The peer sends with the session we responded to: it has the keys.
      previous = std::move(current);
      current = std::move(next);
      next.reset();
      timers.handshake_complete();
      latest_handshake = at;
    }
    timers.any_authenticated_received();
    timers.traversal(at);
    if (current && current->initiator && at - current->created >= kRekeyOnReceiveAge &&
        !timers.sent_last_minute_handshake) {
      timers.sent_last_minute_handshake = true;
      timers.rekey_wanted = true;
    }

    if (length == 0) {
      // A keepalive. If packets wait for a session that now works, say so.
      return release_queued(at, out);
    }
    timers.data_received(at);
    const IpPacketView ip = inspect_ip_packet(out.first(length));
    if (ip.version == IpVersion::Invalid) return rejected();
    return {ip.version == IpVersion::V4 ? ResultKind::DeliverV4 : ResultKind::DeliverV6,
            out.first(ip.length), ip.source};
  }

  // ---- expiry ----

  void wipe_sessions() {
    initiation.reset();
    previous.reset();
    current.reset();
    next.reset();
  }
};

namespace {

using State = Instance::State;
using Room = std::span<std::uint8_t>;
// The result that ends an update_timers call; none: the next rule's turn.
using TimerAction = std::optional<EngineResult>;

// The time a rule is asked at: the clock is read only if a rule needs it (the
// data plane asks for the next deadline after every packet).
class AskedAt {
 public:
  explicit AskedAt(const State& s) : state_(&s) {}
  explicit AskedAt(TimePoint at) : at_(at) {}
  TimePoint operator()() const {
    if (!at_) at_ = state_->now();
    return *at_;
  }

 private:
  const State* state_ = nullptr;
  mutable std::optional<TimePoint> at_;
};

// The timer rules. Each says when it is due (none: nothing to do until a
// packet is sent or received; a time in the past: at once) and what it does
// then. update_timers runs the due ones in the order of TimerRules below until
// one gives a result (so at most one datagram per call); next_timer_deadline
// is the earliest time any of them is due; the test snapshot records each.

// 3 x REJECT_AFTER_TIME after the last session was derived, every session
// and handshake is wiped.
struct ZeroKeys {
  static std::optional<TimePoint> due(const State& s, const AskedAt&) {
    return s.timers.zero_keys_at;
  }
  static TimerAction act(State& s, TimePoint, Room) {
    s.timers.zero_keys_at.reset();
    s.wipe_sessions();
    return std::nullopt;
  }
};

// An initiation got no response within REKEY_TIMEOUT (plus jitter): send a
// new one, or give up once REKEY_ATTEMPT_TIME has passed since the first of
// the series (the queued packets are dropped).
struct Retransmit {
  static std::optional<TimePoint> due(const State& s, const AskedAt&) {
    return s.timers.retransmit_at;
  }
  static TimerAction act(State& s, TimePoint now, Room out) {
    Timers& t = s.timers;
    if (t.attempts_started && now - *t.attempts_started >= kRekeyAttemptTime) {
      t.gave_up(now);
      s.initiation.reset();
      s.queue.clear();
      return std::nullopt;
    }
    return s.begin_handshake(now, true, out);
  }
};

// Data was sent and nothing authenticated came back for KEEPALIVE_TIMEOUT +
// REKEY_TIMEOUT (plus jitter).
struct NewHandshake {
  static std::optional<TimePoint> due(const State& s, const AskedAt&) {
    return s.timers.new_handshake_at;
  }
  static TimerAction act(State& s, TimePoint now, Room out) {
    s.timers.new_handshake_at.reset();
    const EngineResult r = s.begin_handshake(now, false, out);
    if (r.kind == ResultKind::Transmit) return r;
    return std::nullopt;
  }
};

// A send or receive found the session old (keep-key-fresh); begin_handshake
// waits REKEY_TIMEOUT after the last initiation.
struct Rekey {
  static std::optional<TimePoint> due(const State& s, const AskedAt&) {
    const Timers& t = s.timers;
    if (!t.rekey_wanted || s.initiation) return std::nullopt;
    return t.last_initiation_sent ? *t.last_initiation_sent + kRekeyTimeout : TimePoint{};
  }
  static TimerAction act(State& s, TimePoint now, Room out) {
    const EngineResult r = s.begin_handshake(now, false, out);
    if (r.kind != ResultKind::Transmit) return std::nullopt;
    s.timers.rekey_wanted = false;
    return r;
  }
};

// Data came in and nothing was sent for KEEPALIVE_TIMEOUT.
struct Keepalive {
  static std::optional<TimePoint> due(const State& s, const AskedAt&) {
    return s.timers.keepalive_at;
  }
  static TimerAction act(State& s, TimePoint now, Room out) {
    s.timers.keepalive_at.reset();
    return s.send_keepalive(now, out);
  }
};

// Nothing authenticated went either way for the configured interval.
struct PersistentKeepalive {
  static std::optional<TimePoint> due(const State& s, const AskedAt&) {
    return s.timers.persistent_keepalive_at;
  }
  static TimerAction act(State& s, TimePoint now, Room out) {
    s.timers.persistent_keepalive_at.reset();
    if (s.keepalive_initiates || s.can_send(now)) return s.send_keepalive(now, out);
    return std::nullopt;
  }
};

// Packets that waited for a session the peer confirmed with data.
struct ReleaseQueued {
  static std::optional<TimePoint> due(const State& s, const AskedAt& now) {
    if (s.queue.empty() || !s.can_send(now())) return std::nullopt;
    return TimePoint{};
  }
  static TimerAction act(State& s, TimePoint now, Room out) { return s.release_queued(now, out); }
};

template <class... Rules>
struct TimerRuleList {
  static EngineResult run(State& s, TimePoint now, Room out) {
    const AskedAt asked(now);
    TimerAction result;
    (void)(run_one<Rules>(s, asked, now, out, result) || ...);
    return result.value_or(nothing());
  }

  static std::optional<TimePoint> earliest(const State& s) {
    const AskedAt asked(s);
    std::optional<TimePoint> earliest;
    (consider(earliest, Rules::due(s, asked)), ...);
    return earliest;
  }

  static std::vector<std::optional<TimePoint>> each_due(const State& s) {
    const AskedAt asked(s);
    return {Rules::due(s, asked)...};
  }

 private:
  template <class Rule>
  static bool run_one(State& s, const AskedAt& asked, TimePoint now, Room out, TimerAction& result) {
    const std::optional<TimePoint> at = Rule::due(s, asked);
    if (!at || now < *at) return false;
    result = Rule::act(s, now, out);
    return result.has_value();
  }
  static void consider(std::optional<TimePoint>& earliest, const std::optional<TimePoint>& at) {
    if (at && (!earliest || *at < *earliest)) earliest = at;
  }
};

using TimerRules =
    TimerRuleList<ZeroKeys, Retransmit, NewHandshake, Rekey, Keepalive, PersistentKeepalive, ReleaseQueued>;

}  // namespace

Instance::Instance(std::unique_ptr<State> state) : state_(std::move(state)) {}
Instance::Instance(Instance&&) noexcept = default;
Instance& Instance::operator=(Instance&&) noexcept = default;
Instance::~Instance() = default;

Result<Instance> create_instance(const SecretKey& static_private, const PublicKey& peer_public,
                                 const InstanceConfig& config) {
  if (auto ready = prepare_crypto(); !ready)
    return fail("create WireGuard instance: " + ready.error());
  auto state = std::make_unique<Instance::State>();
  if (!make_identity(state->id, Key(static_private.bytes), peer_public)) {
    return fail("create WireGuard instance: the peer's public key is a low-order point");
  }
  state->clock = config.clock;
  state->mtu = config.mtu;
  state->keepalive_initiates = config.keepalive_initiates;
  state->created_steady = state->now();
  state->created_wall = std::chrono::system_clock::now();
  state->timers.persistent_interval = config.persistent_keepalive;
  state->timers.traversal(state->created_steady);
  return Instance(std::move(state));
}

EngineResult Instance::encapsulate(std::span<const std::uint8_t> packet, std::span<std::uint8_t> out) {
  State& s = *state_;
  const TimePoint now = s.now();
  if (!s.can_send(now)) {
    s.queue.push(packet);
    return s.begin_handshake(now, false, out);
  }
  if (!s.queue.empty()) {
    // Older packets go first.
    s.queue.push(packet);
    return s.release_queued(now, out);
  }
  return s.seal(packet, now, out);
}

EngineResult Instance::decapsulate(const SocketAddress* source,
                                   std::span<const std::uint8_t> datagram,
                                   std::span<std::uint8_t> out) {
  State& s = *state_;
  const TimePoint now = s.now();
  if (datagram.empty()) return s.release_queued(now, out);
  if (is_message(datagram, MessageType::Data)) return s.open_data(datagram, now, out);
  if (is_message(datagram, MessageType::Initiation))
    return s.consume_initiation(source, datagram, now, out);
  if (is_message(datagram, MessageType::Response)) return s.consume_response(datagram, now, out);
  if (is_message(datagram, MessageType::CookieReply)) return s.consume_cookie(datagram, now);
  return rejected();
}

EngineResult Instance::decapsulate_initiation(const SocketAddress* source,
                                              std::span<const std::uint8_t> datagram,
                                              const OpenedInitiation& opened,
                                              std::span<std::uint8_t> out) {
  State& s = *state_;
  if (!is_message(datagram, MessageType::Initiation) || opened.sender != s.id.peer_public)
    return rejected();
  if (out.size() < sizeof(ResponseMessage)) return rejected();
  ResponderHandshake hs = opened.handshake;
  return s.answer_initiation(source, datagram, read_message<InitiationMessage>(datagram), hs,
                             s.now(), out);
}

bool Instance::ready() const { return state_->can_send(state_->now()); }

std::optional<std::chrono::system_clock::time_point> Instance::latest_handshake() const {
  if (!state_->latest_handshake) return std::nullopt;
  return state_->created_wall + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                    *state_->latest_handshake - state_->created_steady);
}

std::optional<TimePoint> Instance::handshake_wanted_since() const {
  return state_->timers.wanted_since;
}
std::optional<TimePoint> Instance::unanswered_since() const {
  return state_->timers.unanswered_since;
}

EngineResult Instance::initiate(std::span<std::uint8_t> out) {
  State& s = *state_;
  return s.begin_handshake(s.now(), false, out);
}

EngineResult Instance::update_timers(std::span<std::uint8_t> out) {
  State& s = *state_;
  return TimerRules::run(s, s.now(), out);
}

std::optional<TimePoint> Instance::next_timer_deadline() const {
  return TimerRules::earliest(*state_);
}

std::array<std::uint32_t, 4> Instance::local_indices() const {
  const State& s = *state_;
  return {s.initiation ? s.initiation->local_index : 0u, s.previous ? s.previous->local_index : 0u,
          s.current ? s.current->local_index : 0u, s.next ? s.next->local_index : 0u};
}

struct InstanceAccess {
  static const State& state(const Instance& instance) { return *instance.state_; }
  static State& state(Instance& instance) { return *instance.state_; }
};

void set_send_counter(Instance& instance, std::uint64_t counter) {
  State& s = InstanceAccess::state(instance);
  if (s.current) s.current->send_counter = counter;
}

InstanceSnapshot snapshot_of(const Instance& instance) {
  const State& s = InstanceAccess::state(instance);
  InstanceSnapshot snap;
  const std::optional<Session>* slots[] = {&s.previous, &s.current, &s.next};
  for (int i = 0; i < 3; ++i) {
    if (!*slots[i]) continue;
    snap.session_indices[i] = (*slots[i])->local_index;
    snap.send_counters[i] = (*slots[i])->send_counter;
    snap.replay_fingerprints[i] = (*slots[i])->replay.fingerprint();
  }
  if (s.initiation) snap.pending_initiation_index = s.initiation->local_index;
  if (s.last_timestamp) snap.last_timestamp = *s.last_timestamp;
  snap.last_initiation_consumed = s.last_initiation_consumed.value_or(TimePoint{});
  snap.load_window_start = s.load_window_start;
  snap.load_count = s.load_count;
  snap.cookie_secret_made = s.cookie_maker.made.value_or(TimePoint{});
  snap.cookie_received = s.jar.received.value_or(TimePoint{});
  snap.cookie_reply_expected = s.jar.reply_expected;
  snap.timers = s.timers;
  snap.rules_due = TimerRules::each_due(s);
  snap.last_handshake_index = s.last_handshake_index;
  snap.queued = s.queue.size();
  return snap;
}

}  // namespace ostrel::engine
