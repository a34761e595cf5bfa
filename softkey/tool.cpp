// softkey: creates, enrols, lists, plugs and unplugs software USB keys.
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/config.h"
#include "common/dynamic_library.h"
#include "softkey/enrolment.h"
#include "softkey/key_directory.h"
#include "softkey/key_settings.h"
#include "softkey/pin.h"
#include "softkey/pin_input.h"
#include "softkey/pin_tries.h"

namespace {

using namespace vz::softkey;
using vz::BioPtr;
using vz::EvpPkeyPtr;
using vz::X509Ptr;

// Loaded by this bare name, which leaves the search to the dynamic loader, when no copy sits in
// the lib directory that moduleOf checks.
constexpr const char* kModuleName = "libsoftkey-pkcs11.so";

// A view over the string's own bytes, not a copy: it is valid only while text lives, which holds
// for the PIN strings migrateKey passes.
std::span<const std::uint8_t> asBytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Thrown for bad command lines; main answers it with the message, the full help text and exit
// status 2.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One command's grammar as parse checks it: a word in options consumes the next word as its value,
// a word in flags stands alone, and the count of remaining plain words must equal arguments
// exactly.
struct CommandSpec {
  const char* name;
  const char* synopsis;
  const char* description;
  std::set<std::string> options;  // taking a value
  std::set<std::string> flags;    // taking none
  std::size_t arguments;          // positional arguments required
};

// Built once, on first call; its order is both the order printHelp shows and the order findCommand
// searches.
const std::vector<CommandSpec>& commands() {
  static const std::vector<CommandSpec> all = {
      {"create", "create SERIAL [--label L] [PIN] [SO-PIN] [--retries N] [--manufacturer M] [--model M] [--unplugged]",
       "Creates a key and plugs it in (unless --unplugged). SERIAL: 1 to 16 of A-Z a-z 0-9 - _.\n"
       "Defaults: label \"Demo Key\", 10 tries before a PIN locks, manufacturer \"Vidozozir\",\n"
       "model \"SoftKey\". PINs have 4 to 64 characters; both are asked for (twice) when not given.",
       {"--label", "--pin", "--pin-file", "--pin-env", "--so-pin", "--so-pin-file", "--so-pin-env", "--retries",
        "--manufacturer", "--model"},
       {"--unplugged"}, 1},
      {"enrol", "enrol SERIAL [PIN] [--holder NAME] [--organisation O] [--days N] [--ca-cert F] [--ca-key F] [--module M]",
       "Generates the signing and the encryption RSA-2048 key pair on the token with this serial\n"
       "(C_GenerateKeyPair) and stores their certificates, issued under the CA (PEM or DER files;\n"
       "default: the demo PKI). Subject: C=CN, O=ORGANISATION (\"Vidozozir Demo\"), CN=NAME (\"示范单位\").\n"
       "Containers: VZ-SERIAL-SIGN and VZ-SERIAL-ENC. --module enrols a token of another PKCS#11\n"
       "module (SoftHSM2, for one). Validity 1095 days.",
       {"--pin", "--pin-file", "--pin-env", "--holder", "--organisation", "--days", "--ca-cert", "--ca-key", "--module"}, {}, 1},
      {"import", "import SERIAL --cert F --key F [PIN] [--usage signing|encryption] [--container NAME] [--module M]",
       "Stores a certificate with its RSA private key (PEM or DER, unencrypted) on the token. The use\n"
       "follows the certificate's key usage unless --usage says otherwise; the container defaults to\n"
       "VZ-SERIAL-SIGN or VZ-SERIAL-ENC.",
       {"--cert", "--key", "--pin", "--pin-file", "--pin-env", "--usage", "--container", "--module"}, {}, 1},
      {"migrate", "migrate SERIAL [PIN] [SO-PIN]",
       "Brings a key of the first format (PIN verifiers, private objects in clear) wholly to the\n"
       "sealed format: the user PIN's login seals the private objects, and the SO PIN is made to hold\n"
       "the data key too, so that the SO can set a new user PIN (C_InitPIN) that opens them. Both PINs\n"
       "are needed (asked for when not given); each is counted against its tries. A key that is\n"
       "already whole is left as it is.",
       {"--pin", "--pin-file", "--pin-env", "--so-pin", "--so-pin-file", "--so-pin-env"}, {}, 1},
      {"list", "list", "Lists the keys of the directory: slot, label, manufacturer, model, PIN tries left, objects.", {}, {}, 0},
      {"objects", "objects SERIAL [PIN] [--module M]",
       "Lists the objects on the token; private ones only when a PIN is given (--pin, --pin-file or\n"
       "--pin-env; never asked for).",
       {"--pin", "--pin-file", "--pin-env", "--module"}, {}, 1},
      {"tokens", "tokens [--module M]", "Lists the tokens a PKCS#11 module shows: slot, serial, label.", {"--module"}, {}, 0},
      {"plug", "plug SERIAL", "Plugs a key in: it appears in a slot of its own.", {}, {}, 1},
      {"unplug", "unplug SERIAL", "Pulls a key out: its slot and open sessions end.", {}, {}, 1},
      {"delete", "delete SERIAL", "Deletes a key (pulling it out first).", {}, {}, 1},
  };
  return all;
}

// Exact, case-sensitive match on the name; null for an unknown word, which parse turns into a
// UsageError.
const CommandSpec* findCommand(const std::string& name) {
  for (const auto& spec : commands()) {
    if (name == spec.name) return &spec;
  }
  return nullptr;
}

void printHelp(std::ostream& out) {
  out << "softkey: the software USB key's tool\n\n"
         "usage: softkey [--dir DIR] COMMAND [ARGUMENTS]\n\n"
         "  --dir DIR   the key directory (default: $SOFTKEY_DIR, else $XDG_DATA_HOME/vidozozir/softkey)\n"
         "  --help      this text; COMMAND --help: that command's text\n\n"
         "Commands:\n";
  for (const auto& spec : commands()) {
    out << "  " << spec.synopsis << "\n";
    // Each line of the description is printed on its own, indented six spaces under the synopsis,
    // by splitting at the newlines.
    std::istringstream description(spec.description);
    for (std::string line; std::getline(description, line);) out << "      " << line << "\n";
  }
  out << "\nPIN, SO-PIN: the user's and the security officer's PIN, each given one of three ways:\n"
         "  --pin-env VAR    from the environment variable VAR (--so-pin-env VAR)\n"
         "  --pin-file FILE  from the first line of FILE (--so-pin-file FILE)\n"
         "  --pin P          on the command line (--so-pin P). WARNING: other users of this machine can\n"
         "                   read a command line (ps, /proc); use it only for throw-away test keys.\n"
         "Given none, softkey asks on the terminal without echo.\n"
         "\nThe keys are files in the key directory; the PKCS#11 module libsoftkey-pkcs11.so shows\n"
         "each plugged key as a slot. --module M: another PKCS#11 module (default: the software key).\n"
         "SOFTKEY_FAULT=\"C_Name=CKR_NAME;C_Name=RV@N\" makes the module fail those calls (all, or the N-th),\n"
         "for tests.\n";
}

void printCommandHelp(const CommandSpec& spec) { std::cout << "usage: softkey " << spec.synopsis << "\n\n" << spec.description << "\n"; }

// The parsed command line. spec stays null only when --help came with no command; a repeated
// option keeps its last value.
struct CommandLine {
  std::filesystem::path dir;
  const CommandSpec* spec = nullptr;
  std::vector<std::string> arguments;
  std::map<std::string, std::string> options;
  std::set<std::string> flags;
  bool help = false;

