// What the seal application says, and the three kinds of box it says it in:
// a warning box (caption "印章申请"), an application box (the program's name
// as caption, OK alone) and a question box (OK and Cancel, caption "印章申请").
#pragma once

#include <string>
#include <string_view>

class QWidget;

namespace vz::application {

inline constexpr char kProgramName[] = "Senmora";
inline constexpr char kCaption[] = "印章申请";

namespace text {
// The key.
inline constexpr char kListFailed[] = "列举设备时发生错误";
inline constexpr char kNoKey[] = "请插入USBKEY后再试";
inline constexpr char kSeveralKeys[] = "请只保留一个USBKEY与电脑连接";
inline constexpr char kOpenFailed[] = "打开USBKEY失败";
inline constexpr char kSerialFailed[] = "获取USBKEY 设备序号失败！";
inline constexpr char kPinTooShort[] = "PIN码长度不能小于4";  // a caption over an empty text
inline constexpr char kPinRefused[] = "认证USBKEY的PIN码失败";
// The form.
inline constexpr char kNoSealType[] = "请选择要申请的印章类型";
inline constexpr char kNoSealName[] = "请输入印章名称";
inline constexpr char kNoArchive[] = "请选择您要上传的申请资料";
inline constexpr char kNoContactName[] = "请选输入联系人姓名";
inline constexpr char kNoPhone[] = "请输入联系人电话";
// The archive.
inline constexpr char kArchiveTooLargeToChoose[] = "您的申请资料包大小超过5M，请缩小后再上传";
inline constexpr char kArchiveUnreadable[] = "无法打开申请资料文件";
inline constexpr char kArchiveTooLarge[] = "申请资料文件超过5M大小，请缩小后再提交";
// The holder question: the holder's name goes between the two parts.
inline constexpr char kHolderQuestionStart[] = "提示：此USBKEY属于 ";
inline constexpr char kHolderQuestionEnd[] = "\n  若无误请点击 确定 按钮继续，点击 取消 按钮停止申请操作";
// The upload.
inline constexpr char kUploadTooLong[] = "上传时间超过2分钟，是否继续上传？";
inline constexpr char kUploaded[] =
    "申请资料上传成功，管理人员会在5个工作日内处理完毕您的申请 \r\n 是否继续申请制作其他印章？";
inline constexpr char kUploadFailed[] = "申请资料上传失败，请稍后重试或联系技术人员";
}  // namespace text

// A value the server cannot take: the field's name goes before the text.
// The server splits the record at every ","; a value it cannot read as GBK
// would reach it garbled.
inline constexpr char kHoldsSeparatorEnd[] = "中不能含有逗号“,”，请修改后再提交";
inline constexpr char kNotInGbkEnd[] = "中含有无法提交的字符，请修改后再提交";

void warningBox(QWidget* parent, const std::string& text);
void applicationBox(QWidget* parent, const std::string& text);
// True when the user pressed OK. A "\r\n" in the text is shown as a line break.
bool questionBox(QWidget* parent, const std::string& text);
void informationBox(QWidget* parent, const std::string& text);

}  // namespace vz::application
