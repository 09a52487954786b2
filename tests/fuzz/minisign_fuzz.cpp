// Minisign key and signature files, as text and as Base64, and a verification against a fixed key.
// Property: nothing an outsider writes verifies against a key whose secret half nobody holds here.
#include "fuzz_check.h"
#include "platform/update/minisign.h"

namespace ms = quvo::platform::minisign;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = quvo::fuzz::text_of(data, size);
  (void)ms::parse_public_key(text);
  (void)ms::decode_public_key(text);
  (void)ms::trusted_field(text, "file");
  static const ms::PublicKey key = [] {
    ms::PublicKey k;
    k.key_id = {1, 2, 3, 4, 5, 6, 7, 8};
    for (std::size_t i = 0; i < k.key.size(); ++i) k.key[i] = static_cast<unsigned char>(i * 7 + 1);
    return k;
  }();
  for (const auto& signature : {ms::parse_signature(text), ms::decode_signature(text)}) {
    if (!signature) continue;
    ms::Signature with_our_id = *signature;
    with_our_id.key_id = key.key_id;
    FUZZ_CHECK(!ms::verify("data", with_our_id, key));
    ms::FileHash hash;
    hash.update("data");
    FUZZ_CHECK(!ms::verify_hash(hash.finish(), with_our_id, key));
  }
  return 0;
}