  // The fallback applies only to an absent option; an option given as an empty string returns that
  // empty string.
  std::string option(const std::string& name, const std::string& fallback) const {
    const auto it = options.find(name);
    return it == options.end() ? fallback : it->second;
  }
  bool has(const std::string& name) const { return options.count(name) != 0; }
  std::optional<std::string> optional(const std::string& name) const {
    const auto it = options.find(name);
    return it == options.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  // The user's PIN (options "--pin") or the SO's ("--so-pin") as given.
  PinSource pinSource(const std::string& option) const {
    // The three sources share a stem: for "--so-pin" they are --so-pin, --so-pin-file and
    // --so-pin-env.
    return PinSource{optional(option), optional(option + "-file"), optional(option + "-env")};
  }
  // confirm is passed on to readPin; only createKey sets it, for the new PINs.
  std::string userPin(bool confirm = false) const { return readPin(pinSource("--pin"), "user PIN", "--pin", confirm); }
  std::string soPin(bool confirm = false) const { return readPin(pinSource("--so-pin"), "SO PIN", "--so-pin", confirm); }
};

CommandLine parse(int argc, char** argv) {
  CommandLine line;
  line.dir = vz::config::softkeyDir();
  // Global options come first; the loop stops at the first word without a leading dash, which is
  // then taken as the command.
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    const std::string word = argv[i];
    if (word == "--help" || word == "-h") {
      line.help = true;
    } else if (word == "--dir" && i + 1 < argc) {
      line.dir = argv[++i];
    } else {
      throw UsageError("unknown option " + word);
    }
  }
  // Only a bare --help may leave out the command.
  if (i == argc) {
    if (line.help) return line;
    throw UsageError("no command given");
  }
  line.spec = findCommand(argv[i]);
  if (line.spec == nullptr) throw UsageError(std::string("unknown command ") + argv[i]);
  // After the command, --help may stand anywhere, and the command's spec decides whether a dashed
  // word is a flag, an option taking a value, or an error.
  for (++i; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--help" || word == "-h") {
      line.help = true;
    } else if (line.spec->flags.count(word) != 0) {
      line.flags.insert(word);
    } else if (line.spec->options.count(word) != 0) {
      if (i + 1 == argc) throw UsageError(word + " needs a value");
      line.options[word] = argv[++i];
    } else if (word.size() > 1 && word[0] == '-') {
      throw UsageError("unknown option " + word + " for " + line.spec->name);
    } else {
      line.arguments.push_back(word);
    }
  }
  // The count is exact and skipped under --help, so "softkey plug --help" works without a serial
  // while "softkey plug" fails with the synopsis.
  if (!line.help && line.arguments.size() != line.spec->arguments) {
    throw UsageError(std::string(line.spec->name) + " takes " + std::to_string(line.spec->arguments) +
                     " argument(s): softkey " + line.spec->synopsis);
  }
  return line;
}

