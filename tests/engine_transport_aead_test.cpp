// The transport AEAD's two backends: known answers (RFC 8439 and the data
// packet's nonce layout), byte-for-byte agreement, forgeries refused with
// nothing released, in-place operation, and one context per thread.
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/transport_aead.hpp"

namespace ostrel::engine {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Tests that loop over this array hold both backends to the same expectations. The agreement and
// thread tests name the backends directly instead, because there one backend's output is the
// reference for the other.
constexpr AeadBackend kBackends[] = {AeadBackend::Sodium, AeadBackend::OpenSsl};

// Reads two digits at a time, so "0102ff" gives the bytes 1, 2 and 255, and an empty string gives
// an empty vector. An odd last digit is dropped without notice, since the loop needs a full pair.
// A pair that std::stoi cannot parse at all, such as "zz", makes it throw.
Bytes from_hex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(std::uint8_t(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Copies key.size() bytes without looking at the length of b, so the caller must pass at least
// that many. The vectors here supply 64 hex digits, which is 32 bytes.
Key key_from(const Bytes& b) {
  Key key;
  std::memcpy(key.data(), b.data(), key.size());
  return key;
}

// Has the same precondition as key_from: a vector shorter than the nonce would be read past its
// end. The nonces in this file are written as 24 hex digits, 12 bytes.
AeadNonce nonce_from(const Bytes& b) {
  AeadNonce nonce;
  std::memcpy(nonce.data(), b.data(), nonce.size());
  return nonce;
}

Key random_key() {
  Key key;
  randombytes_buf(key.data(), key.size());
  return key;
}

Bytes random_bytes_of(std::size_t n) {
  Bytes b(n);
  if (n != 0) randombytes_buf(b.data(), n);  // an empty vector has no buffer
  return b;
}

class TransportAead : public testing::Test {
 protected:
  // Runs once before the first test of the suite, ahead of any use of libsodium's random generator
  // or cipher. sodium_init returns 0 on success, 1 when the library was already initialised and -1
  // on failure, so 0 and above both pass.
  static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }
};

// Ciphertext and tag are separate fields because aead_seal encrypts its buffer in place and writes
// the tag through a pointer of its own.
struct KnownAnswer {
  const char* name;
  Bytes key, nonce, associated, plaintext, ciphertext, tag;
};

// RFC 8439, section 2.8.2 and appendix A.5 (whose nonce has the data packet's
// layout: 4 zero bytes, then a 64-bit little-endian counter).
std::vector<KnownAnswer> rfc8439_answers() {
  return {
      {"section 2.8.2", from_hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f"),
       from_hex("070000004041424344454647"), from_hex("50515253c0c1c2c3c4c5c6c7"),
       bytes("Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
             "future, "
             "sunscreen would be it."),
       from_hex("d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282"
                "fafb69da92"
                "728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675"
                "945585808b"
                "4831d7bc3ff4def08e4b7a9de576d26586cec64b6116"),
       from_hex("1ae10b594f09e26a7e902ecbd0600691")},
      {"appendix A.5", from_hex("1c9240a5eb55d38af333888604f6b5f0473917c1402b80099dca5cbc207075c0"),
       from_hex("000000000102030405060708"), from_hex("f33388860000000000004e91"),
       bytes("Internet-Drafts are draft documents valid for a maximum of six months and may be "
             "updated, "
             "replaced, or obsoleted by other documents at any time. It is inappropriate to use "
             "Internet-Drafts as reference material or to cite them other than as /\u201cwork in "
             "progress./\u201d"),
       from_hex("64a0861575861af460f062c79be643bd5e805cfd345cf389f108670ac76c8cb24c6cfc18755d43eea0"
                "9ee94e382d"
                "26b0bdb7b73c321b0100d4f03b7f355894cf332f830e710b97ce98c8a84abd0b948114ad176e008d33"
                "bd60f982b1"
                "ff37c8559797a06ef4f0ef61c186324e2b3506383606907b6a7c02b0f9f6157b53c867e4b9166c767b"
                "804d46a59b"
                "5216cde7a4e99040c5a40433225ee282a1b0a06c523eaf4534d7f83fa1155b0047718cbc546a0d072b"
                "04b3564eea"
                "1b422273f548271a0bb2316053fa76991955ebd63159434ecebb4e466dae5a1073a6727627097a1049"
                "e617d91d36"
                "1094fa68f0ff77987130305beaba2eda04df997b714d6c6f2c29a6ad5cb4022b02709b"),
       from_hex("eead9d67890cbb22392336fea1851f38")},
  };
}

TEST_F(TransportAead, BothBackendsReproduceRfc8439) {
  for (const KnownAnswer& v : rfc8439_answers()) {
    for (const AeadBackend backend : kBackends) {
      SCOPED_TRACE(std::string(v.name) + " with " + std::string(aead_backend_name(backend)));
      const Key key = key_from(v.key);
      const AeadNonce nonce = nonce_from(v.nonce);
      // Sealing overwrites its input, so it works on a copy. The copy then holds this backend's
      // own ciphertext, which the in-place open below turns back into the plaintext.
      Bytes buffer = v.plaintext;
      std::array<std::uint8_t, 16> tag{};
      aead_seal(backend, key, nonce, v.associated, buffer, tag.data());
      EXPECT_EQ(buffer, v.ciphertext);
      EXPECT_EQ(Bytes(tag.begin(), tag.end()), v.tag);

      Bytes plain(v.ciphertext.size());
      ASSERT_TRUE(
          aead_open(backend, key, nonce, v.associated, v.ciphertext, v.tag.data(), plain.data()));
      EXPECT_EQ(plain, v.plaintext);
      // In place.
      ASSERT_TRUE(aead_open(backend, key, nonce, v.associated, buffer, v.tag.data(), buffer.data()));
      EXPECT_EQ(buffer, v.plaintext);
    }
  }
}

TEST_F(TransportAead, TransportNonceIsFourZerosThenTheLittleEndianCounter) {
  // Each byte of this counter has a different value, so a wrong byte order would show: the lowest
  // byte, 01, must land at index 4 and the highest, 08, at index 11.
  EXPECT_EQ(transport_nonce(0x0807060504030201), nonce_from(from_hex("000000000102030405060708")));
  EXPECT_EQ(transport_nonce(0), AeadNonce{});
  EXPECT_EQ(transport_nonce(~std::uint64_t{0}), nonce_from(from_hex("00000000ffffffffffffffff")));
}

// transport_seal and transport_open as the data path calls them: no
// associated data, the counter as nonce. Expected bytes computed
// independently (Python's cryptography package).
TEST_F(TransportAead, DataPathCallsGiveKnownAnswers) {
  struct Case {
    std::uint64_t counter;
    Bytes plaintext;
    Bytes sealed;  // ciphertext then tag
  };
  const Case cases[] = {
      {0, {}, from_hex("10324f800a160bd9a1794255be7ec29d")},  // a keepalive
      {1, from_hex("45000000000000000000000000000000"),
       from_hex("da57f35fb52aaf1829b6ae5c52959987bea50d8cbf689bbc7485dc598e9180f9")},
      {0x0102030405060708, bytes("WireGuard transport data, counter as nonce!!!!!"),
       from_hex("a720df81ec4c8b6a008b5ebe121612c88f7486e4ec2531ff7b15c4329c6cd3b82b5c61cef25c669773"
                "5147d1e341c1"
                "1a303012fb0bf1de976c8a59709091f2")},
  };
  Key key;
  // The key is the byte sequence 0, 1, 2 and so on. The expected bytes above hold for this key
  // only, so changing it means computing them again.
  for (std::size_t i = 0; i < key.size(); ++i) key.bytes[i] = std::uint8_t(i);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.counter);
    Bytes packet = c.plaintext;
    // Makes room for the 16-byte tag straight after the payload, so the whole packet can be
    // compared with c.sealed in one step. With the empty payload the packet is nothing but the
    // tag.
    packet.resize(c.plaintext.size() + 16);
    transport_seal(key, c.counter, std::span(packet).first(c.plaintext.size()),
                   packet.data() + c.plaintext.size());
    EXPECT_EQ(packet, c.sealed);

    const std::span<const std::uint8_t> ciphertext = std::span(c.sealed).first(c.plaintext.size());
    Bytes plain(c.plaintext.size());
    ASSERT_TRUE(transport_open(key, c.counter, ciphertext, c.sealed.data() + c.plaintext.size(),
                               plain.data()));
    EXPECT_EQ(plain, c.plaintext);
    // The counter is part of what the tag authenticates, through the nonce, so the same bytes must
    // fail under the next counter. This call reuses plain as its output and therefore has to
    // follow the comparison above.
    EXPECT_FALSE(transport_open(key, c.counter + 1, ciphertext,
                                c.sealed.data() + c.plaintext.size(), plain.data()));
  }
}

