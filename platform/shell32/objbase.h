// COM as the shell and its in-process servers use it: GUIDs, HRESULTs, IUnknown and IClassFactory, the
// class lookup through HKEY_CLASSES_ROOT\CLSID, global memory and the uniform data transfer records.
#pragma once

#include "windows.h"

// ---- HRESULTs
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
// Only the sign is tested, so each code with the top bit set is a failure, whatever its facility.
#define FAILED(hr) (((HRESULT)(hr)) < 0)
#define HRESULT_CODE(hr) ((hr)&0xFFFF)
#define FACILITY_WIN32 7
// Zero and negative values pass through, so success stays S_OK and an HRESULT is not wrapped
// twice. A positive code keeps its low 16 bits under facility 7: error 5 becomes 0x80070005, which
// is E_ACCESSDENIED. The argument is evaluated more than once, so it must have no side effects.
#define HRESULT_FROM_WIN32(x) \
    ((HRESULT)(x) <= 0 ? ((HRESULT)(x)) : ((HRESULT)(((x)&0x0000FFFF) | (FACILITY_WIN32 << 16) | 0x80000000)))
// The fields are not masked, so a code above 0xFFFF would spill into the facility. With severity 0
// and facility 0 the result is the code itself: MAKE_HRESULT(0, 0, 1) is 1.
#define MAKE_HRESULT(sev, fac, code) \
    ((HRESULT)(((unsigned long)(sev) << 31) | ((unsigned long)(fac) << 16) | ((unsigned long)(code))))

#define S_OK ((HRESULT)0L)
// This is a success code, so SUCCEEDED(S_FALSE) is true; a caller that needs a yes or no must
// compare with S_OK.
#define S_FALSE ((HRESULT)1L)
#define E_NOTIMPL ((HRESULT)0x80004001L)
#define E_NOINTERFACE ((HRESULT)0x80004002L)
#define E_POINTER ((HRESULT)0x80004003L)
#define E_ABORT ((HRESULT)0x80004004L)
#define E_FAIL ((HRESULT)0x80004005L)
#define E_UNEXPECTED ((HRESULT)0x8000FFFFL)
#define E_ACCESSDENIED ((HRESULT)0x80070005L)
#define E_HANDLE ((HRESULT)0x80070006L)
#define E_OUTOFMEMORY ((HRESULT)0x8007000EL)
#define E_INVALIDARG ((HRESULT)0x80070057L)
#define OLE_E_ADVISENOTSUPPORTED ((HRESULT)0x80040003L)
#define DV_E_FORMATETC ((HRESULT)0x80040064L)
#define DV_E_LINDEX ((HRESULT)0x80040068L)
#define DV_E_TYMED ((HRESULT)0x80040069L)
#define DV_E_DVASPECT ((HRESULT)0x8004006BL)
#define CLASS_E_NOAGGREGATION ((HRESULT)0x80040110L)
#define CLASS_E_CLASSNOTAVAILABLE ((HRESULT)0x80040111L)
#define REGDB_E_CLASSNOTREG ((HRESULT)0x80040154L)
#define CO_E_DLLNOTFOUND ((HRESULT)0x800401F8L)
#define CO_E_ERRORINDLL ((HRESULT)0x800401F9L)

#define STDMETHODCALLTYPE
#define STDAPICALLTYPE
#define STDAPI extern "C" HRESULT STDAPICALLTYPE
#define STDMETHODIMP HRESULT STDMETHODCALLTYPE
#define STDMETHODIMP_(type) type STDMETHODCALLTYPE

// ---- GUIDs
typedef GUID IID;
typedef GUID CLSID;
typedef const IID& REFIID;
typedef const CLSID& REFCLSID;
typedef WCHAR OLECHAR;
typedef OLECHAR* LPOLESTR;
typedef const OLECHAR* LPCOLESTR;

// Compares by value, so two copies of one id in different modules are equal.
inline bool IsEqualGUID(REFGUID a, REFGUID b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i) {
        if (a.Data4[i] != b.Data4[i]) return false;
    }
    return true;
}
#define IsEqualIID(a, b) IsEqualGUID(a, b)
#define IsEqualCLSID(a, b) IsEqualGUID(a, b)

