// The host's base implementations: what a plug-in that does not override a slot answers.
#include "PortableDevice.h"

CPortDevIF::Result CPortDevIF::CreateFolder(FileInfo*, const char*) { return PDR_NOTSUPPORTED; }
CPortDevIF::Result CPortDevIF::BeginCopyToDevice(FileInfo*, const char*, const char*) {
    return PDR_NOTSUPPORTED;
}
CPortDevIF::Result CPortDevIF::DeleteItem(FileInfo*) { return PDR_NOTSUPPORTED; }
CPortDevIF::Result CPortDevIF::UploadFile(FileInfo*, const char*) { return PDR_NOTSUPPORTED; }
CPortDevIF::Result CPortDevIF::FormatDevice(DeviceInfo*) { return PDR_NOTSUPPORTED; }
void CPortDevIF::SetWindowHandle(HWND window) { window_ = window; }
bool CPortDevIF::CancelTransfer() { return true; }
// Success with an empty list: a plug-in without devices is not an error to the host.
CPortDevIF::Result CPortDevIF::RefreshDevices(int* count, DeviceInfo** list) {
    if (count) *count = 0;
    if (list) *list = nullptr;
    return PDR_OK;
}
// The outputs are cleared even though the call fails, so a caller never reads leftover values.
CPortDevIF::Result CPortDevIF::GetStorage(DeviceInfo*, int* count, StorageInfo** storage) {
    if (count) *count = 0;
    if (storage) *storage = nullptr;
    return PDR_NOTSUPPORTED;
}
// Answering 100 at once ends the host's polling loop after a single round.
CPortDevIF::Result CPortDevIF::PollTransfer(int* percent) {
    if (percent) *percent = 100;
    return PDR_OK;
}
CPortDevIF::Result CPortDevIF::GetDownloadFileSize(FileInfo* item, DWORD* size) {
    if (size) *size = item ? item->size : 0;
    return PDR_OK;
}
CPortDevIF::Result CPortDevIF::MakeFileName(const char*, const char*, const char*, const char*,
                                            const char** name) {
    if (name) *name = nullptr;
    return PDR_NOTSUPPORTED;
}
// With a device, the answer points into its record and is valid only as long as that record;
// without one it is a string literal.
CPortDevIF::Result CPortDevIF::GetSupportedFormats(DeviceInfo* device, const char** formats) {
    if (formats) *formats = device ? device->formats : "mp3";
    return PDR_OK;
}
bool CPortDevIF::DoesUpload() { return false; }
bool CPortDevIF::CanCreateFolders() { return false; }
bool CPortDevIF::DoesProgressDlgs() { return false; }
bool CPortDevIF::DoesFormatWarningDlg() { return false; }
bool CPortDevIF::BitrateLimited() { return false; }
bool CPortDevIF::RequiresCBR() { return false; }
bool CPortDevIF::ShowInInterface() { return true; }
bool CPortDevIF::CanDeleteItems() { return false; }
// An empty string rather than null, so callers can use the result as text without a check.
const char* CPortDevIF::GetDeviceName() { return ""; }
CPortDevIF::~CPortDevIF() = default;

void CPortDevIF2::DownloadDialogStateChanged(int) {}
// Forwards through the virtual slot, so a plug-in that overrides only RefreshDevices is still
// listed when the host calls this newer slot. DeviceInfo and DeviceInfo2 name the same type, which
// is why the arguments pass unchanged.
CPortDevIF2::Result CPortDevIF2::EnumerateDevices(int* count, DeviceInfo2** list) {
    return RefreshDevices(count, list);
}
CPortDevIF2::Result CPortDevIF2::CustomButton(DeviceInfo2*, int) { return PDR_NOTSUPPORTED; }
