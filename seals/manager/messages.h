// Every text the seal manager shows in a message box, and the three kinds of
// box it uses, all captioned "印章管理".
#pragma once

#include <string>

class QWidget;

namespace vz::seals::text {

inline constexpr char kCaption[] = "印章管理";

// Opening the one key.
inline constexpr char kListFailed[] = "列举设备时发生错误";
inline constexpr char kNoKey[] = "请插入USBKEY后再试";
inline constexpr char kSeveralKeys[] = "请只保留一个USBKEY与电脑连接";
inline constexpr char kOpenFailed[] = "打开USBKEY失败";

// The installed seals.
inline constexpr char kNoSeals[] = "USBKEY 中尚未导入印章";
inline constexpr char kPictureReadFailed[] = "读取USBKEY中印章失败";
inline constexpr char kNoSerial[] = "获取USBKEY 设备序号失败！";

// Made seals, installation and replacement.
inline constexpr char kChooseSeal[] = "请选择您要导入到USBKEY中的印章";
inline constexpr char kNothingToImport[] = "没有可导入的印章";
inline constexpr char kListDownloaded[] = "印章信息下载成功，您可以将其导入USBKEY中";
inline constexpr char kPictureLoadFailed[] = "加载图像失败，请联系技术人员";
inline constexpr char kPictureConvertFailed[] = "图像格式转换失败，请联系技术人员";
inline constexpr char kKeyFull[] = "一个UK最多支持3个印章！";
inline constexpr char kSealTooLarge[] = "印模文件大小超过8K，请联系技术人员";
inline constexpr char kSlotWriteFailed[] = "将印模文件写入UK时出错，请联系技术人员";
inline constexpr char kInstallLengthFailed[] = "将印章写入UK时发生错误";
inline constexpr char kReplaceLengthFailed[] = "添加失败";
inline constexpr char kStored[] = "将印章写入USBKEY成功";
inline constexpr char kStoreFailed[] = "将印章写入USBKEY失败";
inline constexpr char kReplaceQuestion[] = "被替换的印章将无法恢复，是否继续替换操作？";
inline constexpr char kNoSealToReplace[] = "USBKEY中尚未导入任何印章";

// Deletion.
inline constexpr char kDeleteQuestion[] = "此印章将从USBKEY中永久删除，不可逆转，是否继续删除操作？";
inline constexpr char kDeleted[] = "印章删除成功！";
inline constexpr char kDeleteFailed[] = "印章删除失败！";

// Requests.
inline constexpr char kTransferLibraryMissing[] = "加载动态库失败";
inline constexpr char kServerSentNothing[] = "服务器未返回数据，请稍后重试！";
inline constexpr char kServerSentGarbage[] = "服务器返回的数据有误，请稍后重试！";

// A warning, an information and a yes/no question, as the seal manager shows them.
void warn(QWidget* parent, const std::string& text);
void inform(QWidget* parent, const std::string& text);
bool ask(QWidget* parent, const std::string& text);

}  // namespace vz::seals::text