extern const IID IID_IUnknown;       // {00000000-0000-0000-C000-000000000046}
extern const IID IID_IClassFactory;  // {00000001-0000-0000-C000-000000000046}
extern const IID IID_IDataObject;    // {0000010E-0000-0000-C000-000000000046}
extern const GUID GUID_NULL;

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"; returns the characters written with the terminator (39), 0 when
// cchMax is too small.
int WINAPI StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax);
// The braced form is required in full: the tests expect E_INVALIDARG for a missing brace, a digit
// that is not hexadecimal, wrong group lengths or text after the closing brace.
HRESULT WINAPI CLSIDFromString(LPCOLESTR lpsz, CLSID* pclsid);

// ---- IUnknown and IClassFactory
struct IUnknown {
    // On success the caller owns one more reference and must Release it. The order of these three
    // methods is the vtable order that callers in other modules rely on, so it must not change.
    virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) = 0;
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    // Returns the references left. There is no virtual destructor here: an object is destroyed by
    // its own class when the count reaches 0, and must not be deleted through an interface
    // pointer.
    virtual ULONG STDMETHODCALLTYPE Release() = 0;
};
typedef IUnknown* LPUNKNOWN;

struct IClassFactory : IUnknown {
    // A non-null pUnkOuter asks for aggregation; a class that does not support it answers
    // CLASS_E_NOAGGREGATION.
    virtual HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) = 0;
    // A lock lets a client keep the server loaded while it holds no object of it.
    virtual HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) = 0;
};
typedef IClassFactory* LPCLASSFACTORY;

// What an in-process server exports.
typedef HRESULT(STDAPICALLTYPE* LPFNGETCLASSOBJECT)(REFCLSID, REFIID, LPVOID*);
// S_OK lets the module go and S_FALSE keeps it. Both pass SUCCEEDED, so the answer has to be
// compared with S_OK.
typedef HRESULT(STDAPICALLTYPE* LPFNCANUNLOADNOW)();

#define CLSCTX_INPROC_SERVER 0x1
#define CLSCTX_INPROC_HANDLER 0x2
#define CLSCTX_LOCAL_SERVER 0x4
#define CLSCTX_REMOTE_SERVER 0x10
#define CLSCTX_ALL (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)

HRESULT WINAPI CoInitialize(LPVOID pvReserved);
void WINAPI CoUninitialize();
// Finds the class's InProcServer32 under HKEY_CLASSES_ROOT\CLSID, loads that module once per process and asks
// its DllGetClassObject.
HRESULT WINAPI CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, LPVOID pvReserved, REFIID riid,
                                LPVOID* ppv);
// On success the caller holds a reference to the object only, not to the factory that made it.
HRESULT WINAPI CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid,
                                LPVOID* ppv);
// Frees every server of the process whose DllCanUnloadNow answers S_OK.
void WINAPI CoFreeUnusedLibraries();
LPVOID WINAPI CoTaskMemAlloc(SIZE_T cb);
// Takes only memory from CoTaskMemAlloc; blocks from GlobalAlloc go to GlobalFree.
void WINAPI CoTaskMemFree(LPVOID pv);

// ---- global memory
typedef HANDLE HGLOBAL;
#ifndef ERROR_NOT_LOCKED
#define ERROR_NOT_LOCKED 158L
#endif
// This is zero, so it cannot be tested with &; a block is fixed when GMEM_MOVEABLE is absent.
#define GMEM_FIXED 0x0000
#define GMEM_MOVEABLE 0x0002
#define GMEM_ZEROINIT 0x0040
#define GHND (GMEM_MOVEABLE | GMEM_ZEROINIT)
#define GPTR (GMEM_FIXED | GMEM_ZEROINIT)
HGLOBAL WINAPI GlobalAlloc(UINT uFlags, SIZE_T dwBytes);
// For a moveable block the handle is not the address, so the memory is reached through this
// pointer. Each lock needs its own GlobalUnlock.
LPVOID WINAPI GlobalLock(HGLOBAL hMem);
// FALSE has two meanings: the last lock is gone (GetLastError gives NO_ERROR), or the block was
// not locked (ERROR_NOT_LOCKED).
BOOL WINAPI GlobalUnlock(HGLOBAL hMem);
SIZE_T WINAPI GlobalSize(HGLOBAL hMem);
// Null on success, the handle when it was not a live block.
HGLOBAL WINAPI GlobalFree(HGLOBAL hMem);