TEST_F(TransportAead, BackendsAgreeByteForByteAndOpenEachOther) {
  // The small sizes sit on and around the 16-byte Poly1305 block and the 64-byte ChaCha20 block,
  // where padding and partial blocks matter. The largest, 65519, comes to 65535 bytes once the
  // 16-byte tag is added.
  const std::size_t sizes[] = {0,   1,   15,   16,   17,   63,   64,   65,
                               255, 256, 1280, 1420, 1440, 9000, 65519};
  for (const std::size_t size : sizes) {
    // 13 bytes of associated data do not fill a 16-byte block, so both backends also have to agree
    // on its padding.
    for (const std::size_t associated_size : {std::size_t{0}, std::size_t{13}}) {
      SCOPED_TRACE(testing::Message() << size << " bytes, " << associated_size << " associated");
      const Key key = random_key();
      std::uint64_t counter;
      randombytes_buf(&counter, sizeof counter);
      const AeadNonce nonce = transport_nonce(counter);
      const Bytes associated = random_bytes_of(associated_size);
      const Bytes plaintext = random_bytes_of(size);

      Bytes by_sodium = plaintext, by_openssl = plaintext;
      std::array<std::uint8_t, 16> tag_sodium{}, tag_openssl{};
      aead_seal(AeadBackend::Sodium, key, nonce, associated, by_sodium, tag_sodium.data());
      aead_seal(AeadBackend::OpenSsl, key, nonce, associated, by_openssl, tag_openssl.data());
      EXPECT_EQ(by_sodium, by_openssl);
      EXPECT_EQ(tag_sodium, tag_openssl);
      if (size > 0) {
        EXPECT_NE(by_sodium, plaintext);
      }

      Bytes opened(size);
      // Each backend opens what the other sealed, which checks that the two can be at opposite
      // ends of one connection.
      ASSERT_TRUE(aead_open(AeadBackend::OpenSsl, key, nonce, associated, by_sodium,
                            tag_sodium.data(), opened.data()));
      EXPECT_EQ(opened, plaintext);
      ASSERT_TRUE(aead_open(AeadBackend::Sodium, key, nonce, associated, by_openssl,
                            tag_openssl.data(), opened.data()));
      EXPECT_EQ(opened, plaintext);
    }
  }
}

