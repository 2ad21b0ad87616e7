// The jukebox host's plug-in interface, as its modules PortableDevice.dll (CPortDevIF) and
// PortableDevice2.dll (CPortDevIF2) define it. A plug-in derives its device object from CPortDevIF2 and its
// records from the nested record classes; the host calls the virtual functions by their slots, so the order
// of declaration below is the binary contract and must not change.
#pragma once

#include "windows.h"
#include "winuser.h"

// The device record; the host names it CPortDevIF2::DeviceInfo2. It is declared first because the slots of
// CPortDevIF already take it.
class PortDevDeviceInfo2;

class CPortDevIF {
  public:
    // The host's results. 0, 3, 4 and 6 are what plug-ins answer for the common failures.
    enum Result : int {
        PDR_OK = 0,
        PDR_NOTSUPPORTED = 1,  // the host's base implementation of an optional slot
        PDR_BUSY = 2,          // a copy is running
        PDR_FILEERROR = 3,     // a directory, delete or transfer operation failed
        PDR_NOSOURCE = 4,      // the source file is missing or empty
        PDR_BADRECORD = 5,     // a record the plug-in does not (or no longer) hold, or one it must not touch
        PDR_NORESOURCE = 6,    // memory, a destination file or the install folder is missing
    };

    // A file or folder on a device; linked into a tree below the storage's root.
    class FileInfo {
      public:
        virtual ~FileInfo() = default;
        char name[MAX_PATH] = {};
        DWORD size = 0;  // low 32 bits
        BOOL isDirectory = FALSE;
        BOOL expandable = FALSE;
        int depth = 0;  // the root is 0
        FileInfo* parent = nullptr;
        FileInfo* firstChild = nullptr;
        FileInfo* nextSibling = nullptr;
    };

    class StorageInfo {
      public:
        virtual ~StorageInfo() = default;
        char name[8] = {};
        DWORD totalBytes = 0;
        DWORD freeBytes = 0;
        BOOL canCreateFolders = FALSE;
        BOOL canDelete = FALSE;
        BOOL canCopyTo = FALSE;
        BOOL canFormat = FALSE;
        FileInfo* root = nullptr;
    };

    using DeviceInfo = PortDevDeviceInfo2;

    CPortDevIF() = default;
    CPortDevIF(const CPortDevIF&) = delete;
    CPortDevIF& operator=(const CPortDevIF&) = delete;

    /* 0 */ virtual Result CreateFolder(FileInfo* folder, const char* name);
    /* 1 */ virtual Result BeginCopyToDevice(FileInfo* folder, const char* sourcePath, const char* name);
    /* 2 */ virtual Result DeleteItem(FileInfo* item);
    /* 3 */ virtual Result UploadFile(FileInfo* item, const char* targetPath);
    /* 4 */ virtual Result FormatDevice(DeviceInfo* device);
    /* 5 */ virtual void SetWindowHandle(HWND window);
    /* 6 */ virtual bool CancelTransfer();
    /* 7 */ virtual Result RefreshDevices(int* count, DeviceInfo** list);
    /* 8 */ virtual Result GetStorage(DeviceInfo* device, int* count, StorageInfo** storage);
    /* 9 */ virtual Result PollTransfer(int* percent);
    /* 10 */ virtual Result GetDownloadFileSize(FileInfo* item, DWORD* size);
    /* 11 */ virtual Result MakeFileName(const char* text1, const char* text2, const char* text3,
                                         const char* text4, const char** name);
    /* 12 */ virtual Result GetSupportedFormats(DeviceInfo* device, const char** formats);
    /* 13 */ virtual bool DoesUpload();
    /* 14 */ virtual bool CanCreateFolders();
    /* 15 */ virtual bool DoesProgressDlgs();
    /* 16 */ virtual bool DoesFormatWarningDlg();
    /* 17 */ virtual bool BitrateLimited();
    /* 18 */ virtual bool RequiresCBR();
    /* 19 */ virtual bool ShowInInterface();
    /* 20 */ virtual bool CanDeleteItems();
    /* 21 */ virtual const char* GetDeviceName();
    /* 22 */ virtual ~CPortDevIF();

  protected:
    HWND window_ = nullptr;
};

// A connected device with its storage; the host walks the list through next.
class PortDevDeviceInfo2 {
  public:
    virtual ~PortDevDeviceInfo2() = default;
    char name[64] = {};
    char formats[16] = {};
    int storageCount = 0;
    CPortDevIF::StorageInfo* storage = nullptr;
    PortDevDeviceInfo2* next = nullptr;
};

class CPortDevIF2 : public CPortDevIF {
  public:
    using DeviceInfo2 = PortDevDeviceInfo2;

    /* 23 */ virtual void DownloadDialogStateChanged(int state);
    /* 24 */ virtual Result EnumerateDevices(int* count, DeviceInfo2** list);
    /* 25 */ virtual Result CustomButton(DeviceInfo2* device, int button);
};

// What a plug-in exports: CreateIF/CreateIF2 and DestroyIF/DestroyIF2.
using CreateIFProc = CPortDevIF2* (*)();
using DestroyIFProc = void (*)(CPortDevIF2*);
