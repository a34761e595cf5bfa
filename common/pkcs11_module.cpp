/*
 * Loads PKCS#11 modules and turns CK_RV values into names and user-facing texts. When libp11-kit
 * can be opened at run time, loadShared asks it for a managed module and otherwise falls back to
 * loading the library directly. A managed module is handed back to p11-kit in the destructor.
 * ckrName, ckrFromName and ckrMeaning all read one table of return values, and ckrText combines
 * meaning, name and hex number. trimPadded strips the blank padding from fixed-width token fields.
 */
#include "common/pkcs11_module.h"

#include <dlfcn.h>
#include <p11-kit/p11-kit.h>

#include <cstdio>

namespace vz {
namespace {

// One row per known return value: the code, its macro name as text and a meaning worded for users.
struct RvText {
  CK_RV rv;
  const char* name;
  const char* meaning;
};

// #code turns the macro name into text, so each row's name matches its constant exactly as
// written.
#define VZ_RV(code, meaning) {code, #code, meaning}
// Lookups scan this table from the top, so a value listed twice would resolve to its first row.
constexpr RvText kRvTexts[] = {
    VZ_RV(CKR_OK, "操作成功"),
    VZ_RV(CKR_CANCEL, "操作已取消"),
    VZ_RV(CKR_HOST_MEMORY, "主机内存不足"),
    VZ_RV(CKR_SLOT_ID_INVALID, "USBKEY 插槽无效"),
    VZ_RV(CKR_GENERAL_ERROR, "USBKEY 发生一般错误"),
    VZ_RV(CKR_FUNCTION_FAILED, "USBKEY 操作失败"),
    VZ_RV(CKR_ARGUMENTS_BAD, "参数错误"),
    VZ_RV(CKR_NO_EVENT, "没有事件"),
    VZ_RV(CKR_NEED_TO_CREATE_THREADS, "需要创建线程"),
    VZ_RV(CKR_CANT_LOCK, "无法加锁"),
    VZ_RV(CKR_ATTRIBUTE_READ_ONLY, "属性只读"),
    VZ_RV(CKR_ATTRIBUTE_SENSITIVE, "属性为敏感信息，不可读取"),
    VZ_RV(CKR_ATTRIBUTE_TYPE_INVALID, "属性类型无效"),
    VZ_RV(CKR_ATTRIBUTE_VALUE_INVALID, "属性值无效"),
    VZ_RV(CKR_DATA_INVALID, "数据无效"),
    VZ_RV(CKR_DATA_LEN_RANGE, "数据长度超出范围"),
    VZ_RV(CKR_DEVICE_ERROR, "USBKEY 设备错误"),
    VZ_RV(CKR_DEVICE_MEMORY, "USBKEY 存储空间不足"),
    VZ_RV(CKR_DEVICE_REMOVED, "USBKEY 已被拔出"),
    VZ_RV(CKR_ENCRYPTED_DATA_INVALID, "密文无效"),
    VZ_RV(CKR_ENCRYPTED_DATA_LEN_RANGE, "密文长度超出范围"),
    VZ_RV(CKR_FUNCTION_CANCELED, "操作已取消"),
    VZ_RV(CKR_FUNCTION_NOT_PARALLEL, "不支持并行操作"),
    VZ_RV(CKR_FUNCTION_NOT_SUPPORTED, "USBKEY 不支持此功能"),
    VZ_RV(CKR_KEY_HANDLE_INVALID, "密钥句柄无效"),
    VZ_RV(CKR_KEY_SIZE_RANGE, "密钥长度超出范围"),
    VZ_RV(CKR_KEY_TYPE_INCONSISTENT, "密钥类型与算法不符"),
    VZ_RV(CKR_KEY_FUNCTION_NOT_PERMITTED, "此密钥不允许该用途"),
    VZ_RV(CKR_MECHANISM_INVALID, "不支持的算法"),
    VZ_RV(CKR_MECHANISM_PARAM_INVALID, "算法参数无效"),
    VZ_RV(CKR_OBJECT_HANDLE_INVALID, "对象句柄无效"),
    VZ_RV(CKR_OPERATION_ACTIVE, "已有操作正在进行"),
    VZ_RV(CKR_OPERATION_NOT_INITIALIZED, "操作尚未初始化"),
    VZ_RV(CKR_PIN_INCORRECT, "PIN 码不正确"),
    VZ_RV(CKR_PIN_INVALID, "PIN 码含有无效字符"),
    VZ_RV(CKR_PIN_LEN_RANGE, "PIN 码长度不符合要求"),
    VZ_RV(CKR_PIN_EXPIRED, "PIN 码已过期"),
    VZ_RV(CKR_PIN_LOCKED, "PIN 码已被锁定"),
    VZ_RV(CKR_SESSION_CLOSED, "会话已关闭"),
    VZ_RV(CKR_SESSION_COUNT, "打开的会话过多"),
    VZ_RV(CKR_SESSION_HANDLE_INVALID, "会话句柄无效"),
    VZ_RV(CKR_SESSION_PARALLEL_NOT_SUPPORTED, "不支持并行会话"),
    VZ_RV(CKR_SESSION_READ_ONLY, "会话为只读"),
    VZ_RV(CKR_SESSION_EXISTS, "会话已存在"),
    VZ_RV(CKR_SESSION_READ_ONLY_EXISTS, "已存在只读会话"),
    VZ_RV(CKR_SESSION_READ_WRITE_SO_EXISTS, "已存在安全管理员会话"),
    VZ_RV(CKR_SIGNATURE_INVALID, "签名无效"),
    VZ_RV(CKR_SIGNATURE_LEN_RANGE, "签名长度超出范围"),
    VZ_RV(CKR_TEMPLATE_INCOMPLETE, "对象模板不完整"),
    VZ_RV(CKR_TEMPLATE_INCONSISTENT, "对象模板不一致"),
    VZ_RV(CKR_TOKEN_NOT_PRESENT, "USBKEY 未插入"),
    VZ_RV(CKR_TOKEN_NOT_RECOGNIZED, "无法识别 USBKEY"),
    VZ_RV(CKR_TOKEN_WRITE_PROTECTED, "USBKEY 写保护"),
    VZ_RV(CKR_UNWRAPPING_KEY_HANDLE_INVALID, "解包密钥句柄无效"),
    VZ_RV(CKR_USER_ALREADY_LOGGED_IN, "用户已登录"),
    VZ_RV(CKR_USER_NOT_LOGGED_IN, "用户尚未登录 USBKEY"),
    VZ_RV(CKR_USER_PIN_NOT_INITIALIZED, "用户 PIN 码尚未初始化"),
    VZ_RV(CKR_USER_TYPE_INVALID, "用户类型无效"),
    VZ_RV(CKR_USER_ANOTHER_ALREADY_LOGGED_IN, "另一用户已登录"),
    VZ_RV(CKR_USER_TOO_MANY_TYPES, "登录的用户类型过多"),
    VZ_RV(CKR_RANDOM_NO_RNG, "USBKEY 没有随机数发生器"),
    VZ_RV(CKR_BUFFER_TOO_SMALL, "缓冲区太小"),
    VZ_RV(CKR_CRYPTOKI_NOT_INITIALIZED, "PKCS#11 模块尚未初始化"),
    VZ_RV(CKR_CRYPTOKI_ALREADY_INITIALIZED, "PKCS#11 模块已经初始化"),
    VZ_RV(CKR_FUNCTION_REJECTED, "操作被拒绝"),
};
#undef VZ_RV

// Null for codes absent from the table, and callers then fall back to generic text.
const RvText* find(CK_RV rv) {
  for (const auto& entry : kRvTexts) {
    if (entry.rv == rv) return &entry;
  }
  return nullptr;
}

}  // namespace

std::unique_ptr<Pkcs11Module> Pkcs11Module::load(const std::string& path, std::string* error) {
  // new is used rather than make_unique because the constructor is private.
  std::unique_ptr<Pkcs11Module> module(new Pkcs11Module);
  if (!module->library_.open(path)) {
    if (error) *error = "无法加载 PKCS#11 模块 " + path + "：" + module->library_.error();
    return nullptr;
  }
  auto getList = module->library_.function<CK_C_GetFunctionList>("C_GetFunctionList");
  if (getList == nullptr) {
    if (error) *error = "PKCS#11 模块 " + path + " 没有导出 C_GetFunctionList";
    return nullptr;
  }
  // A module may answer CKR_OK yet leave the list null, so both cases count as failure.
  const CK_RV rv = getList(&module->functions_);
  if (rv != CKR_OK || module->functions_ == nullptr) {
    if (error) *error = "C_GetFunctionList 失败：" + ckrText(rv);
    return nullptr;
  }
  return module;
}

namespace {

// libp11-kit, loaded into a scope of its own rather than linked: linked, its
// exported C_GetFunctionList would stand in for a module's own in every
// process that loads one of our libraries (a module's self-references bind
// to the first definition in the global scope). Loaded once per process and
// kept, so that every library shares its one record of managed modules.
struct P11Kit {
  // decltype of p11-kit's declarations types these pointers as the header declares them, without
  // linking the library.
  decltype(&p11_kit_module_load) load = nullptr;
  decltype(&p11_kit_module_release) release = nullptr;
};

const P11Kit& p11Kit() {
  // A static local is initialised once even with concurrent first callers, so every caller in the
  // process sees the same lookup result.
  static const P11Kit kit = [] {
    P11Kit found;
    // RTLD_LOCAL keeps its symbols out of the global scope, and RTLD_NODELETE keeps the library
    // mapped; the handle is never closed.
    void* library = dlopen("libp11-kit.so.0", RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (library == nullptr) return found;  // modules are then loaded as they are
    found.load = reinterpret_cast<decltype(&p11_kit_module_load)>(dlsym(library, "p11_kit_module_load"));
    found.release = reinterpret_cast<decltype(&p11_kit_module_release)>(dlsym(library, "p11_kit_module_release"));
    // Both functions are kept or neither, so release is never available without load.
    if (found.load == nullptr || found.release == nullptr) found = P11Kit{};
    return found;
  }();
  return kit;
}

}  // namespace

std::unique_ptr<Pkcs11Module> Pkcs11Module::loadShared(const std::string& path, std::string* error) {
  const P11Kit& kit = p11Kit();
  // Flags 0 ask p11-kit for a managed module; any null result falls through to a direct load.
  if (CK_FUNCTION_LIST* functions = kit.load != nullptr ? kit.load(path.c_str(), 0) : nullptr) {
    std::unique_ptr<Pkcs11Module> module(new Pkcs11Module);
    module->functions_ = functions;
    module->managed_ = true;
    return module;
  }
  // The direct load supplies the error text, because p11-kit's reason for returning null is not
  // kept.
  return load(path, error);  // the loader's own words for a missing module
}

Pkcs11Module::~Pkcs11Module() {
  // Only modules obtained through p11-kit are released here.
  if (managed_) p11Kit().release(functions_);
}

std::string ckrName(CK_RV rv) {
  if (const RvText* entry = find(rv)) return entry->name;
  char text[32];
  // Unnamed codes print as eight hex digits: 0x80000001 becomes CKR_0x80000001.
  std::snprintf(text, sizeof text, "CKR_0x%08lX", static_cast<unsigned long>(rv));
  return text;
}

std::optional<CK_RV> ckrFromName(std::string_view name) {
  for (const auto& entry : kRvTexts) {
    // This is an exact, case-sensitive match against the table's names, so the CKR_0x form that
    // ckrName makes for unnamed codes is not parsed back.
    if (name == entry.name) return entry.rv;
  }
  return std::nullopt;
}

std::string ckrMeaning(CK_RV rv) {
  if (const RvText* entry = find(rv)) return entry->meaning;
  return "USBKEY 返回了未知的错误";
}

std::string ckrText(CK_RV rv) {
  char number[24];
  std::snprintf(number, sizeof number, "0x%08lX", static_cast<unsigned long>(rv));
  return ckrMeaning(rv) + " (" + ckrName(rv) + ", " + number + ")";
}

std::string trimPadded(const CK_UTF8CHAR* field, std::size_t width) {
  // Exactly width bytes are copied, because these fields carry no terminating null.
  std::string text(reinterpret_cast<const char*>(field), width);
  const auto end = text.find_last_not_of(' ');
  // An all-blank field gives npos, which erases from 0 and leaves an empty string. For "ABC  "
  // with width 5, the last non-blank character is at 2, so erasing from 3 leaves "ABC".
  text.erase(end == std::string::npos ? 0 : end + 1);
  return text;
}

}  // namespace vz