// Every kind of tampering is refused, and the output never holds what a
// forgery would have decrypted to: zeros, whether in place or not.
TEST_F(TransportAead, ForgeriesAreRefusedAndReleaseNothing) {
  // SIZE_MAX in a byte field means that part is left alone, so a row only needs to fill the fields
  // up to the one it changes.
  struct Tamper {
    const char* name;
    std::size_t tag_byte = SIZE_MAX, ciphertext_byte = SIZE_MAX, associated_byte = SIZE_MAX;
    bool other_key = false, other_counter = false;
  };
  // The offsets must fit the buffers made below: 1419 is the last index of the 1420-byte payload,
  // and 3 lies within the 8 bytes of associated data.
  const Tamper tampers[] = {
      {"first tag bit", 0},
      {"last tag byte", 15},
      {"first ciphertext byte", SIZE_MAX, 0},
      {"last ciphertext byte", SIZE_MAX, 1419},
      {"associated data", SIZE_MAX, SIZE_MAX, 3},
      {"other key", SIZE_MAX, SIZE_MAX, SIZE_MAX, true},
      {"next counter", SIZE_MAX, SIZE_MAX, SIZE_MAX, false, true},
  };
  const Key key = random_key();
  const Bytes plaintext = random_bytes_of(1420);
  Bytes associated = random_bytes_of(8);
  for (const AeadBackend backend : kBackends) {
    for (const Tamper& t : tampers) {
      for (const bool in_place : {false, true}) {
        SCOPED_TRACE(testing::Message() << aead_backend_name(backend) << ", " << t.name
                                        << (in_place ? ", in place" : ""));
        // Sealed afresh for each combination, because the tampering and the in-place open both
        // destroy the buffer.
        Bytes sealed = plaintext;
        std::array<std::uint8_t, 16> tag{};
        aead_seal(backend, key, transport_nonce(41), associated, sealed, tag.data());

        Bytes assoc = associated;
        // XOR with a nonzero mask changes the byte whatever its value, so the forgery really
        // differs from the genuine packet.
        if (t.tag_byte != SIZE_MAX) tag[t.tag_byte] ^= 1;
        if (t.ciphertext_byte != SIZE_MAX) sealed[t.ciphertext_byte] ^= 0x80;
        if (t.associated_byte != SIZE_MAX) assoc[t.associated_byte] ^= 1;
        const Key open_key = t.other_key ? random_key() : key;
        const AeadNonce nonce = transport_nonce(t.other_counter ? 42 : 41);

        // The 0xee fill makes the zero check below meaningful: zeros in this buffer can only come
        // from aead_open writing them, not from an output it left untouched.
        Bytes separate(sealed.size(), 0xee);
        std::uint8_t* out = in_place ? sealed.data() : separate.data();
        EXPECT_FALSE(aead_open(backend, open_key, nonce, assoc, sealed, tag.data(), out));
        EXPECT_EQ(Bytes(out, out + plaintext.size()), Bytes(plaintext.size(), 0));
      }
    }
  }
}

