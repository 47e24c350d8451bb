// The handshake's BLAKE2s primitives against known answers (RFC 7693's
// "abc", the protocol's construction hash, and keyed BLAKE2s, HMAC and KDF
// values computed independently), under a system OpenSSL configuration that
// withholds BLAKE2s from the default library context: the engine's
// algorithms must not depend on it.
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "engine/crypto.hpp"

namespace {

// Runs before main, before anything else touches OpenSSL: the default
// context reads this configuration (only implementations with the property
// fips=yes, which no provider loaded here has) and keeps it for the process.
struct RestrictiveConfig {
  // Stays false when any step below fails, and the tests that rely on the restriction assert it
  // first, so a failed setup shows up as itself and not as a wrong digest.
  bool loaded = false;
  RestrictiveConfig() {
    // A writable array, because mkstemp replaces the six X characters in place; the name it leaves
    // here is the one used below.
    char path[] = "/tmp/ostrel-openssl-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return;
    const std::string text =
        "openssl_conf = init\n[init]\nalg_section = algorithms\n[algorithms]\ndefault_properties = "
        "fips=yes\n";
    // A short write counts as failure, since a truncated configuration could load without the
    // restriction.
    const bool written = write(fd, text.data(), text.size()) == ssize_t(text.size());
    close(fd);
    if (written && setenv("OPENSSL_CONF", path, 1) == 0) {
      // OpenSSL reads the file during this call, so the variable must be set and the file complete
      // before it, and both can go right after it.
      loaded = OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) == 1;
    }
    // Reached whether or not loading worked: the file does not outlive the constructor, and later
    // child processes do not inherit the variable.
    unsetenv("OPENSSL_CONF");
    unlink(path);
  }
};
const RestrictiveConfig restrictive_config;

}  // namespace

namespace ostrel::engine {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Two hex digits make one byte, so "69217a" becomes 0x69, 0x21, 0x7a. An odd last digit is
// dropped, and std::stoi throws when a pair does not start with a hex digit.
Bytes from_hex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(std::uint8_t(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Turns the fixed-size results into vectors, so that they compare directly with from_hex and gtest
// prints the bytes on a mismatch.
template <std::size_t N>
Bytes vector_of(const std::array<std::uint8_t, N>& a) {
  return Bytes(a.begin(), a.end());
}

// Bytes 0, 1, 2 and so on, wrapping to 0 after 255; counting(200) ends in 199 and so has no
// repeated byte.
Bytes counting(std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = std::uint8_t(i);
  return out;
}

TEST(EngineCrypto, TheSystemConfigurationWithholdsBlake2sFromTheDefaultContext) {
  ASSERT_TRUE(restrictive_config.loaded);
  // The null context and null property query pick up the default properties loaded above, so the
  // fetch has to come back empty for the other tests to mean anything.
  EVP_MD* from_default = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  EXPECT_EQ(from_default, nullptr);
  // Accepts null, so this line is right whether the expectation held or not.
  EVP_MD_free(from_default);
  EXPECT_TRUE(prepare_crypto().has_value());
}

TEST(EngineCrypto, HashKnownAnswers) {
  ASSERT_TRUE(restrictive_config.loaded);
  // 200 bytes are three full blocks and 8 bytes more. The split at 70 below falls 6 bytes into the
  // second block, so the second part starts in the middle of a block.
  const Bytes long_input = counting(200);  // past several 64-byte blocks
  struct Case {
    const char* what;
    // Hashed one after the other as a single message: "a" then "bc" must give the digest of "abc".
    Bytes a, b;
    const char* expected;
  } cases[] = {
      {"empty", {}, {}, "69217a3079908094e11121d042354a7c1f55b6482ca1a51e1b250dfd1ed0eef9"},
      {"abc",
       {'a', 'b', 'c'},
       {},
       "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982"},
      {"abc split",
       {'a'},
       {'b', 'c'},
       "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982"},
      {"construction",
       Bytes(kConstruction.begin(), kConstruction.end()),
       {},
       "60e26daef327efc02ec335e2a025d2d016eb4206f87277f52d38d1988b78cd36"},
      {"200 bytes",
       long_input,
       {},
       "6d244e1a06ce4ef578dd0f63aff0936706735119ca9c8d22d86c801414ab9741"},
      {"200 bytes split at 70", Bytes(long_input.begin(), long_input.begin() + 70),
       Bytes(long_input.begin() + 70, long_input.end()),
       "6d244e1a06ce4ef578dd0f63aff0936706735119ca9c8d22d86c801414ab9741"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(vector_of(hash(c.a, c.b)), from_hex(c.expected));
  }
}

TEST(EngineCrypto, KeyedMacKnownAnswers) {
  // The cases take prefixes of this one buffer. Each expected value has 32 hex digits, so the
  // comparison also fixes the tag at 16 bytes.
  const Bytes input = counting(200);
  struct Case {
    const char* what;
    Bytes key;
    std::size_t input_length;
    const char* expected;
  } cases[] = {
      {"mac1: 32-byte key, 116 bytes", counting(32), 116, "072e94ffbfc684bd8ab2a1b9dade2fd5"},
      {"mac2: 16-byte cookie, 60 bytes", counting(16), 60, "da0a38612447a7e4984ab1b31a51b962"},
      {"nothing to cover", counting(32), 0, "9536f9b267655743dee97b8a670f9f53"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(vector_of(mac(c.key, ByteView(input.data(), c.input_length))), from_hex(c.expected));
  }
}

TEST(EngineCrypto, HmacAndKdfKnownAnswers) {
  const Bytes key = counting(32);
  std::array<std::uint8_t, kHashSize> out{};
  hmac(out.data(), key, Bytes{'a', 'b', 'c'});
  EXPECT_EQ(vector_of(out),
            from_hex("82623be5bc0a391b24dce53e67d028eff92d586de0485ac37822e597d049c74f"));
  // The same key with a message longer than one block, where the call above fits its message into
  // one.
  hmac(out.data(), key, counting(200));
  EXPECT_EQ(vector_of(out),
            from_hex("543eec9b22646365ef782d72dae137cc761d018005f8d33d0f20bfbd01e62974"));

  // The chaining key every handshake starts from, then one input.
  Key chaining_key;
  const Hash construction = hash(bytes_of(kConstruction));
  std::copy(construction.begin(), construction.end(), chaining_key.bytes.begin());
  const Bytes input{'a', 'b', 'c'};
  const Bytes t1 = from_hex("c25935f5ae2c033bd2731a7e9eb36e8465130ab5c7efaed99c9b0a8e9952adaf");
  const Bytes t2 = from_hex("b9a9007b7cff71245d78782bf3a226b81029ad46a9900a158a302a91cda26aab");
  const Bytes t3 = from_hex("e06560847241c6a262d4a48795ab85345c1db71a73f1d6bad583645fbc8ecdfb");
  // The three functions share their leading outputs: kdf2 gives the value of kdf1 and one more,
  // and kdf3 adds a third, so t1 and t2 are expected again.
  Key a, b, c;
  kdf1(a, chaining_key, input);
  EXPECT_EQ(vector_of(a.bytes), t1);
  kdf2(a, b, chaining_key, input);
  EXPECT_EQ(vector_of(a.bytes), t1);
  EXPECT_EQ(vector_of(b.bytes), t2);
  kdf3(a, b, c, chaining_key, input);
  EXPECT_EQ(vector_of(a.bytes), t1);
  EXPECT_EQ(vector_of(b.bytes), t2);
  EXPECT_EQ(vector_of(c.bytes), t3);
}

}  // namespace
}  // namespace ostrel::engine
