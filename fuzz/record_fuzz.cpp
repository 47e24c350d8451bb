// Arbitrary text as a crash record (a file in the state folder that anyone
// able to write there could have planted). Besides "no crash, no leak, no
// sanitizer report": what decodes encodes into a record that decodes again,
// and encoding that one gives the same text (the round trip is stable).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "connection/record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto record = ostrel::decode_record(text);
  if (!record) return 0;
  const std::string encoded = ostrel::encode_record(*record);
  const auto again = ostrel::decode_record(encoded);
  if (!again) {
    std::fprintf(stderr, "record_fuzz: the encoded record does not decode: %s\n%s",
                 again.error().c_str(), encoded.c_str());
    std::abort();
  }
  if (again->owner != record->owner || again->kill_switch != record->kill_switch ||
      ostrel::encode_record(*again) != encoded) {
    std::fprintf(stderr, "record_fuzz: the round trip is not stable:\n%s", encoded.c_str());
    std::abort();
  }
  return 0;
}
