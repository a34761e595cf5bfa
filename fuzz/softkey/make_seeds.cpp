// Writes seed files for the key file fuzzer: a key as the module stores it
// (data object, certificate, RSA key pair) and a plug table.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "softkey/key_format.h"
#include "softkey/key_settings.h"
#include "softkey/sealing.h"

namespace {

using namespace vz::softkey;

// Every object starts with CKA_CLASS and CKA_TOKEN set to true. The listed attributes are applied
// afterwards, so a repeated type overwrites the earlier value, class and token included.
StoredObject object(std::uint64_t id, CK_OBJECT_CLASS objectClass,
                    std::initializer_list<std::pair<CK_ATTRIBUTE_TYPE, Bytes>> attributes) {
  StoredObject stored;
  stored.id = id;
  stored.attributes[CKA_CLASS] = numberValue(objectClass);
  stored.attributes[CKA_TOKEN] = booleanValue(true);
  for (const auto& [type, value] : attributes) stored.attributes[type] = value;
  return stored;
}

// Throws std::runtime_error when the stream fails; main does not catch it, so the program ends on
// the uncaught exception.
void write(const std::filesystem::path& file, const Bytes& content) {
  std::ofstream out(file, std::ios::binary);
  out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SEED_DIR\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);
  KeySettings settings;
  settings.serial = "SEED-KEY";
  KeyRecord key = newKeyRecord(settings);
  // The certificate and the private key carry the same CKA_ID, which pairs them.
  const Bytes id = {'V', 'Z', '-', 'S', 'I', 'G', 'N', 0, 0};
  key.objects = {
      object(1, CKO_DATA, {{CKA_LABEL, {'O', 'R', 'V'}}, {CKA_APPLICATION, {'e', '-', 'S', 'i', 'g', 'n', 0}},
                           {CKA_VALUE, Bytes(64, 0)}, {CKA_PRIVATE, booleanValue(false)}}),
      object(2, CKO_CERTIFICATE, {{CKA_CERTIFICATE_TYPE, numberValue(CKC_X_509)}, {CKA_ID, id},
                                  {CKA_SUBJECT, {0x30, 0x00}}, {CKA_VALUE, Bytes(40, 0x30)},
                                  {CKA_START_DATE, {'2', '0', '2', '4', '0', '1', '0', '1'}}}),
      object(3, CKO_PRIVATE_KEY, {{CKA_KEY_TYPE, numberValue(CKK_RSA)}, {CKA_ID, id}, {CKA_SIGN, booleanValue(true)},
                                  {CKA_MODULUS, Bytes(256, 0xC5)}, {CKA_PUBLIC_EXPONENT, {1, 0, 1}},
                                  {CKA_PRIVATE_EXPONENT, Bytes(256, 0x11)}, {CKA_MODULUS_BITS, numberValue(2048)}}),
  };
  // Follows the ids 1 to 3 used above.
  key.nextObjectId = 4;
  // Written before CKA_PRIVATE is set and before sealing, so this seed is the plain record of the
  // private key object (id 3).
  write(dir / "object", serializeObject(key.objects[2]));
  key.objects[2].attributes[CKA_PRIVATE] = booleanValue(true);
  sealPrivateObjects(key, DataKey::random());  // the private key in its box, as the module keeps it
  write(dir / "key", serializeKey(key));
  PlugTable table;
  // The slot counter lies above both entries, in slots 1 and 3.
  table.nextSlot = 4;
  table.entries = {{1, "SEED-KEY"}, {3, "OTHER_2"}};
  write(dir / "slots", serializePlugTable(table));
  return 0;
}