// Parses an option as a decimal count; the default goes through the same path via its text form.
unsigned number(const CommandLine& line, const std::string& name, unsigned fallback) {
  const std::string text = line.option(name, std::to_string(fallback));
  char* end = nullptr;
  const unsigned long value = std::strtoul(text.c_str(), &end, 10);
  // Rejects an empty value, trailing characters ("30x" leaves end at 'x') and anything above
  // 100000, which also keeps the cast lossless; "-1" wraps in strtoul to a huge value and fails
  // the cap.
  if (text.empty() || *end != '\0' || value > 100000) throw UsageError(name + " needs a number, not \"" + text + "\"");
  return static_cast<unsigned>(value);
}

// Bytes for display: printable text as it is, anything else as \xNN.
std::string shown(const Bytes& bytes) {
  std::string text;
  for (std::uint8_t byte : bytes) {
    // Bytes 0x80 and above pass through, so UTF-8 labels stay readable; control bytes, DEL, the
    // quote and the backslash become \xNN, which keeps the quoted result unambiguous, e.g. a
    // newline shows as \x0A.
    if (byte >= 0x20 && byte != 0x7F && byte != '"' && byte != '\\') {
      text += static_cast<char>(byte);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      text += escaped;
    }
  }
  return "\"" + text + "\"";
}

std::string shown(const std::string& text) { return shown(Bytes(text.begin(), text.end())); }

// An explicit --module wins; otherwise a copy in the lib directory beside the parent of the tool's
// own directory, else the bare name. The error_code form keeps exists from throwing on an
// unreadable path.
std::string moduleOf(const CommandLine& line) {
  if (line.has("--module")) return line.option("--module", "");
  const std::filesystem::path beside = std::filesystem::path(vz::ownDirectory()).parent_path() / "lib" / kModuleName;
  std::error_code ec;
  return std::filesystem::exists(beside, ec) ? beside.string() : kModuleName;
}

// The software key module reads its directory from the environment.
void pointModuleAtDirectory(const CommandLine& line) {
  // Made absolute and set with overwrite, replacing any inherited SOFTKEY_DIR, so the module sees
  // the directory the tool opened; run calls this before any command loads a module.
  const auto dir = std::filesystem::absolute(line.dir);
  setenv("SOFTKEY_DIR", dir.c_str(), 1);
}

// Throws a plain runtime_error, which main reports with exit status 1 and no help text.
CK_SLOT_ID slotOf(const Cryptoki& cryptoki, const std::string& serial, const std::string& module) {
  const auto slot = cryptoki.findToken(serial);
  if (!slot) {
    throw std::runtime_error("no token with serial " + serial + " in " + module + " (is the key plugged in?)");
  }
  return *slot;
}