// The seam as the engine uses it: a payload sealed in place within a larger
// buffer touches neither the bytes before it nor those after the tag.
TEST_F(TransportAead, SealAndOpenStayInsideTheirBytes) {
  for (const AeadBackend backend : kBackends) {
    SCOPED_TRACE(aead_backend_name(backend));
    const Key key = random_key();
    // The layout is 16 bytes in front, 100 of payload at offset 16, the tag at 116 to 131 and 8
    // guard bytes from 132. The uniform 0xa5 fill lets a stray write on either side show up.
    Bytes datagram(16 + 100 + 16 + 8, 0xa5);
    aead_seal(backend, key, transport_nonce(5), {}, std::span(datagram).subspan(16, 100),
              datagram.data() + 116);
    EXPECT_EQ(Bytes(datagram.begin(), datagram.begin() + 16), Bytes(16, 0xa5));
    EXPECT_EQ(Bytes(datagram.end() - 8, datagram.end()), Bytes(8, 0xa5));
    ASSERT_TRUE(aead_open(backend, key, transport_nonce(5), {}, std::span(datagram).subspan(16, 100),
                          datagram.data() + 116, datagram.data() + 16));
    // The payload began as 0xa5 too, so finding that value again proves the round trip.
    EXPECT_EQ(Bytes(datagram.begin() + 16, datagram.begin() + 116), Bytes(100, 0xa5));
    EXPECT_EQ(Bytes(datagram.end() - 8, datagram.end()), Bytes(8, 0xa5));
  }
}

// Threads seal and open at the same time, each with its own context and
// alternating keys, so one thread's key never leaks into another's packet.
TEST_F(TransportAead, ThreadsKeepTheirOwnContexts) {
  constexpr int kThreads = 4;
  constexpr int kPackets = 2000;
  const Key keys[2] = {random_key(), random_key()};
  const Bytes plaintext = random_bytes_of(600);
  // Expected ciphertexts from libsodium, per key and counter.
  std::vector<std::vector<Bytes>> expected(2, std::vector<Bytes>(kPackets));
  for (int k = 0; k < 2; ++k) {
    for (int i = 0; i < kPackets; ++i) {
      Bytes b = plaintext;
      b.resize(plaintext.size() + 16);
      aead_seal(AeadBackend::Sodium, keys[k], transport_nonce(i), {}, std::span(b).first(600),
                b.data() + 600);
      expected[k][i] = std::move(b);
    }
  }
  // Each thread increments only its own element, so the counts need no lock. They are read after
  // the threads have been joined.
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while threads run. The rest is captured
    // by reference and outlives the threads, which are joined before the test ends.
    threads.emplace_back([&, t] {
      Bytes b(616), plain(600);
      for (int i = 0; i < kPackets; ++i) {
        // The key changes with every packet, and threads with neighbouring numbers use different
        // keys for the same counter: at packet 0, thread 0 takes key 0 and thread 1 takes key 1. A
        // context still holding the wrong key would give bytes that differ from the expected ones.
        const int k = (i + t) % 2;
        // The previous round left ciphertext in b, so the plaintext is restored before sealing in
        // place again.
        std::memcpy(b.data(), plaintext.data(), 600);
        aead_seal(AeadBackend::OpenSsl, keys[k], transport_nonce(i), {}, std::span(b).first(600),
                  b.data() + 600);
        if (b != expected[k][i]) ++mismatches[t];
        if (!aead_open(AeadBackend::OpenSsl, keys[k], transport_nonce(i), {},
                       std::span(b).first(600), b.data() + 600, plain.data()) ||
            plain != plaintext) {
          ++mismatches[t];
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(kThreads, 0));
}

}  // namespace
}  // namespace ostrel::engine
