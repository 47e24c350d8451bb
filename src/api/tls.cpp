/*
 * Runs the client side of a TLS session on a socket the caller has already connected. start sets
 * up the context, the trust store and the expected peer identity, then completes the handshake, so
 * a stream it returns is ready for write_all and read. All three loop around one OpenSSL call,
 * saving errno right after it and letting outcome_of choose between another round and an end. The
 * waiter passed to start stays in the stream and serves later reads and writes as well.
 */
#include "api/tls.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "base/os_error.hpp"
#include "base/socket_address.hpp"

namespace ostrel {
namespace {

// The reason of the oldest queued OpenSSL error ("wrong version number"), or
// `otherwise` when none is queued. Empties the queue.
std::string queued_reason(std::string_view otherwise) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(otherwise);
  const char* reason = ERR_reason_error_string(code);
  if (reason != nullptr) return reason;
  // OpenSSL has no text for some codes, so the bare reason number is reported.
  return "error " + std::to_string(ERR_GET_REASON(code));
}

// What an OpenSSL call that returned `status` means, once waiting (EAGAIN
// from the receive time limit) and interrupts are told apart.
// With a waiter, "want to read/write" on the non-blocking socket waits for
// it and then retries.
enum class Outcome { retry, timed_out, stopped, closed, failed };

// Must follow the failed call on the same thread, with no other OpenSSL call on this session
// between: SSL_get_error also looks at the thread's error queue, where a stale entry would turn a
// plain wait into a failure. errno comes in as a saved copy because later calls may overwrite it.
Outcome outcome_of(ssl_st* session, int status, int saved_errno, const TlsStream::Waiter& wait) {
  const int error = SSL_get_error(session, status);
  switch (error) {
    case SSL_ERROR_ZERO_RETURN: return Outcome::closed;
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      // Tested before the waiter, so that a signal is not taken for an expired time limit. This
      // relies on callers setting errno to 0 before each call, as a leftover EINTR would look like
      // a fresh interrupt.
      if (saved_errno == EINTR) return Outcome::retry;
      if (!wait) return Outcome::timed_out;
      // The direction comes from OpenSSL and not from the calling method, since a TLS write may
      // first need to read and a read may need to write.
      switch (wait(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT)) {
        case WaitResult::Ready: return Outcome::retry;
        case WaitResult::TimedOut: return Outcome::timed_out;
        case WaitResult::Stopped: return Outcome::stopped;
        case WaitResult::Failed: return Outcome::failed;
      }
      return Outcome::failed;
    case SSL_ERROR_SYSCALL:
      if (saved_errno == EINTR && ERR_peek_error() == 0) return Outcome::retry;
      return Outcome::failed;
    default: return Outcome::failed;
  }
}

// The cause of a failed system-level step: the queued error, the socket's
// error, or the peer going away.
std::string failure_reason(int saved_errno) {
  // The order goes from most to least specific. The queue is known to hold an entry here, so the
  // empty fallback is not used; with no queued error and errno 0, the peer has simply ended the
  // connection.
  if (ERR_peek_error() != 0) return queued_reason("");
  if (saved_errno != 0) return os_error_text(saved_errno);
  return "connection closed by the server";
}

bool is_ip_literal(std::string_view host) {
  return parse_ipv4_address(host).has_value() || parse_ipv6_address(host).has_value();
}

}  // namespace

void TlsStream::FreeContext::operator()(ssl_ctx_st* context) const { SSL_CTX_free(context); }
void TlsStream::FreeSession::operator()(ssl_st* session) const { SSL_free(session); }