// Starts from the KeySettings defaults and overrides only the options given; both PINs are read
// before anything is written, so a failed PIN entry leaves the directory untouched.
int createKey(KeyDirectory& dir, const CommandLine& line) {
  KeySettings settings;
  settings.serial = line.arguments[0];
  settings.label = line.option("--label", settings.label);
  settings.userPin = line.userPin(true);
  settings.soPin = line.soPin(true);
  settings.retryLimit = number(line, "--retries", settings.retryLimit);
  settings.manufacturer = line.option("--manufacturer", settings.manufacturer);
  settings.model = line.option("--model", settings.model);
  dir.createKey(newKeyRecord(settings));
  std::cout << "created key " << settings.serial;
  // plug returns the slot number, printed on the same line.
  if (line.flags.count("--unplugged") == 0) std::cout << ", plugged in slot " << dir.plug(settings.serial);
  std::cout << "\n";
  return 0;
}

// Enrols through whichever module moduleOf picks, logging in as the user before enrolToken, which
// returns one entry per generated pair.
int enrolKey(const CommandLine& line) {
  const std::string serial = line.arguments[0];
  const auto pki = vz::config::demoPkiDir();
  // The CA files are loaded, and can fail, before the module is loaded or the PIN is read.
  const Issuer issuer = Issuer::load(line.option("--ca-cert", (pki / "ca-root.crt").string()),
                                     line.option("--ca-key", (pki / "ca-root.key").string()));
  Holder holder;
  holder.commonName = line.option("--holder", holder.commonName);
  holder.organisation = line.option("--organisation", holder.organisation);
  holder.validDays = number(line, "--days", holder.validDays);
  const std::string module = moduleOf(line);
  Cryptoki cryptoki(module);
  TokenSession session(cryptoki, slotOf(cryptoki, serial, module), true);
  session.login(line.userPin());
  for (const auto& pair : enrolToken(session, serial, holder, issuer)) {
    std::cout << "enrolled " << pair.container << (pair.use == KeyUse::Signing ? " (signing)" : " (encryption)")
              << "\n";
  }
  return 0;
}

int importKey(const CommandLine& line) {
  // --cert and --key are ordinary options, so their presence is checked here rather than by parse.
  if (!line.has("--cert") || !line.has("--key")) throw UsageError("import needs --cert and --key");
  const std::string serial = line.arguments[0];
  const X509Ptr certificate = loadCertificate(line.option("--cert", ""));
  const EvpPkeyPtr key = loadPrivateKey(line.option("--key", ""));
  // The certificate's key usage decides the use unless --usage overrides it; the default container
  // name follows that final use.
  KeyUse use = useOf(certificate.get());
  if (line.has("--usage")) {
    const std::string usage = line.option("--usage", "");
    if (usage != "signing" && usage != "encryption") throw UsageError("--usage is signing or encryption");
    use = usage == "signing" ? KeyUse::Signing : KeyUse::Encryption;
  }
  const std::string container = line.option("--container", containerName(serial, use));
  const std::string module = moduleOf(line);
  Cryptoki cryptoki(module);
  TokenSession session(cryptoki, slotOf(cryptoki, serial, module), true);
  session.login(line.userPin());
  importPair(session, container, use, certificate.get(), key.get());
  std::cout << "imported " << container << (use == KeyUse::Signing ? " (signing)" : " (encryption)") << "\n";
  return 0;
}