// ---- uniform data transfer
typedef WORD CLIPFORMAT;
struct DVTARGETDEVICE;
struct IStream;
struct IStorage;
struct IEnumFORMATETC;
struct IAdviseSink;
struct IEnumSTATDATA;

typedef struct tagFORMATETC {
    CLIPFORMAT cfFormat;
    DVTARGETDEVICE* ptd;
    DWORD dwAspect;
    // -1 stands for the whole content; the shell's file-drop object refuses other values with
    // DV_E_LINDEX.
    LONG lindex;
    // In a request this is a set of bits: TYMED_HGLOBAL | TYMED_ISTREAM, value 5, accepts either
    // medium.
    DWORD tymed;
} FORMATETC, *LPFORMATETC;

#define DVASPECT_CONTENT 1
#define DVASPECT_THUMBNAIL 2
#define DVASPECT_ICON 4
#define DVASPECT_DOCPRINT 8

#define TYMED_NULL 0
#define TYMED_HGLOBAL 1
#define TYMED_FILE 2
#define TYMED_ISTREAM 4
#define TYMED_ISTORAGE 8
#define TYMED_GDI 16
#define TYMED_MFPICT 32
#define TYMED_ENHMF 64

typedef struct tagSTGMEDIUM {
    // Names the one union member that is in use, so it must be read before the union is touched.
    DWORD tymed;
    union {
        HANDLE hBitmap;
        HANDLE hMetaFilePict;
        HANDLE hEnhMetaFile;
        HGLOBAL hGlobal;
        LPOLESTR lpszFileName;
        IStream* pstm;
        IStorage* pstg;
    };
    // When null, the receiver frees the data itself; otherwise the data belongs to this object and
    // the receiver only releases it.
    IUnknown* pUnkForRelease;
} STGMEDIUM, *LPSTGMEDIUM;

// Frees what the medium holds (or releases pUnkForRelease instead) and leaves it TYMED_NULL.
void WINAPI ReleaseStgMedium(LPSTGMEDIUM pmedium);

#define DATADIR_GET 1
#define DATADIR_SET 2

struct IDataObject : IUnknown {
    // The object supplies the medium, and after success the caller must pass it to
    // ReleaseStgMedium. In GetDataHere the caller supplies the medium instead.
    virtual HRESULT STDMETHODCALLTYPE GetData(FORMATETC* pformatetcIn, STGMEDIUM* pmedium) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetDataHere(FORMATETC* pformatetc, STGMEDIUM* pmedium) = 0;
    virtual HRESULT STDMETHODCALLTYPE QueryGetData(FORMATETC* pformatetc) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetCanonicalFormatEtc(FORMATETC* pformatectIn,
                                                            FORMATETC* pformatetcOut) = 0;
    // With fRelease TRUE a successful call hands the medium to the object; with FALSE the caller
    // still has to free it.
    virtual HRESULT STDMETHODCALLTYPE SetData(FORMATETC* pformatetc, STGMEDIUM* pmedium, BOOL fRelease) = 0;
    virtual HRESULT STDMETHODCALLTYPE EnumFormatEtc(DWORD dwDirection, IEnumFORMATETC** ppenumFormatEtc) = 0;
    virtual HRESULT STDMETHODCALLTYPE DAdvise(FORMATETC* pformatetc, DWORD advf, IAdviseSink* pAdvSink,
                                              DWORD* pdwConnection) = 0;
    virtual HRESULT STDMETHODCALLTYPE DUnadvise(DWORD dwConnection) = 0;
    virtual HRESULT STDMETHODCALLTYPE EnumDAdvise(IEnumSTATDATA** ppenumAdvise) = 0;
};
typedef IDataObject* LPDATAOBJECT;