Result<TlsStream> TlsStream::start(int fd, std::string_view host_view, Waiter wait) {
  ERR_clear_error();
  // OpenSSL takes C strings, and a string_view need not end in a null byte.
  const std::string host(host_view);
  TlsStream stream;
  stream.wait_ = std::move(wait);
  stream.context_.reset(SSL_CTX_new(TLS_client_method()));
  ssl_ctx_st* context = stream.context_.get();
  if (context == nullptr) return fail("set-up failed: " + queued_reason("no TLS context"));
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  // With this mode SSL_connect itself fails when the chain or the expected name does not check
  // out, so success needs no further test.
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  // Many servers close without the closing alert; the reply then simply
  // ends, as it does over plain TCP.
  SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Lets a blocking read carry on past records without application data, such as session tickets.
  // Otherwise it could return "want read", which outcome_of reports as a timeout when there is no
  // waiter.
  SSL_CTX_set_mode(context, SSL_MODE_AUTO_RETRY);
  if (SSL_CTX_set_default_verify_paths(context) != 1)
    return fail("set-up failed: " + queued_reason("no trust store"));

  stream.session_.reset(SSL_new(context));
  ssl_st* session = stream.session_.get();
  if (session == nullptr) return fail("set-up failed: " + queued_reason("no TLS session"));
  // SSL_set_fd does not hand over ownership: freeing the session leaves the descriptor open for
  // the caller.
  if (SSL_set_fd(session, fd) != 1) return fail("set-up failed: " + queued_reason("bad socket"));

  // The expected identity has to be in place before SSL_connect, which does the checking. The
  // pointer belongs to the session and must not be freed here.
  X509_VERIFY_PARAM* verify = SSL_get0_param(session);
  if (is_ip_literal(host)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(verify, host.c_str()) != 1)
      return fail("set-up failed: " + queued_reason("bad IP address"));
  } else {
    // The name must be in the certificate's subject alternative names: a
    // certificate that names the host only in its subject CN is refused.
    X509_VERIFY_PARAM_set_hostflags(verify, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS |
                                                X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    // Two separate uses of the name: the first sends it as SNI so the server can choose a
    // certificate, the second sets what that certificate must match.
    if (SSL_set_tlsext_host_name(session, host.c_str()) != 1 ||
        SSL_set1_host(session, host.c_str()) != 1)
      return fail("set-up failed: " + queued_reason("bad host name"));
  }

  while (true) {
    errno = 0;
    const int status = SSL_connect(session);
    const int saved_errno = errno;
    if (status == 1) return stream;
    // Looked at before outcome_of, because it tells exactly why a certificate was refused where
    // the error queue has only a general reason. It stays X509_V_OK while no check has failed, so
    // waits and other failures go on to the switch.
    const long verified = SSL_get_verify_result(session);
    if (verified != X509_V_OK) {
      ERR_clear_error();
      return fail(std::string("certificate verify failed: ") +
                  X509_verify_cert_error_string(verified));
    }
    switch (outcome_of(session, status, saved_errno, stream.wait_)) {
      case Outcome::retry: continue;
      case Outcome::timed_out: ERR_clear_error(); return fail("handshake timed out");
      case Outcome::stopped: ERR_clear_error(); return fail("stopped");
      case Outcome::closed:
        ERR_clear_error();
        return fail("handshake failed: connection closed by the server");
      case Outcome::failed: return fail("handshake failed: " + failure_reason(saved_errno));
    }
  }
}

Result<void> TlsStream::write_all(std::string_view bytes) {
  ssl_st* session = session_.get();
  while (!bytes.empty()) {
    // SSL_write takes an int length, so a longer text goes out in several rounds.
    const int wanted = static_cast<int>(std::min<std::size_t>(bytes.size(), INT_MAX));
    errno = 0;
    ERR_clear_error();
    const int written = SSL_write(session, bytes.data(), wanted);
    const int saved_errno = errno;
    if (written > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(written));
      continue;
    }
    switch (outcome_of(session, written, saved_errno, wait_)) {
      // bytes is unchanged here, so the next round repeats the call with the same pointer and
      // length, as OpenSSL requires after an unfinished write.
      case Outcome::retry: continue;
      // On this and the other errors an earlier part of the text may already have been sent; the
      // caller is not told how much.
      case Outcome::timed_out: return fail("timed out");
      case Outcome::stopped: return fail("stopped");
      case Outcome::closed: return fail("connection closed by the server");
      case Outcome::failed: return fail(failure_reason(saved_errno));
    }
  }
  return {};
}

Result<std::size_t> TlsStream::read(std::span<char> buffer) {
  ssl_st* session = session_.get();
  const int wanted = static_cast<int>(std::min<std::size_t>(buffer.size(), INT_MAX));
  while (true) {
    errno = 0;
    ERR_clear_error();
    const int got = SSL_read(session, buffer.data(), wanted);
    const int saved_errno = errno;
    // Often less than the buffer holds, so a caller wanting the whole reply reads on until it gets
    // 0.
    if (got > 0) return static_cast<std::size_t>(got);
    switch (outcome_of(session, got, saved_errno, wait_)) {
      case Outcome::retry: continue;
      case Outcome::timed_out: return fail("timed out");
      case Outcome::stopped: return fail("stopped");
      // The option for unexpected ends set in start makes a close without the alert arrive here
      // too, instead of as a failure.
      case Outcome::closed: return 0;
      case Outcome::failed: return fail(failure_reason(saved_errno));
    }
  }
}

}  // namespace ostrel