// The user's login through the module seals a first-format key's private
// objects; the SO PIN then wraps the data key the user PIN holds.
int migrateKey(KeyDirectory& dir, const CommandLine& line) {
  const std::string serial = line.arguments[0];
  // Both PINs are read up front, so a missing entry stops the command before the token or the key
  // file is touched.
  const std::string userPin = line.userPin();
  const std::string soPin = line.soPin();
  {
    const std::string module = moduleOf(line);
    Cryptoki cryptoki(module);
    TokenSession session(cryptoki, slotOf(cryptoki, serial, module), true);
    session.login(userPin);
  }
  // Routes every record change through dir.updateKey for this serial.
  const StoredKeyChange changeKey = [&](const auto& mutate) { return dir.updateKey(serial, mutate); };
  // The SO try is counted before the PIN is checked and given back below only after it matched;
  // nothing comes back when the SO PIN is locked.
  const auto tried = countTry(changeKey, PinUser::SecurityOfficer);
  if (!tried) throw std::runtime_error("the SO PIN of key " + serial + " is locked");
  if (!openPin(*tried, asBytes(soPin)).right) throw std::runtime_error("wrong SO PIN for key " + serial);
  bool wrapped = false;
  // The change returns early when the SO record already holds the data key, which makes a second
  // migrate leave the key as it is.
  const bool current = giveBackTry(changeKey, PinUser::SecurityOfficer, *tried, [&](KeyRecord& key, PinRecord& record) {
    if (holdsDataKey(record)) return;
    // The data key comes from opening the user PIN record with the PIN read above; its absence
    // means that record no longer answers to it.
    const PinOpening user = openPin(key.userPin, asBytes(userPin));
    if (!user.dataKey) throw std::runtime_error("the user PIN of key " + serial + " was changed meanwhile");
    record = makePinRecord(asBytes(soPin), *user.dataKey);
    wrapped = true;
  });
  // A false result is reported as the SO record having changed between counting and giving back
  // the try.
  if (!current) throw std::runtime_error("the SO PIN of key " + serial + " was changed meanwhile");
  std::cout << "key " << serial
            << (wrapped ? ": private objects sealed, the SO PIN holds the data key\n" : ": already in the sealed format\n");
  return 0;
}

int listKeys(KeyDirectory& dir) {
  // The plug table is read once and searched for each key; a key with no entry shows slot "-".
  const auto plugs = dir.plugTable();
  for (const std::string& serial : dir.serials()) {
    std::string slot = "-";
    for (const auto& entry : plugs->entries) {
      if (entry.serial == serial) slot = std::to_string(entry.slot);
    }
    // Each key is read in its own try, so a StoreError from one damaged key prints a damaged line
    // and the listing goes on.
    try {
      const auto key = dir.key(serial);
      std::cout << serial << " slot=" << slot << " label=" << shown(key->label)
                << " manufacturer=" << shown(key->manufacturer) << " model=" << shown(key->model)
                << " user-pin-tries=" << triesLeft(key->userPin, key->retryLimit) << "/" << key->retryLimit
                << " so-pin-tries=" << triesLeft(key->soPin, key->retryLimit) << "/" << key->retryLimit
                << " objects=" << key->objectCount() << "\n";
    } catch (const StoreError& e) {
      std::cout << serial << " slot=" << slot << " damaged: " << e.what() << "\n";
    }
  }
  return 0;
}

// Unknown classes print as class-N; a missing CKA_CLASS arrives here as
// CK_UNAVAILABLE_INFORMATION.
std::string className(CK_ULONG objectClass) {
  switch (objectClass) {
    case CKO_DATA:
      return "data";
    case CKO_CERTIFICATE:
      return "certificate";
    case CKO_PUBLIC_KEY:
      return "public-key";
    case CKO_PRIVATE_KEY:
      return "private-key";
    default:
      return "class-" + std::to_string(objectClass);
  }
}

std::string subjectOf(const Bytes& der) {
  const unsigned char* in = der.data();
  X509Ptr certificate(d2i_X509(nullptr, &in, static_cast<long>(der.size())));
  BioPtr out(BIO_new(BIO_s_mem()));
  // RFC 2253 order and separators without ESC_MSB, so UTF-8 names print as characters rather than
  // escapes; a failed parse, BIO or print gives the placeholder text.
  if (!certificate || !out ||
      X509_NAME_print_ex(out.get(), X509_get_subject_name(certificate.get()), 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) <
          0) {
    return "(not a certificate)";
  }
  char* text = nullptr;
  // The memory BIO's data is not NUL-terminated, so the string is built from the returned length.
  const long size = BIO_get_mem_data(out.get(), &text);
  return std::string(text, static_cast<std::size_t>(size));
}

