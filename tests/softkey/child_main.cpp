// A second process for the software key's tests: it loads the module afresh
// and makes the calls a test needs from another process.
//
//   softkey_test_child MODULE init-sequence N        C_Initialize + C_Finalize N times; prints each result
//   softkey_test_child MODULE write SERIAL LABEL TEXT sets the data object's value once
//   softkey_test_child MODULE read SERIAL LABEL      prints the data object's value
//   softkey_test_child MODULE writer SERIAL LABEL    rewrites the value without end, each time
//                                                    64 KiB of one repeated byte; "ready" after the first
//   softkey_test_child MODULE create SERIAL PREFIX N  creates N data objects PREFIX-0 ... PREFIX-(N-1)
//   softkey_test_child MODULE login SERIAL PIN        C_Login as the user; prints the result
//   softkey_test_child MODULE setpin SERIAL OLD NEW   C_SetPIN in a public session; prints the result
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/pkcs11_module.h"

namespace {

CK_FUNCTION_LIST* p11 = nullptr;
constexpr std::size_t kWriterValueSize = 64 * 1024;

[[noreturn]] void die(const std::string& what, CK_RV rv) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), vz::ckrName(rv).c_str());
  std::exit(1);
}

void check(CK_RV rv, const char* what) {
  if (rv != CKR_OK) die(what, rv);
}

CK_SESSION_HANDLE openSession(const std::string& serial) {
  CK_SLOT_ID slots[16];
  CK_ULONG count = 16;
  check(p11->C_GetSlotList(CK_TRUE, slots, &count), "C_GetSlotList");
  for (CK_ULONG i = 0; i < count; ++i) {
    CK_TOKEN_INFO info{};
    check(p11->C_GetTokenInfo(slots[i], &info), "C_GetTokenInfo");
    if (vz::trimPadded(info.serialNumber, sizeof info.serialNumber) != serial) continue;
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    check(p11->C_OpenSession(slots[i], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session),
          "C_OpenSession");
    return session;
  }
  die("no key " + serial, CKR_TOKEN_NOT_PRESENT);
}

CK_OBJECT_HANDLE findData(CK_SESSION_HANDLE session, std::string label) {
  CK_ATTRIBUTE pattern = {CKA_LABEL, label.data(), label.size()};
  check(p11->C_FindObjectsInit(session, &pattern, 1), "C_FindObjectsInit");
  CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
  CK_ULONG count = 0;
  check(p11->C_FindObjects(session, &object, 1, &count), "C_FindObjects");
  check(p11->C_FindObjectsFinal(session), "C_FindObjectsFinal");
  if (count == 0) die("no object " + label, CKR_OBJECT_HANDLE_INVALID);
  return object;
}

void setValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, std::vector<unsigned char>& value) {
  CK_ATTRIBUTE attribute = {CKA_VALUE, value.data(), value.size()};
  check(p11->C_SetAttributeValue(session, object, &attribute, 1), "C_SetAttributeValue");
}

int initSequence(int times) {
  for (int i = 0; i < times; ++i) {
    const CK_RV rv = p11->C_Initialize(nullptr);
    std::printf("%s%s", i == 0 ? "" : " ", vz::ckrName(rv).c_str());
    if (rv == CKR_OK) p11->C_Finalize(nullptr);
  }
  std::printf("\n");
  return 0;
}

int createObjects(CK_SESSION_HANDLE session, const std::string& prefix, int count) {
  CK_OBJECT_CLASS dataClass = CKO_DATA;
  CK_BBOOL yes = CK_TRUE;
  for (int i = 0; i < count; ++i) {
    std::string label = prefix + "-" + std::to_string(i);
    CK_ATTRIBUTE attributes[] = {{CKA_CLASS, &dataClass, sizeof dataClass},
                                 {CKA_TOKEN, &yes, sizeof yes},
                                 {CKA_LABEL, label.data(), label.size()}};
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    check(p11->C_CreateObject(session, attributes, 3, &object), "C_CreateObject");
  }
  return 0;
}

int run(int argc, char** argv) {
  const std::string command = argv[2];
  if (command == "init-sequence" && argc == 4) return initSequence(std::atoi(argv[3]));
  check(p11->C_Initialize(nullptr), "C_Initialize");
  if (argc < 5) return 2;
  const CK_SESSION_HANDLE session = openSession(argv[3]);
  if (command == "create" && argc == 6) return createObjects(session, argv[4], std::atoi(argv[5]));
  if (command == "login" && argc == 5) {
    std::string pin = argv[4];
    std::printf("%s\n", vz::ckrName(p11->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(pin.data()),
                                                   pin.size())).c_str());
    return 0;
  }
  if (command == "setpin" && argc == 6) {
    std::string oldPin = argv[4], newPin = argv[5];
    std::printf("%s\n", vz::ckrName(p11->C_SetPIN(session, reinterpret_cast<CK_UTF8CHAR*>(oldPin.data()),
                                                    oldPin.size(), reinterpret_cast<CK_UTF8CHAR*>(newPin.data()),
                                                    newPin.size())).c_str());
    return 0;
  }
  const CK_OBJECT_HANDLE object = findData(session, argv[4]);
  if (command == "write" && argc == 6) {
    std::vector<unsigned char> value(argv[5], argv[5] + std::strlen(argv[5]));
    setValue(session, object, value);
  } else if (command == "read") {
    CK_ATTRIBUTE attribute = {CKA_VALUE, nullptr, 0};
    check(p11->C_GetAttributeValue(session, object, &attribute, 1), "C_GetAttributeValue");
    std::vector<char> value(attribute.ulValueLen);
    attribute.pValue = value.data();
    check(p11->C_GetAttributeValue(session, object, &attribute, 1), "C_GetAttributeValue");
    std::fwrite(value.data(), 1, value.size(), stdout);
  } else if (command == "writer") {
    std::vector<unsigned char> value(kWriterValueSize);
    for (unsigned round = 1;; ++round) {
      std::memset(value.data(), static_cast<int>(round % 251 + 1), value.size());
      setValue(session, object, value);
      if (round == 1) {
        std::printf("ready\n");
        std::fflush(stdout);
      }
    }
  } else {
    return 2;
  }
  p11->C_Finalize(nullptr);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string error;
  const auto module = vz::Pkcs11Module::load(argv[1], &error);
  if (!module) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  p11 = module->functions();
  return run(argc, argv);
}