int listObjects(const CommandLine& line) {
  const std::string serial = line.arguments[0];
  const std::string module = moduleOf(line);
  Cryptoki cryptoki(module);
  TokenSession session(cryptoki, slotOf(cryptoki, serial, module), false);
  // Login happens only when some PIN source was given; otherwise the listing shows what a session
  // sees without login, and no prompt appears.
  if (line.pinSource("--pin").given()) session.login(line.userPin());
  int index = 0;
  // An empty template matches every object the session may see; index numbers them from 0 in the
  // order find returns.
  for (CK_OBJECT_HANDLE object : session.find({})) {
    const auto flag = [&](CK_ATTRIBUTE_TYPE type) {
      const auto value = session.attribute(object, type);
      // A missing attribute prints as "no", the same as false.
      return value && booleanOf(*value) ? "yes" : "no";
    };
    const auto objectClass = numberOf(session.attribute(object, CKA_CLASS).value_or(Bytes{}));
    std::cout << index++ << " " << className(objectClass.value_or(CK_UNAVAILABLE_INFORMATION))
              << " label=" << shown(session.attribute(object, CKA_LABEL).value_or(Bytes{}))
              << " token=" << flag(CKA_TOKEN) << " private=" << flag(CKA_PRIVATE);
    // objectClass is an optional, so these comparisons are false when the class could not be read.
    if (objectClass == CKO_DATA) {
      std::cout << " application=" << shown(session.attribute(object, CKA_APPLICATION).value_or(Bytes{}))
                << " size=" << session.attribute(object, CKA_VALUE).value_or(Bytes{}).size();
    } else {
      std::cout << " id=" << shown(session.attribute(object, CKA_ID).value_or(Bytes{}));
    }
    if (objectClass == CKO_PRIVATE_KEY) {
      std::cout << " sign=" << flag(CKA_SIGN) << " decrypt=" << flag(CKA_DECRYPT) << " unwrap=" << flag(CKA_UNWRAP);
    }
    if (objectClass == CKO_CERTIFICATE) {
      std::cout << " subject=" << shown(subjectOf(session.attribute(object, CKA_VALUE).value_or(Bytes{})));
    }
    std::cout << "\n";
  }
  return 0;
}

int listTokens(const CommandLine& line) {
  Cryptoki cryptoki(moduleOf(line));
  for (CK_SLOT_ID slot : cryptoki.slotsWithToken()) {
    const CK_TOKEN_INFO info = cryptoki.tokenInfo(slot);
    // CK_TOKEN_INFO text fields are fixed width, blank-padded and not NUL-terminated, hence
    // trimPadded with each field's size.
    std::cout << "slot=" << slot << " serial=" << shown(vz::trimPadded(info.serialNumber, sizeof info.serialNumber))
              << " label=" << shown(vz::trimPadded(info.label, sizeof info.label))
              << " manufacturer=" << shown(vz::trimPadded(info.manufacturerID, sizeof info.manufacturerID))
              << " model=" << shown(vz::trimPadded(info.model, sizeof info.model))
              << " initialized=" << ((info.flags & CKF_TOKEN_INITIALIZED) ? "yes" : "no") << "\n";
  }
  return 0;
}

int run(const CommandLine& line) {
  // The directory is opened for every command, including those that only talk to a module.
  KeyDirectory dir(line.dir);
  pointModuleAtDirectory(line);
  const std::string command = line.spec->name;
  if (command == "create") return createKey(dir, line);
  if (command == "enrol") return enrolKey(line);
  if (command == "import") return importKey(line);
  if (command == "migrate") return migrateKey(dir, line);
  if (command == "list") return listKeys(dir);
  if (command == "objects") return listObjects(line);
  if (command == "tokens") return listTokens(line);
  // Only plug, unplug and delete remain here, each with exactly the one argument parse guarantees.
  const std::string serial = line.arguments[0];
  if (command == "plug") {
    std::cout << serial << " plugged in slot " << dir.plug(serial) << "\n";
  } else if (command == "unplug") {
    // unplug returning false, for a key that was not plugged in, is reported but is not an error.
    std::cout << serial << (dir.unplug(serial) ? " unplugged" : " was not plugged in") << "\n";
  } else if (command == "delete") {
    dir.deleteKey(serial);
    std::cout << "deleted key " << serial << "\n";
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const CommandLine line = parse(argc, argv);
    // Command help wins over running: "softkey create --help" prints create's text even without a
    // serial.
    if (line.help && line.spec != nullptr) {
      printCommandHelp(*line.spec);
      return 0;
    }
    if (line.help) {
      printHelp(std::cout);
      return 0;
    }
    return run(line);
  } catch (const PinInputError& e) {
    std::cerr << "softkey: " << e.what() << "\n";
    return 2;
  } catch (const UsageError& e) {
    std::cerr << "softkey: " << e.what() << "\n\n";
    printHelp(std::cerr);
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "softkey: " << e.what() << "\n";
    return 1;
  }
}
